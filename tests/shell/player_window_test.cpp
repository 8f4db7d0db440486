// The player in the real window under a private Xvfb server: the test page
// of the window test program starts libmpv through the page's commands,
// plays an H.264 clip made here with ffmpeg and served over loopback HTTP
// and HTTPS (the fixture CA reaching the player through the exported
// bundle), and draws a semi-transparent panel over the picture. Between the
// page's steps the test looks at the screen: under the panel the picture
// moves. A second run gets no usable certificate and must refuse HTTPS.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "media_clip.hpp"
#include "report_checks.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kStart = std::chrono::seconds(120);
constexpr auto kScenario = std::chrono::seconds(240);

// A 20-second 320x240 H.264 clip of ffmpeg's moving test pattern, made once.
const std::string& test_clip() {
    static const std::string bytes = make_clip(
        "testsrc=duration=20:size=320x240:rate=25 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart",
        "clip.mp4");
    return bytes;
}

Reply serve_clip(const FixtureRequest& req) { return serve_byte_ranges(req, test_clip(), "video/mp4"); }

void close_window(Program& program, const XServer& x) {
    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    auto status = program.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the program did not end after its window closed\n" << program.stderr_text();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

TEST(PlayerInWindow, PlaysUnderThePageOverHttpAndHttps) {
    ASSERT_FALSE(test_clip().empty()) << "ffmpeg could not make the test clip";
    FixtureHttpServer http(Routes{}.add("/clip.mp4", serve_clip));
    FixtureHttpServer https(Routes{}.add("/clip.mp4", serve_clip), FixtureHttpServer::Options{.tls = true});
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    fs::path go = dir.path() / "go";
    json config = {{"mode", "play"}, {"httpClip", http.url("/clip.mp4")}, {"httpsClip", https.url("/clip.mp4")},
                   {"goFile", go.string()}};
    auto started = std::chrono::steady_clock::now();
    Program program(ZOQ_SHELL_TEST_APP_PATH, x, dir.path(),
                    {"ZOQ_TEST_PLAYER=" + config.dump(), "SSL_CERT_FILE=" + TestCa::shared().ca_file().string(),
                     "SSL_CERT_DIR="});

    json playing = wait_report(program, "playing", kStart);
    expect_checks(playing, {"start", "alive after start", "file-loaded event", "time-pos property changes arrive",
                            "margins", "left margin applied", "alive while playing",
                            "side by side: each command its own reply"},
                  program.stderr_text());

    // Two screenshots a second apart: inside the panel's transparent part the
    // picture moves (pairs are taken until it has: on a loaded machine the
    // player may draw no new frame for a while).
    fs::path first = artifact("player-window-1.png"), second = artifact("player-window-2.png");
    const double under_panel = picture_motion(x, first, second, std::chrono::seconds(1), 900, 180, 280, 280, 0.002);
    std::ofstream(go) << "go";
    EXPECT_GT(under_panel, 0.002) << "no moving picture under the panel at 900,180 280x280: " << first << " " << second;
    // The page is drawn over the picture: its opaque bar at the bottom shows
    // the page's red, and stays as it is.
    EXPECT_EQ(pixel_colour(first, 640, 770), "srgb(208,0,0)") << "the page is not drawn over the video: " << first;
    EXPECT_LT(picture_difference(first, second, 0, 750, 1280, 40), 0.001);

    json done = wait_report(program, "done", kScenario);
    double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expect_checks(done, {"pause property change", "seek", "seek event", "mpv's own refusal",
                         "end-file event at the end of the clip", "https clip plays with the exported bundle",
                         "end-file after stop", "shutdown event", "not alive after the player quit",
                         "commands after quit", "margins after quit", "start again", "alive again"},
                  program.stderr_text());
    // time-pos changes with every frame; the page hears it a few times a
    // second at most (an upper bound, whatever the machine's speed).
    for (const auto& c : done["results"])
        if (c.value("name", "") == "event counts") {
            int time_pos = c["detail"].value("property-change:time-pos", 0);
            EXPECT_GT(time_pos, 0);
            EXPECT_LE(time_pos, 5 * elapsed_s + 10) << c.dump();
        }
    std::string log = program.stderr_text();
    EXPECT_NE(log.find("[mpv] system CA bundle exported: 1 certificates"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir.path() / "cache" / "app.zoqplayer.desktop" / "mpv-cacerts.pem"));
    close_window(program, x);
}

TEST(PlayerInWindow, WithoutABundleHttpsIsRefused) {
    ASSERT_FALSE(test_clip().empty()) << "ffmpeg could not make the test clip";
    FixtureHttpServer https(Routes{}.add("/clip.mp4", serve_clip), FixtureHttpServer::Options{.tls = true});
    XServer x;
    ASSERT_TRUE(x.running());
    TempDir dir;
    fs::path store = dir.path() / "store.pem";
    std::ofstream(store) << "no certificate here\n";
    json config = {{"mode", "tls-refused"}, {"httpClip", ""}, {"httpsClip", https.url("/clip.mp4")}, {"goFile", ""}};
    Program program(ZOQ_SHELL_TEST_APP_PATH, x, dir.path(),
                    {"ZOQ_TEST_PLAYER=" + config.dump(), "SSL_CERT_FILE=" + store.string(), "SSL_CERT_DIR="});
    json done = wait_report(program, "done", kScenario);
    expect_checks(done, {"start", "tls not ready without a bundle", "https refused: end-file with an error"},
                  program.stderr_text());
    std::string log = program.stderr_text();
    EXPECT_NE(log.find("[mpv] no CA bundle: HTTPS streams refused until the next player launch"), std::string::npos)
        << log;
    close_window(program, x);
}

}  // namespace
}  // namespace zoq::test
