// The command surface through zoq-harness: argument checks with the shell's
// texts, whole-name matching, the capability check and the inline commands.
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "core/dispatcher.hpp"
#include "core/job_flags.hpp"
#include "core/task_pool.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <stdexcept>

using nlohmann::json;
using zoq::test::Harness;
using zoq::test::TempDir;

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    TempDir dir;
    Harness h{dir.path()};
};

TEST_F(DispatcherTest, AbortRefreshArgumentErrors) {
    struct Case {
        json args;
        std::string error;
    };
    const std::string prefix = "invalid args `runId` for command `abort_catalog_refresh`: ";
    const std::vector<Case> cases = {
        {json::object(), prefix + "command abort_catalog_refresh missing required key runId"},
        {{{"runId", "7"}}, prefix + "invalid type: string \"7\", expected u64"},
        {{{"runId", -1}}, prefix + "invalid value: integer `-1`, expected u64"},
        {{{"runId", 1.5}}, prefix + "invalid type: floating point `1.5`, expected u64"},
        {{{"runId", nullptr}}, prefix + "invalid type: null, expected u64"},
        {{{"runId", true}}, prefix + "invalid type: boolean `true`, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = h.call("abort_catalog_refresh", c.args);
        EXPECT_FALSE(r.ok) << c.args;
        EXPECT_EQ(r.error, c.error) << c.args;
    }
    // The largest 64-bit value is accepted.
    auto r = h.call("abort_catalog_refresh", {{"runId", UINT64_MAX}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
}

TEST_F(DispatcherTest, InlineCommandsReplyNullAndExtraKeysAreIgnored) {
    for (const char* cmd : {"cancel_m3u_ingestion", "cancel_catalog_ingestion"}) {
        auto r = h.call(cmd, {{"unused", 1}});
        EXPECT_TRUE(r.ok) << cmd << ": " << r.error;
        EXPECT_TRUE(r.value.is_null());
    }
    auto r = h.call("abort_catalog_refresh", {{"runId", 9}, {"extra", "x"}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(h.finish(), 0);
    std::string err = h.stderr_text();
    EXPECT_NE(err.find("zoqplayer_lib::m3u_ingest] [M3U] Arrêt demandé"), std::string::npos) << err;
    EXPECT_NE(err.find("zoqplayer_lib::ingestion] [Ingestion] Arrêt demandé"), std::string::npos) << err;
}

TEST_F(DispatcherTest, UnknownAndRefusedCommands) {
    struct Case {
        std::string cmd;
        json extra;
        std::string error;
    };
    const std::vector<Case> cases = {
        // Granted but handled by nobody.
        {"purge_webview_cache", json::object(), "Command purge_webview_cache not found"},
        // Not granted at all.
        {"no_such_command", json::object(), "Command no_such_command not allowed by ACL"},
        // Case differs: not the same name, so not granted either.
        {"Cancel_m3u_ingestion", json::object(), "Command Cancel_m3u_ingestion not allowed by ACL"},
        // A granted command from another window, or from outside the app's origin.
        {"cancel_m3u_ingestion", {{"window", "other"}}, "Command cancel_m3u_ingestion not allowed by ACL"},
        {"cancel_m3u_ingestion", {{"foreign", true}}, "Command cancel_m3u_ingestion not allowed by ACL"},
        // Plug-in commands outside the grant, and the mobile plug-in's (no handlers).
        {"plugin:window|hide", json::object(), "Command plugin:window|hide not allowed by ACL"},
        {"plugin:window|close", json::object(), "Command plugin:window|close not allowed by ACL"},
        {"plugin:updater|check", json::object(), "Command plugin:updater|check not allowed by ACL"},
        {"plugin:opener|open_path", json::object(), "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:zoq-android|play", json::object(), "Command plugin:zoq-android|play not found"},
    };
    for (const auto& c : cases) {
        auto r = h.wait(h.send(c.cmd, json::object(), c.extra));
        EXPECT_FALSE(r.ok) << c.cmd;
        EXPECT_EQ(r.error, c.error) << c.cmd;
    }
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeNullOrAbsent) {
    // zoq_db_close takes an optional name: absent and null both mean "every pool".
    for (const json& args : {json::object(), json{{"db", nullptr}}}) {
        auto r = h.call("zoq_db_close", args);
        EXPECT_TRUE(r.ok) << args << ": " << r.error;
    }
    auto r = h.call("zoq_db_close", {{"db", 5}});
    EXPECT_EQ(r.error, "invalid args `db` for command `zoq_db_close`: invalid type: integer `5`, expected a string");
    // The first missing argument, in the table's order, is the one reported.
    r = h.call("zoq_db_select", {{"db", "sqlite:x.db"}});
    EXPECT_EQ(r.error, "invalid args `query` for command `zoq_db_select`: command zoq_db_select missing required key query");
    r = h.call("zoq_db_select", {{"db", "sqlite:x.db"}, {"query", "SELECT 1"}});
    EXPECT_EQ(r.error, "invalid args `values` for command `zoq_db_select`: command zoq_db_select missing required key values");
}

// In-process checks of the table itself and of the argument types no landed
// command uses yet.
TEST(DispatcherTable, NamesAreUniqueAndWithinLengthBounds) {
    std::set<std::string_view> seen;
    for (const zoq::core::Command* c : zoq::core::all_commands()) {
        EXPECT_TRUE(seen.insert(c->name).second) << c->name;
        EXPECT_GE(c->name.size(), 9u) << c->name;
        EXPECT_LE(c->name.size(), 24u) << c->name;
    }
}

TEST(DispatcherTable, ArgumentTypeWords) {
    using zoq::ArgType;
    struct Case {
        ArgType type;
        json value;  // null json with present=false means the key is left out
        bool present;
        std::string error;  // empty: accepted
    };
    const std::string p = "invalid args `k` for command `probe_cmd`: ";
    const std::vector<Case> cases = {
        {ArgType::Text, "x", true, ""},
        {ArgType::Text, nullptr, true, p + "invalid type: null, expected a string"},
        {ArgType::Text, 5, true, p + "invalid type: integer `5`, expected a string"},
        {ArgType::OptText, nullptr, true, ""},
        {ArgType::OptText, json(), false, ""},
        {ArgType::OptText, 1, true, p + "invalid type: integer `1`, expected a string"},
        {ArgType::U32, 4294967295u, true, ""},
        {ArgType::U32, 4294967296ull, true, p + "invalid value: integer `4294967296`, expected u32"},
        {ArgType::U64, 0, true, ""},
        {ArgType::OptNumber, 2, true, ""},
        {ArgType::OptNumber, 0.25, true, ""},
        {ArgType::OptNumber, json(), false, ""},
        {ArgType::OptNumber, "1", true, p + "invalid type: string \"1\", expected f64"},
        {ArgType::Bool, false, true, ""},
        {ArgType::Bool, "true", true, p + "invalid type: string \"true\", expected a boolean"},
        {ArgType::TextArray, json::array({"a", "b"}), true, ""},
        {ArgType::TextArray, json::array({"a", 1}), true, p + "invalid type: integer `1`, expected a string"},
        {ArgType::TextArray, "a", true, p + "invalid type: string \"a\", expected a sequence"},
        {ArgType::OptTextArray, nullptr, true, ""},
        {ArgType::JsonArray, json::array({1, "x", nullptr}), true, ""},
        {ArgType::JsonArray, json::object(), true, p + "invalid type: map, expected a sequence"},
        {ArgType::JsonArray, json(), false, p + "command probe_cmd missing required key k"},
        {ArgType::SourceArray, json::parse(R"([{"id":"a","file":"f.db"},["b","g.db"]])"), true, ""},
        {ArgType::SourceArray, json::parse(R"([{"id":"a"}])"), true, p + "missing field `file`"},
    };
    for (const auto& c : cases) {
        zoq::core::Command cmd{"probe_cmd", {{"k", c.type}}, zoq::Runs::MainThread, nullptr};
        json args = json::object();
        if (c.present) args["k"] = c.value;
        zoq::Status st = zoq::core::check_args(cmd, args);
        if (c.error.empty()) EXPECT_TRUE(st.ok()) << args << ": " << st.error();
        else EXPECT_EQ(st.ok() ? std::string("accepted") : st.error(), c.error) << args;
    }
}

// The shape check on values built here, as the shell's bridge hands them over:
// deep values are built and freed without recursion.
TEST(DispatcherTable, ArgumentShapeRefusesNonMapsAndDeepNesting) {
    // A map with `levels` levels of maps and arrays in turn.
    // Built in the dispatcher's own JSON type: a conversion would copy.
    using zoq::Json;
    auto nested = [](std::size_t levels) {
        Json root = Json::object();
        Json* at = &root;
        for (std::size_t level = 2; level <= levels; ++level) {
            if (at->is_object()) {
                (*at)["k"] = Json::array();
                at = &(*at)["k"];
            } else {
                at->push_back(Json::object());
                at = &at->back();
            }
        }
        return root;
    };
    const std::string deep = "invalid args for command `probe_cmd`: nested deeper than 128 levels";
    struct Case {
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Json::object(), ""},
        {nested(127), ""},
        {nested(128), ""},
        {nested(129), deep},
        {Json::array(), "invalid args for command `probe_cmd`: invalid type: sequence, expected a map"},
        {true, "invalid args for command `probe_cmd`: invalid type: boolean `true`, expected a map"},
    };
    for (const auto& c : cases) {
        zoq::Status st = zoq::core::check_arg_shape("probe_cmd", c.args);
        EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error);
    }
    const Json very_deep = nested(200000);  // never copied: a copy recurses per level
    zoq::Status st = zoq::core::check_arg_shape("probe_cmd", very_deep);
    EXPECT_EQ(st.ok() ? std::string() : st.error(), deep);

    // Through the router, for a command and for a plug-in command: refused
    // before the handler is reached.
    bool reached = false;
    zoq::core::register_plugin_command("plugin:probe|deep", [&](zoq::core::Invocation&) { reached = true; });
    for (const char* name : {"plugin:probe|deep", "abort_catalog_refresh"}) {
        zoq::core::Invocation inv;
        inv.name = name;
        inv.args = nested(100000);
        std::string error;
        inv.respond = [&](zoq::Reply r) { error = r.ok() ? "ok" : r.error(); };
        zoq::core::route_invocation(std::move(inv));
        EXPECT_EQ(error, "invalid args for command `" + std::string(name) + "`: nested deeper than 128 levels");
    }
    EXPECT_FALSE(reached);
}

// A body that throws answers its command's error, in every run mode, and the
// workers go on serving.
TEST(DispatcherRun, AThrowingBodyAnswersAnErrorAndTheProcessLives) {
    zoq::core::App app([](std::string_view, const zoq::Json&) {});
    struct Case {
        std::function<void()> thrower;
        std::string error;
    };
    const std::vector<Case> throwers = {
        {[] { throw std::runtime_error("boom"); }, "command probe_cmd failed: boom"},
        {[] { (void)zoq::Json(5).get<std::string>(); },
         "command probe_cmd failed: [json.exception.type_error.302] type must be string, but is number"},
        {[] { throw 42; }, "command probe_cmd failed"},
    };
    for (zoq::Runs runs : {zoq::Runs::MainThread, zoq::Runs::Task, zoq::Runs::TaskBlocking}) {
        for (const Case& c : throwers) {
            zoq::core::Command cmd{"probe_cmd", {}, runs, [&](zoq::Call&) -> zoq::Reply {
                                 c.thrower();
                                 return zoq::Json(nullptr);
                             }};
            std::promise<std::string> answered;
            zoq::core::Invocation inv;
            inv.name = "probe_cmd";
            inv.app = &app;
            inv.respond = [&](zoq::Reply r) { answered.set_value(r.ok() ? "ok" : r.error()); };
            zoq::core::run_command(cmd, std::move(inv));
            auto future = answered.get_future();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(future.get(), c.error) << static_cast<int>(runs);
        }
    }
    // A task of the runtime that throws outside any command ends only itself.
    zoq::core::rt::spawn([] { throw std::runtime_error("stray"); });
    zoq::core::rt::spawn_blocking([] { throw std::runtime_error("stray"); });
    EXPECT_EQ(zoq::core::rt::run_blocking([] { return 7; }), 7);
    EXPECT_THROW(zoq::core::rt::run_blocking([]() -> int { throw std::runtime_error("passed on"); }),
                 std::runtime_error);
    std::promise<void> ran;
    zoq::core::rt::spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Stopping the pools at exit waits for the running task and for what it
// submits meanwhile, and leaves no thread of ours running; later tasks run on
// the caller's thread. Exits with 0 when all of that holds.
[[noreturn]] void stop_pools_and_exit() {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    std::atomic<bool> nested{false};
    zoq::core::rt::spawn([&] {
        started.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        zoq::core::rt::spawn_blocking([&] { nested = true; });
        finished = true;
    });
    started.get_future().wait();
    zoq::core::rt::stop();
    if (!finished || !nested) std::_Exit(2);
    // Only the pools' threads count: a sanitizer runtime keeps a background
    // thread of its own in the process.
    std::size_t ours = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ours += name.rfind("zoq-", 0) == 0 ? 1 : 0;
    }
    if (ours != 0) std::_Exit(3);
    bool ran = false;
    zoq::core::rt::spawn([&] { ran = true; });
    std::_Exit(ran ? 0 : 4);
}

// In a child process of its own: stopping is for good.
TEST(TaskPools, StopLetsRunningTasksFinishAndJoinsEveryThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stop_pools_and_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(DispatcherState, RefreshWatermarkKeepsTheMaximum) {
    zoq::core::REFRESH_ABORT_UP_TO = 0;
    auto wakes = zoq::core::REFRESH_ABORT_NOTIFY().wakes();
    zoq::core::request_refresh_abort(9);
    zoq::core::request_refresh_abort(7);
    EXPECT_EQ(zoq::core::REFRESH_ABORT_UP_TO.load(), 9u);
    EXPECT_EQ(zoq::core::REFRESH_ABORT_NOTIFY().wakes(), wakes + 2);  // a smaller id still wakes
}

}  // namespace
