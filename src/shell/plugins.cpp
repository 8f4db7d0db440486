// The plug-ins of plugins.hpp. Process control ends the event loop (so the
// exit hook runs) before the process ends or starts anew; the opener hands
// addresses to GIO's default handler.
#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>

#include "core/log.hpp"
#include "backend/capability.hpp"
#include "core/text.hpp"
#include "shell/runtime.hpp"
#include "shell/log_target.hpp"

namespace zoq::shell {
namespace {
// ---- process ----

Reply exit_process(Call& call) {
    int code = 0;
    if (auto v = call.opt_number("code")) {
        // A fractional code such as 3.5 is refused, while 3.0 passes. NaN fails the first
        // comparison because it never equals itself, and infinities fail the range test. The
        // checks must come before the cast, since converting an out-of-range double to int is
        // undefined behaviour.
        if (*v != std::floor(*v) || *v < INT32_MIN || *v > INT32_MAX) return fail("invalid exit code");
        code = static_cast<int>(*v);
    }
    LOG_INFO("[Shell] Exit requested by the page (code {})", code);
    request_exit(code);
    return Json(nullptr);
}

Reply restart_process(Call&) {
    LOG_INFO("[Shell] Restart requested by the page");
    request_restart();
    return Json(nullptr);
}

// ---- os ----

struct OsInfo {
    std::string arch, version;
};
// Takes the machine name and kernel release from uname. If the call fails, the architecture reads
// "unknown" and the version is empty, so callers get strings either way.
OsInfo os_info() {
    utsname u{};
    if (uname(&u) != 0) return {"unknown", ""};
    return {u.machine, u.release};
}

// The user's language as a BCP 47 tag ("fr-FR") from the locale variables;
// null for the C locale.
Json os_locale() {
    // The order is the POSIX precedence for messages: LC_ALL overrides LC_MESSAGES, which
    // overrides LANG. A variable set to the empty string counts as unset and the next one is
    // tried.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s = v;
        // Drops the encoding and modifier: "de_DE.UTF-8@euro" becomes "de_DE", and "C.UTF-8"
        // becomes "C", which the next test turns into null.
        s = s.substr(0, s.find_first_of(".@"));
        // The first non-empty variable decides. LC_ALL=C gives null even when LANG is
        // "fr_FR.UTF-8".
        if (s.empty() || s == "C" || s == "POSIX") return nullptr;
        for (char& c : s)
            if (c == '_') c = '-';
        return s;
    }
    return nullptr;
}

// ---- opener ----

// On a primary click that no handler cancelled, without Meta or Alt, on an
// anchor that targets "_blank" or is clicked with Ctrl or Shift: an http,
// https, mailto or tel address goes to the system's handler, not this window.
constexpr std::string_view kOpenerScript = R"js((() => {
  "use strict";
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === "function" ? e.composedPath() : [];
    const a = path.find((el) => el && el.tagName === "A" && typeof el.href === "string");
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    const ipc = window.__ZOQ_IPC__;
    if (ipc) ipc.invoke("plugin:opener|open_url", { url: url.href }).catch((err) => console.warn("[Opener]", err));
  });
})();
)js";

// The same four schemes as in the page script, here without the colon. Keep both lists in step:
// one missing here makes open_url refuse a click the script has already cancelled.
constexpr std::string_view kOpenableSchemes[] = {"http", "https", "mailto", "tel"};

std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    return core::lower_ascii(url.substr(0, colon));
}

// Declared early because opener_plugin registers it before its body appears. The unnamed namespace
// further down is the same one, so the definition there belongs to this declaration.
void open_url(core::Invocation& inv);

}  // namespace

bool opener_may_open(std::string_view url) {
    std::string scheme = scheme_of(url);
    bool known = false;
    for (auto s : kOpenableSchemes) known = known || scheme == s;
    // Both conditions must hold. The capability scope is consulted only for a known scheme, and it
    // receives the address as given, not lower-cased.
    return known && backend::capability::opener_url_allowed(url);
}

Plugin app_plugin() {
    Plugin p;
    p.name = "app";
    // The handlers read context() when a command runs, not when this table is built.
    p.commands = {
        {"name", {}, [](Call&) -> Reply { return Json(context().product_name); }},
        {"version", {}, [](Call&) -> Reply { return Json(context().version); }},
        {"identifier", {}, [](Call&) -> Reply { return Json(context().identifier); }},
    };
    return p;
}

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.commands = {
        {"exit", {{"code", ArgType::OptNumber}}, exit_process},
        {"restart", {}, restart_process},
    };
    return p;
}

