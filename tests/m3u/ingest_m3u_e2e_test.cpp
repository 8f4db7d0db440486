// ingest_m3u end to end: zoq-harness against playlists served by the fixture
// HTTP(S) server on loopback, with real catalogue files in a temporary data
// folder. Covers the rows, series JSON, categories, report, events and log
// lines of a full import; gzip over https; the refusals before any event; the
// download failures (status, sizes announced and streamed, redirects to
// another scheme); the empty list and the entry cap; a failed row and a
// cancelled load that leave the previous catalogue whole; cancels during the
// download; the sweep of download files; and a real public playlist.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixture_http.hpp"
#include "harness_session.hpp"
#include "m3u_support.hpp"

namespace zoq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A second accepted shape of catalogue name, with two ids joined by an underscore.
constexpr const char* kSourceDb = "zoqcat_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5_1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5.db";

// The inherited constructors let a test hand environment settings to the harness, as the https
// test does with its CA file.
struct Session : HarnessSession {
    using HarnessSession::HarnessSession;

    // Blocks until the reply or 180 s. Tests that must act while an import runs use h.send and
    // h.wait instead.
    HarnessReply ingest(const std::string& url, const std::string& db = kAccountDb) {
        return h.call("ingest_m3u", {{"url", url}, {"dbName", db}, {"dnsProvider", "system"}}, 180s);
    }
    // Download files left in the data folder.
    int downloads() const {
        int n = 0;
        // A data folder that cannot be opened counts as zero files, which is the state before a
        // first import.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(h.data_dir(), ec))
            if (e.path().filename().string().rfind("m3u_download_", 0) == 0) ++n;
        return n;
    }
};

// Each entry carries one case: a byte order mark and CRLF ends, a country prefix, group names that
// differ in case, options after a "|" in the address, a group from #EXTGRP, a player option line,
// missing groups, a scheme other than http, an address seen before, and a last line without
// newline. Adding or moving an entry changes the counts, sort orders and byte size checked below.
const std::string kPlaylist =
    "\xEF\xBB\xBF\r\n"
    "#EXTM3U url-tvg=\"http://guide.test/a.xml\"\r\n"
    "#EXTINF:-1 tvg-id=\"one.fr\" tvg-name=\"|FR| One\" tvg-logo=\"http://logo.test/1.png\" tvg-chno=\"2\" "
    "group-title=\"News\",|FR| One HD\r\n"
    "http://cdn.test/live/u/p/101.ts\r\n"
    "#EXTINF:-1 group-title=\"NEWS\",Two\r\n"
    "http://cdn.test/two.ts|User-Agent=VLC%2F3.0&Referer=http://r.test/\r\n"
    "#EXTINF:-1 group-title=\"Films\",Le Film (2019)\r\n"
    "http://cdn.test/movie/u/p/201.mkv\r\n"
    "#EXTGRP:Séries\r\n"
    "#EXTINF:-1,Show S02E01\r\n"
    "http://cdn.test/series/u/p/301.mkv\r\n"
    "#EXTINF:-1 group-title=\"Séries\",Show S01E03\r\n"
    "#EXTVLCOPT:http-user-agent=Agent/2\r\n"
    "http://cdn.test/series/u/p/302.mkv\r\n"
    "#EXTINF:-1,No group film (1999)\r\n"
    "http://cdn.test/nogroup.mp4\r\n"
    "#EXTINF:-1,No group live\r\n"
    "http://cdn.test/nogroup.ts\r\n"
    "rtmp://cdn.test/x\r\n"
    "http://cdn.test/two.ts\r\n"
    "#EXTINF:-1,Last without newline\r\n"
    "http://cdn.test/last.ts";

