// Live TV in the real window under a private Xvfb server: the live-TV test
// program (app/live_main.cpp) runs the product page, which signs in to a fake
// panel as a guest, downloads an XMLTV guide made here around the test's now
// from a loopback server, and plays one of the panel's live channels, whose
// stream is an MPEG-TS clip made here with ffmpeg. While it plays, the
// overlay's "TV Channels" button opens the channel switcher: the player's
// left margin becomes the switcher's share of the width, and the screen shows
// the picture narrowed beside the list. The now/next banner shows the guide's
// programme. Waits are generous and nothing is timed: the machine may be
// loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include "fake_panel.hpp"
#include "fixture_http.hpp"
#include "gzip_text.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "media_clip.hpp"
#include "report_checks.hpp"
#include "window_support.hpp"

namespace zoq::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kStep = std::chrono::seconds(420);
constexpr int kWidth = 1280, kHeight = 800;

// A 3-minute 320x240 MPEG-TS clip of ffmpeg's moving test pattern with its
// dark tones lifted, so that on screen only the player's side bands are
// black and the picture's edges can be found. Made once.
const std::string& live_clip() {
    static const std::string bytes = make_clip(
        "testsrc=duration=180:size=320x240:rate=25,lutyuv=y=val*0.7+60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-g 25 -f mpegts",
        "live.ts");
    return bytes;
}

// "YYYYMMDDHHMMSS +0000" of a Unix time.
std::string xmltv_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

struct Programme {
    std::string channel;
    std::time_t start, stop;
    std::string title;
};

// The guide, gzip-compressed as the guide address serves it.
std::string guide_file(const std::vector<std::string>& channels, const std::vector<Programme>& programmes) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (const auto& id : channels) xml += "<channel id=\"" + id + "\"><display-name>" + id + "</display-name></channel>\n";
    for (const auto& p : programmes)
        xml += "<programme start=\"" + xmltv_time(p.start) + "\" stop=\"" + xmltv_time(p.stop) + "\" channel=\"" +
               p.channel + "\"><title>" + p.title + "</title><desc>" + p.title + ", from the test's guide.</desc></programme>\n";
    return gzip_member(xml + "</tv>\n");
}

// One rectangle of a screenshot as 8-bit RGB triplets (ImageMagick).
std::vector<unsigned char> rgb_pixels(const fs::path& shot, int x, int y, int width, int height) {
    const std::string cmd = "convert '" + shot.string() + "' -crop " + std::to_string(width) + "x" +
                            std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                            " +repage -depth 8 rgb:-";
    std::vector<unsigned char> out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        unsigned char buf[65536];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.insert(out.end(), buf, buf + n);
        pclose(p);
    }
    return out;
}

// The columns the picture spans on one row of the window: from `from`
// (inside the picture) outwards to the first run of black pixels on each
// side (the player's side bands, or the margin left beside the picture, which
// the switcher's panel darkens only slightly).
struct Extent {
    int left = -1, right = -1;
    int width() const { return right - left; }
};
Extent picture_extent(const fs::path& shot, int row, int from) {
    const std::vector<unsigned char> px = rgb_pixels(shot, 0, row, kWidth, 1);
    if (px.size() < static_cast<std::size_t>(kWidth) * 3) return {};
    auto black = [&](int x) { return std::max({px[3 * x], px[3 * x + 1], px[3 * x + 2]}) < 40; };
    constexpr int kRun = 8;
    auto edge = [&](int step) {
        int x = from, dark = 0;
        for (; x + step >= 0 && x + step < kWidth; x += step) {
            dark = black(x + step) ? dark + 1 : 0;
            if (dark == kRun) return x + step - step * (kRun - 1);
        }
        return x;
    };
    if (black(from)) return {};
    return {edge(-1), edge(+1)};
}

