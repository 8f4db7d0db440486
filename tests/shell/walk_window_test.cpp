// Two walks of a new user in the real window under a private Xvfb server,
// driven by the walk test program (app/walk_main.cpp) through the product
// page:
// - an M3U playlist served on 127.0.0.1 whose series is a group of
//   "S01 E02"-named episodes: registered from the source form, the series
//   found on the search page, its details list the episodes of the playlist,
//   and one episode plays in libmpv from the playlist's own loopback address;
// - the settings' source section given another panel's account: the page
//   asks whether the provider really changed, and "Continue" replaces the
//   catalogue with the other panel's.
// The test looks at the screen at each stop. Waits are generous and nothing
// is timed: the machine may be loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "fake_panel.hpp"
#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "media_clip.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr auto kLong = std::chrono::seconds(300);

// A 120-second 320x240 MPEG-TS clip of ffmpeg's moving test pattern, made once.
const std::string& ts_clip() {
    static const std::string bytes = make_clip(
        "testsrc=duration=120:size=320x240:rate=25 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -f mpegts",
        "episode.ts");
    return bytes;
}

// One walk: its X server, keyring, data folders and the screenshot hand-over.
struct Walk {
    XServer x;
    KeyringSession keyring;
    TempDir dir;
    fs::path screens = dir.path() / "screens";

    std::vector<std::string> env(const std::string& mode, const std::vector<std::string>& more) {
        fs::create_directories(screens);
        std::vector<std::string> e = keyring.env();
        e.push_back("ZOQ_TEST_WALK_MODE=" + mode);
        e.push_back("ZOQ_TEST_SCREEN_DIR=" + screens.string());
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    // Waits for the walk's stop (or its early end), lets the caller look at
    // the screen, then lets the walk go on.
    json stop(Program& program, const std::string& phase, const std::function<void(const json&)>& look) {
        json line = wait_report(program, phase, kLong, "done");
        if (line.is_null() || line.value("phase", "") != phase) {
            ADD_FAILURE() << "no stop " << phase << ": " << line.dump() << "\n" << program.stderr_text();
            return json::object();
        }
        json result = line["results"][0];
        look(result);
        std::ofstream(screens / (phase + ".done")).put('\n');
        return result;
    }
};

void close_window(Program& program, const XServer& x) {
    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(60))) << program.stderr_text();
}

TEST(WalkInWindow, PlaylistSeriesShowsItsEpisodesOnItsDetailsAndOnePlaysFromTheLoopback) {
    ASSERT_FALSE(ts_clip().empty()) << "ffmpeg could not make the test clip";
    // The playlist and its streams from one loopback server: a series of
    // three episodes over two seasons in a group, and a few channels.
    std::string origin;
    const std::vector<std::pair<int, std::string>> episodes = {
        {5001, "Station Meridian S01 E01"}, {5002, "Station Meridian S01 E02"}, {5003, "Station Meridian S02 E01"}};
    Routes routes;
    routes.add("/list.m3u", [&](const FixtureRequest&) {
        std::string m3u = "#EXTM3U\n";
        for (const auto& [id, name] : episodes)
            m3u += "#EXTINF:-1 group-title=\"Séries Drama\"," + name + "\n" + origin + "/series/viewer/pw/" +
                   std::to_string(id) + ".ts\n";
        for (int i = 0; i < 6; ++i)
            m3u += "#EXTINF:-1 group-title=\"Infos\",Station " + std::to_string(i) + "\n" + origin +
                   "/live/viewer/pw/" + std::to_string(7000 + i) + ".ts\n";
        return Reply::text(200, m3u, "audio/x-mpegurl");
    });
    for (const auto& [id, name] : episodes)
        routes.add("/series/viewer/pw/" + std::to_string(id) + ".ts",
                   [](const FixtureRequest& req) { return serve_byte_ranges(req, ts_clip(), "video/mp2t"); });
    FixtureHttpServer files(routes);
    origin = files.url("/");
    origin.pop_back();

    Walk walk;
    ASSERT_TRUE(walk.x.running());
    Program program(ZOQ_SHELL_WALK_APP_PATH, walk.x, walk.dir.path(),
                    walk.env("series", {"ZOQ_TEST_M3U=" + files.url("/list.m3u"), "ZOQ_TEST_SERIES=Station Meridian",
                                        "ZOQ_TEST_EPISODE=5002"}));

    walk.stop(program, "episodes", [&](const json& shown) {
        // The first season's two episodes, under the playlist's own names.
        EXPECT_EQ(shown["ids"], json::array({"5001", "5002"})) << shown.dump();
        EXPECT_EQ(shown["names"], json::array({"Station Meridian S01 E01", "Station Meridian S01 E02"}))
            << shown.dump();
        EXPECT_NE(shown.value("season", "").find("Season 1"), std::string::npos) << shown.dump();
        // The screen can keep the search page for a while after the details
        // are in the page: wait for the play button's white face where the
        // page placed it (the bound only catches a window that never paints).
        ASSERT_TRUE(shown["play"].is_object()) << shown.dump();
        const json& r = shown["play"];
        const fs::path shot = artifact("walk-window-series-episodes.png");
        // An earlier run's picture must not stand in for a screenshot that failed.
        fs::remove(shot);
        double face = 0;
        screen_until(
            walk.x, shot,
            [&] {
                return (face = picture_mean(shot, r["x"].get<int>() + 2, r["y"].get<int>() + 2,
                                            std::max(1, r["width"].get<int>() - 4),
                                            std::max(1, r["height"].get<int>() - 4))) > 0.5;
            },
            240);
        EXPECT_GT(face, 0.5) << "no episode's play button on screen at " << r.dump() << ": " << shot
                             << (fs::exists(shot) ? "" : " (no screenshot succeeded)") << "\n"
                             << program.stderr_text();
    });
    walk.stop(program, "playing", [&](const json& shown) {
        EXPECT_NE(shown.value("title", "").find("Station Meridian"), std::string::npos) << shown.dump();
        EXPECT_EQ(shown["next"], true) << "the overlay knows the next episode: " << shown.dump();
        // The moving test pattern under the page: two screenshots a moment
        // apart differ on the pattern's scrolling colour band (its bars
        // stand still), under the overlay's bottom bar.
        const fs::path first = artifact("walk-window-series-playing.png");
        const fs::path second = artifact("walk-window-series-playing-2.png");
        fs::remove(first);
        fs::remove(second);
        // Both show the band: a black first frame before the picture is a
        // change, not a moving picture.
        const double moved =
            picture_motion(walk.x, first, second, std::chrono::milliseconds(700), 200, 610, 900, 80, 0.002, [&] {
                return colour_share(first, 200, 610, 900, 80) >= 0.5 && colour_share(second, 200, 610, 900, 80) >= 0.5;
            });
        EXPECT_GT(moved, 0.002) << "no moving picture at 200,610 900x80 in the window: " << first << " " << second
                                << (fs::exists(second) ? "" : " (no screenshot succeeded)") << "\n"
                                << program.stderr_text();
    });
    json done = wait_report(program, "done", kLong);
    ASSERT_FALSE(done.is_null()) << program.stderr_text();
    EXPECT_EQ(done["results"][0]["active"], true) << done.dump();
    // The episode came from the playlist's address on the loopback, never from a panel call.
    bool streamed = false;
    for (const auto& r : files.requests()) streamed = streamed || r.path == "/series/viewer/pw/5002.ts";
    EXPECT_TRUE(streamed) << "the episode's stream was never asked for";
    close_window(program, walk.x);
}

