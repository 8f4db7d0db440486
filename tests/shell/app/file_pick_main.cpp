// The file-pick test program: the real program with the product page (the
// product's asset table, as zoqplayer has it), the product's commands plus the
// test rows, and, on top, two test-only seams. A driver script, run in the
// page every half second, walks the page to the source form, clicks its local
// playlist button and reports the stored source through the test report
// command; with ZOQ_TEST_SCREEN_DIR it also stops on the sign-in page, on the
// source form and at a confirmation dialog for the test's screenshots. Each run of the script
// is a separate evaluation, which WebKit treats as a user gesture, so the
// click that opens the file chooser counts as the user's. The chooser is the shell's own dialog: a main-loop task
// finds it, reports the filters it lists ("chooser" report), picks the file
// named by ZOQ_TEST_PICK_FILE in it and closes it as a user does, with a
// pointer click on its accept button sent through the X server (XTest), so
// that the click's events reach the dialog as they do when a user closes it.
#include <glib.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/run.hpp"
#include "shell/window.hpp"

// X11 last: its macros (Status, Bool, True...) clash with ordinary names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

// One step of the walk per run: each step acts only when the page shows what
// it needs, so a run that comes too early does nothing and the next one goes on.
// With a screen folder (window.__zoqScreens), the walk stops three times for
// the test to look at the screen: on the sign-in page ("sign-in", at its guest
// button: the product page is built without an account service, so that is
// all the page offers), on the source form ("source-form", at the password
// field's eye) and at the guest-leave dialog that follows the pick ("dialog",
// at its icon); each stop reports where that element is, its text and its
// size (font size and padding, beside the root font size), and waits for
// "<folder>/<phase>.done".
constexpr const char* kDriver = R"JS((() => {
  const state = window.__zoqPick ??= { clicked: false, reported: false, waiting: false, shown: {} };
  if (state.waiting) return;
  const q = (s) => document.querySelector(s);
  const ipc = window.__ZOQ_IPC__;
  const report = (results) => {
    state.reported = true;
    ipc.invoke("zoq_test_report", { phase: "file-pick", results });
  };
  // True while the test looks at this screen (the walk waits).
  const show = (phase, selector) => {
    const el = q(selector);
    // Measured once the style sheet and the fonts are in.
    if (!window.__zoqScreens || state.shown[phase] || !el || document.readyState !== "complete") return false;
    state.shown[phase] = true;
    state.waiting = true;
    document.fonts.ready
      .then(() => new Promise((settled) => requestAnimationFrame(() => requestAnimationFrame(settled))))
      .then(() => {
        const r = el.getBoundingClientRect();
        const at = { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
        const style = getComputedStyle(el);
        const size = { font: style.fontSize, padding: style.padding, root: getComputedStyle(document.documentElement).fontSize };
        return ipc.invoke("zoq_test_report", { phase, results: [{ ...at, ...size, text: el.textContent }] });
      })
      .then(() => ipc.invoke("zoq_test_wait_for_file", { path: `${window.__zoqScreens}/${phase}.done` }))
      .finally(() => { state.waiting = false; });
    return true;
  };
  if (state.reported) {
    if (state.shown.dialog) return;
    if (show("dialog", ".confirm-modal .confirm-modal-icon")) return;
    if (q("[data-page-state=MainApp]") && window.__zoqScreens) q(".logout-button")?.click();
    return;
  }
  if (state.clicked) {
    const error = q(".login-error");
    if (error) return report([{ error: error.textContent }]);
    if (!q("[data-page-state=MainApp]")) return;
    state.reported = true;
    const guest = localStorage.getItem("zoq_guest_space_id");
    ipc.invoke("zoq_secret_get", { user: `iptv_credentials_${guest}` })
      .then((stored) => report([{ guest, stored: typeof stored === "string" ? JSON.parse(stored) : stored }]))
      .catch((err) => report([{ error: String(err) }]));
    return;
  }
  if (q("[data-page-state=SupabaseAuthPage]")) {
    if (show("sign-in", ".supabase-auth__guest")) return;
    return q(".supabase-auth__guest")?.click();
  }
  if (!q("[data-page-state=XtreamLoginPage]")) return;
  if (show("source-form", ".password-field__eye")) return;
  const tabs = document.querySelectorAll(".xtream-login__tab");
  if (tabs.length === 2 && !tabs[1].classList.contains("active")) return tabs[1].click();
  const button = q(".local-playlist-button");
  if (!button || button.disabled) return;
  state.clicked = true;
  button.click();
})();)JS";

// The shell's file chooser dialog while it is on screen, or null.
GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it && !found; it = it->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
            found = GTK_FILE_CHOOSER(it->data);
    g_list_free(windows);
    return found;
}

// The dialog's filters as the test sees them: name and rules (patterns and
// content types), and which one is in force.
nlohmann::json filters_of(GtkFileChooser* chooser) {
    nlohmann::json listed = nlohmann::json::array();
    GtkFileFilter* current = gtk_file_chooser_get_filter(chooser);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* it = filters; it; it = it->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(it->data);
        const char* name = gtk_file_filter_get_name(filter);
        nlohmann::json rules = nlohmann::json::array();
        GVariant* v = gtk_file_filter_to_gvariant(filter);
        GVariant* list = g_variant_get_child_value(v, 1);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            guint32 kind = 0;
            const char* rule = nullptr;
            g_variant_get_child(list, i, "(u&s)", &kind, &rule);
            rules.push_back(std::string(kind == 0 ? "pattern " : "type ") + rule);
        }
        g_variant_unref(list);
        g_variant_unref(v);
        listed.push_back({{"name", name ? name : ""}, {"rules", rules}, {"current", filter == current}});
    }
    g_slist_free(filters);
    return listed;
}

// A left click at the middle of the widget, through the X server.
void click(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
    XTestFakeMotionEvent(display, -1, x + a.x + a.width / 2, y + a.y + a.height / 2, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 50);
    XFlush(display);
}

// One step with the dialog per run: report its filters, pick the file,
// then, once the dialog holds it, click its accept button.
void drive_chooser(GtkFileChooser* chooser) {
    static GtkFileChooser* reported = nullptr;
    const char* path = std::getenv("ZOQ_TEST_PICK_FILE");
    if (chooser != reported) {
        reported = chooser;
        nlohmann::json line{{"phase", "chooser"}, {"results", filters_of(chooser)}};
        std::printf("ZOQ-TEST-REPORT %s\n", line.dump(-1, ' ', true).c_str());
        std::fflush(stdout);
        gtk_file_chooser_select_filename(chooser, path ? path : "");
        return;
    }
    char* held = gtk_file_chooser_get_filename(chooser);
    bool ready = held && path && std::string(held) == path;
    g_free(held);
    if (!ready) return;
    if (GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT))
        click(accept);
}

gboolean drive(gpointer) {
    zoq::shell::ShellWindow* window = zoq::shell::find_window("main");
    if (!window || !window->view) return G_SOURCE_CONTINUE;
    if (GtkFileChooser* chooser = open_chooser()) {
        drive_chooser(chooser);
        return G_SOURCE_CONTINUE;
    }
    static const std::string script = [] {
        const char* screens = std::getenv("ZOQ_TEST_SCREEN_DIR");
        return "window.__zoqScreens = " + nlohmann::json(screens ? screens : "").dump() + ";\n" + kDriver;
    }();
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    g_timeout_add(500, drive, nullptr);
    zoq::shell::run();
}
