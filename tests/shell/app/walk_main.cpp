// The walk test program: the real program with the product page, the
// product's commands plus the test rows, and a driver script run in the page
// every half second. ZOQ_TEST_WALK_MODE picks the walk:
// - "series": guest, the M3U address ZOQ_TEST_M3U typed into the source
//   form's M3U tab, the search page, the series ZOQ_TEST_SERIES opened, its
//   episodes shown (stop "episodes"), the episode ZOQ_TEST_EPISODE played
//   (stop "playing" once the player covers the page);
// - "source-change": guest, the panel account ZOQ_TEST_PANEL_HOST /
//   ZOQ_TEST_PANEL_USER / ZOQ_TEST_PANEL_PASS typed into the source form,
//   the settings' source section, the editor given the other account
//   ZOQ_TEST_OTHER_HOST / ZOQ_TEST_OTHER_USER / ZOQ_TEST_OTHER_PASS and saved
//   (stop "question" on the provider-change question), "Continue" clicked
//   (stop "changed" once the section shows the other address).
// Each stop reports "<phase>", then waits for "<ZOQ_TEST_SCREEN_DIR>/<phase>.done"
// (the test has taken its screenshot); the walk ends with a "done" report.
// A step that cannot go on reports "done" with the reason.
#include <glib.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "driver_helpers.hpp"
#include "shell/run.hpp"
#include "shell/window.hpp"