TEST(IngestM3u, FullImportRowsReportEventsAndLogs) {
    FixtureHttpServer srv(Routes{}.add("/list.m3u", {Reply::text(200, kPlaylist)}));
    Session run;
    // The spaces around the address must be trimmed, and the password in the query is a marker
    // that the end of the test looks for in the log.
    auto reply = run.ingest("  " + srv.url("/list.m3u?password=s3cret") + "  ");
    ASSERT_TRUE(reply.ok) << reply.error;
    const json& r = reply.value;
    // Live: One HD, Two, No group live and Last without newline. Films: Le Film and No group film.
    // The two Show episodes make one series.
    EXPECT_EQ(r["live_count"], 4);
    EXPECT_EQ(r["movies_count"], 2);
    EXPECT_EQ(r["series_count"], 1);
    // News, Films, Séries, and the "—" category twice, once for films and once for live.
    EXPECT_EQ(r["categories_count"], 5);
    EXPECT_EQ(r["partial"], false);
    EXPECT_EQ(r["failed_endpoints"], json::array());
    EXPECT_EQ(r["too_large_endpoints"], json::array());
    EXPECT_EQ(r["progress_relinks"], json::array());
    const std::uint64_t ms = r["duration_ms"];
    // The duration changes from run to run, so the expected line is built with the reported value.
    // The one refused scheme is the rtmp line; the one duplicate is the bare two.ts, which matches
    // the earlier address once its "|" options are set aside.
    const std::string summary = fmt::format(
        "M3U : 4 chaînes, 2 films, 1 séries (2 épisodes), 5 catégories en {} ms ; sautées : 0 illisibles, "
        "1 hors http, 1 doublons, 0 lignes trop longues",
        ms);
    EXPECT_EQ(r["logs"], json::array({summary}));

    // Rows.
    EXPECT_EQ(run.query_one("SELECT name || '|' || icon || '|' || epg_channel_id || '|' || geo_hint || '|' || sort_order "
                      "FROM live WHERE id = 101"),
              "One HD|http://logo.test/1.png|one.fr|fr|2000");
    EXPECT_EQ(run.query_one("SELECT data FROM live WHERE id = 101"), R"({"source":"m3u","url":"http://cdn.test/live/u/p/101.ts"})");
    // The options after "|" are percent-decoded (VLC%2F3.0 gives VLC/3.0) and leave the stored
    // url.
    EXPECT_EQ(run.query_one("SELECT data FROM live WHERE name = 'Two'"),
              R"({"referrer":"http://r.test/","source":"m3u","url":"http://cdn.test/two.ts","user_agent":"VLC/3.0"})");
    // "News" and "NEWS" share one category; the next name check shows that the first spelling is
    // kept.
    EXPECT_EQ(run.query_one("SELECT COUNT(DISTINCT category_id) FROM live WHERE name IN ('One HD', 'Two')"), "1");
    EXPECT_EQ(run.query_one("SELECT name || '|' || container_extension || '|' || data FROM movies WHERE id = 201"),
              R"(Le Film (2019)|mkv|{"source":"m3u","url":"http://cdn.test/movie/u/p/201.mkv","year":2019})");
    EXPECT_EQ(run.query_one("SELECT name FROM categories WHERE type = 'live' AND id = (SELECT category_id FROM live WHERE id = 101)"),
              "News");
    // Entries without a group get "—", one category for each type, since a category row has a
    // single type.
    EXPECT_EQ(run.query_one("SELECT group_concat(type, ',') FROM (SELECT type FROM categories WHERE name = '—' ORDER BY type)"),
              "live,movie");
    // Categories are numbered in the order the list first needs them: the film without group comes
    // before the live entry without group, so its "—" gets 3 and the other 4.
    EXPECT_EQ(run.query_one("SELECT group_concat(name || ':' || type || ':' || sort_order, ',') FROM "
                      "(SELECT * FROM categories ORDER BY sort_order)"),
              "News:live:0,Films:movie:1,Séries:series:2,—:movie:3,—:live:4");
    // The list has S02E01 (id 301) before S01E03 (id 302), so the JSON order proves the sort. Sort
    // order 4 is the place of S02E01, the fourth entry. The user agent set by #EXTVLCOPT belongs
    // to episode 302 alone. The text is compared whole, so the order of the keys counts too.
    const std::string series = run.query_one("SELECT name || '|' || sort_order || '|' || data FROM series");
    // Episodes by season and episode; the series sorts where its first episode came.
    EXPECT_EQ(series,
              "Show|4|{\"source\":\"m3u\",\"episodes\":["
              "{\"id\":302,\"title\":\"Show S01E03\",\"season\":1,\"episode_num\":3,\"container_extension\":\"mkv\","
              "\"data\":{\"source\":\"m3u\",\"url\":\"http://cdn.test/series/u/p/302.mkv\",\"user_agent\":\"Agent/2\"}},"
              "{\"id\":301,\"title\":\"Show S02E01\",\"season\":2,\"episode_num\":1,\"container_extension\":\"mkv\","
              "\"data\":{\"source\":\"m3u\",\"url\":\"http://cdn.test/series/u/p/301.mkv\"}}]}");
    // The table that stages episodes must not stay behind in the catalogue, and the six indexes
    // must be there once the load has ended.
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'm3u_episodes_work'"), "0");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "6");

    // Events, in order.
    EXPECT_EQ(run.progress(), (std::vector<json>{{{"phase", "fetch"}, {"status", "started"}},
                                                  {{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "done"}},
                                                  {{"phase", "sqlite"}, {"status", "started"}},
                                                  {{"phase", "done"}, {"status", "complete"}, {"durationMs", ms}}}));
    EXPECT_EQ(run.downloads(), 0);
    run.h.finish();
    const std::string log = run.h.stderr_text();
    EXPECT_NE(log.find("[M3U] Démarrage de la lecture de la liste"), std::string::npos);
    // The size is in bytes as received, with the byte order mark and the carriage returns counted.
    EXPECT_NE(log.find(fmt::format("[M3U] Liste reçue : {} octets", kPlaylist.size())), std::string::npos);
    EXPECT_NE(log.find("[M3U] " + summary), std::string::npos);
    // The log must not show the query of the address, where playlist passwords are often carried.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// The episodes are staged apart from the catalogue file: a list made mostly of
// episodes gives its series row with every episode, and the file is left
// without the free pages a staging table dropped inside it would leave. The
// import ends with its log in the file: the file alone holds the catalogue.
TEST(IngestM3u, EpisodeStagingLeavesNoFreePagesInTheFile) {
    std::string list = "#EXTM3U\n#EXTINF:-1 group-title=\"Films\",A Film (2001)\nhttp://cdn.test/movie/1.mkv\n";
    // Ten seasons of 200 episodes: e = 0 gives S01E001, e = 200 gives S02E001 and e = 1999 gives
    // S10E200.
    for (int e = 0; e < 2000; ++e)
        list += fmt::format("#EXTINF:-1 group-title=\"Shows\",Long Running Show S{:02}E{:03}\n"
                            "http://cdn.test/series/some/long/path/to/the/episode/file/{}.mkv\n",
                            1 + e / 200, 1 + e % 200, 1000 + e);
    FixtureHttpServer srv(Routes{}.add("/list.m3u", {Reply::text(200, list)}));
    Session run;
    auto reply = run.ingest(srv.url("/list.m3u"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["series_count"], 1);
    EXPECT_EQ(reply.value["movies_count"], 1);
    EXPECT_EQ(run.query_one("SELECT json_array_length(data, '$.episodes') FROM series"), "2000");
    // The first and last elements show that the order holds over the whole array, across the step
    // from season 9 to 10.
    EXPECT_EQ(run.query_one("SELECT json_extract(data, '$.episodes[0].title') || ',' || "
                            "json_extract(data, '$.episodes[1999].title') FROM series"),
              "Long Running Show S01E001,Long Running Show S10E200");
    // SQLite keeps the pages of a dropped table on the free list until they are reused or the file
    // is vacuumed, so a staging table inside this file would show here.
    EXPECT_EQ(run.query_one("PRAGMA freelist_count"), "0");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'm3u_episodes_work%'"), "0");

    const std::filesystem::path file = run.db();
    std::error_code ec;
    // The log file must exist and be empty. If it were missing, file_size would return the largest
    // value and the check would fail with the message in ec.
    EXPECT_EQ(std::filesystem::file_size(file.string() + "-wal", ec), 0u) << ec.message();
    const std::filesystem::path alone = run.h.data_dir() / "alone.db";
    // Only the main file is copied, without its "-wal" companion, so rows still waiting in the log
    // would be absent from the copy.
    std::filesystem::copy_file(file, alone);
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open(alone.c_str(), &copy), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // One query reads the episodes and counts the indexes, so "2000,6" shows that both reached the
    // main file.
    ASSERT_EQ(sqlite3_prepare_v2(copy,
                                 "SELECT json_array_length(data, '$.episodes') || ',' || "
                                 "(SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'idx_%') FROM series",
                                 -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "2000,6");
    // The text pointer above is valid only until the statement is finalized, and sqlite3_close
    // refuses a connection that still has open statements.
    sqlite3_finalize(s);
    sqlite3_close(copy);
}

TEST(IngestM3u, GzipOverHttpsWithTheTestCa) {
    // Two gzip members back to back form one valid stream. The film sits in the second, so a
    // reader that stops at the end of the first member would report no film.
    const std::string body = gzip_member("#EXTM3U\n#EXTINF:-1,A\nhttp://h.test/a.ts\n") +
                             gzip_member("#EXTINF:-1,B (2001)\nhttp://h.test/b.m3u8\n");
    FixtureHttpServer srv(Routes{}.add("/l.gz", {Reply::text(200, body, "application/gzip")}), {.tls = true});
    // The harness is a separate process, so the CA that signs the fixture's certificate reaches it
    // through the environment.
    Session run({"ZOQ_TEST_CA_FILE=" + TestCa::shared().ca_file().string()});
    auto reply = run.ingest(srv.url("/l.gz", "localhost"), kSourceDb);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["live_count"], 1);
    EXPECT_EQ(reply.value["movies_count"], 1);
    // The rows are read from the file named in the call, not from the default account file.
    EXPECT_EQ(query_one(run.db(kSourceDb), "SELECT name FROM movies"), "B (2001)");
}

TEST(IngestM3u, RefusalsBeforeAnyEvent) {
    Session run;
    // The order of the checks matters in the first case: both the name and the scheme are bad, and
    // the error is about the name. "ZOQ-FILE" in capitals gets the local list error, not the http
    // one, so the scheme is matched without regard to case.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"url", "ftp://h/x"}, {"dbName", "bad.db"}, {"dnsProvider", "system"}}, "Invalid database name rejected: bad.db"},
        {{{"url", "ftp://h/x"}, {"dbName", kAccountDb}, {"dnsProvider", "system"}}, "Only http and https playlists are supported"},
        {{{"url", ""}, {"dbName", kAccountDb}, {"dnsProvider", "system"}}, "Only http and https playlists are supported"},
        {{{"url", "ZOQ-FILE://0123/x.m3u"}, {"dbName", kAccountDb}, {"dnsProvider", "system"}}, "invalid local list id"},
        {{{"url", "zoq-file://"}, {"dbName", kAccountDb}, {"dnsProvider", "system"}}, "invalid local list id"},
        {{{"url", 5}, {"dbName", kAccountDb}, {"dnsProvider", "system"}},
         "invalid args `url` for command `ingest_m3u`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto reply = run.h.call("ingest_m3u", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
    }
    // One harness serves all the cases, so this single check after the loop covers each of them.
    EXPECT_TRUE(run.progress().empty());
}

TEST(IngestM3u, DownloadFailures) {
    // Eight bytes of body announced as 512 MiB plus one byte: the refusal has to come from the
    // announced length, since the body itself is tiny.
    Reply lying = Reply::text(200, "#EXTM3U\n");
    lying.declared_length = 536870913;
    // Exactly 512 MiB announced, the largest size allowed. Together with the reply above it pins
    // the limit to the byte.
    Reply exact = Reply::text(200, "#EXTM3U\n");
    exact.declared_length = 536870912;
    FixtureHttpServer other(Routes{}.add("/x", {Reply::text(200, "http://h/a.ts\n")}));
    FixtureHttpServer srv(Routes{}
                              .add("/missing", {Reply::text(404, "no")})
                              .add("/huge", {lying})
                              .add("/exact", {exact})
                              .add("/to-ftp", {Reply::redirect(302, "ftp://127.0.0.1/list.m3u")})
                              .add("/to-file", {Reply::redirect(302, "file:///etc/passwd")}));
    Session run;
    // Only the start of the error is compared, because some messages go on with a detail from the
    // transfer.
    struct Case {
        std::string path;
        std::string error_start;
    } cases[] = {
        {"/missing", "HTTP 404"},
        {"/huge", "list too large"},
        {"/exact", "download interrupted: "},  // passes the size check; the body then falls short
        {"/to-ftp", "request failed: "},
        {"/to-file", "request failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = run.ingest(srv.url(c.path));
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error.rfind(c.error_start, 0), 0u) << reply.error;
        // These two messages have no detail after them, so the whole text is fixed.
        if (c.error_start == "HTTP 404" || c.error_start == "list too large") {
            EXPECT_EQ(reply.error, c.error_start);
        }
        // Events of earlier cases stay in the list, so the last one is the one that belongs to
        // this case.
        auto events = run.progress();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.back(),
                  (json{{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "failed"}, {"error", reply.error}}));
        // Error texts reach the user interface and the log, so they must not carry the server
        // address.
        EXPECT_EQ(reply.error.find("127.0.0.1"), std::string::npos);
        EXPECT_EQ(run.downloads(), 0);
    }
    run.h.finish();
    EXPECT_TRUE(run.h.wait_stderr("[M3U] Téléchargement échoué : HTTP 404"));
}

TEST(IngestM3u, BodyOverTheCapIsRefusedAtTheCrossingChunk) {
    Reply big;
    big.body = "#EXTM3U\n";
    // Body and filler add up to 536870913 bytes, one more than the limit. Chunked framing
    // announces no total, so the client has to count what it receives.
    big.filler_bytes = 536870913 - big.body.size();
    big.filler = '\n';
    big.framing = Reply::Framing::Chunked;
    big.chunk_size = 1 << 20;
    FixtureHttpServer srv(Routes{}.add("/big", {big}));
    Session run;
    auto reply = run.ingest(srv.url("/big"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "list too large");
    // By now up to 512 MiB may have been written to disk, so the refused download must be deleted.
    EXPECT_EQ(run.downloads(), 0);
}

TEST(IngestM3u, EmptyListKeepsTheCatalogueAndTheCapIsReported) {
    std::string capped;
    // One entry more than the cap of 500000. Each address is different, so none is dropped as a
    // duplicate before the cap is reached.
    for (int i = 0; i < 500001; ++i) capped += "http://h/e" + std::to_string(i) + ".ts\n";
    FixtureHttpServer srv(Routes{}
                              .add("/one", {Reply::text(200, "#EXTINF:-1,Kept\nhttp://h/kept.ts\n")})
                              .add("/empty", {Reply::text(200, "")})
                              .add("/comments", {Reply::text(200, "#EXTM3U\n# only comments\n#EXTINF:-1,x\n")})
                              .add("/capped", {Reply::text(200, capped)}));
    Session run;
    ASSERT_TRUE(run.ingest(srv.url("/one")).ok);
    // An empty body and a list whose only #EXTINF has no address after it are treated alike: no
    // entry at all.
    for (const char* path : {"/empty", "/comments"}) {
        auto reply = run.ingest(srv.url(path));
        ASSERT_TRUE(reply.ok) << reply.error;
        // The call succeeds, but "m3u_empty" and the partial flag tell the caller that nothing was
        // loaded. An empty answer from a provider must not wipe a good catalogue, so the row from
        // /one stays.
        EXPECT_EQ(reply.value["failed_endpoints"], json::array({"m3u_empty"}));
        EXPECT_EQ(reply.value["too_large_endpoints"], json::array());
        EXPECT_EQ(reply.value["partial"], true);
        EXPECT_EQ(reply.value["live_count"], 0);
        EXPECT_EQ(run.progress().back()["status"], "partial");
        EXPECT_EQ(run.query_one("SELECT name FROM live"), "Kept");
    }
    auto reply = run.ingest(srv.url("/capped"));
    ASSERT_TRUE(reply.ok) << reply.error;
    // Past the cap the list is named in both arrays, unlike the empty list, which appears only in
    // the first.
    EXPECT_EQ(reply.value["failed_endpoints"], json::array({"m3u"}));
    EXPECT_EQ(reply.value["too_large_endpoints"], json::array({"m3u"}));
    EXPECT_EQ(reply.value["live_count"], 500000);
    // Exactly the cap: the first 500000 entries replaced the catalogue, and the "Kept" row is
    // gone.
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live"), "500000");
}

TEST(IngestM3u, FailedRowLeavesThePreviousCatalogue) {
    FixtureHttpServer srv(Routes{}
                              .add("/old", {Reply::text(200, "#EXTINF:-1,Old\nhttp://h/old.ts\n")})
                              .add("/new", {Reply::text(200, "#EXTINF:-1,New\nhttp://h/new.ts\n#EXTINF:-1,Boom\nhttp://h/boom.ts\n")}));
    Session run;
    ASSERT_TRUE(run.ingest(srv.url("/old")).ok);
    // The trigger is stored in the catalogue file, so it also fires for inserts made by the
    // harness through its own connection.
    exec_sql(run.db(), "CREATE TEMP TABLE x(a); CREATE TRIGGER boom BEFORE INSERT ON live WHEN NEW.name = 'Boom' "
                       "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
    auto reply = run.ingest(srv.url("/new"));
    EXPECT_FALSE(reply.ok);
    // The text given to RAISE comes back as the SQLite error message, after the prefix of the
    // failed step.
    EXPECT_EQ(reply.error, "Failed to write entry: row refused");
    // "New" was accepted before "Boom" failed. Finding "Old" alone shows that the insert of "New"
    // and the removal of the old rows were both undone.
    EXPECT_EQ(run.query_one("SELECT group_concat(name) FROM live"), "Old");
    // The failed load must also leave the six indexes in place, or the old catalogue would be
    // whole but slow to read.
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "6");
    EXPECT_EQ(run.downloads(), 0);
}

TEST(IngestM3u, IndexFailureAfterTheCommitIsAWarningNote) {
    FixtureHttpServer srv(Routes{}
                              .add("/old", {Reply::text(200, "#EXTINF:-1,Old\nhttp://h/old.ts\n")})
                              .add("/new", {Reply::text(200, "#EXTINF:-1,New\nhttp://h/new.ts\n")}));
    Session run;
    ASSERT_TRUE(run.ingest(srv.url("/old")).ok);
    // A table that takes an index's name makes the index rebuild fail.
    exec_sql(run.db(), "DROP INDEX idx_live_category; CREATE TABLE idx_live_category (x);");
    auto reply = run.ingest(srv.url("/new"));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The summary comes first and the warning after it.
    ASSERT_EQ(reply.value["logs"].size(), 2u);
    EXPECT_EQ(reply.value["logs"][1],
              "⚠ Failed to recreate indexes: there is already a table named idx_live_category");
    // The rows were committed before the indexes were rebuilt, so the import counts as complete
    // and the new catalogue is in use.
    EXPECT_EQ(reply.value["partial"], false);
    EXPECT_EQ(run.query_one("SELECT group_concat(name) FROM live"), "New");
}

TEST(IngestM3u, CancelDuringTheDownloadAndDuringTheLoad) {
    // 4096 bytes in chunks of 16 make 256 chunks, 50 ms apart: nearly 13 seconds, long enough for
    // the cancel to fall inside the download.
    Reply slow = Reply::text(200, std::string(4096, '\n'));
    slow.framing = Reply::Framing::Chunked;
    slow.chunk_size = 16;
    slow.chunk_delay = 50ms;
    std::string big;
    // Large enough for the load to be still writing when the cancel arrives.
    for (int i = 0; i < 300000; ++i) big += "#EXTINF:-1,C" + std::to_string(i) + "\nhttp://h/c" + std::to_string(i) + ".ts\n";
    FixtureHttpServer srv(Routes{}
                              .add("/slow", {slow})
                              .add("/old", {Reply::text(200, "#EXTINF:-1,Old\nhttp://h/old.ts\n")})
                              .add("/big", {Reply::text(200, big)}));
    Session run;
    ASSERT_TRUE(run.ingest(srv.url("/old")).ok);

    const int id = run.h.send("ingest_m3u", {{"url", srv.url("/slow")}, {"dbName", kAccountDb}, {"dnsProvider", "system"}});
    // The download file appearing is the sign that the transfer has begun; a cancel sent before
    // the run starts would not count against it.
    for (int i = 0; i < 500 && run.downloads() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(run.downloads(), 1);
    ASSERT_TRUE(run.h.call("cancel_m3u_ingestion").ok);
    auto reply = run.h.wait(id, 60s);
    EXPECT_EQ(reply.error, "M3U loading cancelled");
    // A cancel during the download is reported as a failed fetch, with the same text as the reply.
    EXPECT_EQ(run.progress().back(),
              (json{{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "failed"}, {"error", "M3U loading cancelled"}}));
    EXPECT_EQ(run.downloads(), 0);

    // A cancel issued before a run does not stop it.
    auto after = run.ingest(srv.url("/old"));
    EXPECT_TRUE(after.ok) << after.error;

    // Earlier imports in this session have already sent "sqlite" events, so the search below
    // starts after them.
    const std::size_t seen = run.progress().size();
    const int load = run.h.send("ingest_m3u", {{"url", srv.url("/big")}, {"dbName", kAccountDb}, {"dnsProvider", "system"}});
    bool writing = false;
    // Polls for about 6 s at most, in short steps so that the cancel is sent soon after the load
    // begins.
    for (int i = 0; i < 3000 && !writing; ++i) {
        auto events = run.progress();
        for (std::size_t k = seen; k < events.size(); ++k) writing = writing || events[k].value("phase", "") == "sqlite";
        if (!writing) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(writing);
    ASSERT_TRUE(run.h.call("cancel_m3u_ingestion").ok);
    auto stopped = run.h.wait(load, 30s);
    EXPECT_EQ(stopped.error, "M3U loading cancelled");
    // The interrupted load is rolled back: the one row from /old is there and none of the 300000.
    EXPECT_EQ(run.query_one("SELECT COUNT(*) || ' ' || MIN(name) FROM live"), "1 Old");
    EXPECT_EQ(run.downloads(), 0);
}

TEST(IngestM3u, SweepDeletesDownloadsOfProcessesThatAreGone) {
    FixtureHttpServer srv(Routes{}.add("/one", {Reply::text(200, "http://h/a.ts\n")}));
    Session run;
    const auto dir = run.h.data_dir();
    // The test's own process id: certainly running, and not the harness's, so its file shows that
    // the sweep spares downloads of other live processes.
    const std::string live_pid = std::to_string(::getpid());
    write_file(dir / "m3u_download_2147483646-1_0.part", "gone");       // no such process
    write_file(dir / ("m3u_download_" + live_pid + "-1_0.part"), "x");  // a process that runs
    // Same dead process but another ending: only names that end in ".part" are swept.
    write_file(dir / "m3u_download_2147483646-1_0.keep", "other end");
    // The sweep is part of an import, so one has to run before the files are checked.
    ASSERT_TRUE(run.ingest(srv.url("/one")).ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "m3u_download_2147483646-1_0.part"));
    EXPECT_TRUE(std::filesystem::exists(dir / ("m3u_download_" + live_pid + "-1_0.part")));
    EXPECT_TRUE(std::filesystem::exists(dir / "m3u_download_2147483646-1_0.keep"));
}

TEST(IngestM3u, RealPublicPlaylist) {
    const std::filesystem::path file = "/work/shared/realdata/m3u/iptv-org_index_2021-06-11.m3u";
    // The list is too large to ship with the tests; without it the test is skipped, not failed.
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "real playlist not present";
    // Binary mode keeps the line ends as they are, so the server sends the file byte for byte.
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FixtureHttpServer srv(Routes{}.add("/index.m3u", {Reply::text(200, text)}));
    Session run;
    auto reply = run.ingest(srv.url("/index.m3u"));
    ASSERT_TRUE(reply.ok) << reply.error;
    const json& r = reply.value;
    EXPECT_EQ(r["partial"], false);
    // The reported counts must match the rows really stored.
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live"), std::to_string(r["live_count"].get<int>()));
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM movies"), std::to_string(r["movies_count"].get<int>()));
    EXPECT_GT(r["live_count"].get<int>(), 9000);
    const std::string summary = r["logs"][0];
    EXPECT_NE(summary.find(" 28 hors http"), std::string::npos) << summary;  // 23 rtmp and 5 rtsp
    // Each live row has to carry the marker that says it came from a playlist.
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live WHERE data NOT LIKE '%\"source\":\"m3u\"%'"), "0");
}

}  // namespace
}  // namespace zoq::test
