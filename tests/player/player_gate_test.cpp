// The player commands against a scripted player controller, in process:
// what a start hands the controller (the page's options, then the enforced
// ones, the bounded time-out), how replies and failures of the controller
// become the page's answers, margins as the controller receives them, and
// liveness that never waits for a busy instance table.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>

#include "core/dispatcher.hpp"
#include "harness_client.hpp"
#include "player/ca_bundle.hpp"
#include "player/controller.hpp"
#include "player_support.hpp"

namespace zoq::player {
namespace {
using test::ScopedEnv;

class ScriptedController final : public PlayerController {
public:
    std::mutex table;  // held by a test to make the table busy
    std::mutex mutex;
    std::vector<PlayerStartConfig> starts;
    std::vector<Json> commands;
    std::vector<VideoMargins> margins;
    bool listed = true;
    bool running = true;
    std::function<Result<PlayerCommandReply>(const Json&)> answer;
    std::optional<std::string> start_error;

    Result<std::string> start(const PlayerStartConfig& config, const std::string& label) override {
        std::lock_guard lock(mutex);
        starts.push_back(config);
        if (start_error) return fail(*start_error);
        return label;
    }
    bool has_instance(const std::string&) override {
        std::lock_guard lock(table);
        return listed;
    }
    std::optional<bool> alive_now(const std::string&) override {
        std::unique_lock lock(table, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return listed && running;
    }
    Result<PlayerCommandReply> command(const PlayerCommand& command, const std::string&) override {
        {
            std::lock_guard lock(mutex);
            commands.push_back(command.command);
        }
        if (answer) return answer(command.command);
        return PlayerCommandReply{std::nullopt, Json(nullptr), "success"};
    }
    Status set_margins(const VideoMargins& m, const std::string&) override {
        std::lock_guard lock(mutex);
        margins.push_back(m);
        return {};
    }
};

struct GateFixture : ::testing::Test {
    test::TempDir dir;
    ScopedEnv cache{"XDG_CACHE_HOME", (dir.path() / "cache").string()};
    ScopedEnv file{"SSL_CERT_FILE", (dir.path() / "store.pem").string()};
    ScopedEnv dirs{"SSL_CERT_DIR", std::nullopt};
    std::shared_ptr<ScriptedController> controller = std::make_shared<ScriptedController>();
    core::App app{nullptr};

    void SetUp() override {
        install_player_controller(controller);
        testing::reset_ca_bundle_state();
        std::ofstream(dir.path() / "store.pem") << pem_block(test::make_certificate("Gate Root"));
    }
    void TearDown() override {
        install_player_controller(nullptr);
        testing::reset_ca_bundle_state();
    }

