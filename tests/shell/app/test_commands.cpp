// The window test program's command list: the dispatcher's own rows, the
// player commands and the test rows the test page drives. Defining command_tables() here keeps the
// product's list (src/lib_commands.cpp) out of this program.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/dispatcher.hpp"
#include "player/commands.hpp"
#include "player/controller.hpp"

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

// The player scenario the test asks for (ZOQ_TEST_PLAYER, JSON), or null.
Reply player_config(Call&) {
    const char* text = std::getenv("ZOQ_TEST_PLAYER");
    if (!text || !*text) return Json(nullptr);
    Json config = Json::parse(text, nullptr, false);
    return config.is_discarded() ? Json(nullptr) : config;
}

// Waits (at most 120 s) until the test has created the file: the page's
// scenario goes on when the test has looked at the window.
Reply wait_for_file(Call& call) {
    std::filesystem::path path = call.text("path");
    for (int i = 0; i < 1200 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Json(std::filesystem::exists(path));
}

// Makes the window's player quit as mpv's own "quit" would (the page may
// not send it): the controller then drops the player.
Reply player_quit(Call& call) {
    auto controller = player::player_controller();
    if (!controller) return fail("no player controller");
    auto reply = controller->command(player::PlayerCommand{Json::array({"quit"}), std::nullopt},
                                     call.webview ? call.webview->window_label() : "main");
    if (!reply) return reply.err();
    return Json(reply->error);
}

const CommandTable& test_commands() {
    static const CommandTable table = {
        {"zoq_test_echo", {{"value", ArgType::JsonArray}}, Runs::Task, echo},
        {"zoq_test_emit", {{"event", ArgType::Text}, {"count", ArgType::U64}}, Runs::Task, emit_from_worker},
        {"zoq_test_encoded", {}, Runs::Task, encoded},
        {"zoq_test_report", {{"phase", ArgType::Text}, {"results", ArgType::JsonArray}}, Runs::MainThread, report},
        {"zoq_test_player_config", {}, Runs::MainThread, player_config},
        {"zoq_test_wait_for_file", {{"path", ArgType::Text}}, Runs::TaskBlocking, wait_for_file},
        {"zoq_test_player_quit", {}, Runs::TaskBlocking, player_quit},
    };
    return table;
}

}  // namespace

std::vector<const CommandTable*> command_tables() { return {&lib_commands(), &player_commands(), &test_commands()}; }

}  // namespace zoq