namespace {

constexpr const char* kDriverStart = R"JS((() => {
  const s = window.__zoqWalk ??= { done: {}, waiting: false, typed: false, searched: false, played: false, edited: false };
  if (s.waiting || s.done.done) return;
)JS";
constexpr const char* kDriverRest = R"JS(
  const setValue = (el, value) => {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
  const banner = () => q(".session-error-banner span")?.textContent ?? null;
  // Whether an animation (an entrance's offset) moves the element: a place
  // measured then is not where it stays, and the offset can hold still for
  // seconds while a loaded machine draws no frame.
  const moving = (el) => {
    for (let e = el; e; e = e.parentElement) if (e.getAnimations().some((a) => a.playState === "running")) return true;
    return false;
  };
  // Whether the element (named `key`) stands still: nothing moved it at this
  // script's last run nor at this one, and a frame has been drawn between.
  // An animation that has ended by the clock is no longer listed, but WebKit
  // leaves the element at the offset of the last frame drawn until the next.
  const still = (key, el) => {
    s.still ??= {};
    const before = s.still[key];
    if (moving(el)) {
      delete s.still[key];
      return false;
    }
    const seen = (s.still[key] = { drawn: false });
    requestAnimationFrame(() => { seen.drawn = true; });
    return before?.drawn === true;
  };

  if (q("[data-page-state=SupabaseAuthPage]")) return q(".supabase-auth__guest")?.click();
  if (q("[data-page-state=XtreamLoginPage]")) {
    if (s.typed) {
      if (banner()) report("done", { error: banner() });
      return;
    }
    if (T.mode === "series") {
      if (!q("#source-m3u")) return document.querySelectorAll(".xtream-login__tab")[1]?.click();
      setValue(q("#source-m3u"), T.m3u);
    } else {
      setValue(q("#source-host"), T.host);
      setValue(q("#source-username"), T.user);
      setValue(q("#source-password"), T.pass);
    }
    s.typed = true;
    return setTimeout(() => q(".xtream-login__submit").click(), 300);
  }
  if (!q("[data-page-state=MainApp]")) return;

  if (T.mode === "series") {
    if (!s.done.episodes) {
      const cards = [...document.querySelectorAll(".series-detail-page .episode-card[data-episode-id]")];
      // While the details' lookup is still on, its end (the details, or the
      // playlist's own text in their place) moves the episodes down.
      if (cards.length > 0 && !q(".series-detail-page.state-loading")) {
        // The first episode's play button, brought into view: the test waits
        // for its white face on screen before it keeps the picture. The
        // place is reported once it held still for a tick of this script,
        // since the details can still move as what they show arrives.
        const play = cards[0].querySelector(".episode-card__play");
        // Nor while the page's entrance animation moves it.
        if (!still("play", play)) return;
        play?.scrollIntoView({ block: "center", behavior: "instant" });
        const r = play?.getBoundingClientRect();
        const place = r ? { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) } : null;
        if (JSON.stringify(place) !== s.playPlace) {
          s.playPlace = JSON.stringify(place);
          return;
        }
        return stop("episodes", {
          play: place,
          ids: cards.map((c) => c.getAttribute("data-episode-id")),
          names: cards.map((c) => c.querySelector(".episode-card__title")?.textContent ?? c.textContent),
          season: q("#season-selector .zoq-dropdown__trigger")?.textContent ?? null,
        });
      }
      if (q(".series-detail-page")) return;
      const card = q(`.search-page .carousel-card[aria-label="${T.series}"]`);
      if (card) return card.click();
      const input = q("#global-search-input");
      if (!input) return document.querySelectorAll(".sidebar-nav .nav-item")[0]?.click();
      if (!s.searched) {
        s.searched = true;
        setValue(input, T.series);
      }
      return;
    }
    if (!s.played) {
      s.played = true;
      return q(`.episode-card[data-episode-id="${T.episode}"] .episode-card__play`)?.click();
    }
    const playing = document.documentElement.classList.contains("player-active") && q(".player-title");
    if (!s.done.playing) {
      if (playing) stop("playing", { title: q(".player-title").textContent, next: !!q(".player-next") });
      return;
    }
    return report("done", { time: q(".player-time")?.textContent ?? null, active: document.documentElement.classList.contains("player-active") });
  }

  if (T.mode === "source-change") {
    if (!q("[data-page=settings]")) return document.querySelectorAll(".sidebar-nav .nav-item")[4]?.click();
    const section = q("[data-section=sources]");
    if (!section) return q("[data-section-item=sources]")?.click();
    if (!s.done.question) {
      if (q(".confirm-modal")) {
        const modal = q(".confirm-modal");
        const button = byText(".confirm-modal button", "Continue");
        if (button && !still("confirm", button)) return;
        const r = button?.getBoundingClientRect();
        return stop("question", {
          title: q(".confirm-modal-title")?.textContent,
          buttons: [...modal.querySelectorAll("button")].map((b) => b.textContent),
          confirm: r ? { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) } : null,
        });
      }
      if (s.edited) {
        if (banner()) report("done", { error: banner() });
        return;
      }
      const editor = section.querySelector(".settings-form");
      if (!editor) return byText("[data-section=sources] button", "Edit")?.click();
      setValue(editor.querySelector('input[aria-label="Server"]'), T.otherHost);
      setValue(editor.querySelector('input[aria-label="Username"]'), T.otherUser);
      setValue(editor.querySelector('input[aria-label="Password"]'), T.otherPass);
      s.edited = true;
      return setTimeout(() => byText("[data-section=sources] .settings-form button", "Save")?.click(), 300);
    }
    if (!s.done.continued) {
      s.done.continued = true;
      return byText(".confirm-modal button", "Continue")?.click();
    }
    const shown = section.querySelector(".settings-source")?.textContent ?? "";
    if (!s.done.changed) {
      if (shown.includes(T.otherHost) && !section.textContent.includes("Refreshing"))
        stop("changed", { source: shown, banner: banner(), question: !!q(".confirm-modal") });
      else if (banner()) report("done", { error: banner() });
      return;
    }
    return report("done", { banner: banner() });
  }
})();)JS";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string driver_script() {
    nlohmann::json t = {{"mode", env("ZOQ_TEST_WALK_MODE")},
                        {"screens", env("ZOQ_TEST_SCREEN_DIR")},
                        {"m3u", env("ZOQ_TEST_M3U")},
                        {"series", env("ZOQ_TEST_SERIES")},
                        {"episode", env("ZOQ_TEST_EPISODE")},
                        {"host", env("ZOQ_TEST_PANEL_HOST")},
                        {"user", env("ZOQ_TEST_PANEL_USER")},
                        {"pass", env("ZOQ_TEST_PANEL_PASS")},
                        {"otherHost", env("ZOQ_TEST_OTHER_HOST")},
                        {"otherUser", env("ZOQ_TEST_OTHER_USER")},
                        {"otherPass", env("ZOQ_TEST_OTHER_PASS")}};
    return "const T = " + t.dump() + ";\n" + kDriverStart + zoq::shell::kDriverHelpers + kDriverRest;
}

std::string g_script;

gboolean drive(gpointer) {
    zoq::shell::ShellWindow* window = zoq::shell::find_window("main");
    if (!window || !window->view) return G_SOURCE_CONTINUE;
    // The page's console lines go to standard output, where a failing test shows them.
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    if (!webkit_settings_get_enable_write_console_messages_to_stdout(settings))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // A block of its own, so that each run's constant does not clash with the last.
    const std::string wrapped = "{" + g_script + "}";
    webkit_web_view_evaluate_javascript(window->view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
    g_script = driver_script();
    g_timeout_add(500, drive, nullptr);
    zoq::shell::run();
}
