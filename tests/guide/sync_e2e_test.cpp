// The guide commands through zoq-harness, against guides served on
// 127.0.0.1 by the fixture server: a full sync and remap, the single-run
// rule, aborts during the download and during the read, and the download's
// refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixture_http.hpp"
#include "guide/sync_run.hpp"
#include "guide_fixtures.hpp"
#include "harness_client.hpp"

namespace zoq::guide {
namespace {

using test::Reply;
using namespace std::chrono_literals;

using test::now_s;

// A guide around the real "now" with the given channels and `per_channel`
// programmes of 5 minutes each.
std::string live_guide(const std::vector<std::pair<std::string, std::string>>& channels, int per_channel,
                       const std::string& title = "show") {
    // Starting half an hour back keeps the first programme in the window: it stops at now - 1500,
    // later than now - 3600. The longest guide here, 2000 programmes per channel, has its last
    // start at now + 597900, still before now + 604800.
    const std::int64_t t0 = now_s() - 1800;
    std::string body;
    for (auto& [id, name] : channels) body += test::channel_xml(id, name);
    for (auto& [id, name] : channels)
        for (int i = 0; i < per_channel; ++i)
            body += test::programme_xml(id, t0 + i * 300, t0 + i * 300 + 300, "<title>" + title + "</title>");
    return test::guide_doc(body);
}

using test::bytes_reply;

// SetUp starts the harness on an empty directory and then puts a catalogue into its data
// directory. The tests send commands through the harness and compare the replies, the recorded
// events and the database, which value() reads straight from the file.
class GuideSync : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = std::make_unique<test::Harness>(dir_.path());
        db_ = harness_->data_dir() / test::kGuideDbName;
        std::filesystem::create_directories(harness_->data_dir());
        // Channel 1 can be linked by its guide id and channel 2 by its name once the accent is
        // dropped. Channel 3 matches nothing until a test renames it.
        test::make_catalog(db_, {{1, "Canal Sud", "canalsud.fr", "", ""},
                                 {2, "Autre Chaîne", "", "", ""},
                                 {3, "Sans guide", "", "", ""}});
    }
    test::HarnessReply sync(const std::string& url) {
        // Blocks until the reply comes, with a limit of 120 s. Tests that must act while a sync
        // runs use send() and wait() instead.
        return harness_->call("fetch_and_parse_epg", {{"epgUrl", url}, {"dbName", test::kGuideDbName}, {"dnsProvider", "system"}},
                              120s);
    }
    // `from` is an index into the full event list, not into the epg-progress events, so a mark is
    // taken from harness_->events().size().
    std::vector<std::tuple<std::string, unsigned, unsigned long long>> progress(std::size_t from = 0) {
        std::vector<std::tuple<std::string, unsigned, unsigned long long>> out;
        auto events = harness_->events();
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].first == "epg-progress")
                out.emplace_back(events[i].second["phase"], events[i].second["progress"], events[i].second["count"]);
        return out;
    }
    bool wait_for_event(const std::string& phase, unsigned long long min_count, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& [p, pct, count] : progress())
                if (p == phase && count >= min_count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string value(const std::string& sql) { return test::sql_value(db_, sql); }
    // Programmes, channel table and links as one text, to compare before and after.
    std::string guide_state() {
        // In SQLite, || with a NULL gives NULL, so without COALESCE an empty guide would lose its
        // count and an unlinked channel would drop out of the list. Five programmes titled "old"
        // make the first part "5/old"; the last part is 0 when no staging table is left.
        return value("SELECT COUNT(*) || '/' || COALESCE(MIN(title), '') FROM epg_programs") + "|" +
               value("SELECT group_concat(id || '=' || display_name) FROM epg_channels") + "|" +
               value("SELECT group_concat(id || ':' || COALESCE(matched_epg_id, '-') || ':' || COALESCE(match_method, '-')) FROM live") +
               "|" + value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'epg_programs_staging'");
    }

    // Members are destroyed in reverse order, so the harness ends before the directory it was
    // given.
    test::TempDir dir_;
    std::unique_ptr<test::Harness> harness_;
    std::filesystem::path db_;
};

