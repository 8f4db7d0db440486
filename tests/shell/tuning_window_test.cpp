// The web view's background colour and memory level in the real window under
// Xvfb: the opaque start-up colour where the page draws nothing, transparent
// and opaque again on request, and the memory commands' replies and lines.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <thread>

#include "harness_client.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

constexpr auto kStart = std::chrono::seconds(120);
// The opaque background, A 255, R 2, G 10, B 25.
constexpr const char* kOpaque = "srgb(2,10,25)";

TEST(TuningInWindow, BackgroundColoursAndMemoryLevels) {
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    Program program(ZOQ_SHELL_TEST_APP_PATH, x, dir.path(), {"ZOQ_TEST_TUNING_DIR=" + dir.path().string(),
                                                            "ZOQ_LOG=zoqplayer_lib::memory=debug"});
    // A spot of the window where the page draws nothing, looked at until it
    // shows the wanted colour (the web view repaints on its own schedule).
    auto look = [&](const std::string& phase, bool want_opaque) {
        nlohmann::json r = wait_report(program, phase, kStart);
        EXPECT_TRUE(r.is_object()) << "no report " << phase << "\n" << program.stderr_text();
        for (const auto& c : r.value("results", nlohmann::json::array())) EXPECT_TRUE(c.value("ok", false)) << c.dump();
        auto shot = dir.path() / (phase + ".png");
        std::string colour;
        for (int i = 0; i < 120; ++i) {
            EXPECT_TRUE(screenshot(x.display(), shot));
            colour = pixel_colour(shot, 1100, 700);
            if ((colour == kOpaque) == want_opaque) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        std::ofstream(dir.path() / (phase + ".done")) << "1";
        return colour;
    };
    EXPECT_EQ(look("startup", true), kOpaque);
    EXPECT_TRUE(program.wait_stderr_contains("[Transparency] Startup: opaque background applied", kStart));
    EXPECT_NE(look("transparent", false), kOpaque);
    EXPECT_TRUE(program.wait_stderr_contains("[Transparency] WebView2 → TRANSPARENT", kStart));
    EXPECT_EQ(look("opaque", true), kOpaque);
    EXPECT_TRUE(program.wait_stderr_contains("[Transparency] WebView2 → OPAQUE", kStart));

    nlohmann::json memory = wait_report(program, "memory", kStart);
    ASSERT_TRUE(memory.is_object()) << program.stderr_text();
    for (const auto& c : memory["results"]) EXPECT_TRUE(c.value("ok", false)) << c.dump();
    // Some lines follow the report by a timer of the purge cycle: wait for each.
    for (const char* line : {"[Memory] Mode LOW activé (purge agressive permanente)",
                             "[Memory] In-player purge: Normal (brief)", "[Memory] In-player purge: Low (restored)",
                             "[Memory] trim_memory: player actif → on reste en Low (Normal annulé)",
                             "[Memory] Mode NORMAL activé (performance max)", "[Memory] MemoryUsageTargetLevel → Low",
                             "[Memory] MemoryUsageTargetLevel → Normal", "[Memory] Memory trim cycle complete",
                             "[Memory] In-player purge: lecture arrêtée entre-temps → on reste en Normal",
                             "[Memory] Auto-purge fallback started (every 60s)"})
        EXPECT_TRUE(program.wait_stderr_contains(line, kStart)) << "missing: " << line << "\n" << program.stderr_text();
    program.send_signal(SIGTERM);
    EXPECT_TRUE(program.wait_exit(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace zoq::test
