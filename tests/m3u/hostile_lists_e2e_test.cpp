// ingest_m3u through zoq-harness against hostile playlists: #EXTINF lines of
// thousands of attributes, and a cancel asked while the load reads lines
// that give no entry (a small gzip download that inflates to a gigabyte).
#include <gtest/gtest.h>

#include <thread>

#include "fixture_http.hpp"
#include "harness_session.hpp"
#include "m3u_support.hpp"

namespace zoq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct HostileListSession : HarnessSession {
    bool stuck = false;
    ~HostileListSession() {
        // A load still going after a failed check is not waited for.
        if (stuck) h.kill_now();
    }
    int start(const std::string& url) {
        return h.send("ingest_m3u", {{"url", url}, {"dbName", kAccountDb}, {"dnsProvider", "system"}});
    }
    HarnessReply wait(int id, std::chrono::seconds limit) {
        auto r = h.wait(id, limit);
        if (r.error == "harness: no reply in time") stuck = true;
        return r;
    }
};

// " a0= a1= ..." : attributes of distinct names and empty values, up to
// `bytes` bytes.
std::string many_attributes(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() + 10 < bytes; ++i) out += " a" + std::to_string(i) + "=";
    return out;
}

TEST(HostileM3u, LinesOfManyAttributesLoadInTimeAndTheLaterValueWins) {
    const std::string junk = many_attributes(60000);
    std::string list = "#EXTM3U\n";
    for (int i = 0; i < 1000; ++i)
        list += "#EXTINF:-1 group-title=\"First\"" + junk + " tvg-id=\"c" + std::to_string(i) +
                ".fr\" group-title=\"Second\",Chan " + std::to_string(i) + "\nhttp://cdn.test/c" + std::to_string(i) +
                ".ts\n";
    FixtureHttpServer srv(Routes{}.add("/list.m3u", {Reply::text(200, list)}));
    HostileListSession run;
    // A few seconds once attribute handling is linear; more than a minute when
    // not. A sanitizer build runs both several times slower.
#ifdef ZOQ_TEST_SANITIZED
    constexpr auto kLimit = 300s;
#else
    constexpr auto kLimit = 60s;
#endif
    auto r = run.wait(run.start(srv.url("/list.m3u")), kLimit);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live"), "1000");
    EXPECT_EQ(run.query_one("SELECT epg_channel_id FROM live WHERE name = 'Chan 7'"), "c7.fr");
    EXPECT_EQ(run.query_one("SELECT group_concat(name) FROM categories"), "Second");
}

TEST(HostileM3u, CancelIsSeenWhileTheLoadReadsLinesWithoutEntries) {
    // #EXTINF lines and no address line: nothing is ever accepted. One gzip
    // member of 4 MiB repeated 448 times: a few megabytes to download.
    std::string block;
    while (block.size() < (4u << 20))
        block += "#EXTINF:-1 tvg-id=\"x.fr\" tvg-name=\"X\" tvg-logo=\"http://logo.test/x.png\" group-title=\"G\",X\n";
    const std::string member = gzip_member(block);
    std::string gz;
    for (int i = 0; i < 448; ++i) gz += member;
    FixtureHttpServer srv(Routes{}.add("/list.m3u.gz", {Reply::text(200, gz)}));
    HostileListSession run;

    const int id = run.start(srv.url("/list.m3u.gz"));
    bool loading = false;
    for (int i = 0; i < 3000 && !loading; ++i) {
        for (const json& p : run.progress()) loading = loading || p.value("phase", "") == "sqlite";
        if (!loading) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(loading);
    std::this_thread::sleep_for(200ms);  // well inside the lines
    ASSERT_TRUE(run.h.call("cancel_m3u_ingestion").ok);
    auto r = run.wait(id, 120s);
    EXPECT_EQ(r.error, "M3U loading cancelled");
}

}  // namespace
}  // namespace zoq::test