TEST(WalkInWindow, SourceEditorOffersTheProviderChangeAndContinueLoadsTheOtherPanel) {
    FakePanel first({.movies = 30, .series = 6, .live = 12});
    FakePanel other({.movies = 9, .series = 3, .live = 4}, {.username = "neighbour", .password = "pw-other"});
    Walk walk;
    ASSERT_TRUE(walk.x.running());
    Program program(ZOQ_SHELL_WALK_APP_PATH, walk.x, walk.dir.path(),
                    walk.env("source-change",
                             {"ZOQ_TEST_PANEL_HOST=" + first.host(), "ZOQ_TEST_PANEL_USER=" + first.options().username,
                              "ZOQ_TEST_PANEL_PASS=" + first.options().password, "ZOQ_TEST_OTHER_HOST=" + other.host(),
                              "ZOQ_TEST_OTHER_USER=neighbour", "ZOQ_TEST_OTHER_PASS=pw-other"}));

    walk.stop(program, "question", [&](const json& shown) {
        EXPECT_EQ(shown["title"], "Change provider?") << shown.dump();
        EXPECT_EQ(shown["buttons"], json::array({"Cancel", "Continue"})) << shown.dump();
        EXPECT_TRUE(other.requests("get_vod_streams").empty()) << "the catalogue changed before the answer";
        // The question's red "Continue" button is drawn where the page laid it
        // out (the web view may paint a while after the page reports).
        const json& r = shown["confirm"];
        ASSERT_TRUE(r.is_object()) << shown.dump();
        const fs::path shot = artifact("walk-window-provider-question.png");
        double red = 0;
        screen_until(
            walk.x, shot,
            [&] {
                return (red = colour_share(shot, r["x"].get<int>() + 4, r["y"].get<int>() + 4,
                                           r["width"].get<int>() - 8, r["height"].get<int>() - 8)) > 0.5;
            },
            240);
        EXPECT_GT(red, 0.5) << "no confirm button on screen: " << shot;
    });
    walk.stop(program, "changed", [&](const json& shown) {
        EXPECT_TRUE(shown["banner"].is_null()) << shown.dump();
        EXPECT_EQ(shown["question"], false) << shown.dump();
        EXPECT_EQ(other.requests("get_vod_streams").size(), 1u);
        const fs::path shot = artifact("walk-window-provider-changed.png");
        EXPECT_GT(wait_until_painted(walk.x, shot, 1280, 800), 0.001) << "the window looks empty: " << shot;
    });
    json done = wait_report(program, "done", kLong);
    ASSERT_FALSE(done.is_null()) << program.stderr_text();
    close_window(program, walk.x);
}

}  // namespace
}  // namespace zoq::test