TEST_F(GuideSync, GzipGuideSyncThenRemap) {
    // "Autre Chaine" lacks the circumflex of the catalogue's name. "X" has no catalogue channel
    // yet, so its ten programmes are not stored.
    const std::string doc = live_guide({{"canalsud.fr", "Canal Sud"}, {"autre.fr", "Autre Chaine"}, {"x.fr", "X"}}, 10);
    const std::string gz = test::gzip_member(doc.substr(0, 1000)) + test::gzip_member(doc.substr(1000));
    test::FixtureHttpServer srv(test::Routes{}.add("/guide.xml.gz", {bytes_reply(gz)}));

    auto r = sync(srv.url("/guide.xml.gz"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.is_object());
    EXPECT_EQ(r.value.size(), 4u);
    EXPECT_TRUE(r.value["duration_ms"].is_number_unsigned());
    // The reply's keys in their fixed order (the harness client re-sorts them).
    EXPECT_EQ((GuideSyncResult{1, 2, 3, 4}.to_json().dump()),
              "{\"programs_count\":1,\"channels_count\":2,\"duration_ms\":3,\"filtered_out\":4}");
    EXPECT_EQ(r.value["programs_count"], 20);  // the two linked channels' programmes only
    EXPECT_EQ(r.value["channels_count"], 2);
    // Leaving out an unlinked channel does not count as filtering: the ten programmes of x.fr do
    // not appear here.
    EXPECT_EQ(r.value["filtered_out"], 0);

    EXPECT_EQ(value("SELECT matched_epg_id || ' / ' || match_method FROM live WHERE id = 1"),
              "canalsud.fr / Passe 1 : TVG ID strict");
    // Both spellings are reduced to "autre chaine", and the method text records the pass and the
    // name that matched.
    EXPECT_EQ(value("SELECT matched_epg_id || ' / ' || match_method FROM live WHERE id = 2"),
              "autre.fr / Passe 4 : Nom norm (autre chaine)");
    EXPECT_EQ(value("SELECT matched_epg_id FROM live WHERE id = 3"), "NULL");
    // The inner ORDER BY fixes the order for group_concat. x.fr is not a kept channel, yet it has
    // its row in epg_channels, and the remap below can link to it without a download.
    EXPECT_EQ(value("SELECT group_concat(id) FROM (SELECT id FROM epg_kept_channels ORDER BY id)"), "autre.fr,canalsud.fr");
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_channels"), "3");
    EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'epg_filtered'"), "1");
    EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'epg_sync_status'"), "complete");
    // The time is stored in milliseconds; 600000 leaves ten minutes of slack.
    EXPECT_GT(std::stoll(value("SELECT value FROM meta WHERE key = 'last_epg_sync'")), now_s() * 1000 - 600000);
    EXPECT_FALSE(std::filesystem::exists(harness_->cache_dir() / "epg_download.tmp"));

    auto events = progress();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), std::make_tuple(std::string("download"), 0u, 0ull));
    // Runs of the same phase are folded into one entry, so going back to an earlier phase would
    // add an entry and fail the comparison.
    std::vector<std::string> phases;
    for (auto& [phase, pct, count] : events)
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"download", "parse", "insert", "done"}));
    EXPECT_EQ(events.back(), std::make_tuple(std::string("done"), 100u, 20ull));

    // A remap after the catalogue changed: a channel now linked to a guide
    // channel whose programmes were not kept asks for a new download.
    test::sql_exec(db_, "UPDATE live SET name = 'X' WHERE id = 3;");
    const std::size_t before = harness_->events().size();
    auto remap = harness_->call("remap_epg", {{"dbName", test::kGuideDbName}});
    ASSERT_TRUE(remap.ok) << remap.error;
    EXPECT_TRUE(remap.value.is_null());
    // The link is made although no programme of x.fr is stored, which is why the resync flag is
    // set.
    EXPECT_EQ(value("SELECT matched_epg_id || ' / ' || match_method FROM live WHERE id = 3"), "x.fr / Passe 3 : Nom strict");
    EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'epg_needs_resync'"), "1");
    auto remap_events = progress(before);
    ASSERT_EQ(remap_events.size(), 2u);
    EXPECT_EQ(remap_events[0], std::make_tuple(std::string("mapping"), 0u, 0ull));
    // The count is still 20: the remap changes links and adds no programme.
    EXPECT_EQ(remap_events[1], std::make_tuple(std::string("done"), 100u, 20ull));

    // The next successful sync clears the flag.
    ASSERT_TRUE(sync(srv.url("/guide.xml.gz")).ok);
    // The key is removed from meta, not set to 0.
    EXPECT_EQ(value("SELECT COUNT(*) FROM meta WHERE key = 'epg_needs_resync'"), "0");
}

