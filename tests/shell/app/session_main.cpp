// The session test program: the real program with the product page and the
// product's commands plus the test rows, and a driver script run in the page
// every half second. The script takes the page through guest mode to the
// source form, types the panel account named by ZOQ_TEST_PANEL_HOST,
// ZOQ_TEST_PANEL_USER and ZOQ_TEST_PANEL_PASS as a user would, submits it,
// and reports through the test report command once the main interface with
// its sidebar is drawn, saying whether it ever saw the source form (a resumed
// session never shows it).
#include <glib.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "shell/run.hpp"
#include "shell/window.hpp"

namespace {

// One step per run; each acts only when the page shows what it needs.
constexpr const char* kDriver = R"JS((() => {
  const s = window.__zoqSession ??= { submitted: false, sawForm: false, reported: false };
  if (s.reported) return;
  const q = (x) => document.querySelector(x);
  const report = (result) => {
    s.reported = true;
    window.__ZOQ_IPC__.invoke("zoq_test_report", { phase: "session", results: [result] });
  };
  if (q("[data-page-state=MainApp] .sidebar")) {
    return report({ sawForm: s.sawForm, submitted: s.submitted, buttons: document.querySelectorAll(".sidebar button").length });
  }
  if (q("[data-page-state=SupabaseAuthPage]")) return q(".supabase-auth__guest")?.click();
  if (!q("[data-page-state=XtreamLoginPage]")) return;
  s.sawForm = true;
  if (s.submitted) {
    const error = q(".session-error-banner span");
    if (error) report({ error: error.textContent });
    return;
  }
  const type = (selector, value) => {
    const input = q(selector);
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  type("#source-host", PANEL.host);
  type("#source-username", PANEL.user);
  type("#source-password", PANEL.pass);
  s.submitted = true;
  setTimeout(() => q(".xtream-login__submit").click(), 300);
})();)JS";

std::string driver_script() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    nlohmann::json panel = {
        {"host", env("ZOQ_TEST_PANEL_HOST")}, {"user", env("ZOQ_TEST_PANEL_USER")}, {"pass", env("ZOQ_TEST_PANEL_PASS")}};
    return "const PANEL = " + panel.dump() + ";\n" + kDriver;
}

gboolean drive(gpointer) {
    static const std::string script = driver_script();
    zoq::shell::ShellWindow* window = zoq::shell::find_window("main");
    if (!window || !window->view) return G_SOURCE_CONTINUE;
    // The page's console lines go to standard output, where a failing test shows them.
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    if (!webkit_settings_get_enable_write_console_messages_to_stdout(settings))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // A block of its own, so that each run's PANEL constant does not clash with the last.
    const std::string wrapped = "{" + script + "}";
    webkit_web_view_evaluate_javascript(window->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    g_timeout_add(500, drive, nullptr);
    zoq::shell::run();
}
