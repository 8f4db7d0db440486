// Windows of the shell. Each is a GtkWindow > GtkOverlay with the video layer
// (a GtkGLArea, or a drawing area with software GL) at the bottom and the
// WebKit web view above it, so the page
// draws over the video and shows it wherever the page is transparent. Calls
// the bridge (commands, page scripts) and the navigation filter it is given.
#include "shell/window.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <random>

#include "core/log.hpp"
#include "shell/bridge.hpp"
#include "shell/file_chooser.hpp"
#include "shell/schemes.hpp"
#include "shell/runtime.hpp"
#include "shell/log_target.hpp"

namespace zoq::shell {
// Turns the window's frame synchronisation off when no compositing window
// manager answers it (defined at the end of the file, with the X11 headers).
void drop_unanswered_frame_sync(GtkWidget* window);
// Whether the display is an X11 one (there too).
bool is_x11_display(GdkDisplay* display);

namespace {
std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>>& registry() {
    static auto* windows = new std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>>;
    return *windows;
}

// Until a player renders into it, the video layer is fully transparent.
gboolean on_video_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
    ShellWindow* w = find_window(static_cast<const char*>(data));
    if (w && w->draw_video && w->draw_video(GTK_WIDGET(area), nullptr)) return TRUE;
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    return TRUE;
}

// The window's own background is the web view's background colour. The X
// server fills a newly mapped window with it before the toolkit's first draw
// (which comes a few hundred milliseconds later: the window's layers are
// realised first), and each draw of the window starts by setting every pixel
// to it. So between the window's mapping and the web view's first frame the
// window shows the colour the page starts with (the opaque start-up colour),
// not black; and while the view is transparent, so is the window under it
// (the video layer, when a player shows it, draws there).
void match_view_background(GtkWidget* window, WebKitWebView* view) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return;
    GdkRGBA colour;
    webkit_web_view_get_background_color(view, &colour);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gdk, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The first size of a window: the one asked for, within the work area of the
// monitor it opens on (the primary one, else the first), so that on a small
// screen the window and its dialogs are not taller or wider than the screen
// less its panels. Nothing is changed when the display reports no monitor.
struct FirstSize {
    int width = 0, height = 0;
    bool reduced = false;  // the work area was smaller than the size asked for
};

FirstSize fit_work_area(GtkWidget* window, int width, int height) {
    FirstSize size{width, height, false};
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return size;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return size;
    if (size.width > area.width) size = {area.width, size.height, true};
    if (size.height > area.height) size = {size.width, area.height, true};
    return size;
}

void fill_view_background(cairo_t* cr, WebKitWebView* view) {
    GdkRGBA colour;
    webkit_web_view_get_background_color(view, &colour);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    gdk_cairo_set_source_rgba(cr, &colour);
    cairo_paint(cr);
    cairo_restore(cr);
}

gboolean paint_view_background(GtkWidget*, cairo_t* cr, gpointer view) {
    fill_view_background(cr, WEBKIT_WEB_VIEW(view));
    return FALSE;
}

// The window's back buffer on X11. The toolkit's own double buffering paints
// each frame into a new pixmap of the painted area, copies it to the window
// and frees it: while video plays that is a whole-window pixmap 25 times a
// second, and the X server grows and trims its heap for each (most of its
// time page faults). This one pixmap is kept instead, made again only when
// the window's size or scale changes: a frame is drawn into it whole, then
// copied to the window in one operation, so the screen never shows a
// half-drawn frame. Not with a GL video layer: its frames reach the window
// through the toolkit's GL painting, which needs the toolkit's own buffer.
struct BackBuffer {
    cairo_surface_t* surface = nullptr;
    int width = 0, height = 0, scale = 0;
    void drop() {
        if (surface) cairo_surface_destroy(surface);
        surface = nullptr;
    }
    BackBuffer() = default;
    BackBuffer(const BackBuffer&) = delete;
    BackBuffer& operator=(const BackBuffer&) = delete;
    ~BackBuffer() { drop(); }
};

constexpr const char* back_buffer_key = "zoq-back-buffer";

// The area to draw: the exposed region of the event being handled, or the
// whole window. (Without the toolkit's buffering the draw's context is not
// clipped to it.)
void clip_to_exposed(cairo_t* cr) {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return;
    if (event->type == GDK_EXPOSE && event->expose.region) {
        gdk_cairo_region(cr, event->expose.region);
        cairo_clip(cr);
    }
    gdk_event_free(event);
}

gboolean paint_through_back_buffer(GtkWidget* window, cairo_t* cr, gpointer view) {
    auto* back = static_cast<BackBuffer*>(g_object_get_data(G_OBJECT(window), back_buffer_key));
    GdkWindow* gdk = gtk_widget_get_window(window);
    const int width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
    const int scale = gtk_widget_get_scale_factor(window);
    if (!back || !gdk || width <= 0 || height <= 0) return paint_view_background(window, cr, view);
    bool fresh = false;
    if (!back->surface || back->width != width || back->height != height || back->scale != scale) {
        back->drop();
        const bool alpha = gdk_visual_get_depth(gdk_window_get_visual(gdk)) == 32;
        back->surface = gdk_window_create_similar_surface(gdk, alpha ? CAIRO_CONTENT_COLOR_ALPHA : CAIRO_CONTENT_COLOR,
                                                          width, height);
        if (cairo_surface_status(back->surface) != CAIRO_STATUS_SUCCESS) {
            back->drop();
            return paint_view_background(window, cr, view);
        }
        back->width = width;
        back->height = height;
        back->scale = scale;
        fresh = true;
    }
    cairo_t* frame = cairo_create(back->surface);
    // A new buffer holds nothing yet: all of it is drawn.
    if (!fresh) clip_to_exposed(frame);
    fill_view_background(frame, WEBKIT_WEB_VIEW(view));
    GTK_WIDGET_GET_CLASS(window)->draw(window, frame);
    cairo_destroy(frame);
    cairo_save(cr);
    if (!fresh) clip_to_exposed(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, back->surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE;
}

gboolean on_video_draw(GtkWidget* area, cairo_t* cr, gpointer data) {
    ShellWindow* w = find_window(static_cast<const char*>(data));
    if (w && w->draw_video) w->draw_video(area, cr);
    return TRUE;
}

void on_video_realize(GtkGLArea* area, gpointer) {
    gtk_gl_area_make_current(area);
    if (GError* error = gtk_gl_area_get_error(area))
        LOG_WARN("[Window] The video layer has no GL context: {}", error->message);
}

// The video layer: a GL area, or a plain drawing area when the GL would be
// Mesa's software renderer (no GPU render node, or software GL asked for).
GtkWidget* new_video_layer(char* label_data) {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    bool software = !has_gpu_render_node() || (forced && *forced && std::string_view(forced) != "0");
    if (software) {
        GtkWidget* area = gtk_drawing_area_new();
        // No X window of its own, like the GL area: it paints into the
        // overlay's window before the web view does.
        gtk_widget_set_has_window(area, FALSE);
        g_signal_connect(area, "draw", G_CALLBACK(on_video_draw), label_data);
        return area;
    }
    GtkWidget* area = gtk_gl_area_new();
    gtk_gl_area_set_has_alpha(GTK_GL_AREA(area), TRUE);
    g_signal_connect(area, "realize", G_CALLBACK(on_video_realize), nullptr);
    g_signal_connect(area, "render", G_CALLBACK(on_video_render), label_data);
    return area;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* handler = static_cast<std::function<bool(const NavigationUrl&)>*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto url = parse_navigation_url(uri ? uri : "");
    if ((*handler)(url ? *url : NavigationUrl{})) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);  // the shell opens no further window
            return TRUE;
        }
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the subscriptions and unread replies of the previous
    // one are gone.
    if (ShellWindow* w = find_window(static_cast<const char*>(data))) {
        w->listeners.clear();
        w->held_replies.clear();
    }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    LOG_ERROR("[Window] The web process of window \"{}\" ended ({})", static_cast<const char*>(data),
              reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
              : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                   : "ended by the shell");
}