// The share (0 to 1) of a rectangle's pixels whose grey level is below
// `dark`, and the share above `light`.
std::pair<double, double> dark_and_light(const fs::path& shot, const json& rect, double dark, double light) {
    const std::vector<unsigned char> px =
        rgb_pixels(shot, rect["x"].get<int>(), rect["y"].get<int>(), rect["width"].get<int>(), rect["height"].get<int>());
    std::size_t n = px.size() / 3, below = 0, above = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double grey = (0.299 * px[3 * i] + 0.587 * px[3 * i + 1] + 0.114 * px[3 * i + 2]) / 255.0;
        below += grey < dark;
        above += grey > light;
    }
    return n ? std::pair{double(below) / n, double(above) / n} : std::pair{0.0, 0.0};
}

TEST(LiveSwitcherInWindow, AChannelPlaysTheSwitcherNarrowsThePictureAndTheBannerShowsTheGuide) {
    ASSERT_FALSE(live_clip().empty()) << "ffmpeg could not make the test clip";
    // The panel's second channel: stream 2, "ch1.fr" in the guide, in category 2.
    FakePanel panel({.movies = 30, .series = 5, .live = 40}, {.username = "viewer", .password = "tv-pass"});
    panel.serve("/live/viewer/tv-pass/2.ts",
                [](const FixtureRequest& req) { return serve_byte_ranges(req, live_clip(), "video/mp2t"); });

    const std::time_t now = std::time(nullptr);
    const std::string on_now = "The Evening Bulletin", up_next = "Midnight Harbour";
    std::vector<Programme> programmes = {
        {"ch1.fr", now - 5400, now - 1800, "Market Morning"},
        {"ch1.fr", now - 1800, now + 5400, on_now},
        {"ch1.fr", now + 5400, now + 9000, up_next},
        {"ch2.fr", now - 1800, now + 5400, "Another Channel's Show"},
    };
    Routes guide_routes;
    guide_routes.add("/guide.xml.gz", std::vector<Reply>{Reply::text(200, guide_file({"ch1.fr", "ch2.fr"}, programmes),
                                                                      "application/gzip")});
    FixtureHttpServer guide(guide_routes);

    XServer x;
    ASSERT_TRUE(x.running());
    KeyringSession keyring;
    TempDir dir;
    json config = {{"mode", "live-switcher"},
                   {"panel", {{"host", panel.host()}, {"user", "viewer"}, {"pass", "tv-pass"}}},
                   {"guide", guide.url("/guide.xml.gz")},
                   {"goDir", dir.path().string()},
                   {"categoryId", "2"},
                   {"streamId", 2},
                   {"guideId", "ch1.fr"}};
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PLAYER=" + config.dump());
    Program program(ZOQ_SHELL_LIVE_APP_PATH, x, dir.path(), env);
    auto go = [&](const std::string& phase) { std::ofstream(dir.path() / (phase + ".done")) << "go"; };

    // Playing at full width, the controls and the banner shown.
    json playing = wait_report(program, "playing", kStep, "done");
    ASSERT_PHASE(playing, "playing");
    const json shown = detail_of(playing, "playing");
    EXPECT_EQ(shown["banner"]["now"], on_now) << shown.dump();
    EXPECT_EQ(shown["banner"]["next"], up_next) << shown.dump();
    EXPECT_EQ(shown["marginLeft"], 0.0) << shown.dump();
    const fs::path full = artifact("live-switcher-playing.png");
    ASSERT_TRUE(shown["banner"]["title"].is_object()) << shown.dump();
    // The 4:3 clip fills the window's height: 1067 of its 1280 columns, centred.
    const int full_width = kHeight * 4 / 3;
    auto full_extent = [&](int row) { return picture_extent(full, row, kWidth / 2); };
    auto full_ok = [&] {
        const Extent e = full_extent(400);
        return std::abs(e.width() - full_width) < 24 && std::abs(e.left - (kWidth - full_width) / 2) < 16;
    };
    // The banner's title is drawn: light letters on its dark ground.
    auto title_drawn = [&] {
        const auto [ground, letters] = dark_and_light(full, shown["banner"]["title"], 0.2, 0.6);
        return ground > 0.3 && letters > 0.05;
    };
    // The web view may composite the page over the picture a while after the
    // page reports: the screen is taken again until both show.
    const int full_screens = screen_until(x, full, [&] { return full_ok() && title_drawn(); });
    std::cout << "screens until the full picture and the banner showed: " << full_screens << std::endl;
    EXPECT_GT(full_screens, 0)
        << "full width: left " << full_extent(400).left << ", right " << full_extent(400).right << "; banner's title "
        << (title_drawn() ? "drawn" : "not drawn") << " in " << full;
    go("playing");

    // The switcher open: the player's margin is its share of the width, and
    // the picture sits in the rest of the window, right of the list.
    json open = wait_report(program, "switcher", kStep, "done");
    ASSERT_PHASE(open, "switcher");
    const json sw = detail_of(open, "switcher");
    ASSERT_TRUE(sw["marginLeft"].is_number()) << sw.dump();
    // The panels' places below are read once their slide-in has ended.
    EXPECT_EQ(sw["moving"], json::array())
        << "the switcher's panels were read while an animation moved them: " << sw.dump();
    const double ratio = sw["ratio"].get<double>();
    EXPECT_NEAR(sw["marginLeft"].get<double>(), ratio, 0.001) << sw.dump();
    // The picture starts where the list's two panels end.
    const double list_right = sw["grid"]["x"].get<double>() + sw["grid"]["width"].get<double>();
    EXPECT_NEAR(ratio * kWidth, list_right, 1.5) << sw.dump();
    EXPECT_GT(ratio, 0.3) << sw.dump();
    EXPECT_TRUE(sw["active"].get<bool>()) << "the playing channel is not in the list: " << sw.dump();
    const int area_left = static_cast<int>(ratio * kWidth), area_width = kWidth - area_left;
    const fs::path narrowed = artifact("live-switcher-open.png");
    auto narrowed_extent = [&](int row) { return picture_extent(narrowed, row, area_left + area_width / 2); };
    auto narrowed_ok = [&](int row) {
        const Extent e = narrowed_extent(row);
        return std::abs(e.left - area_left) < 16 && e.right >= kWidth - 12 && std::abs(e.width() - area_width) < 24;
    };
    // The list is drawn where the page placed it: a band just inside its
    // right edge shows the grid's dark blue (about 0.03 grey), not the black
    // beside the picture. On a loaded machine the web view can keep a frame of
    // the panels' slide-in on screen for a while after it has ended.
    const int list_edge = static_cast<int>(list_right);
    auto list_shade = [&] { return picture_mean(narrowed, list_edge - 12, 150, 8, 300); };
    const int narrowed_screens =
        screen_until(x, narrowed, [&] { return narrowed_ok(400) && narrowed_ok(300) && list_shade() > 0.01; });
    std::cout << "screens until the narrowed picture and the list showed: " << narrowed_screens << std::endl;
    EXPECT_GT(narrowed_screens, 0) << "the picture is not narrowed beside the switcher: left "
                                   << narrowed_extent(400).left << ", right " << narrowed_extent(400).right
                                   << " (full width: " << full_extent(400).left << " to " << full_extent(400).right
                                   << "); the list's edge at x " << list_edge << " has grey " << list_shade()
                                   << " (its panel about 0.03) in " << narrowed;
    // Under the list, where the full picture was (above the banner), the
    // list's dark panels are drawn.
    const json under = {{"x", 130}, {"y", 150}, {"width", area_left - 160}, {"height", 300}};
    EXPECT_GT(picture_difference(full, narrowed, 130, 150, area_left - 160, 300), 0.1)
        << "the columns under the list did not change: " << full << " " << narrowed;
    EXPECT_LT(dark_and_light(full, under, 0.2, 0.6).first, 0.05) << "the full picture is dark there: " << full;
    go("switcher");

    json done = wait_report(program, "done", kStep);
    expect_checks(done,
                  {"the panel's account opens the main interface", "the guide downloads", "the live-TV page shows the channel",
                   "the channel plays", "the banner shows the programme on now", "the switcher opens",
                   "the player's left margin is the switcher's share",
                   "Escape closes the switcher and the picture widens", "the channel still plays"},
                  program.stderr_text());

    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(60))) << "the program did not end after its window closed\n"
                                                             << program.stderr_text();
}

}  // namespace
}  // namespace zoq::test
