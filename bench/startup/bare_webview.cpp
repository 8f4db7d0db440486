// The floor of the start-up benchmark: the least a WebKitGTK program does to
// put a page on the screen. One window, one web view on the same dark
// background as the program's start-up colour, one small page with a heading
// and a coloured block; the window is shown at once. Closing it ends the
// program. It makes the shell's choice of painting (without a GPU render
// node, Skia paints on the CPU; see paint_on_cpu_without_gpu in
// src/shell/schemes.cpp), so that it measures WebKitGTK at its fastest here.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title>
<style>
  html, body { margin: 0; height: 100%; background: #020a19; color: #fff; font-family: sans-serif; }
  main { display: flex; flex-direction: column; align-items: center; justify-content: center; height: 100%; gap: 2rem; }
  h1 { font-size: 3rem; margin: 0; }
  .block { width: 28rem; height: 12rem; border-radius: 1rem; background: #5e6fea; }
</style></head>
<body><main><h1>A bare web view</h1><div class="block"></div></main></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool render_node = false;
    std::error_code ec;
    for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec))
        render_node = render_node || node.path().filename().string().rfind("renderD", 0) == 0;
    if (!render_node) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    const GdkRGBA dark = {2 / 255.0, 10 / 255.0, 25 / 255.0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &dark);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
