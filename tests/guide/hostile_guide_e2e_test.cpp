// The guide sync through zoq-harness against hostile guides and a hostile
// cache folder: tags with a great many attributes, texts that keep the
// reader busy while an abort is asked for, a link planted in place of the
// download file, and guide addresses whose user part or secret query values
// are not percent-encoded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture_http.hpp"
#include "guide_fixtures.hpp"
#include "harness_client.hpp"

namespace zoq::guide {
namespace {

using namespace std::chrono_literals;
using test::FixtureHttpServer;
using test::Reply;
using test::Routes;

using test::now_s;

using test::bytes_reply;

class HostileGuide : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = std::make_unique<test::Harness>(dir_.path());
        db_ = harness_->data_dir() / test::kGuideDbName;
        std::filesystem::create_directories(harness_->data_dir());
        test::make_catalog(db_, {{1, "Canal Sud", "canalsud.fr", "", ""}});
    }
    void TearDown() override {
        // A run still going after a failed check is not waited for.
        if (stuck_) harness_->kill_now();
    }
    int start_sync(const std::string& url) {
        return harness_->send("fetch_and_parse_epg",
                              {{"epgUrl", url}, {"dbName", test::kGuideDbName}, {"dnsProvider", "system"}});
    }
    test::HarnessReply wait(int id, std::chrono::seconds limit) {
        auto r = harness_->wait(id, limit);
        if (r.error == "harness: no reply in time") stuck_ = true;
        return r;
    }
    bool wait_for_phase(const std::string& phase) {
        auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& [name, payload] : harness_->events())
                if (name == "epg-progress" && payload["phase"] == phase) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::string value(const std::string& sql) { return test::sql_value(db_, sql); }

    test::TempDir dir_;
    std::unique_ptr<test::Harness> harness_;
    std::filesystem::path db_;
    bool stuck_ = false;
};

// " a0=\"\" a1=\"\" ..." : `count` attributes of distinct names.
std::string many_attributes(int count) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * 12);
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"\"";
    return out;
}

TEST_F(HostileGuide, TagsWithManyAttributesAreReadInTimeAndTheFirstOfANameWins) {
    const std::int64_t t0 = now_s() - 600;
    const std::string junk = many_attributes(200000);
    std::string body = test::channel_xml("canalsud.fr", "Canal Sud");
    for (int i = 0; i < 3; ++i) {
        const std::string start = test::xmltv_time(t0 + i * 300), stop = test::xmltv_time(t0 + i * 300 + 300);
        body += "<programme" + junk + " start=\"" + start + "\" stop=\"" + stop +
                "\" channel=\"canalsud.fr\" channel=\"other.fr\"" + junk + "><title>Show " + std::to_string(i) +
                "</title></programme>\n";
    }
    FixtureHttpServer srv(Routes{}.add("/guide.xml", {bytes_reply(test::guide_doc(body))}));

    // A few seconds at most once attribute handling is linear; minutes when not.
    auto r = wait(start_sync(srv.url("/guide.xml")), 60s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["programs_count"], 3);
    EXPECT_EQ(value("SELECT group_concat(DISTINCT channel_id) FROM epg_programs"), "canalsud.fr");
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs WHERE title LIKE 'Show _'"), "3");
}

TEST_F(HostileGuide, AbortIsSeenWhileTheReaderIsInsideLongTexts) {
    // A programme whose title is texts of 8 MiB of bare "&" each, as a gzip
    // member repeated: a few megabytes to download, gigabytes to read.
    const std::int64_t t0 = now_s() - 600;
    const std::string head = test::gzip_member(
        "<?xml version=\"1.0\"?>\n<tv>\n" + test::channel_xml("canalsud.fr", "Canal Sud") + "<programme start=\"" +
        test::xmltv_time(t0) + "\" stop=\"" + test::xmltv_time(t0 + 300) + "\" channel=\"canalsud.fr\"><title>");
    const std::string piece = test::gzip_member(std::string(8u << 20, '&') + "</title><title>");
    std::string gz = head;
    for (int i = 0; i < 900; ++i) gz += piece;
    gz += test::gzip_member("</title></programme>\n</tv>\n");
    FixtureHttpServer srv(Routes{}.add("/guide.xml.gz", {bytes_reply(gz)}));

    const int id = start_sync(srv.url("/guide.xml.gz"));
    ASSERT_TRUE(wait_for_phase("parse"));
    std::this_thread::sleep_for(300ms);  // well inside the texts
    ASSERT_TRUE(harness_->call("abort_epg_sync").ok);
    auto r = wait(id, 60s);
    EXPECT_EQ(r.error, "EPG sync aborted by user");
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs"), "0");
}

TEST_F(HostileGuide, LinkInPlaceOfTheDownloadFileIsRefused) {
    const std::string doc = test::guide_doc(test::channel_xml("canalsud.fr", "Canal Sud") +
                                            test::programme_xml("canalsud.fr", now_s() - 60, now_s() + 240,
                                                                "<title>Show</title>"));
    FixtureHttpServer srv(Routes{}.add("/guide.xml", {bytes_reply(doc)}));
    // Planted after start-up, which removes a leftover link.
    const auto cache = harness_->cache_dir();
    std::filesystem::create_directories(cache);
    const auto target = dir_.path() / "elsewhere.txt";
    test::write_bytes(target, "untouched");
    std::filesystem::create_symlink(target, cache / "epg_download.tmp");

    auto r = wait(start_sync(srv.url("/guide.xml")), 60s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Failed to create EPG temp file: epg_download.tmp is a symbolic link");
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
    EXPECT_TRUE(std::filesystem::is_symlink(cache / "epg_download.tmp"));
}

TEST_F(HostileGuide, UserPartAndSecretQueryValuesNeverReachTheLog) {
    FixtureHttpServer srv(Routes{}.add("/guide.xml", {Reply::text(404, "no")}));
    const std::string host = srv.url("/guide.xml").substr(std::string("http://").size());
    struct Case {
        std::string userinfo, secret;
    };
    const Case cases[] = {
        {"jean:pa ss", "pa ss"},
        {"jean:pa/ss", "pa/ss"},
        {"jean:p@ss", "p@ss"},
        {"jean:pa#ss", "pa#ss"},
        {"je an/x@y#z", "je an/x@y#z"},
        {"jean:s3cret", "s3cret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userinfo);
        (void)wait(start_sync("http://" + c.userinfo + "@" + host), 60s);
    }
    // Secret query values, whatever they hold, with no user part before them.
    const std::string query_secrets[] = {"password=q1 s3c", "password=q2@s3c", "api_key=q3#s3c", "TOKEN=q4\ts3c\"x"};
    for (const std::string& q : query_secrets) (void)wait(start_sync("http://" + host + "?" + q), 60s);
    const std::string log = harness_->stderr_text();
    for (const Case& c : cases) EXPECT_EQ(log.find(c.secret), std::string::npos) << c.secret << "\n" << log;
    EXPECT_EQ(log.find("s3c"), std::string::npos) << log;  // no piece of any value either
    EXPECT_NE(log.find("[EPG] Starting EPG sync from: http://" + host + "?password=***\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[EPG] Starting EPG sync from: http://***:***@" + host), std::string::npos) << log;
    EXPECT_NE(log.find("[EPG] Starting EPG sync from: http://***@" + host), std::string::npos) << log;
}

}  // namespace
}  // namespace zoq::guide
