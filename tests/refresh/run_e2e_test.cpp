// refresh_catalog end to end: zoq-harness against the fake panel on loopback.
// A catalogue is made by the landed ingest_catalog, the panel then serves new
// versions of its lists, and refresh_catalog is checked for its report, the
// stored rows, the meta notes, the relinks, the guards, the stops and the
// single-run flag. The clock seam shortens the retry pause.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "fake_panel.hpp"
#include "harness_session.hpp"

namespace zoq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tables of the saved positions and of the guide's channels, as the
// page and the guide sync create them.
constexpr const char* kProgressTable =
    "CREATE TABLE IF NOT EXISTS playback_progress (id INTEGER PRIMARY KEY, stream_id INTEGER, tmdb_id INTEGER, "
    "content_type TEXT, container_extension TEXT, updated_at INTEGER);";
constexpr const char* kGuideChannelsTable =
    "CREATE TABLE IF NOT EXISTS epg_channels (id TEXT PRIMARY KEY NOT NULL, display_name TEXT NOT NULL DEFAULT '');";

struct Session : HarnessSession {
    std::uint64_t next_run = 100;
    Session() : HarnessSession({"ZOQ_TEST_TIME_SCALE=0.001"}) {}

    json ingest_args(const FakePanel& panel, const std::string& host_suffix = "") const {
        return panel.account_args(kAccountDb, host_suffix);
    }
    void ingest(const FakePanel& panel) {
        auto r = h.call("ingest_catalog", ingest_args(panel), 120s);
        ASSERT_TRUE(r.ok) << r.error;
    }
    json refresh_args(const FakePanel& panel, json extra = json::object()) {
        json a = ingest_args(panel);
        a["runId"] = next_run++;
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    }
    HarnessReply refresh(const FakePanel& panel, json extra = json::object()) {
        return h.call("refresh_catalog", refresh_args(panel, std::move(extra)), 120s);
    }
};

const json* list_of(const json& report, const std::string& name) {
    for (const auto& l : report["lists"])
        if (l["list"] == name) return &l;
    return nullptr;
}

void expect_counts(const json& report, const std::string& name, const std::string& outcome, int added, int changed,
                   int moved, int removed) {
    const json* l = list_of(report, name);
    ASSERT_NE(l, nullptr) << name << " missing in " << report.dump();
    EXPECT_EQ((*l)["outcome"], outcome) << report.dump();
    EXPECT_EQ((*l)["added"], added) << name;
    EXPECT_EQ((*l)["changed"], changed) << name;
    EXPECT_EQ((*l)["moved"], moved) << name;
    EXPECT_EQ((*l)["removed"], removed) << name;
}

void expect_no_credentials(Session& run, const FakePanel& panel, const json& reply) {
    const std::string everything = run.h.stderr_text() + reply.dump();
    for (const std::string& secret : {panel.options().password, std::string("s3cr%26t"), std::string("s3cr&t"),
                                      panel.options().username})
        EXPECT_EQ(everything.find(secret), std::string::npos) << "credential '" << secret << "' leaked";
}

PanelCatalog small() { return {.movies = 200, .series = 30, .live = 40, .categories = 5}; }

// ---- no change, small changes ----

TEST(RefreshCatalog, NoChange) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    auto r = run.refresh(panel);
    ASSERT_TRUE(r.ok) << r.error;
    const json& v = r.value;
    EXPECT_EQ(v["status"], "unchanged") << v.dump();
    EXPECT_TRUE(v["stopReason"].is_null());
    EXPECT_TRUE(v["retryAfterSec"].is_null());
    ASSERT_EQ(v["lists"].size(), 4u);
    std::vector<std::string> order;
    for (auto& l : v["lists"]) order.push_back(l["list"]);
    EXPECT_EQ(order, (std::vector<std::string>{"categories", "movies", "series", "live"}));
    for (const char* n : {"categories", "movies", "series", "live"}) expect_counts(v, n, "unchanged", 0, 0, 0, 0);
    EXPECT_EQ(v["failedLists"], json::array());
    EXPECT_GT(v["bytesDownloaded"].get<std::uint64_t>(), 10000u);
    EXPECT_EQ(run.query_one("SELECT value FROM meta WHERE key = 'catalog_changes_seq'"), "(none)");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM movies"), "200");
    EXPECT_FALSE(std::filesystem::exists(run.h.cache_dir() / "app.zoqplayer.desktop" / "catalog_refresh"));
    expect_no_credentials(run, panel, v);
    // A log line names the End status.
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] End: unchanged in "));
}