void on_destroy(GtkWidget*, gpointer data) {
    std::string label = static_cast<const char*>(data);
    registry().erase(label);
    LOG_INFO("[Window] Window \"{}\" closed", label);
    if (registry().empty()) request_exit(0);
}

// WebKit draws its own scroll bars in the GTK style; overlay scroll bars are
// the counterpart of the fluent overlay style.
void prefer_overlay_scroll_bars() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings && g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "gtk-overlay-scrolling"))
        g_object_set(settings, "gtk-overlay-scrolling", TRUE, nullptr);
}

GtkWindow* window_for(const Call& call, Result<void>* error) {
    std::optional<std::string> label = call.opt_text("label");
    std::string name = label ? *label : (call.webview ? call.webview->window_label() : "");
    ShellWindow* w = find_window(name);
    if (!w) {
        *error = fail("window not found: " + name);
        return nullptr;
    }
    return w->window;
}

// Runs body on the window the call names (its "label", else the caller's).
core::Body on_window(std::function<Reply(GtkWindow*, Call&)> body) {
    return [body = std::move(body)](Call& call) -> Reply {
        Status error;
        GtkWindow* window = window_for(call, &error);
        if (!window) return error.err();
        return body(window, call);
    };
}

bool has_state(GtkWindow* window, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && (gdk_window_get_state(gdk) & flag);
}

Json size_json(int w, int h, int scale) { return Json{{"width", w * scale}, {"height", h * scale}}; }

}  // namespace

