// The dispatcher: one table of commands gathered from the program's command
// tables, argument checks with the shell's texts, the run modes and plug-in
// routing. Calls the task runtime and the process-wide flags only.
#include "core/dispatcher.hpp"

#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/task_pool.hpp"
#include "core/job_flags.hpp"

namespace zoq::core {

namespace {

// Takes a call from route_invocation to its reply. Names starting with "plugin:" go to a handler
// in a mutex-guarded map; the others are looked up in a registry built once from the command
// tables. run_command then checks the arguments' overall shape, next each argument against the
// command's row, and runs the body inline or on the task runtime. The Call accessors convert
// without checking again, so they depend on those checks having passed first. Rejections and
// exceptions thrown by a body become error replies through the same respond callback.
constexpr std::string_view kLogTarget = "zoqplayer_lib::dispatch";

// How the JSON reader describes a value it did not expect.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double d = v.get<double>();
            std::string s = fmt::format("{}", d);
            // A whole double can format without a point: 3.0 printed as `3` gets ".0" and reads
            // "floating point `3.0`", which keeps it apart from an integer. Text with an exponent,
            // inf and nan stay as they are.
            if (s.find_first_of(".eE") == std::string::npos && s.find("inf") == std::string::npos &&
                s.find("nan") == std::string::npos)
                s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        // dump() adds the quotes and escapes, so a quote or line break inside the value cannot
        // blur the message.
        case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

// Checks one unsigned integer; empty on success, else the reader's description.
std::string check_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
    // This test comes first because is_number_integer() is also true for unsigned values; one
    // above INT64_MAX read as int64 below would look negative.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > max) return invalid_value(v, name);
        return {};
    }
    if (v.is_number_integer()) {
        // The sign is tested before the cast: -1 cast to 64 bits unsigned is the largest u64 and
        // would pass the limit.
        if (v.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(v.get<std::int64_t>()) > max)
            return invalid_value(v, name);
        return {};
    }
    // Floats end here too, even whole ones: 1.0 is refused as a type, while 4294967296 for a u32
    // is refused as a value.
    return invalid_type(v, name);
}

std::string check_string_array(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    for (const auto& e : v)
        if (!e.is_string()) return invalid_type(e, "a string");
    return {};
}

// Accepts the same two forms that Call::sources reads; a form added to one has to be added to the
// other. An object may carry further keys, which are ignored, and one lacking both fields is
// reported for `id`.
std::string check_source(const Json& e) {
    if (e.is_object()) {
        for (const char* k : {"id", "file"}) {
            auto it = e.find(k);
            if (it == e.end()) return fmt::format("missing field `{}`", k);
            if (!it->is_string()) return invalid_type(*it, "a string");
        }
        return {};
    }
    if (e.is_array()) {
        if (e.size() != 2) return fmt::format("invalid length {}, expected struct IndexSource with 2 elements", e.size());
        for (const auto& x : e)
            if (!x.is_string()) return invalid_type(x, "a string");
        return {};
    }
    return invalid_type(e, "struct IndexSource");
}

// Empty when the value fits the type word.
std::string check_value(ArgType type, const Json& v) {
    // The expected words end up in the rejection text. The optional types accept null here, while
    // an absent key never gets this far: check_args settles it with is_optional.
    switch (type) {
        case ArgType::Text: return v.is_string() ? "" : invalid_type(v, "a string");
        case ArgType::OptText: return v.is_null() || v.is_string() ? "" : invalid_type(v, "a string");
        case ArgType::U64: return check_unsigned(v, UINT64_MAX, "u64");
        case ArgType::U32: return check_unsigned(v, UINT32_MAX, "u32");
        case ArgType::OptNumber: return v.is_null() || v.is_number() ? "" : invalid_type(v, "f64");
        case ArgType::Bool: return v.is_boolean() ? "" : invalid_type(v, "a boolean");
        case ArgType::TextArray: return check_string_array(v);
        case ArgType::OptTextArray: return v.is_null() ? "" : check_string_array(v);
        case ArgType::JsonArray: return v.is_array() ? "" : invalid_type(v, "a sequence");
        case ArgType::SourceArray: {
            if (!v.is_array()) return invalid_type(v, "a sequence");
            for (const auto& e : v) {
                std::string why = check_source(e);
                if (!why.empty()) return why;
            }
            return {};
        }
    }
    // Reached only by a number cast to ArgType that matches no case.
    return "unknown argument type";
}

// Decides whether a key may be absent. A new optional type belongs here as well as in check_value,
// otherwise leaving the key out is an error while null passes.
bool is_optional(ArgType t) {
    return t == ArgType::OptText || t == ArgType::OptNumber || t == ArgType::OptTextArray;
}

// Gives a shared null for an absent key, so the optional accessors treat absent and null alike.
// Otherwise the reference points into args and lasts no longer than they do.
const Json& arg(const Json& args, std::string_view key) {
    static const Json kNull;
    if (!args.is_object()) return kNull;
    auto it = args.find(key);
    return it == args.end() ? kNull : *it;
}