TEST(RefreshCatalog, SmallChangesWithRelinks) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    // A saved position on film 3 (TMDB 10002), guide channels for the live tvg ids.
    exec_sql(run.db(), std::string(kProgressTable) +
                           "INSERT INTO playback_progress VALUES (1, 3, 10002, 'movie', 'mkv', 5);" +
                           kGuideChannelsTable +
                           "INSERT INTO epg_channels VALUES ('ch1.fr', 'One'), ('ch2.fr', 'Two'), ('ch5.fr', 'Five');");
    ASSERT_EQ(run.query_one("SELECT tmdb_id FROM movies WHERE id = 3"), "10002");
    // Films: 5 and 6 renamed, 3 gone (its TMDB id comes back under id 9003), 9001 and 9002 new,
    // 7 and 8 swapped (moved).
    std::string movies = list_version(panel.body_for("get_vod_streams"), [](std::size_t i, json& item) {
        if (i == 2) return false;
        if (i == 4 || i == 5) item["name"] = fmt::format("Renamed {}", i);
        return true;
    }, {{{"stream_id", 9001}, {"name", "New A"}, {"tmdb", "777001"}},
        {{"stream_id", 9002}, {"name", "New B"}},
        {{"stream_id", 9003}, {"name", "Film 3 again"}, {"tmdb", "10002"}, {"container_extension", "mp4"}}});
    {
        json arr = json::parse(movies);
        std::swap(arr[5], arr[6]);  // positions of ids 7 and 8 swap
        movies = arr.dump();
    }
    panel.set_list("get_vod_streams", movies, true);
    // Live: channel 3 gets a new icon only (link kept), channel 6 renamed (relinked).
    exec_sql(run.db(), "UPDATE live SET matched_epg_id = 'ch2.fr', match_method = 'tvg-id' WHERE id = 3;");
    panel.set_list("get_live_streams", list_version(panel.body_for("get_live_streams"), [](std::size_t i, json& item) {
        if (i == 2) item["stream_icon"] = "http://logo.panel.test/new.png";
        if (i == 5) item["name"] = "Chaine Six";
        return true;
    }));
    // A live category renamed: its channels are marked for relinking.
    panel.set_list("get_live_categories", list_version(panel.body_for("get_live_categories"), [](std::size_t i, json& c) {
        if (i == 1) c["category_name"] = "live renamed";
        return true;
    }));
    auto r = run.refresh(panel);
    ASSERT_TRUE(r.ok) << r.error;
    const json& v = r.value;
    EXPECT_EQ(v["status"], "done") << v.dump();
    expect_counts(v, "categories", "applied", 0, 1, 0, 0);
    // Films: +3 (9001, 9002, 9003), ~2, moved: 7 and 8 swap, and every film after the
    // removed one moves up by one, then the new ones sit at the end.
    const json* m = list_of(v, "movies");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ((*m)["outcome"], "applied");
    EXPECT_EQ((*m)["added"], 3);
    EXPECT_EQ((*m)["changed"], 2);
    EXPECT_EQ((*m)["removed"], 1);
    EXPECT_EQ((*m)["newItems"], 2);  // 9003 carries the vanished film's TMDB id
    EXPECT_GT((*m)["moved"].get<int>(), 100);
    expect_counts(v, "series", "unchanged", 0, 0, 0, 0);
    expect_counts(v, "live", "applied", 0, 2, 0, 0);
    EXPECT_EQ(run.query_one("SELECT name FROM movies WHERE id = 5"), "Renamed 4");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM movies WHERE id = 3"), "0");
    EXPECT_EQ(run.query_one("SELECT sort_order FROM movies WHERE id = 9003"), "201");
    EXPECT_EQ(run.query_one("SELECT data IS NULL FROM movies WHERE id = 5"), "1");
    // Position relinked from 3 to 9003.
    ASSERT_EQ(v["progressRelinks"].size(), 1u);
    EXPECT_EQ(v["progressRelinks"][0]["from"], 3);
    EXPECT_EQ(v["progressRelinks"][0]["to"], 9003);
    EXPECT_EQ(run.query_one("SELECT stream_id FROM playback_progress WHERE id = 1"), "9003");
    // Channel 3 kept its link; channel 6 (renamed, marked) and the channels of
    // live category 2 (channel 2 among them) were relinked by tvg id where a
    // guide channel exists; the other marked ones lost the mark.
    EXPECT_EQ(run.query_one("SELECT matched_epg_id || '/' || match_method FROM live WHERE id = 3"), "ch2.fr/tvg-id");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live WHERE match_method = '__pending'"), "0");
    EXPECT_EQ(run.query_one("SELECT matched_epg_id FROM live WHERE id = 6"), "ch5.fr");
    EXPECT_EQ(run.query_one("SELECT matched_epg_id FROM live WHERE id = 2"), "ch1.fr");
    EXPECT_EQ(run.query_one("SELECT match_method IS NULL FROM live WHERE id = 7"), "1");
    EXPECT_GE(v["epgRelinked"].get<int>(), 1);
    // Notes: counters and the search note.
    EXPECT_NE(run.query_one("SELECT value FROM meta WHERE key = 'catalog_changes_seq'"), "(none)");
    EXPECT_EQ(run.query_one("SELECT value FROM meta WHERE key = 'search_dirty'"), "1");
    json pending = json::parse(run.query_one("SELECT value FROM meta WHERE key = 'search_pending'"));
    ASSERT_TRUE(pending.contains("movie"));
    auto ids = pending["movie"].get<std::vector<std::int64_t>>();
    for (std::int64_t id : {9001, 9002, 9003, 5, 6, 3})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    ASSERT_TRUE(pending.contains("live"));
    // The gzip body was asked for and stored compressed, then read.
    auto reqs = panel.requests("get_vod_streams");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().header("Accept-Encoding").value_or(""), "gzip");
    expect_no_credentials(run, panel, v);

    // The next refresh against the same lists: nothing left to do.
    auto again = run.refresh(panel);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["status"], "unchanged") << again.value.dump();
}

// ---- guards that keep stored rows ----

TEST(RefreshCatalog, GuardsKeepStoredRows) {
    FakePanel panel({.movies = 300, .series = 30, .live = 40, .categories = 5, .quirk_every = 0});
    Session run;
    run.ingest(panel);
    // Empty film list: kept.
    panel.set_list("get_vod_streams", "[]");
    // Series: 2 unreadable items of 30 (more than 1 %): failed.
    panel.set_list("get_series", list_version(panel.body_for("get_series"), [](std::size_t i, json& item) {
        if (i < 2) item = json::array({1, 2});
        return true;
    }));
    // Live: every channel but 5 gone: removal guard.
    panel.set_list("get_live_streams", list_version(panel.body_for("get_live_streams"), [](std::size_t i, json&) {
        return i < 5;
    }));
    auto r = run.refresh(panel, {{"lists", {"movies", "series", "live"}}});
    ASSERT_TRUE(r.ok) << r.error;
    const json& v = r.value;
    EXPECT_EQ(v["status"], "partial") << v.dump();
    expect_counts(v, "movies", "kept", 0, 0, 0, 0);
    expect_counts(v, "series", "failed", 0, 0, 0, 0);
    const json* live = list_of(v, "live");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ((*live)["outcome"], "unchanged");
    EXPECT_EQ((*live)["removalSkipped"], true);
    EXPECT_EQ(v["failedLists"], json::array({"series"}));
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM movies"), "300");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM series"), "30");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live"), "40");
    EXPECT_EQ(run.query_one("SELECT value FROM meta WHERE key = 'catalog_manual_advised'"), "1");
    run.h.wait_stderr("[CatalogRefresh] live: 35 of 40 titles gone");  // the lines before it are in by then
    const std::string err = run.h.stderr_text();
    EXPECT_NE(err.find("[CatalogRefresh] movies: empty list, table kept"), std::string::npos);
    EXPECT_NE(err.find("[CatalogRefresh] series: failed (2 unreadable items of 30)"), std::string::npos);
    EXPECT_NE(err.find("[CatalogRefresh] live: 35 of 40 titles gone without replacement, kept (manual refresh advised)"),
              std::string::npos);

    // A collapse of TMDB ids (150 films carry one, the new list keeps 10): kept.
    panel.set_list("get_vod_streams", list_version(panel.body_for("get_vod_streams"), [](std::size_t i, json& item) {
        if (i >= 20) item.erase("tmdb");
        return true;
    }));
    // Manual mode deletes the gone channels.
    auto m = run.refresh(panel, {{"lists", {"movies", "live"}}, {"mode", "manual"}});
    ASSERT_TRUE(m.ok) << m.error;
    expect_counts(m.value, "movies", "kept", 0, 0, 0, 0);
    expect_counts(m.value, "live", "applied", 0, 0, 0, 35);
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live"), "5");
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] movies: TMDB ids dropped (150 → 10), table kept"));
    // An unreadable list, and a body over the cap are list failures.
    panel.set_list("get_vod_streams", "<html><body>oops</body></html>");
    Reply huge = FakePanel::json("");
    huge.filler_bytes = 536'870'913;
    huge.filler = ' ';
    panel.script("get_series", {huge});
    panel.respond("get_series", nullptr);
    auto u = run.refresh(panel, {{"lists", {"movies"}}});
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.value["status"], "failed") << u.value.dump();
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] movies: failed (unreadable list: "));
}