std::string random_token() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

ShellWindow* ShellWebView::window() const { return find_window(label_); }

// WebKitGTK has no memory target: Low is the document-viewer cache model with
// the memory cache emptied, Normal the web-browser model.
Status ShellWebView::queue_memory_level(core::MemoryLevel level, std::function<void()> applied) {
    return run_on_main([label = label_, level, applied = std::move(applied)] {
        ShellWindow* w = find_window(label);
        if (!w || !w->view) return;
        WebKitWebContext* context = webkit_web_view_get_context(w->view);
        if (level == core::MemoryLevel::Low) {
            webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
            webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(w->view),
                                              WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr, nullptr);
        } else {
            webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
        }
        if (applied) applied();
    });
}

Status ShellWebView::queue_background(core::BackgroundColour colour, std::function<void()> applied) {
    return run_on_main([label = label_, colour, applied = std::move(applied)] {
        ShellWindow* w = find_window(label);
        if (!w || !w->view) return;
        const GdkRGBA rgba{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
        webkit_web_view_set_background_color(w->view, &rgba);
        match_view_background(GTK_WIDGET(w->window), w->view);
        if (applied) applied();
    });
}

ShellWindow* find_window(std::string_view label) {
    auto it = registry().find(label);
    return it == registry().end() ? nullptr : it->second.get();
}

std::vector<ShellWindow*> all_windows() {
    std::vector<ShellWindow*> out;
    for (auto& [label, w] : registry()) out.push_back(w.get());
    return out;
}

void set_default_window_icon(const WindowIcon& icon) {
    if (icon.rgba.empty()) return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_default_icon(pix);
    g_object_unref(pix);
    g_bytes_unref(bytes);
}

Status create_window(const WindowConfig& config) {
    if (find_window(config.label)) return fail("a window labelled " + config.label + " already exists");
    prefer_overlay_scroll_bars();
    auto w = std::make_unique<ShellWindow>();
    w->label = config.label;
    w->token = random_token();
    w->handle = std::make_shared<ShellWebView>(config.label);
    // Signal data that lives as long as the window.
    char* label_data = g_strdup(config.label.c_str());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GTK_WINDOW(window);
    g_object_set_data_full(G_OBJECT(window), "zoq-label", label_data, g_free);
    gtk_window_set_title(w->window, config.title.c_str());
    const FirstSize first = fit_work_area(window, config.width, config.height);
    gtk_window_set_default_size(w->window, first.width, first.height);
    // The frame a window manager adds is not known before the map: a window
    // cut to the work area is maximised, so that the frame fits it too.
    if (first.reduced && config.resizable) gtk_window_maximize(w->window);
    gtk_window_set_resizable(w->window, config.resizable);
    gtk_window_set_decorated(w->window, config.decorations);
    if (config.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);

    w->video_area = new_video_layer(label_data);
    gtk_widget_set_hexpand(w->video_area, TRUE);
    gtk_widget_set_vexpand(w->video_area, TRUE);
    gtk_container_add(GTK_CONTAINER(overlay), w->video_area);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    attach_bridge(*w, content);
    WebKitSettings* settings = webkit_settings_new();
    if (!config.hardware_acceleration)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                           content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (config.transparent) {
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    if (config.navigation_handler) {
        auto* handler = new std::function<bool(const NavigationUrl&)>(config.navigation_handler);
        g_signal_connect_data(w->view, "decide-policy", G_CALLBACK(on_decide_policy), handler,
                              [](gpointer p, GClosure*) { delete static_cast<std::function<bool(const NavigationUrl&)>*>(p); },
                              GConnectFlags(0));
    }
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), label_data);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), label_data);
    attach_file_chooser(w->view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(w->view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), label_data);
    if (!GTK_IS_GL_AREA(w->video_area) && is_x11_display(gtk_widget_get_display(window))) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_widget_set_double_buffered(window, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_set_data_full(G_OBJECT(window), back_buffer_key, new BackBuffer,
                               [](gpointer back) { delete static_cast<BackBuffer*>(back); });
        g_signal_connect(window, "draw", G_CALLBACK(paint_through_back_buffer), w->view);
        g_signal_connect(window, "unrealize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                             static_cast<BackBuffer*>(g_object_get_data(G_OBJECT(window), back_buffer_key))->drop();
                         }),
                         nullptr);
    } else {
        g_signal_connect(window, "draw", G_CALLBACK(paint_view_background), w->view);
    }
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer view) {
                               match_view_background(window, WEBKIT_WEB_VIEW(view));
                               drop_unanswered_frame_sync(window);
                           }),
                           w->view);

    gtk_widget_show_all(overlay);
    // The video layer stays hidden until a player shows it: a realised
    // GLArea delays the web view's first frame after the window maps (by
    // about a second with software GL, the window black meanwhile), and a
    // web view drawn without the GPU is not drawn at all over it.
    gtk_widget_hide(w->video_area);
    ShellWindow* raw = w.get();
    registry().emplace(config.label, std::move(w));
    if (config.visible) {
        gtk_widget_show(window);
        raw->shown_once = true;
    }
    webkit_web_view_load_uri(raw->view, config.url.c_str());
    LOG_INFO("[Window] Window \"{}\" created ({}, {}x{}, {})", config.label, config.visible ? "visible" : "hidden",
             first.width, first.height, config.hardware_acceleration ? "GPU allowed" : "GPU disabled");
    return {};
}

