// The file-pick test program: the real program with the product page (the
// product's asset table, as zoqplayer has it), the product's commands plus the
// test rows, and, on top,
// two test-only seams on the main window's web view. The engine's file
// chooser request is answered with the file named by ZOQ_TEST_PICK_FILE, so the
// page gets the file through WebKitGTK's own file chooser path without a
// dialog; and a driver script, run in the page every half second, walks the
// page to the source form, clicks its local playlist button and reports the
// stored source through the test report command. Each run of the script is a
// separate evaluation, which WebKit treats as a user gesture, so the click
// that opens the file chooser counts as the user's.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "backend/command_tables.hpp"
#include "shell/run.hpp"
#include "shell/window.hpp"
#include "test_commands.hpp"

namespace zoq::core {

std::vector<const CommandTable*> command_tables() {
    std::vector<const CommandTable*> tables = backend::product_command_tables();
    tables.push_back(&shell::test_commands());
    return tables;
}

}  // namespace zoq::core

namespace {

// One step of the walk per run: each step acts only when the page shows what
// it needs, so a run that comes too early does nothing and the next one goes on.
constexpr const char* kDriver = R"JS((() => {
  const state = window.__zoqPick ??= { clicked: false, reported: false };
  if (state.reported) return;
  const q = (s) => document.querySelector(s);
  const ipc = window.__ZOQ_IPC__;
  const report = (results) => {
    state.reported = true;
    ipc.invoke("zoq_test_report", { phase: "file-pick", results });
  };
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
  if (q("[data-page-state=SupabaseAuthPage]")) return q(".supabase-auth__guest")?.click();
  if (!q("[data-page-state=XtreamLoginPage]")) return;
  const tabs = document.querySelectorAll(".xtream-login__tab");
  if (tabs.length === 2 && !tabs[1].classList.contains("active")) return tabs[1].click();
  const button = q(".local-playlist-button");
  if (!button || button.disabled) return;
  state.clicked = true;
  button.click();
})();)JS";

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    const char* path = std::getenv("ZOQ_TEST_PICK_FILE");
    if (!path || !*path) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    const char* files[] = {path, nullptr};
    webkit_file_chooser_request_select_files(request, files);
    return TRUE;  // no dialog: the request is answered
}

gboolean drive(gpointer) {
    static WebKitWebView* view = nullptr;
    if (!view) {
        zoq::shell::ShellWindow* window = zoq::shell::find_window("main");
        if (!window || !window->view) return G_SOURCE_CONTINUE;
        view = window->view;
        g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
    }
    webkit_web_view_evaluate_javascript(view, kDriver, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    g_timeout_add(500, drive, nullptr);
    zoq::shell::run();
}