// The download checks each list's bytes for UTF-8 as they arrive, and the
// apply trusts its word: accented names (characters cut between the
// transfer's pieces) are applied from the mapped file, and a list with a byte
// that is not UTF-8 fails as the streamed read finds it, the table kept.
TEST(RefreshCatalog, ListTextCheckedForUtf8AsItDownloads) {
    FakePanel panel({.movies = 3000, .series = 30, .live = 40, .categories = 5});
    Session run;
    run.ingest(panel);
    panel.set_list("get_vod_streams", list_version(panel.body_for("get_vod_streams"), [](std::size_t i, json& item) {
        if (i % 10 == 0) item["name"] = fmt::format("\u00c9t\u00e9 \u6f22\u5b57 \U0001f3ac {}", i);
        return true;
    }));
    std::string series = list_version(panel.body_for("get_series"), [](std::size_t i, json& item) {
        if (i == 7) item["name"] = "Bad 7";
        return true;
    });
    series.replace(series.find("Bad 7"), 3, "B\xff" "d");
    panel.set_list("get_series", series);
    const std::string series_7 = run.query_one("SELECT name FROM series WHERE sort_order = 7");
    auto r = run.refresh(panel, {{"lists", {"movies", "series"}}});
    ASSERT_TRUE(r.ok) << r.error;
    const json* movies = list_of(r.value, "movies");
    ASSERT_NE(movies, nullptr);
    EXPECT_EQ((*movies)["outcome"], "applied") << r.value.dump();
    EXPECT_GT((*movies)["changed"].get<int>(), 200);
    EXPECT_EQ(std::to_string((*movies)["changed"].get<int>()),
              run.query_one("SELECT COUNT(*) FROM movies WHERE name LIKE '\u00c9t\u00e9 %'"));
    EXPECT_EQ(r.value["failedLists"], json::array({"series"})) << r.value.dump();
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] series: failed (")) << run.h.stderr_text();
    EXPECT_NE(run.h.stderr_text().find("invalid UTF-8 in the list text"), std::string::npos) << run.h.stderr_text();
    EXPECT_EQ(run.query_one("SELECT name FROM movies WHERE sort_order = 10"),
              "\u00c9t\u00e9 \u6f22\u5b57 \U0001f3ac 10");
    EXPECT_EQ(run.query_one("SELECT name FROM series WHERE sort_order = 7"), series_7);
}

TEST(RefreshCatalog, BodyOverTheCap) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    Reply huge = FakePanel::json("[");
    huge.filler_bytes = 536'870'912;  // one more than the cap with the "["
    huge.filler = ' ';
    panel.script("get_series", {huge});
    auto r = run.refresh(panel, {{"lists", {"series", "live"}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], "partial") << r.value.dump();
    EXPECT_EQ(r.value["failedLists"], json::array({"series"}));
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] series: failed (list too large)"));
    EXPECT_EQ(panel.requests("get_series").size(), 2u);  // the ingestion's, then one: no second attempt
}

constexpr const char* kSourceDb =
    "zoqcat_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5_11111111-2222-4333-8444-555555555555.db";

TEST(RefreshCatalog, ProviderChanged) {
    FakePanel panel(small());
    Session run;
    json ia = run.ingest_args(panel);
    ia["dbName"] = kSourceDb;  // the ingestion notes lastProvider in a per-source catalogue
    ASSERT_TRUE(run.h.call("ingest_catalog", ia, 60s).ok);
    json a = run.refresh_args(panel);
    a["dbName"] = kSourceDb;
    a["host"] = panel.host() + "/";  // not byte for byte the ingested provider
    auto r = run.h.call("refresh_catalog", a, 60s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], "aborted");
    EXPECT_EQ(r.value["stopReason"], "provider_changed");
    EXPECT_EQ(r.value["lists"], json::array());
    EXPECT_TRUE(panel.requests("get_vod_categories").size() == 1u);  // only the ingestion's
}

TEST(RefreshCatalog, RateLimited) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    Reply limited = Reply::text(429, "slow down");
    limited.headers.emplace_back("Retry-After", " 120 ");
    panel.script("get_vod_categories", {limited});
    auto r = run.refresh(panel);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["status"], "rate_limited");
    EXPECT_EQ(r.value["retryAfterSec"], 120);
    EXPECT_EQ(r.value["lists"], json::array());
    EXPECT_EQ(panel.requests("get_vod_streams").size(), 1u);  // the ingestion's only
    // 458 with a date: no value.
    Reply dated = Reply::text(458, "slow down");
    dated.headers.emplace_back("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
    panel.script("get_vod_streams", {dated});
    auto d = run.refresh(panel, {{"lists", {"movies"}}});
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.value["status"], "rate_limited");
    EXPECT_TRUE(d.value["retryAfterSec"].is_null());
}

TEST(RefreshCatalog, RetryAfterAServerError) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    panel.script("get_live_streams", {Reply::text(503, "busy"), FakePanel::json(panel.body_for("get_live_streams"))});
    auto r = run.refresh(panel, {{"lists", {"live"}}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["status"], "unchanged") << r.value.dump();
    panel.script("get_live_streams", {Reply::text(503, "busy")});
    auto f = run.refresh(panel, {{"lists", {"live"}}});
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.value["status"], "failed");
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] live: failed (HTTP 503)"));
}

