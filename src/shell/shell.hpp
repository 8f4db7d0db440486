// The desktop shell: GTK 3 + WebKitGTK. The builder collects plug-ins, URI
// schemes, the start-up hook and the command handler in the order `run`
// gives them; the application initialises GTK, the web context and the
// plug-ins, runs the GLib main loop and reports run events. Only the main
// thread touches GTK and WebKit; other threads post to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "backend/capability.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"

namespace zoq::shell {

enum class RunEvent {
    Ready,          // the loop is running; the start-up hook has run
    ExitRequested,  // the last window closed or the page asked to exit
    Exit,           // final: the loop has ended, the process ends next
};

// A command of a plug-in, reached by the page as "plugin:NAME|COMMAND". Its
// arguments are checked like a dispatcher row; the body runs on the main thread.
struct PluginCommand {
    std::string_view name;
    std::vector<ArgSpec> args;
    Body body;
};

struct Plugin {
    std::string name;
    std::function<void(App&)> setup;    // run once when the application is built
    std::vector<PluginCommand> commands;
    std::string page_script;            // injected into the top frame of every page load
};

// A request to a custom URI scheme and its answer.
struct SchemeRequest {
    std::string uri;
    std::string path;
    std::string method;
};
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// Answers one request; may be called from any thread, exactly once.
using SchemeResponder = std::function<void(SchemeResponse)>;
using AsyncSchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;
struct UriScheme {
    std::string name;
    AsyncSchemeHandler handler;
};

using SetupHook = std::function<Status(App&)>;
using CommandHandler = std::function<void(Invocation, const CallSite&)>;
using RunEventHook = std::function<void(App&, RunEvent)>;

class Application;

class Builder {
public:
    Builder();  // creates the application handle, whose events go to the page
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();

    App& app();
    Builder& plugin(Plugin plugin);
    Builder& register_asynchronous_uri_scheme(std::string scheme, AsyncSchemeHandler handler);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(CommandHandler handler);

    // Initialises GTK and the web context, registers the schemes, then the
    // shell's own plug-ins and the added ones in order. Fatal on failure.
    Application build(AppContext context);

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Application {
public:
    // Runs the start-up hook on the loop's ready event, then the loop, until
    // the exit; then reports Exit and ends (or restarts) the process.
    [[noreturn]] void run(RunEventHook on_run_event);

private:
    friend class Builder;
    Application() = default;
};

// Runs f on the main thread, later, in posting order. Any thread.
void post_to_main(std::function<void()> f);
// Runs f at once on the main thread, else hands it to the main loop; fails
// with "the event loop is closed" once the program is exiting.
Status run_on_main(std::function<void()> f);

// Ends the event loop (main thread): ExitRequested, then Exit, then the
// process ends with this code, or starts anew for a restart.
void request_exit(int code);
void request_restart();

// The context the shell was built with, and the application handle (after build).
const AppContext& context();
App& shell_app();

// The command handler installed by the builder (the bridge calls it).
void handle_command(Invocation invocation, const CallSite& site);

// Page scripts of the plug-ins, in order.
const std::vector<std::string>& plugin_page_scripts();

// Writes a start-up failure to standard error and ends the process (code 101).
[[noreturn]] void fatal(std::string_view message);

}  // namespace zoq::shell