Plugin os_plugin() {
    // Being static, this is filled once, on the first call, and the command lambdas can use it
    // without a capture after this function returns.
    static const OsInfo info = os_info();
    Plugin p;
    p.name = "os";
    p.commands = {
        {"arch", {}, [](Call&) -> Reply { return Json(info.arch); }},
        {"exe_extension", {}, [](Call&) -> Reply { return Json(""); }},
        {"family", {}, [](Call&) -> Reply { return Json("unix"); }},
        {"locale", {}, [](Call&) -> Reply { return os_locale(); }},
        {"os_type", {}, [](Call&) -> Reply { return Json("linux"); }},
        {"platform", {}, [](Call&) -> Reply { return Json("linux"); }},
        {"version", {}, [](Call&) -> Reply { return Json(info.version); }},
    };
    // What the page's platform detection reads at load.
    Json page = {{"platform", "linux"}, {"family", "unix"}, {"os_type", "linux"}, {"arch", info.arch},
                 {"version", info.version}, {"exe_extension", ""}, {"eol", "\n"}};
    // The dumped JSON serves as a JavaScript object literal, with its strings already escaped.
    // Freezing protects the members; the property flags keep page code from replacing or
    // redefining the property itself.
    p.page_script = "Object.defineProperty(window, \"__ZOQ_OS__\", {value: Object.freeze(" + page.dump() +
                    "), enumerable: false, configurable: false, writable: false});";
    return p;
}

Plugin opener_plugin() {
    Plugin p;
    p.name = "opener";
    p.setup = [](core::App&) {
        // open_url answers when the system handler has started (or failed),
        // so it is registered with its own responder instead of a table row.
        core::register_plugin_command("plugin:opener|open_url", open_url);
    };
    p.page_script = std::string(kOpenerScript);
    return p;
}

namespace {
// Carries what the completion callback needs after open_url has returned, by which time the
// invocation may be gone.
struct OpenRequest {
    std::function<void(Reply)> respond;
    std::string url;
};

void open_url(core::Invocation& inv) {
    // This row exists only to give check_args the argument types; its null handler is not called
    // here.
    core::Command row{"open_url", {{"url", ArgType::Text}, {"with", ArgType::OptText}}, Runs::MainThread, nullptr};
    if (Status st = core::check_args(row, inv.args); !st) {
        inv.respond(st.err());
        return;
    }
    std::string url = inv.args["url"].get<std::string>();
    // A null or empty "with" counts as absent, so only a non-empty program name is refused.
    if (inv.args.contains("with") && inv.args["with"].is_string() && !inv.args["with"].get<std::string>().empty()) {
        inv.respond(fail("Opening with a chosen program is not supported"));
        return;
    }
    // Checked here as well as in the page script, because the command can be invoked without going
    // through a click.
    if (!opener_may_open(url)) {
        inv.respond(fail("Not allowed to open URL " + url));
        return;
    }
    // From here on the responder belongs to the request, so inv.respond must not be used again.
    // The raw pointer travels through GIO's user data until the callback takes it back.
    auto* req = new OpenRequest{std::move(inv.respond), url};
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Takes ownership back first, so the request is freed on both the success and failure
            // paths.
            std::unique_ptr<OpenRequest> req(static_cast<OpenRequest*>(data));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                req->respond(Json(nullptr));
                return;
            }
            // The message is copied before the GError that holds it is freed.
            std::string why = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            LOG_WARN("[Opener] Could not open {}: {}", req->url, why);
            req->respond(fail("Failed to open URL: " + why));
        },
        req);
}

}  // namespace

Plugin updater_plugin(settings::UpdateComparator comparator) {
    // The comparator is installed while the plug-in is being built, not in a setup step, so it is
    // in place before the caller receives the plug-in.
    settings::install_update_comparator(std::move(comparator));
    Plugin p;
    p.name = "updater";
    p.commands = {
        {"download_and_install", {{"rid", ArgType::U32}}, settings::install_offered_update},
    };
    return p;
}


}  // namespace zoq::shell
