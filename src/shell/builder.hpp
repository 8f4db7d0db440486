// The desktop shell's builder: GTK 3 + WebKitGTK. The builder collects
// plug-ins, URI schemes, the start-up hook and the command handler in the
// order `run` gives them; the application initialises GTK, the web context
// and the plug-ins, runs the GLib main loop and reports run events
// (shell.cpp). Only the main thread touches GTK and WebKit; other threads
// post to it (runtime.hpp).
#pragma once

#include <memory>
#include <string>

#include "core/app.hpp"
#include "shell/app_context.hpp"
#include "shell/types.hpp"

namespace zoq::shell {

class Application;

class Builder {
public:
    Builder();  // creates the application handle, whose events go to the page
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();

    core::App& app();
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

}  // namespace zoq::shell