// The films list is read behind its download: a body cut mid-way on both
// attempts fails the list and leaves the table as it was; cut on the first
// attempt only, the second body is the one applied.
TEST(RefreshCatalog, DownloadCutMidWay) {
    FakePanel panel({.movies = 20'000, .series = 30, .live = 40, .categories = 5});
    Session run;
    run.ingest(panel);
    const std::string renamed = list_version(panel.body_for("get_vod_streams"), [](std::size_t i, json& item) {
        if (i % 100 == 37) item["name"] = fmt::format("Renamed title {}", i);
        return true;
    });
    const char* table = "SELECT COUNT(*) || ' ' || SUM(LENGTH(name)) || ' ' || SUM(sort_order * id) FROM movies";
    const std::string before = run.query_one(table);
    Reply cut = FakePanel::json(renamed);
    cut.action = Reply::Action::ResetInBody;
    cut.reset_after = renamed.size() * 6 / 10;
    panel.script("get_vod_streams", {cut});
    auto f = run.refresh(panel, {{"lists", {"movies"}}});
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.value["status"], "failed") << f.value.dump();
    EXPECT_EQ(f.value["bytesDownloaded"], 0);
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] movies: failed (download interrupted: ")) << run.h.stderr_text();
    EXPECT_EQ(run.query_one(table), before);
    panel.script("get_vod_streams", {cut, FakePanel::json(renamed)});
    auto r = run.refresh(panel, {{"lists", {"movies"}}});
    ASSERT_TRUE(r.ok) << r.error;
    expect_counts(r.value, "movies", "applied", 0, 200, 0, 0);
    EXPECT_EQ(r.value["bytesDownloaded"], renamed.size());
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM movies WHERE name LIKE 'Renamed title %'"), "200");
}

// ---- stops ----

// Aborts the refresh `req` started with `a`: it answers "aborted" by the
// page (the bound only catches a run that never hears the abort). Its report.
json abort_at_once(Session& run, const json& a, int req) {
    EXPECT_TRUE(run.h.call("abort_catalog_refresh", {{"runId", a["runId"]}}).ok);
    auto r = run.h.wait(req, 60s);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], "aborted") << r.value.dump();
    EXPECT_EQ(r.value["stopReason"], "page");
    return r.value;
}

// The panel's films all renamed "Other <position>": every stored film changes.
void rename_every_film(FakePanel& panel) {
    panel.set_list("get_vod_streams", list_version(panel.body_for("get_vod_streams"), [](std::size_t i, json& item) {
        item["name"] = fmt::format("Other {}", i);
        return true;
    }));
}

TEST(RefreshCatalog, AbortDuringDownloadEndsTheStalledRun) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    panel.script("get_vod_streams", {Reply::stall()});
    json a = run.refresh_args(panel, {{"lists", {"movies"}}});
    const std::uint64_t id = a["runId"];
    int req = run.h.send("refresh_catalog", a);
    ASSERT_TRUE(wait_until([&] { return panel.requests("get_vod_streams").size() >= 2; }, 10s));
    // A second call while one runs: busy at once.
    auto second = run.refresh(panel);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.value, json::parse(R"({"status":"busy","stopReason":null,"retryAfterSec":null,"lists":[],)"
                                        R"("failedLists":[],"progressRelinks":[],"epgRelinked":0,"durationMs":0,)"
                                        R"("bytesDownloaded":0})"));
    // An abort with a lower id does nothing; with the run's id the run stops.
    EXPECT_TRUE(run.h.call("abort_catalog_refresh", {{"runId", id - 1}}).ok);
    std::this_thread::sleep_for(300ms);
    // The films' download never ends: only the abort can end the run.
    EXPECT_TRUE(run.h.call("abort_catalog_refresh", {{"runId", id}}).ok);
    auto r = run.h.wait(req, 60s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], "aborted");
    EXPECT_EQ(r.value["stopReason"], "page");
    EXPECT_FALSE(std::filesystem::exists(run.h.cache_dir() / "app.zoqplayer.desktop" / "catalog_refresh"));
}

TEST(RefreshCatalog, AbortDuringABatch) {
    FakePanel panel({.movies = 60000, .series = 0, .live = 0, .categories = 5, .quirk_every = 0});
    Session run;
    run.ingest(panel);
    rename_every_film(panel);  // 30 batches of 2000
    json a = run.refresh_args(panel, {{"lists", {"movies"}}});
    int req = run.h.send("refresh_catalog", a);
    ASSERT_TRUE(wait_until([&] {
        const std::string v = run.query_one("SELECT value FROM meta WHERE key = 'catalog_changes_seq'");
        return !v.empty() && v[0] >= '0' && v[0] <= '9';
    }, 60s));
    const json r = abort_at_once(run, a, req);
    EXPECT_EQ(r["lists"], json::array());
    const int seq = std::stoi(run.query_one("SELECT value FROM meta WHERE key = 'catalog_changes_seq'"));
    EXPECT_GE(seq, 1);
    EXPECT_LT(seq, 30);
    // Committed batches stay committed, whole: a multiple of 2000 films renamed.
    const int renamed = std::stoi(run.query_one("SELECT COUNT(*) FROM movies WHERE name LIKE 'Other %'"));
    EXPECT_EQ(renamed, seq * 2000);
}

// The next title list downloads while the one before it is applied; the
// panel still sees the plan's requests one after the other, and a stop or a
// rate limit ends the run as before.
TEST(RefreshCatalog, NextListDownloadsDuringAnApply) {
    FakePanel panel({.movies = 60000, .series = 30, .live = 40, .categories = 5, .quirk_every = 0});
    Session run;
    run.ingest(panel);
    rename_every_film(panel);
    // The series download stalls: an abort must end it and the run at once.
    panel.script("get_series", {Reply::stall()});
    json a = run.refresh_args(panel, {{"lists", {"movies", "series", "live"}}});
    int req = run.h.send("refresh_catalog", a);
    ASSERT_TRUE(wait_until([&] { return panel.requests("get_series").size() >= 2; }, 60s));
    abort_at_once(run, a, req);
    EXPECT_EQ(panel.requests("get_series").size(), 2u);
    EXPECT_EQ(panel.requests("get_live_streams").size(), 1u);  // the ingestion's only
    EXPECT_FALSE(std::filesystem::exists(run.h.cache_dir() / "app.zoqplayer.desktop" / "catalog_refresh"));

    // A rate limit on the second list: the first is applied and reported, the
    // third never asked for.
    Reply limited = Reply::text(429, "slow down");
    limited.headers.emplace_back("Retry-After", "30");
    panel.script("get_series", {limited});
    auto l = run.refresh(panel, {{"lists", {"movies", "series", "live"}}});
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.value["status"], "rate_limited") << l.value.dump();
    EXPECT_EQ(l.value["retryAfterSec"], 30);
    ASSERT_EQ(l.value["lists"].size(), 1u) << l.value.dump();
    EXPECT_EQ(l.value["lists"][0]["list"], "movies");
    EXPECT_EQ(panel.requests("get_series").size(), 3u);
    EXPECT_EQ(panel.requests("get_live_streams").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(run.h.cache_dir() / "app.zoqplayer.desktop" / "catalog_refresh"));
}

