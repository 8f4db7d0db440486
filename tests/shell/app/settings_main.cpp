// The settings test program: the real program with the product page, the
// product's commands plus the test rows, and a driver script run in the page
// every half second. ZOQ_TEST_SETTINGS_MODE picks the walk:
// - "hwaccel": guest, the fake panel's account typed into the source form,
//   the settings' general section, the hardware-acceleration switch turned
//   off and the restart dialog confirmed; after the restart, the section
//   again, reporting the switch;
// - "reset": the same way to the settings' data section, the full reset
//   confirmed; after the restart, the first screen and the local storage;
// - "update": nothing but waiting for the update banner of the automatic
//   check, on whatever screen shows;
// - "update-manual": to the settings' about section, then (once the test
//   says the automatic check is over) a manual check, reporting the banner.
// The walk stops at each screenshot ("<phase>" reported, then it waits for
// "<ZOQ_TEST_SCREEN_DIR>/<phase>.done"). A restart runs this program again
// with the same environment; ZOQ_TEST_SETTINGS_RUN counts the runs, so that
// the script knows which half of the walk it is in. The updater reads the
// manifest named by ZOQ_TEST_UPDATER_ENDPOINT with ZOQ_TEST_UPDATER_PUBKEY
// and ZOQ_TEST_CA_FILE; without them it points at a closed loopback port, so
// that no test run asks the product's own update address.
#include <glib.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/update_check.hpp"
#include "driver_helpers.hpp"
#include "shell/run.hpp"
#include "shell/window.hpp"

namespace {

constexpr const char* kDriverStart = R"JS((() => {
  const s = window.__zoqSettings ??= { done: {}, waiting: false, typed: false };
  if (s.waiting) return;
)JS";
constexpr const char* kDriverRest = R"JS(
  const state = () => q("[data-page-state]")?.getAttribute("data-page-state") ?? null;
  const confirm = () => q(".confirm-modal-actions button:last-child")?.click();

  if (T.mode === "update") {
    const banner = q(".update-notification");
    if (banner && !s.done["update-banner"])
      stop("update-banner", { text: banner.textContent, state: state(), buttons: banner.querySelectorAll("button").length });
    return;
  }
  // The second run: what the restarted program shows.
  if (T.run > 1) {
    if (T.mode === "reset") {
      const shown = state();
      if (!shown || /Loading/.test(shown) || s.done["after-reset"]) return;
      return stop("after-reset", { state: shown, keys: Object.keys(localStorage) });
    }
  }
  // The walk to the settings: guest, the panel's account, the main interface.
  if (q("[data-page-state=SupabaseAuthPage]")) return q(".supabase-auth__guest")?.click();
  if (q("[data-page-state=XtreamLoginPage]")) {
    if (s.typed) return;
    const type = (selector, value) => {
      const input = q(selector);
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    type("#source-host", T.host);
    type("#source-username", T.user);
    type("#source-password", T.pass);
    s.typed = true;
    return setTimeout(() => q(".xtream-login__submit").click(), 300);
  }
  if (!q("[data-page-state=MainApp]")) return;
  if (!q("[data-page=settings]")) return document.querySelectorAll(".sidebar-nav .nav-item")[4]?.click();
  const section = { hwaccel: "general", reset: "data", "update-manual": "about" }[T.mode];
  if (!q(`[data-section=${section}]`)) return q(`[data-section-item=${section}]`)?.click();

  if (T.mode === "hwaccel") {
    const toggle = [...document.querySelectorAll("[data-section=general] [role=switch]")].pop();
    if (!toggle || toggle.disabled) return;
    if (T.run > 1) {
      if (!s.done["after-restart"]) stop("after-restart", { checked: toggle.checked });
      return;
    }
    if (s.done["hw-dialog"]) return confirm();
    if (!q(".confirm-modal")) return toggle.click();
    return stop("hw-dialog", { text: q(".confirm-modal").textContent, checked: toggle.checked });
  }
  if (T.mode === "reset") {
    if (s.done["reset-dialog"]) return confirm();
    if (!q(".confirm-modal")) return q(".settings-full-reset")?.click();
    return stop("reset-dialog", { text: q(".confirm-modal").textContent, guest: localStorage.getItem("zoq_guest_space_id") });
  }
  if (T.mode === "update-manual") {
    if (!s.done["about"]) return stop("about", { banner: !!q(".update-notification") });
    if (!s.done["quiet"]) {
      report("quiet", { banner: !!q(".update-notification") });
      return q(".settings-about__actions button")?.click();
    }
    const banner = q(".update-notification");
    if (banner && !s.done["update-banner"])
      stop("update-banner", { text: banner.textContent, buttons: [...banner.querySelectorAll("button")].map((b) => b.textContent) });
  }
})();)JS";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string driver_script(int run) {
    nlohmann::json t = {{"mode", env("ZOQ_TEST_SETTINGS_MODE")}, {"run", run},
                        {"screens", env("ZOQ_TEST_SCREEN_DIR")}, {"host", env("ZOQ_TEST_PANEL_HOST")},
                        {"user", env("ZOQ_TEST_PANEL_USER")},    {"pass", env("ZOQ_TEST_PANEL_PASS")}};
    return "const T = " + t.dump() + ";\n" + kDriverStart + zoq::shell::kDriverHelpers + kDriverRest;
}

std::string g_script;

gboolean drive(gpointer) {
    zoq::shell::ShellWindow* window = zoq::shell::find_window("main");
    if (!window || !window->view) return G_SOURCE_CONTINUE;
    // A block of its own, so that each run's constant does not clash with the last.
    const std::string wrapped = "{" + g_script + "}";
    webkit_web_view_evaluate_javascript(window->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    const int run = std::atoi(env("ZOQ_TEST_SETTINGS_RUN").c_str()) + 1;
    setenv("ZOQ_TEST_SETTINGS_RUN", std::to_string(run).c_str(), 1);
    std::fprintf(stderr, "ZOQ-TEST-RUN %d\n", run);
    g_script = driver_script(run);
    const std::string endpoint = env("ZOQ_TEST_UPDATER_ENDPOINT");
    zoq::settings::testing::set_updater_config(
        {{endpoint.empty() ? std::string("https://127.0.0.1:9/updates/latest.json") : endpoint},
         env("ZOQ_TEST_UPDATER_PUBKEY"),
         env("ZOQ_TEST_CA_FILE")});
    g_timeout_add(500, drive, nullptr);
    zoq::shell::run();
}
