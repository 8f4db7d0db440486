// The guide grid after a guide download of the same session, in the real
// window under a private Xvfb server: the live-TV test program
// (app/live_main.cpp) runs the product page (page/liveGuide.ts), which signs
// in to a fake panel as a guest, turns the guide on and reloads. The resume
// starts the download of an XMLTV guide made here around the test's start,
// for the tvg-ids of one category's 500 channels; the test holds the file
// until the guide view of that category is drawn, then lets it go. The open
// view then shows, on every drawn row of a channel with programmes, the
// programme on air now marked live, at the top and at the end of the
// category; the channels without a tvg-id keep empty rows. Waits are
// generous and nothing is timed: the machine may be loaded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>

#include "fake_panel.hpp"
#include "fixture_http.hpp"
#include "gzip_text.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "report_checks.hpp"
#include "window_support.hpp"
#include "xmltv_time.hpp"

namespace zoq::test {
namespace {
using nlohmann::json;

constexpr auto kStep = std::chrono::seconds(420);
// The panel's channels go round its 3 categories: the first holds channels
// 0, 3, ..., 1497. One in 7 of the panel's channels has no tvg-id.
constexpr int kLive = 1500, kCategories = 3, kLastInFirst = 1497;
bool has_tvg_id(int channel) { return channel % 7 != 0; }

// Hourly programmes "Show <channel>.<n>" from 3 hours before `now` to 9 hours
// after it, for every channel of the first category that has a tvg-id.
std::string guide_file(std::time_t now) {
    const std::time_t first = now / 3600 * 3600 - 3 * 3600;
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (int c = 0; c < kLive; c += kCategories)
        if (has_tvg_id(c))
            xml += "<channel id=\"ch" + std::to_string(c) + ".fr\"><display-name>ch" + std::to_string(c) +
                   ".fr</display-name></channel>\n";
    for (int c = 0; c < kLive; c += kCategories)
        if (has_tvg_id(c))
            for (int n = 0; n < 12; ++n)
                xml += "<programme start=\"" + xmltv_time(first + n * 3600) + "\" stop=\"" +
                       xmltv_time(first + (n + 1) * 3600) + "\" channel=\"ch" + std::to_string(c) +
                       ".fr\"><title>Show " + std::to_string(c) + "." + std::to_string(n) + "</title></programme>\n";
    return gzip_member(xml + "</tv>\n");
}

// Every reported row of a channel with a tvg-id shows one live programme of
// its own; the others show none. Says how many rows had a live programme.
int expect_live_rows(const json& rows, const std::string& where) {
    EXPECT_GT(rows.size(), 4u) << where << ": " << rows.dump();
    int live = 0;
    const std::regex trailing_number(R"( (\d+)$)");
    for (const auto& row : rows) {
        const std::string name = row.value("name", "");
        std::smatch m;
        if (!std::regex_search(name, m, trailing_number)) {
            ADD_FAILURE() << where << ": a row of an unknown channel: " << row.dump();
            continue;
        }
        const int c = std::stoi(m[1]);
        if (has_tvg_id(c)) {
            const bool own = row["live"].size() == 1 &&
                             row["live"][0].get<std::string>().rfind("Show " + std::to_string(c) + ".", 0) == 0;
            EXPECT_TRUE(own) << where << ": " << row.dump();
            live += own;
        } else {
            EXPECT_EQ(row["blocks"], 0) << where << ": " << row.dump();
        }
    }
    return live;
}

// The page's box `what` is drawn on screen, coloured (the live blocks and
// the active view switch are blue over the page's dark ground). The web view
// may draw a while after the page reports: after the reload it showed the
// previous page's last frame for some seconds.
void expect_coloured_on_screen(const XServer& x, const json& box, const std::string& what,
                               const std::filesystem::path& shot) {
    ASSERT_TRUE(box.is_object()) << "no box reported for " << what;
    const int screens = screen_until(x, shot, [&] {
        return colour_share(shot, box["x"].get<int>(), box["y"].get<int>(), box["width"].get<int>(),
                            box["height"].get<int>()) > 0.3;
    });
    EXPECT_GT(screens, 0) << what << " not drawn at " << box.dump() << " in " << shot;
}

TEST(LiveGuideInWindow, TheGuideViewShowsTheProgrammesOnAirOnceTheResumesDownloadEnds) {
    FakePanel panel({.movies = 20, .series = 4, .live = kLive, .categories = kCategories},
                    {.username = "viewer", .password = "tv-pass"});
    // The guide's answer waits until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string file = guide_file(std::time(nullptr));
    Routes guide_routes;
    guide_routes.add("/guide.xml.gz", [&, released](const FixtureRequest&) {
        released.wait();
        return Reply::text(200, file, "application/gzip");
    });
    FixtureHttpServer guide(guide_routes);
    bool let_go = false;
    auto let_guide_go = [&] {
        if (!std::exchange(let_go, true)) release.set_value();
    };
    struct LetGo {
        std::function<void()> f;
        ~LetGo() { f(); }
    } on_exit{let_guide_go};

    XServer x;
    ASSERT_TRUE(x.running());
    KeyringSession keyring;
    TempDir dir;
    json config = {{"mode", "live-guide"},
                   {"panel", {{"host", panel.host()}, {"user", "viewer"}, {"pass", "tv-pass"}}},
                   {"guide", guide.url("/guide.xml.gz")},
                   {"goDir", dir.path().string()},
                   {"categoryId", "1"},
                   {"lastChannel", kLastInFirst}};
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PLAYER=" + config.dump());
    Program program(ZOQ_SHELL_LIVE_APP_PATH, x, dir.path(), env);
    auto go = [&](const std::string& phase) { std::ofstream(dir.path() / (phase + ".done")) << "go"; };

    // The view is drawn while the resume's download waits for its file.
    json drawn = wait_report(program, "drawn", kStep, "done");
    ASSERT_PHASE(drawn, "drawn");
    EXPECT_EQ(guide.requests().size(), 1u);
    expect_coloured_on_screen(x, detail_of(drawn, "drawn")["guideSwitch"], "the guide view's switch",
                              artifact("live-guide-during-download.png"));
    let_guide_go();
    go("drawn");

    // The download ended: the open view shows the programmes on air now.
    json top = wait_report(program, "top", kStep, "done");
    ASSERT_PHASE(top, "top");
    const json at_top = detail_of(top, "top");
    EXPECT_GT(expect_live_rows(at_top["rows"], "top"), 4);
    // The body drawn after the download's reload is centred on the current
    // time: its offset is the time line's, less half its width, within the
    // body's range (the line moves a minute's 4 px at most meanwhile).
    const json scroll = at_top["scroll"];
    ASSERT_TRUE(scroll.is_object()) << at_top.dump();
    const double centred = std::clamp(scroll["marker"].get<double>() - scroll["width"].get<double>() / 2, 0.0,
                                      scroll["max"].get<double>());
    EXPECT_NEAR(scroll["left"].get<double>(), centred, 8.0) << scroll.dump();
    expect_coloured_on_screen(x, at_top["live"], "a live programme", artifact("live-guide-after-download.png"));
    go("top");

    json end = wait_report(program, "end", kStep, "done");
    ASSERT_PHASE(end, "end");
    const json at_end = detail_of(end, "end");
    EXPECT_GT(expect_live_rows(at_end["rows"], "end"), 4);
    expect_coloured_on_screen(x, at_end["live"], "a live programme", artifact("live-guide-category-end.png"));
    go("end");

    json done = wait_report(program, "done", kStep);
    expect_checks(
        done,
        {"the panel's account opens the main interface", "no guide download at the sign-in, the guide being off",
         "the reload resumes the session", "the resume starts the guide download",
         "the guide view draws its rows during the download", "the guide download ends",
         "the session reads the channels' guide links again", "the open guide view shows live programmes",
         "the guide view scrolls to the category's last channel"},
        program.stderr_text());
    EXPECT_EQ(guide.requests().size(), 1u) << "one download in the session";

    auto window = find_x_window(x.display(), "Zoq Player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_x_window(x.display(), window->id));
    ASSERT_TRUE(program.wait_exit(std::chrono::seconds(60))) << "the program did not end after its window closed\n"
                                                             << program.stderr_text();
}

}  // namespace
}  // namespace zoq::test