TEST(RefreshCatalog, AbortDuringTheFinalStep) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    // A saved position on a vanished film id whose TMDB id film 1 carries: the
    // final step's relink writes, and waits while the test holds the write lock.
    exec_sql(run.db(), std::string(kProgressTable) +
                           "INSERT INTO playback_progress VALUES (1, 777777, 10000, 'movie', 'mkv', 5);"
                           "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
                           "UPDATE live SET match_method = '__pending' WHERE id IN (1, 2);");
    ASSERT_EQ(run.query_one("SELECT id FROM movies WHERE tmdb_id = 10000"), "1");
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(run.db().c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "CREATE TABLE IF NOT EXISTS lockme (x); BEGIN IMMEDIATE; INSERT INTO lockme VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    json a = run.refresh_args(panel, {{"lists", {"films"}}});  // empty plan: straight to the final step
    int req = run.h.send("refresh_catalog", a);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(run.h.call("abort_catalog_refresh", {{"runId", a["runId"]}}).ok);
    std::this_thread::sleep_for(100ms);
    // Rolled back: a commit would move the snapshot under the relink's read and
    // fail its deferred transaction (the landed relink begins with BEGIN).
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    auto r = run.h.wait(req, 60s);
    ASSERT_TRUE(r.ok) << r.error;
    // The moves made are reported, the guide relink was skipped: the marks stay.
    EXPECT_EQ(r.value["status"], "unchanged") << r.value.dump();
    ASSERT_EQ(r.value["progressRelinks"].size(), 1u);
    EXPECT_EQ(r.value["progressRelinks"][0]["from"], 777777);
    EXPECT_EQ(r.value["epgRelinked"], 0);
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live WHERE match_method = '__pending'"), "2");
}

TEST(RefreshCatalog, WatermarkAndAPageRestartWithLowerIds) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    // runId 0 with no abort ever: stopped before the first list.
    json a = run.refresh_args(panel);
    a["runId"] = 0;
    auto zero = run.h.call("refresh_catalog", a);
    ASSERT_TRUE(zero.ok);
    EXPECT_EQ(zero.value["status"], "aborted");
    EXPECT_EQ(zero.value["stopReason"], "page");
    // The page aborted run 500; a restarted page numbering from 1 again has
    // every run stopped at once until it passes 500 (the watermark keeps its
    // maximum); the page must number its runs above every aborted id.
    EXPECT_TRUE(run.h.call("abort_catalog_refresh", {{"runId", 500}}).ok);
    EXPECT_TRUE(run.h.call("abort_catalog_refresh", {{"runId", 20}}).ok);  // never lowers it
    for (std::uint64_t id : {1u, 20u, 500u}) {
        a["runId"] = id;
        auto r = run.h.call("refresh_catalog", a);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.value["status"], "aborted") << id;
        EXPECT_EQ(r.value["lists"], json::array());
    }
    a["runId"] = 501;
    auto ok = run.h.call("refresh_catalog", a);
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.value["status"], "unchanged") << ok.value.dump();
}

TEST(RefreshCatalog, BusyWhileAWriterRunsAndPagePoolsReadMeanwhile) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    // The page's pool on the same file reads during a refresh.
    const std::string key = std::string("sqlite:") + kAccountDb;
    ASSERT_TRUE(run.h.call("zoq_db_load", {{"db", key}}).ok);
    panel.script("get_live_streams", {Reply::stall()});
    json a = run.refresh_args(panel, {{"lists", {"movies", "live"}}});
    int req = run.h.send("refresh_catalog", a);
    ASSERT_TRUE(wait_until([&] { return panel.requests("get_live_streams").size() >= 2; }, 20s));
    // The live list downloads while the films are applied: the stop below
    // comes once they are.
    ASSERT_TRUE(run.h.wait_stderr("[CatalogRefresh] movies: Unchanged"));
    auto sel = run.h.call("zoq_db_select", {{"db", key}, {"query", "SELECT COUNT(*) AS n FROM movies"}, {"values", json::array()}}, 5s);
    ASSERT_TRUE(sel.ok) << sel.error;
    // A catalogue writer starts (an ingestion, stalled on its download): the
    // refresh stops "busy" within about a second.
    FakePanel other(small());
    other.script("get_vod_streams", {Reply::stall()});
    json ia = run.ingest_args(other);
    int ing = run.h.send("ingest_catalog", ia);
    auto r = run.h.wait(req, 5s);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["status"], "busy") << r.value.dump();
    EXPECT_TRUE(r.value["stopReason"].is_null());
    ASSERT_NE(list_of(r.value, "movies"), nullptr);  // the list before the stop was reported
    EXPECT_EQ(list_of(r.value, "live"), nullptr);
    EXPECT_TRUE(run.h.call("cancel_catalog_ingestion").ok);
    run.h.wait(ing, 10s);
}

TEST(RefreshCatalog, GuideMatcherFailureKeepsTheMarks) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    // Guide channels, but the link writes fail (a trigger refuses them): the
    // pending relink fails, the marks stay, the step is reported.
    exec_sql(run.db(),
             std::string(kGuideChannelsTable) +
                 "INSERT INTO epg_channels VALUES ('ch1.fr', 'One'), ('ch2.fr', 'Two'), ('ch3.fr', 'Three');"
                 "UPDATE live SET match_method = '__pending' WHERE id IN (2, 3, 4);"
                 "CREATE TRIGGER refuse BEFORE UPDATE OF matched_epg_id ON live BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto r = run.refresh(panel, {{"lists", {"live"}}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["failedLists"], json::array({"final"})) << r.value.dump();
    EXPECT_EQ(r.value["status"], "partial");
    EXPECT_EQ(run.query_one("SELECT COUNT(*) FROM live WHERE match_method = '__pending'"), "3");
    EXPECT_TRUE(run.h.wait_stderr("[CatalogRefresh] final step failed (guide relink: "));
}

