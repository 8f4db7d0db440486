// The shell's types: what a plug-in, a URI scheme and the program's hooks are
// made of, and the run events the loop reports. The builder (builder.hpp)
// collects them; the running shell (runtime.hpp) serves them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/capability.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"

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
    std::vector<core::ArgSpec> args;
    core::Body body;
};

struct Plugin {
    std::string name;
    std::function<void(core::App&)> setup;    // run once when the application is built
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

using SetupHook = std::function<Status(core::App&)>;
using CommandHandler = std::function<void(core::Invocation, const backend::CallSite&)>;
using RunEventHook = std::function<void(core::App&, RunEvent)>;

}  // namespace zoq::shell