TEST_F(GuideSync, OneRunAtATimeAndAbortDuringTheDownloadKeepsTheGuide) {
    const std::string doc = live_guide({{"canalsud.fr", "Canal Sud"}}, 5, "old");
    Reply slow = bytes_reply(doc);
    // Two ways to be caught in the middle of a download: a body that trickles in and one that
    // stalls. The abort has to work in both, so it cannot depend on more bytes arriving.
    slow.chunk_size = 64;
    slow.chunk_delay = 300ms;
    Reply hang = bytes_reply(doc);
    hang.action = Reply::Action::StallBody;
    test::FixtureHttpServer srv(test::Routes{}
                                    .add("/good.xml", {bytes_reply(doc)})
                                    .add("/slow.xml", {slow})
                                    .add("/hang.xml", {hang}));
    ASSERT_TRUE(sync(srv.url("/good.xml")).ok);
    const std::string before = guide_state();

    for (const char* path : {"/slow.xml", "/hang.xml"}) {
        const std::size_t mark = harness_->events().size();
        // send() gives back an id without waiting for the reply, which leaves the harness free for
        // the second sync and the abort. wait() collects the reply later.
        int first = harness_->send("fetch_and_parse_epg",
                                   {{"epgUrl", srv.url(path)}, {"dbName", test::kGuideDbName}, {"dnsProvider", "system"}});
        // Waits for the first event of this run, then 200 ms more, so the download is under way
        // when the second sync is asked for. The mark hides the events of earlier syncs.
        auto until = std::chrono::steady_clock::now() + 30s;
        while (progress(mark).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        // This guide was synced without trouble above, so the refusal comes from the run in
        // progress and not from the address.
        auto second = sync(srv.url("/good.xml"));
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(second.error, "EPG sync already running");
        ASSERT_TRUE(harness_->call("abort_epg_sync").ok);
        auto r = harness_->wait(first, 60s);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "EPG sync aborted by user") << path;
        EXPECT_EQ(guide_state(), before) << path;
        EXPECT_FALSE(std::filesystem::exists(harness_->cache_dir() / "epg_download.tmp"));
    }
    // An abort asked while nothing runs does not reach the next sync.
    ASSERT_TRUE(harness_->call("abort_epg_sync").ok);
    EXPECT_TRUE(sync(srv.url("/good.xml")).ok);
}