TEST(RefreshCatalog, Arguments) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    json a = run.refresh_args(panel);
    a["dbName"] = "zoqidx_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";
    auto bad = run.h.call("refresh_catalog", a);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "Invalid database name rejected: zoqidx_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db");
    json b = run.refresh_args(panel, {{"lists", {"live", "movies", "live"}}, {"mode", "Manual"}});
    auto r = run.h.call("refresh_catalog", b);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value["lists"].size(), 2u);
    EXPECT_EQ(r.value["lists"][0]["list"], "movies");
    EXPECT_EQ(r.value["lists"][1]["list"], "live");
    EXPECT_NE(run.h.stderr_text().find(R"([CatalogRefresh] Start (run )" + std::to_string(b["runId"].get<int>()) +
                                       R"(, lists ["movies", "live"]))"),
              std::string::npos);
    json neg = run.refresh_args(panel);
    neg["runId"] = -1;
    EXPECT_FALSE(run.h.call("refresh_catalog", neg).ok);
}

// ---- per-source copy ----

constexpr const char* kOtherSpace =
    "zoqcat_99999999-1a3b-4c5d-8e9f-a0b1c2d3e4f5_11111111-2222-4333-8444-555555555555.db";

TEST(CopyCatalogToSource, CopiesCountsAndRefuses) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    exec_sql(run.db(),
              "CREATE TABLE IF NOT EXISTS epg_programs (channel_id TEXT NOT NULL, title TEXT NOT NULL, start_ts INTEGER "
              "NOT NULL, stop_ts INTEGER NOT NULL, description TEXT, PRIMARY KEY (channel_id, start_ts));"
              "INSERT INTO epg_programs VALUES ('a', 't', 1, 2, NULL), ('a', 'u', 2, 3, NULL);"
              "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"
              "INSERT OR REPLACE INTO meta VALUES ('epg_filtered', '1');"
              "INSERT OR REPLACE INTO meta VALUES ('lastProvider', '" + panel.host() + "');"
              "INSERT OR REPLACE INTO meta VALUES ('search_seq', '4');");
    auto other = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kOtherSpace}});
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.error, "Catalogue copy: the source belongs to another space");
    auto bad = run.h.call("copy_catalog_to_source", {{"accountDbName", kSourceDb}, {"sourceDbName", kSourceDb}});
    EXPECT_EQ(bad.error, std::string("Invalid database name rejected: ") + kSourceDb);

    auto r = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kSourceDb}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::parse(R"({"movies":200,"series":30,"live":40,"categories":15,"epgPrograms":2,"alreadyDone":false})"));
    const auto target = run.h.data_dir() / kSourceDb;
    EXPECT_EQ(query_one(target, "SELECT value FROM meta WHERE key = 'copied_from_account'"), "1");
    EXPECT_EQ(query_one(target, "SELECT value FROM meta WHERE key = 'lastProvider'"), panel.host());
    EXPECT_EQ(query_one(target, "SELECT value FROM meta WHERE key = 'epg_filtered'"), "1");
    EXPECT_EQ(query_one(target, "SELECT value FROM meta WHERE key = 'search_seq'"), "(none)");  // not among the 15 keys
    EXPECT_EQ(query_one(target, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_movies_tmdb'"), "1");
    EXPECT_EQ(query_one(target, "PRAGMA journal_mode"), "delete");
    EXPECT_FALSE(std::filesystem::exists(run.h.data_dir() / (std::string(kSourceDb) + ".copy-tmp")));
    // Again: counted only.
    auto again = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kSourceDb}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["alreadyDone"], true);
    EXPECT_EQ(again.value["movies"], 200);
    EXPECT_TRUE(run.h.wait_stderr("[CatalogCopy] Catalogue recopié dans le fichier de la source : 200 films, 30 séries, 40 chaînes"));
    // The per-source catalogue refreshes like the account database.
    json ra = run.refresh_args(panel);
    ra["dbName"] = kSourceDb;
    auto rr = run.h.call("refresh_catalog", ra, 60s);
    ASSERT_TRUE(rr.ok) << rr.error;
    EXPECT_EQ(rr.value["status"], "unchanged") << rr.value.dump();
}

TEST(CopyCatalogToSource, EmptyTargetRebuiltAndFailuresLeaveNoTemporary) {
    Session run;
    const auto dir = run.made_data_dir();
    // No account database.
    auto none = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kSourceDb}});
    EXPECT_EQ(none.error, "Catalogue copy: no account database");
    // An account file that is not a database: the copy fails, nothing is left.
    { std::ofstream(dir / kAccountDb) << std::string(4096, 'z'); }
    auto broken = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kSourceDb}});
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.error.rfind("Catalogue copy (", 0), 0u) << broken.error;
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kSourceDb) + ".copy-tmp")));
    EXPECT_FALSE(std::filesystem::exists(dir / kSourceDb));
    // A real account database; an empty target without the mark is rebuilt,
    // and a leftover .copy-tmp is replaced.
    std::filesystem::remove(dir / kAccountDb);
    exec_sql(dir / kAccountDb,
              "CREATE TABLE movies (id INTEGER PRIMARY KEY, name TEXT NOT NULL, extra TEXT);"
              "INSERT INTO movies VALUES (1, 'a', 'x'), (2, 'b', 'y');");
    exec_sql(dir / kSourceDb, "CREATE TABLE movies (id INTEGER PRIMARY KEY, name TEXT NOT NULL);");
    { std::ofstream(dir / (std::string(kSourceDb) + ".copy-tmp")) << "leftover"; }
    auto r = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kSourceDb}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::parse(R"({"movies":2,"series":0,"live":0,"categories":0,"epgPrograms":0,"alreadyDone":false})"));
    EXPECT_EQ(query_one(dir / kSourceDb, "SELECT sort_order FROM movies WHERE id = 2"), "0");
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kSourceDb) + ".copy-tmp")));
    // An empty file with the mark: counted, untouched.
    const std::string second = "zoqcat_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5_22222222-2222-4333-8444-555555555555.db";
    exec_sql(dir / second, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES ('copied_from_account', '1');");
    auto marked = run.h.call("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", second}});
    ASSERT_TRUE(marked.ok);
    EXPECT_EQ(marked.value, json::parse(R"({"movies":0,"series":0,"live":0,"categories":0,"epgPrograms":0,"alreadyDone":true})"));
}