    Reply call(const std::string& name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<Reply>>();
        core::Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        inv.app = &app;
        inv.respond = [promise](Reply r) { promise->set_value(std::move(r)); };
        EXPECT_TRUE(core::invoke_handler(inv)) << name;
        return promise->get_future().get();
    }
    static std::string text(const Reply& r) { return r ? "replied " + r->dump() : r.error(); }
};

TEST_F(GateFixture, StartHandsTheControllerThePagesOptionsThenTheEnforcedOnes) {
    Reply r = call("zoq_mpv_init", {{"args", {"--cache=yes", "--force-window"}},
                                    {"observedProperties", {"time-pos", "pause"}},
                                    {"ipcTimeoutMs", 0}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json("main"));
    ASSERT_EQ(controller->starts.size(), 1u);
    const PlayerStartConfig& c = controller->starts[0];
    std::string bundle = (dir.path() / "cache" / "app.zoqplayer.desktop" / "mpv-cacerts.pem").string();
    EXPECT_EQ(c.args, (std::vector<std::string>{"--cache=yes", "--force-window", "--ytdl=no", "--load-scripts=no",
                                                "--load-unsafe-playlists=no", "--config=no", "--tls-verify=yes",
                                                "--tls-ca-file=" + bundle}));
    EXPECT_EQ(c.observed_properties, (std::vector<std::string>{"time-pos", "pause"}));
    EXPECT_EQ(c.ipc_timeout_ms, 500u);
    EXPECT_FALSE(c.echo_output);
    EXPECT_EQ(call("zoq_mpv_tls_ready")->get<bool>(), true);

    ASSERT_TRUE(call("zoq_mpv_init", {{"args", Json::array()}, {"observedProperties", Json::array()}, {"ipcTimeoutMs", 60000}}));
    EXPECT_EQ(controller->starts.back().ipc_timeout_ms, 10000u);
    EXPECT_EQ(controller->starts.back().args.size(), 6u);
}

TEST_F(GateFixture, StartWithoutBundleGivesTheNullDeviceAndClearsTheFlag) {
    std::ofstream(dir.path() / "store.pem") << "nothing usable\n";
    controller->start_error = "mpv process failed: no window labelled main";
    Reply r = call("zoq_mpv_init", {{"args", Json::array()}, {"observedProperties", Json::array()}, {"ipcTimeoutMs", 3000}});
    EXPECT_EQ(text(r), "mpv process failed: no window labelled main");  // the controller's text, unchanged
    ASSERT_EQ(controller->starts.size(), 1u);
    EXPECT_EQ(controller->starts[0].args.back(), "--tls-ca-file=/dev/null");
    EXPECT_EQ(call("zoq_mpv_tls_ready")->get<bool>(), false);  // prepared even though the start failed
}

TEST_F(GateFixture, RepliesOfThePlayerBecomeThePagesAnswers) {
    struct Case {
        std::string name;
        std::function<Result<PlayerCommandReply>(const Json&)> answer;
        std::string expected;
    };
    const Case cases[] = {
        {"data", [](const Json&) -> Result<PlayerCommandReply> { return PlayerCommandReply{std::nullopt, Json(12.5), "success"}; },
         "replied 12.5"},
        {"no data", [](const Json&) -> Result<PlayerCommandReply> { return PlayerCommandReply{std::nullopt, std::nullopt, "success"}; },
         "replied null"},
        {"mpv refuses", [](const Json&) -> Result<PlayerCommandReply> { return PlayerCommandReply{std::nullopt, std::nullopt, "property unavailable"}; },
         "mpv command failed: property unavailable"},
        {"other case", [](const Json&) -> Result<PlayerCommandReply> { return PlayerCommandReply{std::nullopt, Json(1), "Success"}; },
         "mpv command failed: Success"},
        {"exchange fails", [](const Json&) -> Result<PlayerCommandReply> { return fail("IPC communication error: Timeout waiting for the player's reply"); },
         "IPC communication error: Timeout waiting for the player's reply"},
        {"task fails", [](const Json&) -> Result<PlayerCommandReply> { throw std::runtime_error("boom"); },
         "mpv process failed: command interrupted"},
    };
    for (const Case& c : cases) {
        controller->answer = c.answer;
        EXPECT_EQ(text(call("zoq_mpv_command", {{"name", "get_property"}, {"args", {"time-pos"}}})), c.expected) << c.name;
    }
    EXPECT_EQ(controller->commands.back(), Json::array({"get_property", "time-pos"}));
    // A refused request never reaches the player.
    std::size_t before = controller->commands.size();
    EXPECT_EQ(text(call("zoq_mpv_command", {{"name", "loadfile"}, {"args", {"udp://239.0.0.1:1234"}}})),
              "mpv command not allowed: loadfile");
    EXPECT_EQ(controller->commands.size(), before);
    // Without an instance for the window nothing is sent either.
    controller->listed = false;
    EXPECT_EQ(text(call("zoq_mpv_command", {{"name", "stop"}, {"args", Json::array()}})), "mpv process failed: not started");
    EXPECT_EQ(text(call("zoq_mpv_set_margins", {{"left", 0.1}})), "mpv process failed: not started");
    EXPECT_EQ(controller->commands.size(), before);
    EXPECT_TRUE(controller->margins.empty());
}

TEST_F(GateFixture, MarginsReachTheControllerBounded) {
    ASSERT_TRUE(call("zoq_mpv_set_margins", {{"left", -0.2}, {"right", 1.5}, {"top", 0.25}, {"bottom", nullptr}}));
    ASSERT_TRUE(call("zoq_mpv_set_margins", {{"left", 0}, {"right", 0.9}, {"top", 0.95}}));
    ASSERT_TRUE(call("zoq_mpv_set_margins", {{"left", nullptr}, {"right", nullptr}, {"top", nullptr}, {"bottom", nullptr}}));
    ASSERT_EQ(controller->margins.size(), 3u);
    const VideoMargins& a = controller->margins[0];
    EXPECT_EQ(a.left, 0.0);
    EXPECT_EQ(a.right, 0.9);
    EXPECT_EQ(a.top, 0.25);
    EXPECT_FALSE(a.bottom);
    const VideoMargins& b = controller->margins[1];
    EXPECT_EQ(b.left, 0.0);
    EXPECT_EQ(b.right, 0.9);
    EXPECT_EQ(b.top, 0.9);
    EXPECT_FALSE(b.bottom);
    const VideoMargins& c = controller->margins[2];
    EXPECT_FALSE(c.left || c.right || c.top || c.bottom);
}

TEST_F(GateFixture, AliveNeverWaitsForABusyTable) {
    EXPECT_EQ(*call("zoq_mpv_alive"), Json(true));
    controller->running = false;
    EXPECT_EQ(*call("zoq_mpv_alive"), Json(false));  // ended, though still listed
    {
        std::lock_guard busy(controller->table);
        EXPECT_EQ(*call("zoq_mpv_alive"), Json(true));
    }
    install_player_controller(nullptr);
    EXPECT_EQ(*call("zoq_mpv_alive"), Json(false));
}

}  // namespace
}  // namespace zoq::player
