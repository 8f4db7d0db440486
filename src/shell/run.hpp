// The program's entry and its hooks (run.cpp): what app/main.cpp and the
// window test program call.
#pragma once

#include "core/app.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"
#include "shell/types.hpp"

namespace zoq::shell {

// Builds the shell and runs the program until it exits; never returns.
[[noreturn]] void run();

// The start-up hook: window-less start-up work, then the window "main".
Status setup_app(core::App& app);
// The body of the context thread.
Result<shell::AppContext> create_context();
// The program's own plug-in "zoq-android" (no commands on this platform).
shell::Plugin mobile_plugin_init();
// The run-event hook: closes every database on the final exit event.
void on_run_event(core::App& app, shell::RunEvent event);

}  // namespace zoq::shell
