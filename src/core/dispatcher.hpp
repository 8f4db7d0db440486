// The command surface: the declarative command table, typed argument checks
// with the shell's exact rejection texts, and invoke_handler, which runs a
// body on the main thread, as a task, or as a task on the blocking pool.
//
// Adding a command: write its body `Reply body(Call&)` in the owning module,
// add one row to its folder's table (`const CommandTable& <folder>_commands()`),
// and make sure the module's table is listed in product_command_tables() in
// backend/command_tables.cpp. Nothing else changes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/json_text.hpp"
#include "core/result.hpp"

namespace zoq::core {

using Reply = Result<Json>;

enum class ArgType {
    Text,          // a JSON string
    OptText,       // a string, null, or absent
    U64,           // a non-negative integer within 64 bits
    U32,           // a non-negative integer below 2^32
    OptNumber,     // any number (taken as double), null, or absent
    Bool,          // true or false
    TextArray,     // an array of strings
    OptTextArray,  // an array of strings, null, or absent
    JsonArray,     // an array of any values
    SourceArray,   // an array of {id, file} objects or [id, file] pairs
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

enum class Runs {
    MainThread,    // runs and replies before invoke_handler returns
    Task,          // a task on the runtime's workers
    TaskBlocking,  // a task whose work runs on the blocking pool
};

// One entry of a source array, normalised from either form.
struct IndexSource {
    std::string id;
    std::string file;
};

// What a command body receives: its checked arguments and the handles.
struct Call {
    std::string_view command;
    const Json& args;
    App& app;
    std::shared_ptr<WebView> webview;  // the calling web view; null in the harness

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::vector<std::string> text_array(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_text_array(std::string_view key) const;
    const Json& json_array(std::string_view key) const;
    std::vector<IndexSource> sources(std::string_view key) const;
};

using Body = std::function<Reply(Call&)>;

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    Runs runs;
    Body body;
};

using CommandTable = std::vector<Command>;

// One call from the page, as the shell hands it over. respond is called exactly once.
struct Invocation {
    std::string name;
    Json args = Json::object();
    App* app = nullptr;
    std::shared_ptr<WebView> webview;
    std::function<void(Reply)> respond;
};


// Checks the arguments of a command against its table row; the error is the
// shell's rejection text for the first missing or ill-typed argument.
Status check_args(const Command& command, const Json& args);

// The deepest nesting of arrays and objects any command accepts in its
// arguments, the arguments' own map being level 1. Deeper values are refused
// before any body runs: copying or serialising them recurses once per level
// and would overflow a thread's stack. Every command's arguments are far
// shallower.
inline constexpr std::size_t kMaxArgDepth = 128;

// What every call's arguments must be whatever the command: a map, nested
// no deeper than kMaxArgDepth. route_invocation checks it for every command,
// plug-in commands included.
Status check_arg_shape(std::string_view command, const Json& args);
// "invalid args for command `NAME`: nested deeper than 128 levels"
std::string too_deep_text(std::string_view command);

// Runs a body and turns an exception it throws into the command's error
// ("command NAME failed: what"), so that a faulty body never ends the process.
Reply run_guarded(const Command& command, Call& call);

// Finds a command by exact, whole, case-sensitive name.
const Command* find_command(std::string_view name);

// The program's command tables, in order. Defined once per program, by the
// composition that links the modules (backend/program_tables.cpp for the
// product), so that this layer names no module.
std::vector<const CommandTable*> command_tables();

// Every row of every table, in table order.
const std::vector<const Command*>& all_commands();

// Runs one call of a known command: the shape and argument checks, then its
// body where the row says (respond is called exactly once, from there).
void run_command(const Command& command, Invocation invocation);

// The dispatcher: false when no command has this name (the invocation is
// left untouched; the shell answers "not found").
bool invoke_handler(Invocation& invocation);

// Routes one call that has passed the caller's access check: plug-in
// commands ("plugin:NAME|CMD") to their registered handler, everything else
// to invoke_handler; answers "Command NAME not found" for unknown names.
void route_invocation(Invocation invocation);

// Plug-in commands the shell itself answers (window show, process exit ...).
using PluginHandler = std::function<void(Invocation&)>;
void register_plugin_command(std::string key, PluginHandler handler);

std::string not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view key);

// The dispatcher's own rows: the three inline counter/watermark commands.
const CommandTable& core_commands();

}  // namespace zoq::core

// The words of every folder's command table and bodies (`Reply body(Call&)`,
// `{"name", {{"key", ArgType::Text}}, Runs::Task, body}`), named in zoq itself
// so that the tables read alike in every folder.
namespace zoq {
using core::ArgType;
using core::Call;
using core::CommandTable;
using core::Reply;
using core::Runs;
}  // namespace zoq
