// The page's own player in the real window under a private Xvfb server: the
// window test page mounts the product's player provider and controls
// overlay, registers a loopback Xtream account in the vault and plays an
// MPEG-TS clip (made here with ffmpeg) from a stream server of its own; the
// test looks at the screen between the page's steps. The same server answers
// some streams with the failures a provider sends (404, 403, 405, 410, 458,
// 509, 503, and a stream that stalls part-way), and the page must show each
// failure's words and retry as the error screen says.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "media_clip.hpp"
#include "keyring_session.hpp"
#include "report_checks.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kStep = std::chrono::seconds(240);

// A 90-second 320x240 MPEG-TS clip of ffmpeg's moving test pattern, made once.
const std::string& ts_clip() {
    static const std::string bytes = make_clip(
        "testsrc=duration=90:size=320x240:rate=25 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -f mpegts",
        "clip.ts");
    return bytes;
}

// The clip with byte ranges, as a stream server sends it (the player seeks).
Reply serve_clip(const FixtureRequest& req) { return serve_byte_ranges(req, ts_clip(), "video/mp2t"); }

// A stream that stops part-way: the first request gets a fifth of the clip
// announced as the whole, then nothing; a request for the last tenth (the
// player reads the end to learn the duration) is answered, any other range
// stalls too.
Reply stall_mid_stream(const FixtureRequest& req) {
    const std::string& clip = ts_clip();
    auto range = req.header("Range");
    std::size_t from = 0;
    if (range && range->rfind("bytes=", 0) == 0) from = std::stoull(range->substr(6));
    if (from >= clip.size() * 9 / 10) return serve_clip(req);
    if (from > 0) return Reply::stall();
    Reply r = Reply::text(200, clip.substr(0, clip.size() / 5), "video/mp2t");
    r.headers.push_back({"Accept-Ranges", "bytes"});
    r.declared_length = clip.size();
    return r;
}

// The report of that phase, or the page's final one when it ended early
// (a failed step reports "done" at once).
json wait_phase(Program& program, const std::string& phase, std::chrono::seconds timeout) {
    return wait_report(program, phase, timeout, "done");
}

json rect_of(const json& report, const std::string& phase, const std::string& key) {
    for (const auto& c : report["results"])
        if (c.value("name", "") == phase) return c["detail"][key];
    return json();
}