TEST(CopyCatalogToSource, RefreshDuringACopyIsBusy) {
    FakePanel panel({.movies = 150000, .series = 0, .live = 0, .categories = 5, .quirk_every = 0});
    Session run;
    run.ingest(panel);
    int copy = run.h.send("copy_catalog_to_source", {{"accountDbName", kAccountDb}, {"sourceDbName", kSourceDb}});
    auto r = run.refresh(panel, {{"lists", {"movies"}}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["status"], "busy") << r.value.dump();
    auto c = run.h.wait(copy, 60s);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.value["movies"], 150000);
}

// ---- light catalogue ----

TEST(LoadLightCatalog, ColumnFormOfAnIngestedCatalogue) {
    FakePanel panel(small());
    Session run;
    run.ingest(panel);
    auto r = run.h.call("load_light_catalog", {{"dbName", kAccountDb}});
    ASSERT_TRUE(r.ok) << r.error;
    const json& v = r.value;
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"categories", "iconPrefixes", "live", "movies", "series"}));
    const auto& prefixes = v["iconPrefixes"];
    ASSERT_GE(prefixes.size(), 2u);
    // Films: 200 rows, in sort_order, icons rebuilt from prefix + suffix equal the stored ones.
    const auto& m = v["movies"];
    ASSERT_EQ(m["id"].size(), 200u);
    for (const char* k : {"name", "iconPrefixId", "iconSuffix", "tmdbId", "categoryId", "added", "containerExtension"})
        EXPECT_EQ(m[k].size(), 200u) << k;
    for (std::size_t i = 0; i < 200; ++i) {
        const auto id = m["id"][i].get<std::int64_t>();
        const std::string stored = run.query_one(fmt::format("SELECT icon FROM movies WHERE id = {}", id));
        const int pid = m["iconPrefixId"][i];
        const std::string rebuilt = pid >= 0 ? prefixes[pid].get<std::string>() + m["iconSuffix"][i].get<std::string>()
                                             : m["iconSuffix"][i].get<std::string>();
        EXPECT_EQ(stored == "NULL" ? std::string() : stored, rebuilt) << id;
        EXPECT_EQ(run.query_one(fmt::format("SELECT sort_order FROM movies WHERE id = {}", id)), std::to_string(i));
    }
    // The film poster prefix is the most used, so it is number 0.
    EXPECT_EQ(prefixes[0], "http://img.panel.test/t/p/w600_and_h900_bestv2/");
    EXPECT_EQ(v["live"]["epgChannelId"].size(), 40u);
    EXPECT_EQ(v["series"].size(), 7u);
    EXPECT_EQ(v["categories"].size(), 15u);
    EXPECT_EQ(v["categories"][0].size(), 3u);
}

TEST(LoadLightCatalog, IconPrefixRules) {
    Session run;
    const auto dir = run.made_data_dir();
    exec_sql(dir / kAccountDb,
              "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, category_id TEXT,"
              " added INTEGER, rating REAL, container_extension TEXT, data TEXT, sort_order INTEGER DEFAULT 0);"
              "CREATE TABLE series (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, category_id TEXT,"
              " added INTEGER, rating REAL, data TEXT, sort_order INTEGER DEFAULT 0);"
              "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, icon TEXT, category_id TEXT, epg_channel_id TEXT,"
              " matched_epg_id TEXT, match_method TEXT, geo_hint TEXT, data TEXT, sort_order INTEGER DEFAULT 0);"
              "CREATE TABLE categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, sort_order INTEGER DEFAULT 0,"
              " PRIMARY KEY (type, id));"
              "INSERT INTO movies (id, tmdb_id, name, icon, sort_order) VALUES (1, 'x55', 'A', 'x/p/a.png', 0),"
              " (2, NULL, 'B', 'x/p/b.png', 1), (3, NULL, 'C', 'x/p/', 2), (4, NULL, 'D', 'logo.png', 3), (5, NULL, 'E', NULL, 4);"
              "INSERT INTO series (id, name, icon) VALUES (7, 'S', 'x/b/2.png');"
              "INSERT INTO live (id, name, icon, match_method) VALUES (9, 'L', 'x/q/c.png', 'tvg-id');"
              "INSERT INTO categories VALUES (1, 'c', 'movie', 0);");
    auto r = run.h.call("load_light_catalog", {{"dbName", kAccountDb}});
    ASSERT_TRUE(r.ok) << r.error;
    const json& v = r.value;
    EXPECT_EQ(v["iconPrefixes"], json::parse(R"(["x/p/","x/b/","x/q/"])"));
    EXPECT_EQ(v["movies"]["iconPrefixId"], json::parse("[0,0,0,-1,-1]"));
    EXPECT_EQ(v["movies"]["iconSuffix"], json::parse(R"(["a.png","b.png","","logo.png",""])"));
    EXPECT_EQ(v["movies"]["tmdbId"][0], "x55");  // a text stays a text
    EXPECT_EQ(v["series"]["iconPrefixId"], json::parse("[1]"));
    EXPECT_EQ(v["live"]["iconPrefixId"], json::parse("[2]"));
    EXPECT_EQ(v["live"]["iconSuffix"], json::parse(R"(["c.png"])"));
    EXPECT_EQ(v["live"]["matchMethod"], json::parse(R"(["tvg-id"])"));
    EXPECT_EQ(v["categories"], json::parse(R"([["1","c","movie"]])"));
    const std::string dumped = v.dump();
    EXPECT_LT(dumped.find("\"iconPrefixes\""), dumped.find("\"movies\""));
    // Missing file, index name.
    auto missing = run.h.call("load_light_catalog",
                              {{"dbName", "zoqcat_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5_11111111-2222-4333-8444-555555555555.db"}});
    EXPECT_EQ(missing.error.rfind("Ouverture de la base impossible : ", 0), 0u) << missing.error;
    auto idx = run.h.call("load_light_catalog", {{"dbName", "zoqidx_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db"}});
    EXPECT_EQ(idx.error, "Invalid database name rejected: zoqidx_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db");
    exec_sql(dir / kAccountDb, "DROP TABLE live;");
    auto nolive = run.h.call("load_light_catalog", {{"dbName", kAccountDb}});
    EXPECT_EQ(nolive.error.rfind("Lecture du catalogue impossible : ", 0), 0u) << nolive.error;
}

