// The running shell (shell.cpp): posting to the main thread, exit and
// restart, the context and application handle it was built with, the
// command handler and the plug-ins' page scripts, and the start-up failure.
// Callable once the builder has built the application.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/capability.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"

namespace zoq::shell {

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
core::App& shell_app();

// The command handler installed by the builder (the bridge calls it).
void handle_command(core::Invocation invocation, const backend::CallSite& site);

// Page scripts of the plug-ins, in order.
const std::vector<std::string>& plugin_page_scripts();

// Writes a start-up failure to standard error and ends the process (code 101).
[[noreturn]] void fatal(std::string_view message);

}  // namespace zoq::shell
