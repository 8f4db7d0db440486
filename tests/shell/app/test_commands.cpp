// The test rows the window test programs' pages drive: echo, events,
// encoded replies, reports and the player, tuning and poster seams.
#include "test_commands.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/dispatcher.hpp"
#include "player/commands.hpp"
#include "player/controller.hpp"
#include "settings/webview_tuning.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"

namespace zoq::shell {
namespace {

Reply echo(Call& call) { return call.json_array("value"); }

// A reply encoded as text by the body, as large row sets are.
Reply encoded(Call&) { return core::encoded_reply(R"({"b":1,"a":["é",2]})"); }

// A reply of `rows` rows written as text by the body, long enough to be read
// in parts: every row holds its number and an accented name, so a cut inside
// an escape or a row shows in the page's value.
Reply encoded_rows(Call& call) {
    std::string text = "[";
    for (std::uint64_t i = 0, n = call.u64("rows"); i < n; ++i)
        text += fmt::format("{}[{},\"Été n°{}\"]", i ? "," : "", i, i);
    text += "]";
    return core::encoded_reply(std::move(text));
}

// The text as given, as a reply the body wrote itself (cut into parts when
// it is longer than the part size).
Reply encoded_text(Call& call) { return core::encoded_reply(call.text("text")); }

// Sets the size of the parts large replies are read in (0: the default).
Reply part_bytes(Call& call) { return Json(shell::set_reply_part_bytes_for_tests(call.u64("bytes"))); }

// How many large replies the calling window still holds for its page.
Reply held_replies(Call& call) {
    shell::ShellWindow* w = call.webview ? shell::find_window(call.webview->window_label()) : nullptr;
    if (!w) return fail("no calling window");
    return Json(w->held_replies.size());
}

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

// The folder of the web-view tuning scenario (ZOQ_TEST_TUNING_DIR), or null.
Reply tuning_dir(Call&) {
    const char* dir = std::getenv("ZOQ_TEST_TUNING_DIR");
    return dir && *dir ? Json(dir) : Json(nullptr);
}

// The poster scenario the test asks for (ZOQ_TEST_POSTERS, JSON), or null.
Reply poster_config(Call&) {
    const char* text = std::getenv("ZOQ_TEST_POSTERS");
    if (!text || !*text) return Json(nullptr);
    Json config = Json::parse(text, nullptr, false);
    return config.is_discarded() ? Json(nullptr) : config;
}

// What the web view received for each resource whose address starts with the
// watched prefix: status and type as the engine saw them, which a page under
// the content-security policy cannot read itself. (The engine keeps a custom
// scheme's other headers to itself.) Main thread only.
std::string g_watched_prefix;
Json g_loads = Json::array();

void on_resource_finished(WebKitWebResource* resource, gpointer) {
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    const char* type = response ? webkit_uri_response_get_mime_type(response) : nullptr;
    g_loads.push_back({{"uri", webkit_web_resource_get_uri(resource)},
                       {"status", response ? webkit_uri_response_get_status_code(response) : 0},
                       {"mimeType", type ? Json(type) : Json(nullptr)}});
}

void on_resource_failed(WebKitWebResource* resource, GError* error, gpointer) {
    g_loads.push_back({{"uri", webkit_web_resource_get_uri(resource)}, {"error", error ? error->message : "failed"}});
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
    const char* uri = webkit_web_resource_get_uri(resource);
    if (!uri || !g_str_has_prefix(uri, g_watched_prefix.c_str())) return;
    g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), nullptr);
    g_signal_connect(resource, "failed", G_CALLBACK(on_resource_failed), nullptr);
}

Reply watch_loads(Call& call) {
    shell::ShellWindow* window = call.webview ? shell::find_window(call.webview->window_label()) : nullptr;
    if (!window || !window->view) return fail("no web view");
    g_watched_prefix = call.text("prefix");
    g_signal_connect(window->view, "resource-load-started", G_CALLBACK(on_resource_started), nullptr);
    return Json(nullptr);
}

Reply loads(Call&) { return g_loads; }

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

}  // namespace

const CommandTable& test_commands() {
    static const CommandTable table = {
        {"zoq_test_echo", {{"value", ArgType::JsonArray}}, Runs::Task, echo},
        {"zoq_test_emit", {{"event", ArgType::Text}, {"count", ArgType::U64}}, Runs::Task, emit_from_worker},
        {"zoq_test_encoded", {}, Runs::Task, encoded},
        {"zoq_test_encoded_rows", {{"rows", ArgType::U64}}, Runs::Task, encoded_rows},
        {"zoq_test_held_replies", {}, Runs::MainThread, held_replies},
        {"zoq_test_encoded_text", {{"text", ArgType::Text}}, Runs::Task, encoded_text},
        {"zoq_test_part_bytes", {{"bytes", ArgType::U64}}, Runs::MainThread, part_bytes},
        {"zoq_test_report", {{"phase", ArgType::Text}, {"results", ArgType::JsonArray}}, Runs::MainThread, report},
        {"zoq_test_player_config", {}, Runs::MainThread, player_config},
        {"zoq_test_tuning_dir", {}, Runs::MainThread, tuning_dir},
        {"zoq_test_wait_for_file", {{"path", ArgType::Text}}, Runs::TaskBlocking, wait_for_file},
        {"zoq_test_player_quit", {}, Runs::TaskBlocking, player_quit},
        {"zoq_test_poster_config", {}, Runs::MainThread, poster_config},
        {"zoq_test_watch_loads", {{"prefix", ArgType::Text}}, Runs::MainThread, watch_loads},
        {"zoq_test_loads", {}, Runs::MainThread, loads},
    };
    return table;
}

}  // namespace zoq::shell