TEST(PlayerPageInWindow, PlaysUnderTheOverlayResumesOffersTheNextEpisodeAndShowsFailures) {
    ASSERT_FALSE(ts_clip().empty()) << "ffmpeg could not make the test clip";
    const std::string base = "/movie/tester/s3cret/";
    Routes routes;
    routes.add(base + "1.ts", serve_clip)
        .add("/series/tester/s3cret/101.ts", serve_clip)
        .add("/series/tester/s3cret/102.ts", serve_clip)
        .add(base + "777.ts", stall_mid_stream);
    for (int status : {404, 403, 405, 410, 458, 509, 503})
        routes.add(base + std::to_string(status) + ".ts", std::vector<Reply>{Reply::text(status, "refused")});
    FixtureHttpServer panel(routes);

    XServer x;
    ASSERT_TRUE(x.running());
    KeyringSession keyring;
    TempDir dir;
    json failures = json::array();
    const std::vector<std::tuple<int, std::string, std::string, bool>> expected_failures = {
        {404, "not_found", "Content unavailable", false},
        {403, "access_denied", "Access denied by the provider", false},
        {405, "access_denied", "Access denied by the provider", false},
        {410, "not_found", "Content unavailable", false},
        {458, "connection_limit", "Connection limit reached", true},
        {509, "connection_limit", "Connection limit reached", true},
        {503, "server", "The provider's server is not responding", true},
        {777, "network", "Cannot reach the stream", true},
    };
    for (const auto& [id, kind, title, retryable] : expected_failures)
        failures.push_back({{"id", id}, {"kind", kind}, {"title", title}, {"retryable", retryable}});
    std::string panel_url = panel.url("/");
    panel_url.pop_back();
    json config = {{"mode", "page"}, {"panel", panel_url}, {"goDir", dir.path().string()}, {"failures", failures}};
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PLAYER=" + config.dump());
    Program program(ZOQ_SHELL_TEST_APP_PATH, x, dir.path(), env);
    auto go = [&](const std::string& phase) { std::ofstream(dir.path() / (phase + ".done")) << "go"; };

    // Playing: two screenshots a second apart differ where the page is
    // transparent over the picture, and the overlay's bars are drawn.
    json playing = wait_phase(program, "playing", kStep);
    ASSERT_PHASE(playing, "playing");
    fs::path first = artifact("player-page-1.png"), second = artifact("player-page-2.png");
    // The overlay is drawn over the video: the title, at the top left over
    // the player's black side band (the 4:3 clip leaves one), is light. The
    // page keeps the controls shown (it moves the pointer) until the test
    // goes on; on a loaded machine the web view may composite the overlay a
    // while after the page reports the phase, so the screen is taken again
    // until the title shows.
    json title = rect_of(playing, "playing", "title");
    ASSERT_TRUE(title.is_object()) << playing.dump();
    const int tx = title["x"].get<int>(), ty = title["y"].get<int>(), th = title["height"].get<int>();
    // The bound (two minutes) only catches an overlay that is never drawn.
    double title_light = 0;
    screen_until(
        x, first, [&] { return (title_light = picture_mean(first, tx, ty, 70, th)) > 0.05; }, 240);
    EXPECT_GT(title_light, 0.05) << "no title over the video at " << title.dump() << ": " << first;
    // The player may draw no new frame for a while on a loaded machine: pairs
    // of screenshots are taken until the picture under the page has moved.
    const double moved = picture_motion(x, first, second, std::chrono::seconds(1), 900, 180, 280, 280, 0.002);
    EXPECT_GT(moved, 0.002) << "no moving picture under the page at 900,180 280x280: " << first << " " << second;
    go("playing");

    json hidden = wait_phase(program, "hidden", kStep);
    ASSERT_PHASE(hidden, "hidden");
    fs::path without = artifact("player-page-hidden.png");
    // The bars are gone: the side band under the title is black again (the
    // web view may take a moment to paint: look until it has).
    title_light = 1;
    screen_until(
        x, without, [&] { return (title_light = picture_mean(without, tx, ty, 70, th)) < 0.02; }, 240);
    EXPECT_LT(title_light, 0.02) << "the overlay did not hide: the title's place " << title.dump() << " is still lit ("
                                 << title_light << ") in " << without;
    go("hidden");

    json next = wait_phase(program, "next-episode", kStep);
    ASSERT_PHASE(next, "next-episode");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(screenshot(x.display(), artifact("player-page-next-episode.png")));
    go("next-episode");

    json error = wait_phase(program, "error-screen", std::chrono::seconds(400));
    ASSERT_PHASE(error, "error-screen");
    // The error screen over the stopped (black) video: its words are drawn.
    json box = rect_of(error, "error-screen", "screen");
    ASSERT_TRUE(box.is_object()) << error.dump();
    fs::path error_shot = artifact("player-page-error.png");
    double words = 0;
    screen_until(
        x, error_shot,
        [&] {
            return (words = picture_mean(error_shot, box["x"].get<int>(), box["y"].get<int>(), box["width"].get<int>(),
                                         box["height"].get<int>())) >= 0.03;
        },
        240);
    EXPECT_GE(words, 0.03) << "the error screen is not on screen at " << box.dump() << ": " << error_shot;
    go("error-screen");

    json done = wait_report(program, "done", std::chrono::seconds(600));
    std::vector<std::string> names = {"film plays", "page transparent while playing",
                                      "the controls show while the test looks", "space pauses", "space resumes",
                                      "arrow right seeks 10 s", "overlay hides after 3 s", "close returns to the page",
                                      "page opaque after", "closing saves the position", "playing again resumes there",
                                      "episode plays", "an episode's end offers the next one", "the next episode plays",
                                      "retry now retries, and the next wait is 60 s"};
    for (const auto& [id, kind, title, retryable] : expected_failures) {
        names.push_back("failure " + std::to_string(id) + ": " + kind);
        names.push_back("failure " + std::to_string(id) + ": countdown");
    }
    expect_checks(done, names, program.stderr_text());
    // The account's password never reaches a log line.
    EXPECT_EQ(program.stderr_text().find("s3cret"), std::string::npos) << program.stderr_text();

    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    auto status = program.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the program did not end after its window closed\n" << program.stderr_text();
}

}  // namespace
}  // namespace zoq::test