TEST_F(GuideSync, AbortDuringTheReadKeepsTheGuide) {
    const std::string old_doc = live_guide({{"canalsud.fr", "Canal Sud"}}, 5, "old");
    // A large guide whose channels nothing links to: it is stored whole.
    std::vector<std::pair<std::string, std::string>> channels;
    // 300 channels with 2000 programmes each make 600000, so many that the read is still going
    // when the abort arrives.
    for (int i = 0; i < 300; ++i) channels.emplace_back("n" + std::to_string(i) + ".xx", "Nouveau " + std::to_string(i));
    const std::string big = test::gzip_member(live_guide(channels, 2000, "new"));
    test::FixtureHttpServer srv(test::Routes{}.add("/old.xml", {bytes_reply(old_doc)}).add("/big.xml.gz", {bytes_reply(big)}));
    ASSERT_TRUE(sync(srv.url("/old.xml")).ok);
    const std::string before = guide_state();

    const std::size_t mark = harness_->events().size();
    int id = harness_->send("fetch_and_parse_epg",
                            {{"epgUrl", srv.url("/big.xml.gz")}, {"dbName", test::kGuideDbName}, {"dnsProvider", "system"}});
    auto until = std::chrono::steady_clock::now() + 60s;
    bool parsing = false;
    // A parse event with a count above zero means that programmes have already been read, so the
    // abort falls in the read and not in the download.
    while (!parsing && std::chrono::steady_clock::now() < until) {
        for (auto& [phase, pct, count] : progress(mark))
            if (phase == "parse" && count > 0) parsing = true;
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(parsing);
    ASSERT_TRUE(harness_->call("abort_epg_sync").ok);
    auto r = harness_->wait(id, 60s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "EPG sync aborted by user");
    // The compared text includes the number of staging tables, so this also shows that the
    // half-read guide was cleared away.
    EXPECT_EQ(guide_state(), before);
    EXPECT_FALSE(std::filesystem::exists(harness_->cache_dir() / "epg_download.tmp"));
}

TEST_F(GuideSync, DownloadRefusals) {
    const std::string doc = live_guide({{"canalsud.fr", "Canal Sud"}}, 20);
    // Announces 1000 bytes, sends 700 and closes, which gives the two numbers in the expected
    // error.
    Reply short_body = bytes_reply(doc.substr(0, 700));
    short_body.declared_length = 1000;
    short_body.close_after = true;
    Reply too_large = bytes_reply("");
    // 536870913 is 512 MiB plus one byte, which the error shows as 536 decimal megabytes. The body
    // stalls, so the refusal has to come from the announced length alone.
    too_large.declared_length = 536870913;
    too_large.action = Reply::Action::StallBody;
    // No length is announced and the end of the body is the closing of the connection, so the cap
    // can be noticed just by counting the bytes received.
    Reply over_cap;
    over_cap.framing = Reply::Framing::Close;
    over_cap.filler_bytes = 536870913;
    test::FixtureHttpServer srv(test::Routes{}
                                    .add("/short", {short_body})
                                    .add("/404", {Reply::text(404, "no")})
                                    .add("/empty", {Reply::text(204, "")})
                                    .add("/large", {too_large})
                                    .add("/over", {over_cap})
                                    .add("/to-ftp", {Reply::redirect(302, "ftp://127.0.0.1/guide.xml")}));
    struct Case {
        std::string url, error;
    };
    // The 204 reply passes as a download of an empty file, so its error is the reader's and not
    // the downloader's.
    const Case cases[] = {
        {srv.url("/short"), "EPG download incomplete (700 of 1000 bytes)"},
        {srv.url("/404"), "EPG download HTTP error: 404 Not Found"},
        {srv.url("/empty"), "EPG file incomplete (cut after 0 programs)"},
        {srv.url("/large"), "EPG file too large (536 MB announced)"},
        {srv.url("/over"), "EPG file too large (over 536 MB)"},
        {"ftp://127.0.0.1/guide.xml", "EPG download failed: "},
        {srv.url("/to-ftp"), "EPG download failed: "},
        {"not a url", "EPG download failed: "},
    };
    for (const Case& c : cases) {
        auto r = sync(c.url);
        ASSERT_FALSE(r.ok) << c.url;
        EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << c.url << ": " << r.error;
        // A trailing space marks an error whose remainder is free text. That text must not contain
        // the host of the guide's address.
        if (c.error.back() == ' ') {
            EXPECT_EQ(r.error.find("127.0.0.1"), std::string::npos) << r.error;
        }
        EXPECT_FALSE(std::filesystem::exists(harness_->cache_dir() / "epg_download.tmp"));
    }
    // The address would give a 404 error of its own, so this answer shows that the database name
    // is checked before the download.
    auto bad_name = harness_->call("fetch_and_parse_epg", {{"epgUrl", srv.url("/404")}, {"dbName", "x.db"}, {"dnsProvider", ""}});
    EXPECT_EQ(bad_name.error, "Invalid database name rejected: x.db");
}

TEST(GuideStartup, LeftoverDownloadIsRemovedAtStartup) {
    test::TempDir dir;
    // The path is written out by hand because the leftover file has to be there before the harness
    // starts.
    const auto cache = dir.path() / "cache" / "app.zoqplayer.desktop";
    std::filesystem::create_directories(cache);
    test::write_bytes(cache / "epg_download.tmp", "left");
    {
        test::Harness harness(dir.path());
        harness.finish();
        EXPECT_TRUE(harness.wait_stderr("[EPG] Leftover guide download deleted"));
    }
    EXPECT_FALSE(std::filesystem::exists(cache / "epg_download.tmp"));
    // The first start removed the file, so a second one has nothing to delete and must not log the
    // message.
    test::Harness again(dir.path());
    again.finish();
    EXPECT_EQ(again.stderr_text().find("Leftover guide download"), std::string::npos);

    // A download that another running instance holds under its lock stays.
    test::write_bytes(cache / "epg_download.tmp", "busy");
    // A flock() lock belongs to the open file description, so a process that opens the file by
    // itself finds it locked. A read-only descriptor is enough, even for LOCK_EX.
    const int fd = ::open((cache / "epg_download.tmp").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    {
        test::Harness third(dir.path());
        third.finish();
    }
    // The first start deleted the same kind of file when nobody held it; here the lock alone makes
    // the difference.
    EXPECT_TRUE(std::filesystem::exists(cache / "epg_download.tmp"));
    ::close(fd);
}

}  // namespace
}  // namespace zoq::guide
