// The task runtime through zoq-harness: commands that arrive together while
// one worker is idle each get a worker, so a short command is answered while
// a long one holds its connection. The page sends its commands in bursts.
#include <gtest/gtest.h>

#include "fixture_http.hpp"
#include "harness_client.hpp"

namespace zoq::core {
namespace {

using namespace std::chrono_literals;
using test::FixtureHttpServer;
using test::Reply;
using test::Routes;

TEST(TaskRuntime, ACommandSentWithALongOneIsAnsweredWhileTheLongOneRuns) {
    test::TempDir dir;
    test::Harness h(dir.path());
    // The server reads each request and answers nothing until it stops.
    FixtureHttpServer held(Routes{}.add("/held", {Reply::stall()}));
    const nlohmann::json fetch = {{"url", held.url("/held")}, {"dnsProvider", "system"}};
    const nlohmann::json setting = {{"key", "hardware_acceleration"}};

    std::vector<int> fetches;
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE(burst);
        // A command alone first: its worker is idle when the burst comes.
        ASSERT_TRUE(h.call("get_app_setting", setting).ok);
        auto ids = h.send_together({{"iptv_fetch", fetch}, {"get_app_setting", setting}});
        fetches.push_back(ids[0]);
        auto answered = h.wait(ids[1], 20s);
        ASSERT_TRUE(answered.ok) << answered.error;
        for (int id : fetches) EXPECT_EQ(h.wait(id, 0ms).error, "harness: no reply in time");
    }
    held.stop();  // the held fetches end with a transport error
    for (int id : fetches) EXPECT_FALSE(h.wait(id, 30s).ok);
}

}  // namespace
}  // namespace zoq::core
