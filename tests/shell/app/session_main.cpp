// The session test program: the real program with the product page and the
// product's commands plus the test rows, and a driver script run in the page
// every half second. The script takes the page through guest mode to the
// source form, types the panel account named by ZOQ_TEST_PANEL_HOST,
// ZOQ_TEST_PANEL_USER and ZOQ_TEST_PANEL_PASS as a user would, submits it,
// and reports through the test report command once the main interface with
// its sidebar is drawn, saying whether it ever saw the source form (a resumed
// session never shows it). The report also carries when the form was
// submitted, when the sidebar appeared and the page's performance marks (ms
// on the page's wall clock). With ZOQ_TEST_SESSION_FLOORS=1 (bench_session)
// it then waits until the search index no longer lags behind the catalogue,
// and times, through the same bridge, the back end's commands alone: a first
// start `ingest_catalog` of the same account into a database of its own,
// every start `load_light_catalog` of the account's catalogue; and reports
// them as the phase "floors", with the page's turns of 50 ms or more from its
// start until then (WebKit gives no long-task entries: a 10 ms timer that
// fires late tells them).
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
  const now = () => performance.timeOrigin + performance.now();
  const ipc = window.__ZOQ_IPC__;
  const main = "[data-page-state=MainApp] .sidebar";
  if (!s.observer && document.documentElement) {
    s.observer = new MutationObserver(() => {
      if (s.mainAt === undefined && q(main)) s.mainAt = now();
    });
    s.observer.observe(document, { subtree: true, childList: true });
    // WebKit has no long-task entries: a 10 ms timer that fires late tells when the main thread was
    // busy, every late turn over 50 ms kept as [start, ms] on the wall clock, until the floors are timed.
    s.busy = [];
    let last = now();
    const tick = () => {
      const t = now();
      if (t - last - 10 > 50) s.busy.push([last, t - last - 10]);
      last = t;
      if (!s.floorsStarted) setTimeout(tick, 10);
    };
    if (PANEL.floors) setTimeout(tick, 10);
  }
  const floors = async () => {
    const dbName = `zoqplayer_${localStorage.getItem("zoq_guest_space_id")}.db`;
    const timed = async (cmd, args) => {
      const t0 = now();
      await ipc.invoke(cmd, args);
      return now() - t0;
    };
    const out = {};
    try {
      // A first login's search index may still be on its way: the floors wait for it, and say when it was in.
      const lagging = () => ipc.invoke("zoq_db_select", {
        db: `sqlite:${dbName}`, query: "SELECT key FROM meta WHERE key = 'search_dirty'", values: [] });
      for (let i = 0; i < 3000 && (await lagging()).length > 0; i++) await new Promise((r) => setTimeout(r, 100));
      out.searchInAt = now();
      if (s.submitted)
        out.ingestMs = await timed("ingest_catalog", {
          host: PANEL.host, username: PANEL.user, password: PANEL.pass, dbName: "zoqplayer_00000000-0000-4000-8000-000000000010.db", dnsProvider: "cloudflare" });
      out.lightAt = now();
      out.lightMs = await timed("load_light_catalog", { dbName });
    } catch (err) {
      out.error = String(err?.message ?? err);
    }
    s.floorsStarted = true;
    out.busy = s.busy;
    ipc.invoke("zoq_test_report", { phase: "floors", results: [out] });
  };
  const report = (result) => {
    s.reported = true;
    const marks = {};
    // Each mark's first time: a guide remap's announcement reads the catalogue again after the main interface.
    for (const e of performance.getEntriesByType("mark"))
      if (e.name.startsWith("zoq:")) marks[e.name.slice(4)] ??= performance.timeOrigin + e.startTime;
    Object.assign(result, { submitAt: s.submitAt ?? null, mainAt: s.mainAt ?? now(), marks });
    ipc.invoke("zoq_test_report", { phase: "session", results: [result] }).then(() => PANEL.floors && floors());
  };
  if (q(main)) {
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
  setTimeout(() => {
    s.submitAt = now();
    q(".xtream-login__submit").click();
  }, 300);
})();)JS";

std::string driver_script() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    nlohmann::json panel = {
        {"host", env("ZOQ_TEST_PANEL_HOST")}, {"user", env("ZOQ_TEST_PANEL_USER")}, {"pass", env("ZOQ_TEST_PANEL_PASS")},
        {"floors", env("ZOQ_TEST_SESSION_FLOORS") == "1"}};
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