// Both members point at the rows inside the tables, so a table must stay alive and unchanged once
// the registry is built. The transparent std::less<> allows lookup by string_view without making a
// string.
struct Registry {
    std::vector<const Command*> rows;
    std::map<std::string, const Command*, std::less<>> by_name;
};

const Registry& registry() {
    static const Registry reg = [] {
        Registry r;
        for (const CommandTable* table : command_tables())
            for (const Command& c : *table) {
                r.rows.push_back(&c);
                // emplace keeps the first row of a repeated name: a later duplicate still shows in
                // rows but is never found by name.
                r.by_name.emplace(std::string(c.name), &c);
            }
        return r;
    }();
    return reg;
}

std::mutex g_plugin_mutex;
// Callers hold g_plugin_mutex for as long as they use the map or an iterator into it.
std::map<std::string, PluginHandler, std::less<>>& plugins() {
    static std::map<std::string, PluginHandler, std::less<>> m;
    return m;
}

void run_body(const Command* command, Invocation inv) {
    Call call{command->name, inv.args, *inv.app, inv.webview};
    inv.respond(run_guarded(*command, call));
}

// Whether a container nests deeper than `limit` levels (the value itself is
// level 1). Walks with its own stack: the point is to refuse what would
// overflow the thread's stack in the recursive copies and serialisations
// further on.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    // For {"a": [[1]]} the map is level 1, the outer array 2 and the inner one 3; the number is
    // not pushed. A limit of 2 refuses it, a limit of 3 lets it pass.
    struct Frame {
        const Json* value;
        std::size_t depth;
    };
    std::vector<Frame> stack{{&value, 1}};
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (f.depth > limit) return true;
        for (const Json& child : *f.value)
            if (child.is_structured()) stack.push_back({&child, f.depth + 1});
    }
    return false;
}

// Answers the argument error and returns true when the arguments as a whole
// are unfit for any command: not a map, or nested too deep.
bool refuse_arg_shape(Invocation& inv) {
    // After true the reply has been sent, so the caller must return without responding again.
    if (Status st = check_arg_shape(inv.name, inv.args); !st) {
        inv.respond(st.err());
        return true;
    }
    return false;
}

}  // namespace

// ---- Call accessors (arguments were checked before the body runs) ----

