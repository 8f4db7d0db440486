// The window test program's command list: the dispatcher's own rows and the
// test rows the test page drives. Defining command_tables() here keeps the
// product's list (src/lib_commands.cpp) out of this program.
#include <glib.h>

#include <cstdio>

#include "core/dispatcher.hpp"

namespace zoq {
namespace {

Reply echo(Call& call) { return call.json_array("value"); }

// A reply encoded as text by the body, as large row sets are.
Reply encoded(Call&) { return encoded_reply(R"({"b":1,"a":["é",2]})"); }

// Emits `count` events from the worker thread the task runs on.
Reply emit_from_worker(Call& call) {
    bool on_main = g_main_context_is_owner(g_main_context_default());
    std::uint64_t count = call.u64("count");
    std::string event = call.text("event");
    for (std::uint64_t i = 0; i < count; ++i) call.app.emit(event, Json{{"seq", i}, {"onMainThread", on_main}});
    return Json{{"emitted", count}};
}

// Hands the page's check results to the test (standard output, one line).
Reply report(Call& call) {
    Json line{{"phase", call.text("phase")}, {"results", call.json_array("results")}};
    std::printf("ZOQ-TEST-REPORT %s\n", line.dump(-1, ' ', true).c_str());
    std::fflush(stdout);
    return Json(nullptr);
}

const CommandTable& test_commands() {
    static const CommandTable table = {
        {"zoq_test_echo", {{"value", ArgType::JsonArray}}, Runs::Task, echo},
        {"zoq_test_emit", {{"event", ArgType::Text}, {"count", ArgType::U64}}, Runs::Task, emit_from_worker},
        {"zoq_test_encoded", {}, Runs::Task, encoded},
        {"zoq_test_report", {{"phase", ArgType::Text}, {"results", ArgType::JsonArray}}, Runs::MainThread, report},
    };
    return table;
}

}  // namespace

std::vector<const CommandTable*> command_tables() { return {&lib_commands(), &test_commands()}; }

}  // namespace zoq
