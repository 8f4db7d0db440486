// The shell's builder and event loop: GTK initialisation, plug-in
// installation in order, the start-up hook on the loop's ready event, exit
// and restart. Calls the web context (schemes.cpp), the window and bridge
// plug-ins and the dispatcher's plug-in registry.
#include "shell/builder.hpp"
#include "shell/runtime.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "shell/bridge.hpp"
#include "shell/plugins.hpp"
#include "shell/schemes.hpp"
#include "shell/window.hpp"
#include "shell/log_target.hpp"

namespace zoq::shell {
namespace {
// Everything the running shell keeps; created by build, main thread only
// (leaked on purpose: detached workers may still hold the handle at exit).
struct Runtime {
    // Taken over from the builder's unique_ptr and not deleted here, so references to it stay
    // valid until the process ends.
    core::App* app = nullptr;
    AppContext context;
    SetupHook setup;
    CommandHandler handler;
    RunEventHook on_run_event;
    std::vector<std::string> page_scripts;
    std::vector<std::string> argv;  // for a restart
    int exit_code = 0;
    bool restart = false;
    // Set once by request_exit; from then on further exit requests return early and run_on_main
    // refuses work from other threads.
    bool exiting = false;
};
// Null until build assigns it. Of the functions below that read it, only run_on_main checks for
// null; the others need build to have run.
Runtime* g_runtime = nullptr;

// The kernel ends each argument with a NUL byte, so "zoq\0--x\0" gives {"zoq", "--x"} and an empty
// argument is kept as an empty string. If the file cannot be read the result is empty, and
// end_process then skips the restart.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// Makes the plug-in's commands reachable as "plugin:NAME|COMMAND": arguments
// checked like a dispatcher row, body on the main thread.
void register_commands(const Plugin& plugin) {
    for (const PluginCommand& c : plugin.commands) {
        core::Command row{c.name, c.args, Runs::MainThread, c.body};
        // Plug-in "window" with command "show" is registered as "plugin:window|show". The row is
        // captured by value because the plug-in list is local to build and is gone when a command
        // arrives.
        core::register_plugin_command("plugin:" + plugin.name + "|" + std::string(c.name),
                                      [row](core::Invocation& inv) {
                                          if (Status st = core::check_args(row, inv.args); !st) {
                                              inv.respond(st.err());
                                              return;
                                          }
                                          Call call{inv.name, inv.args, *inv.app, inv.webview};
                                          inv.respond(core::run_guarded(row, call));
                                      });
    }
}

// Neither execv nor _exit flushes stdio, so both streams are flushed first.
[[noreturn]] void end_process() {
    std::fflush(stdout);
    std::fflush(stderr);
    if (g_runtime->restart && !g_runtime->argv.empty()) {
        std::vector<char*> argv;
        // The pointers refer to strings kept in the runtime, which must stay unchanged until
        // execv; it also needs the closing null pointer.
        for (auto& a : g_runtime->argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Returns only on failure; the process then ends with the stored exit code.
        execv("/proc/self/exe", argv.data());
        LOG_ERROR("[Shell] Restart failed: {}", std::strerror(errno));
        std::fflush(stderr);
    }
    // Worker threads may still run: end without running static destructors.
    _exit(g_runtime->exit_code);
}

// The start-up hook finishes before Ready is reported, and a failed hook ends the process without
// it. Removing the source makes this run once.
gboolean on_ready(gpointer) {
    Runtime& rt = *g_runtime;
    if (rt.setup) {
        Status st = rt.setup(*rt.app);
        if (!st) fatal("Failed to setup app: error encountered during setup hook: " + st.error());
    }
    if (rt.on_run_event) rt.on_run_event(*rt.app, RunEvent::Ready);
    return G_SOURCE_REMOVE;
}

}  // namespace

// Collects the parts until build moves them out. The app pointer is null after that, so
// Builder::app must not be called once build has run.
struct Builder::State {
    std::unique_ptr<core::App> app;
    std::vector<Plugin> plugins;
    std::vector<UriScheme> schemes;
    SetupHook setup;
    CommandHandler handler;
};

Builder::Builder() : state_(std::make_unique<State>()) {
    state_->app = std::make_unique<core::App>(
        [](std::string_view event, const Json& payload) { emit_event(event, payload); });
}
Builder::~Builder() = default;

core::App& Builder::app() { return *state_->app; }

Builder& Builder::plugin(Plugin plugin) {
    state_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::register_asynchronous_uri_scheme(std::string scheme, AsyncSchemeHandler handler) {
    LOG_INFO("[Shell] URI scheme {} registered", scheme);
    state_->schemes.push_back({std::move(scheme), std::move(handler)});
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    state_->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    state_->handler = std::move(handler);
    return *this;
}

Application Builder::build(AppContext context) {
    // GTK's initialisation applies the user's locale, so the numeric reset below has to come after
    // it.
    if (!gtk_init_check(nullptr, nullptr)) fatal("Failed to initialise GTK: cannot open the display");
    // libmpv, which the player controller embeds, needs C number formatting.
    std::setlocale(LC_NUMERIC, "C");

    auto* rt = new Runtime;
    rt->app = state_->app.release();
    rt->context = std::move(context);
    rt->setup = std::move(state_->setup);
    rt->handler = std::move(state_->handler);
    rt->argv = own_command_line();
    // Set before the plug-ins are installed, because their setup functions may already call
    // context() or shell_app().
    g_runtime = rt;

    init_web_context(std::move(state_->schemes));
    set_default_window_icon(rt->context.window_icon);

    // The shell's own plug-ins first, then the program's, in the order given.
    std::vector<Plugin> plugins = {window_plugin(), event_plugin(), app_plugin()};
    for (auto& p : state_->plugins) plugins.push_back(std::move(p));
    std::string order;
    for (const Plugin& p : plugins) {
        register_commands(p);
        if (!p.page_script.empty()) rt->page_scripts.push_back(p.page_script);
        if (p.setup) p.setup(*rt->app);
        order += (order.empty() ? "" : ", ") + p.name;
    }
    LOG_INFO("[Shell] Plug-ins installed in order: {}", order);
    return Application();
}

void Application::run(RunEventHook on_run_event) {
    g_runtime->on_run_event = std::move(on_run_event);
    // High priority runs this before tasks from post_to_main, which use the default priority, even
    // if they were queued during build.
    g_idle_add_full(G_PRIORITY_HIGH, on_ready, nullptr, nullptr);
    // A termination signal ends the program like closing its window, so the
    // exit hook still closes every database.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, [](gpointer) -> gboolean {
            // GLib calls this from the main loop, not inside the signal handler, so logging and
            // GTK calls are allowed. The source stays installed, and a repeated signal ends at the
            // early return in request_exit.
            LOG_INFO("[Shell] Termination signal received");
            request_exit(0);
            return G_SOURCE_CONTINUE;
        }, nullptr);
    gtk_main();
    if (g_runtime->on_run_event) g_runtime->on_run_event(*g_runtime->app, RunEvent::Exit);
    end_process();
}

void post_to_main(std::function<void()> f) {
    // The heap copy belongs to the idle source, whose destroy callback deletes it after the single
    // run.
    auto* task = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Status run_on_main(std::function<void()> f) {
    // This tests ownership of the default context, which running the loop takes, so a main-thread
    // call made outside the loop may be queued. It precedes the exit check, so the loop's own
    // thread can still run work while exiting. For queued work, success means accepted, not
    // finished.
    if (g_main_context_is_owner(g_main_context_default())) {
        f();
        return {};
    }
    if (!g_runtime || g_runtime->exiting) return fail("the event loop is closed");
    post_to_main(std::move(f));
    return {};
}

void request_exit(int code) {
    Runtime& rt = *g_runtime;
    if (rt.exiting) return;
    // Set before the hook runs, so an exit request made from within the hook returns at once. The
    // first code wins: request_exit(3) followed by request_exit(0) ends with 3.
    rt.exiting = true;
    rt.exit_code = code;
    if (rt.on_run_event) rt.on_run_event(*rt.app, RunEvent::ExitRequested);
    gtk_main_quit();
}

void request_restart() {
    // end_process reads this only after the loop has ended, so it also turns an exit already under
    // way into a restart.
    g_runtime->restart = true;
    request_exit(0);
}

const AppContext& context() { return g_runtime->context; }
core::App& shell_app() { return *g_runtime->app; }

void handle_command(core::Invocation invocation, const backend::CallSite& site) {
    // Without a handler the invocation is still answered, with a not-found error, so the caller is
    // not left waiting.
    if (!g_runtime->handler) {
        invocation.respond(fail(core::not_found_text(invocation.name)));
        return;
    }
    g_runtime->handler(std::move(invocation), site);
}

const std::vector<std::string>& plugin_page_scripts() { return g_runtime->page_scripts; }

void fatal(std::string_view message) {
    // A string_view need not end in NUL, so the length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    _exit(101);
}

}  // namespace zoq::shell