// The light catalogue's tables without column types, so that any stored
// type can be written.
constexpr const char* kUntypedLists =
    "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id, name, icon, category_id, added, container_extension,"
    " sort_order);"
    "CREATE TABLE series (id INTEGER PRIMARY KEY, tmdb_id, name, icon, category_id, added, sort_order);"
    "CREATE TABLE live (id INTEGER PRIMARY KEY, name, icon, category_id, epg_channel_id, matched_epg_id, match_method,"
    " sort_order);"
    "CREATE TABLE categories (id, name, type, sort_order);";

// Each stored type becomes its JSON value, as the rows read back: integers,
// finite and infinite reals, texts (accented, or not valid UTF-8 and
// mended), blobs and NULLs; an icon that is no text has neither prefix nor
// suffix.
TEST(LoadLightCatalog, ValuesOfEveryStoredType) {
    Session run;
    const auto dir = run.made_data_dir();
    exec_sql(dir / kAccountDb, std::string(kUntypedLists) +
                                   "INSERT INTO movies VALUES (3, 1.5, 'Été', 42, X'00ff', 9e999, NULL, 1),"
                                   " (8, -7, CAST(X'41ff42' AS TEXT), 'p/q/r.jpg', 'c', 1600000000, 'mkv', 0);"
                                   "INSERT INTO categories VALUES (1, 'Films', 'movie', 0), (2.25, NULL, 'live', 1);");
    auto r = run.h.call("load_light_catalog", {{"dbName", kAccountDb}});
    ASSERT_TRUE(r.ok) << r.error;
    const json& m = r.value["movies"];
    EXPECT_EQ(m["id"], json::parse("[8,3]"));
    EXPECT_EQ(m["tmdbId"], json::parse("[-7,1.5]"));
    EXPECT_EQ(m["name"], json::parse("[\"A\ufffdB\",\"\u00c9t\u00e9\"]"));
    EXPECT_EQ(r.value["iconPrefixes"], json::parse(R"(["p/q/"])"));
    EXPECT_EQ(m["iconPrefixId"], json::parse("[0,-1]"));
    EXPECT_EQ(m["iconSuffix"], json::parse(R"(["r.jpg",""])"));
    EXPECT_EQ(m["categoryId"], json::parse(R"(["c",null])"));
    EXPECT_EQ(m["added"], json::parse("[1600000000,null]"));
    EXPECT_EQ(m["containerExtension"], json::parse(R"(["mkv",null])"));
    EXPECT_EQ(r.value["series"]["id"], json::array());
    EXPECT_EQ(r.value["live"]["matchMethod"], json::array());
    EXPECT_EQ(r.value["categories"], json::parse(R"([[1,"Films","movie"],[2.25,null,"live"]])"));
}

// The films are read in two parts, split at a sort_order: every kind of
// sort_order (NULL, negative, real, text) lands in the one order of
// ORDER BY sort_order, and a prefix met in both parts is counted once, at
// the smallest position it has (a sort_order that is no integer counts as
// the smallest).
TEST(LoadLightCatalog, FilmsReadInTwoPartsKeepOneOrder) {
    Session run;
    const auto dir = run.made_data_dir();
    exec_sql(dir / kAccountDb,
             std::string(kUntypedLists) +
                 "INSERT INTO movies (id, name, icon, sort_order) VALUES (1, 'n', 'c/1', NULL), (2, 't', 'a/2', 'txt'),"
                 " (3, 'r', NULL, 2.5), (4, 'z', 'a/4', 0), (5, 'h', 'b/5', 10), (6, 'm', 'b/6', -1);"
                 "INSERT INTO series (id, name, icon, sort_order) VALUES (7, 'S', 'd/7', 0);");
    auto r = run.h.call("load_light_catalog", {{"dbName", kAccountDb}});
    ASSERT_TRUE(r.ok) << r.error;
    const json& m = r.value["movies"];
    EXPECT_EQ(m["id"], json::parse("[1,6,4,3,5,2]"));
    EXPECT_EQ(m["name"], json::parse(R"(["n","m","z","r","h","t"])"));
    // a/ and b/ twice each: a/ first, its text sort_order (in the later
    // part) counting as smaller than b/'s -1.
    EXPECT_EQ(r.value["iconPrefixes"], json::parse(R"(["a/","b/","c/","d/"])"));
    EXPECT_EQ(m["iconPrefixId"], json::parse("[2,1,0,-1,1,0]"));
    EXPECT_EQ(m["iconSuffix"], json::parse(R"(["1","6","4","","5","2"])"));
    EXPECT_EQ(r.value["series"]["iconPrefixId"], json::parse("[3]"));
}

// A writer reversing the films' order, commit after commit, while the light
// catalogue is read: every reply holds each film once, in one of the two
// orders (the films' two parts of one version of the file).
TEST(LoadLightCatalog, FilmsOfOneVersionWhileAnotherConnectionCommits) {
    constexpr int kFilms = 20000;
    FakePanel panel({.movies = kFilms, .series = 5000, .live = 5000, .categories = 5, .quirk_every = 0});
    Session run;
    run.ingest(panel);
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(run.db().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        const std::string reverse = fmt::format("UPDATE movies SET sort_order = {} - sort_order", kFilms - 1);
        while (!stop) {
            if (sqlite3_exec(db, reverse.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++commits;
        }
        sqlite3_close(db);
    });
    std::vector<std::int64_t> ascending;
    for (int i = 0; i < 12; ++i) {
        auto r = run.h.call("load_light_catalog", {{"dbName", kAccountDb}});
        ASSERT_TRUE(r.ok) << r.error;
        std::vector<std::int64_t> ids = r.value["movies"]["id"].get<std::vector<std::int64_t>>();
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFilms));
        std::vector<std::int64_t> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a film twice in reply " << i;
        if (ascending.empty()) ascending = ids;
        std::vector<std::int64_t> reversed(ascending.rbegin(), ascending.rend());
        EXPECT_TRUE(ids == ascending || ids == reversed) << "reply " << i;
    }
    stop = true;
    writer.join();
    EXPECT_GT(commits.load(), 0);
}

}  // namespace
}  // namespace zoq::test
