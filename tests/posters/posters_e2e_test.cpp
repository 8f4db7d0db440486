// poster_prepare and poster_cache_clear through zoq-harness: replies, the
// events of finished jobs, remembered failures and the files in the cache.
// The harness lets 127.0.0.1 past the address guard (its test switch) so
// that it can reach the fixture server; a second harness without the switch
// shows the guard's refusal.
#include <gtest/gtest.h>

#include <thread>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "poster_support.hpp"
#include "posters/cache.hpp"

namespace zoq::posters {
namespace {

using test::FixtureHttpServer;
using test::Harness;
using test::Reply;
using test::Routes;
using test::TempDir;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Polls until at least n events are there or 60 seconds have passed, and returns what came either
// way, so callers check the size themselves. The harness keeps its events, so n counts from its
// start: the last wait below asks for 5 because four came earlier.
Events wait_events(Harness& h, std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto ev = h.events();
        if (ev.size() >= n || std::chrono::steady_clock::now() > deadline) return ev;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(PostersE2e, PrepareAnnouncesThumbnailsRemembersFailuresAndClearEmptiesTheCache) {
    TempDir root, files;
    std::string jpeg = test::magick("-size 600x900 gradient:red-blue", files.path(), "a.jpg");
    std::string png = test::magick("-size 400x600 gradient:green-black", files.path(), "b.png");
    FixtureHttpServer srv(Routes{}
                              .add("/a.jpg", {Reply::text(200, jpeg)})
                              .add("/b.png", {Reply::text(200, png)})
                              .add("/missing", {Reply::text(404, "")})
                              .add("/gif", {Reply::text(200, "GIF89a....")}));
    Harness h(root.path(), {"ZOQ_HARNESS_ALLOW_LOOPBACK=1"});
    const std::string a = srv.url("/a.jpg"), b = srv.url("/b.png"), missing = srv.url("/missing"),
                      gif = srv.url("/gif");

    // Only the ftp address is settled in the reply. The other two are in none of its lists,
    // because their outcome comes later as events.
    auto r = h.call("poster_prepare", {{"urls", {a, "ftp://x/y", missing}}, {"width", 185}, {"urgent", false}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), nlohmann::json::parse(R"({"ready":[],"failed":["ftp://x/y"],"dropped":[]})").dump());
    // Sent as urgent because a second ordinary request would replace the ordinary queue, and with
    // it jobs of the first that had not started. The width of 10 is raised to 92, the width under
    // which the file is looked up below.
    r = h.call("poster_prepare", {{"urls", {b, gif}}, {"width", 10}, {"urgent", true}});
    ASSERT_TRUE(r.ok) << r.error;
    auto ev = wait_events(h, 4);
    // Five addresses but four events: the ftp one was refused in the reply and never became a job.
    ASSERT_EQ(ev.size(), 4u);
    std::map<std::string, std::string> outcome;
    // Keyed by address because jobs may finish in another order than they were asked for.
    for (const auto& [name, payload] : ev) outcome[payload["u"].get<std::string>()] = name;
    EXPECT_EQ(outcome[a], "poster-ready");
    EXPECT_EQ(outcome[b], "poster-ready");
    EXPECT_EQ(outcome[missing], "poster-failed");
    EXPECT_EQ(outcome[gif], "poster-failed");

    auto folder = h.cache_dir() / "posters";
    auto thumb = test::jpeg_frame(test::read_file(folder / poster_file_name(185, a)));
    EXPECT_EQ(thumb.sof, 0xC0);
    EXPECT_EQ(thumb.width, 185);
    EXPECT_EQ(thumb.height, 278);
    auto small = test::jpeg_frame(test::read_file(folder / poster_file_name(92, b)));
    EXPECT_EQ(small.width, 92);
    // 600 * 92 / 400 = 138, the proportions at the raised width.
    EXPECT_EQ(small.height, 138);

    // Made ones are ready, failed ones stay failed without another request.
    auto before = srv.requests().size();
    r = h.call("poster_prepare", {{"urls", {a, missing}}, {"width", 185}, {"urgent", true}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["ready"], nlohmann::json::array({a}));
    EXPECT_EQ(r.value["failed"], nlohmann::json::array({missing}));
    // The same request count as before shows that the thumbnail was found on disk and the failure
    // in memory. Both answers stand in the reply, so no event has to be awaited.
    EXPECT_EQ(srv.requests().size(), before);
    // The log comes from the harness process, hence a wait and not a single look.
    EXPECT_TRUE(h.wait_stderr("[Affiches] Téléchargement impossible : statut 404"));

    // The clear forgets the failures and removes the folder.
    r = h.call("poster_cache_clear");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Clearing again, with no folder left, succeeds with the same null.
    r = h.call("poster_cache_clear");
    EXPECT_TRUE(r.ok && r.value.is_null());
    r = h.call("poster_prepare", {{"urls", {missing}}, {"width", 185}, {"urgent", false}});
    EXPECT_TRUE(r.value["failed"].empty());
    // A fifth event proves that the forgotten address was really tried again, not just left out of
    // the failed list.
    EXPECT_EQ(wait_events(h, 5).size(), 5u);

    // A negative width is refused as a bad argument of the whole command, so there is no reply
    // with lists, unlike the width of 10 above.
    auto bad = h.call("poster_prepare", {{"urls", {a}}, {"width", -1}, {"urgent", false}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("invalid args `width` for command `poster_prepare`"), std::string::npos) << bad.error;
}

// The command itself still succeeds; the refusal arrives as a poster-failed event. The image is an
// ordinary one, and the request count of zero shows that the job ended before the server was asked
// for anything.
TEST(PostersE2e, WithoutTheSwitchTheGuardRefusesLoopbackPosters) {
    TempDir root, files;
    std::string jpeg = test::magick("-size 300x300 xc:red", files.path(), "a.jpg");
    FixtureHttpServer srv(Routes{}.add("/a.jpg", {Reply::text(200, jpeg)}));
    Harness h(root.path());
    auto r = h.call("poster_prepare", {{"urls", {srv.url("/a.jpg")}}, {"width", 185}, {"urgent", true}});
    ASSERT_TRUE(r.ok) << r.error;
    auto ev = wait_events(h, 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "poster-failed");
    EXPECT_EQ(srv.requests().size(), 0u);
}

}  // namespace
}  // namespace zoq::posters