Plugin window_plugin() {
    const std::vector<core::ArgSpec> label = {{"label", ArgType::OptText}};
    Plugin p;
    p.name = "window";
    p.commands = {
        {"show", label, on_window([](GtkWindow* window, Call&) -> Reply {
             gtk_widget_show(GTK_WIDGET(window));
             gtk_window_present(window);
             ShellWindow* w = find_window(static_cast<const char*>(g_object_get_data(G_OBJECT(window), "zoq-label")));
             if (w && !w->shown_once) {
                 w->shown_once = true;
                 LOG_INFO("[Window] Window \"{}\" shown", w->label);
             }
             return Json(nullptr);
         })},
        {"set_size", {{"label", ArgType::OptText}, {"width", ArgType::U32}, {"height", ArgType::U32}},
         on_window([](GtkWindow* window, Call& call) -> Reply {
             std::uint32_t width = call.u32("width"), height = call.u32("height");
             if (width == 0 || height == 0 || width > 65535 || height > 65535) return fail("invalid window size");
             gtk_window_resize(window, static_cast<int>(width), static_cast<int>(height));
             return Json(nullptr);
         })},
        {"set_fullscreen", {{"label", ArgType::OptText}, {"value", ArgType::Bool}},
         on_window([](GtkWindow* window, Call& call) -> Reply {
             if (call.boolean("value")) gtk_window_fullscreen(window);
             else gtk_window_unfullscreen(window);
             return Json(nullptr);
         })},
        {"internal_toggle_maximize", label, on_window([](GtkWindow* window, Call&) -> Reply {
             if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
             else gtk_window_maximize(window);
             return Json(nullptr);
         })},
        {"is_visible", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w)))); })},
        {"is_fullscreen", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); })},
        {"is_maximized", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(bool(gtk_window_is_maximized(w))); })},
        {"is_minimized", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); })},
        {"is_focused", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(bool(gtk_window_is_active(w))); })},
        {"is_decorated", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(bool(gtk_window_get_decorated(w))); })},
        {"is_resizable", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(bool(gtk_window_get_resizable(w))); })},
        {"title", label, on_window([](GtkWindow* w, Call&) -> Reply {
             const char* t = gtk_window_get_title(w);
             return Json(std::string(t ? t : ""));
         })},
        {"scale_factor", label, on_window([](GtkWindow* w, Call&) -> Reply { return Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))); })},
        {"inner_size", label, on_window([](GtkWindow* w, Call&) -> Reply {
             int width = 0, height = 0;
             gtk_window_get_size(w, &width, &height);
             return size_json(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         })},
        {"outer_size", label, on_window([](GtkWindow* w, Call&) -> Reply {
             int width = 0, height = 0;
             GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
             if (gdk) {
                 GdkRectangle frame;
                 gdk_window_get_frame_extents(gdk, &frame);
                 width = frame.width;
                 height = frame.height;
             } else {
                 gtk_window_get_size(w, &width, &height);
             }
             return size_json(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
         })},
        {"get_all_windows", {}, [](Call&) -> Reply {
             Json labels = Json::array();
             for (ShellWindow* w : all_windows()) labels.push_back(w->label);
             return labels;
         }},
    };
    return p;
}

}  // namespace zoq::shell

// ---- frame synchronisation (X11 headers last: their macros clash with ordinary names) ----

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// GDK asks at the end of every frame whether the window manager supports
// _NET_WM_FRAME_DRAWN; without a window manager (a bare X server) it never
// caches the answer, so each frame makes a round trip to the X server and
// the main thread waits until the server has drawn everything sent before.
// While video plays that is most of the main loop's time, and the bridge's
// messages and replies wait behind it. With no manager answering, frame
// synchronisation has nothing to synchronise with, so it is turned off.
void zoq::shell::drop_unanswered_frame_sync(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    if (gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gdk),
                                            gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN")))
        return;
    gdk_x11_window_set_frame_sync_enabled(gdk, FALSE);
#else
    (void)window;
#endif
}

bool zoq::shell::is_x11_display(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    return display && GDK_IS_X11_DISPLAY(display);
#else
    (void)display;
    return false;
#endif
}