std::string Call::text(std::string_view key) const { return arg(args, key).get<std::string>(); }
std::optional<std::string> Call::opt_text(std::string_view key) const {
    const Json& v = arg(args, key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
std::uint64_t Call::u64(std::string_view key) const { return arg(args, key).get<std::uint64_t>(); }
std::uint32_t Call::u32(std::string_view key) const {
    // Loses nothing when the row declares the key as U32, since check_unsigned has then capped it
    // at 4294967295.
    return static_cast<std::uint32_t>(arg(args, key).get<std::uint64_t>());
}
std::optional<double> Call::opt_number(std::string_view key) const {
    const Json& v = arg(args, key);
    if (v.is_null()) return std::nullopt;
    return v.get<double>();
}
bool Call::boolean(std::string_view key) const { return arg(args, key).get<bool>(); }
std::vector<std::string> Call::text_array(std::string_view key) const {
    return arg(args, key).get<std::vector<std::string>>();
}
std::optional<std::vector<std::string>> Call::opt_text_array(std::string_view key) const {
    const Json& v = arg(args, key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::vector<std::string>>();
}
// No copy is made: the reference is valid only while the invocation's arguments live.
const Json& Call::json_array(std::string_view key) const { return arg(args, key); }
std::vector<IndexSource> Call::sources(std::string_view key) const {
    std::vector<IndexSource> out;
    for (const auto& e : arg(args, key)) {
        if (e.is_object()) out.push_back({e.at("id").get<std::string>(), e.at("file").get<std::string>()});
        else out.push_back({e.at(0).get<std::string>(), e.at(1).get<std::string>()});
    }
    return out;
}

// ---- checks and lookup ----

std::string too_deep_text(std::string_view command) {
    return fmt::format("invalid args for command `{}`: nested deeper than {} levels", command, kMaxArgDepth);
}

Status check_arg_shape(std::string_view command, const Json& args) {
    if (!args.is_object())
        return fail(fmt::format("invalid args for command `{}`: {}", command, invalid_type(args, "a map")));
    // Has to precede anything that copies or serialises the arguments, since those recurse once
    // per level.
    if (nested_deeper_than(args, kMaxArgDepth)) return fail(too_deep_text(command));
    return {};
}

// An error the body returns itself passes through unchanged; only exceptions are reworded. The
// filtered text serves both the log and the reply.
Reply run_guarded(const Command& command, Call& call) {
    try {
        return command.body(call);
    } catch (const std::exception& e) {
        // The text may quote data the body was reading: filtered like any error text.
        std::string why = redact_url_credentials(sanitize_error_message(e.what()));
        LOG_ERROR("[Dispatch] Command {} failed: {}", command.name, why);
        return fail(fmt::format("command {} failed: {}", command.name, why));
    } catch (...) {
        LOG_ERROR("[Dispatch] Command {} failed", command.name);
        return fail(fmt::format("command {} failed", command.name));
    }
}

Status check_args(const Command& command, const Json& args) {
    for (const ArgSpec& arg_spec : command.args) {
        std::string why;
        // An explicit null counts as present: for a required text it gives "invalid type: null,
        // expected a string", whereas an absent key gives the "missing required key" text. Keys
        // the row does not name are ignored.
        bool present = args.is_object() && args.contains(arg_spec.key);
        if (!present) {
            if (is_optional(arg_spec.type)) continue;
            why = fmt::format("command {} missing required key {}", command.name, arg_spec.key);
        } else {
            // On a const object operator[] requires an existing key, which `present` has
            // established.
            why = check_value(arg_spec.type, args[std::string(arg_spec.key)]);
            if (why.empty()) continue;
        }
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg_spec.key, command.name, why));
    }
    return {};
}

const Command* find_command(std::string_view name) {
    const auto& by_name = registry().by_name;
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

const std::vector<const Command*>& all_commands() { return registry().rows; }

void run_command(const Command& command, Invocation inv) {
    if (refuse_arg_shape(inv)) return;
    // Checked on the calling thread before anything is spawned, so a bad call is answered at once
    // whatever the row's run mode.
    if (Status st = check_args(command, inv.args); !st) {
        inv.respond(st.err());
        return;
    }
    // Tasks capture this pointer and not a copy of the row, so the command must outlive the task.
    const Command* row = &command;
    switch (command.runs) {
        case Runs::MainThread: run_body(row, std::move(inv)); break;
        case Runs::Task:
            // mutable lets the lambda move its captured invocation on into run_body; a const
            // capture would be copied.
            rt::spawn([row, inv = std::move(inv)]() mutable { run_body(row, std::move(inv)); });
            break;
        case Runs::TaskBlocking:
            rt::spawn_blocking([row, inv = std::move(inv)]() mutable { run_body(row, std::move(inv)); });
            break;
    }
}

bool invoke_handler(Invocation& inv) {
    // The lookup comes before the move, so on false the caller still has the name and respond to
    // answer with. After true, inv has been moved from.
    const Command* command = find_command(inv.name);
    if (!command) return false;
    run_command(*command, std::move(inv));
    return true;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

void register_plugin_command(std::string key, PluginHandler handler) {
    std::lock_guard<std::mutex> lock(g_plugin_mutex);
    // Registering a key again replaces its handler, unlike the registry, where the first row wins.
    plugins()[std::move(key)] = std::move(handler);
}

void route_invocation(Invocation inv) {
    if (inv.name.rfind("plugin:", 0) == 0) {
        PluginHandler handler;
        {
            // The handler is copied out and called after the lock is released, so it may register
            // commands itself without deadlocking and does not hold up other calls.
            std::lock_guard<std::mutex> lock(g_plugin_mutex);
            auto it = plugins().find(inv.name);
            if (it != plugins().end()) handler = it->second;
        }
        // The handler gets a reference to this function's own parameter and sends the reply
        // itself; work that continues after it returns needs its own copy or a move.
        if (!handler) inv.respond(fail(not_found_text(inv.name)));
        else if (!refuse_arg_shape(inv)) handler(inv);
        return;
    }
    if (!invoke_handler(inv)) inv.respond(fail(not_found_text(inv.name)));
}

// ---- the dispatcher's own inline commands ----

namespace {
namespace m3u_log { constexpr std::string_view kLogTarget = "zoqplayer_lib::m3u_ingest"; }
namespace ingestion_log { constexpr std::string_view kLogTarget = "zoqplayer_lib::ingestion"; }

// Only signals and replies at once, without waiting for the import to stop. An import that
// captured 4 sees 5 and ends, while one started afterwards captures 5 and runs on.
Reply cancel_m3u_ingestion(Call&) {
    using m3u_log::kLogTarget;
    M3U_CANCEL_GENERATION.fetch_add(1);
    LOG_INFO("[M3U] Arrêt demandé");
    return Json(nullptr);
}

Reply cancel_catalog_ingestion(Call&) {
    using ingestion_log::kLogTarget;
    CATALOG_CANCEL_GENERATION.fetch_add(1);
    LOG_INFO("[Ingestion] Arrêt demandé");
    return Json(nullptr);
}

// Covers every run id up to the given one, not just that run: a runId of 7 also marks 5 and 6.
Reply abort_catalog_refresh(Call& call) {
    request_refresh_abort(call.u64("runId"));
    return Json(nullptr);
}
}  // namespace

// The registry keeps pointers to these rows, hence the static table. The bodies only update shared
// state and return, which suits running them inline.
const CommandTable& core_commands() {
    static const CommandTable table = {
        {"cancel_m3u_ingestion", {}, Runs::MainThread, cancel_m3u_ingestion},
        {"cancel_catalog_ingestion", {}, Runs::MainThread, cancel_catalog_ingestion},
        {"abort_catalog_refresh", {{"runId", ArgType::U64}}, Runs::MainThread, abort_catalog_refresh},
    };
    return table;
}

}  // namespace zoq::core
