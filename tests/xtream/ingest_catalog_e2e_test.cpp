// ingest_catalog end to end: zoq-harness against the fake panel on loopback,
// with the test clock seams shortening retry pauses (and, in the one test of
// the deadline, the deadline). Covers
// the report, the note order, the event sequence and the stored rows for a
// full run, a partial run, a too-large list, retried lists, the guards that
// keep stored rows, the relink, odd panel shapes, a time-out and cancels; and
// that no credential reaches a log line, note or event.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "fake_panel.hpp"
#include "harness_session.hpp"

namespace zoq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A harness whose clock seam makes pauses ~1000x shorter. The run deadline
// keeps its full 600 s unless a test shortens it: a short deadline would make
// the test depend on the machine's speed.
struct Session : HarnessSession {
    explicit Session(const char* deadline_scale = nullptr, std::string log = "")
        : HarnessSession(env(deadline_scale, log)) {}

    static std::vector<std::string> env(const char* deadline_scale, const std::string& log) {
        std::vector<std::string> out = {"ZOQ_TEST_TIME_SCALE=0.001"};
        if (deadline_scale) out.push_back(std::string("ZOQ_TEST_DEADLINE_SCALE=") + deadline_scale);
        if (!log.empty()) out.push_back("ZOQ_LOG=" + log);
        return out;
    }

    json args(const FakePanel& panel, std::string host_suffix = "", std::string db = kAccountDb) const {
        return panel.account_args(db, host_suffix);
    }
    HarnessReply ingest(const FakePanel& panel, std::string host_suffix = "") {
        return h.call("ingest_catalog", args(panel, std::move(host_suffix)), 120s);
    }
};

std::vector<std::string> logs_of(const json& report) { return report.at("logs").get<std::vector<std::string>>(); }
std::vector<std::string> names(const json& report, const char* key) { return report.at(key).get<std::vector<std::string>>(); }

bool has(const std::vector<std::string>& logs, const std::string& line) {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
}

void expect_no_credentials(Session& run, const FakePanel& panel, const json& reply) {
    const std::string everything = run.h.stderr_text() + reply.dump() + json(run.progress()).dump();
    for (const std::string& secret : {panel.options().password, std::string("s3cr%26t"), std::string("s3cr&t"),
                                      panel.options().username})
        EXPECT_EQ(everything.find(secret), std::string::npos) << "credential '" << secret << "' leaked";
}

TEST(IngestCatalog, FullRun) {
    FakePanel panel({.movies = 300, .series = 40, .live = 50, .categories = 5});
    Reply drip = FakePanel::json(panel.body_for("get_live_categories"));
    drip.chunk_size = 40;
    drip.chunk_delay = 1ms;
    panel.script("get_live_categories", {drip});
    Session run;
    auto reply = run.ingest(panel, "//");
    ASSERT_TRUE(reply.ok) << reply.error;
    const json& r = reply.value;
    EXPECT_EQ(r["movies_count"], 300);
    EXPECT_EQ(r["series_count"], 40);
    EXPECT_EQ(r["live_count"], 50);
    EXPECT_EQ(r["categories_count"], 15);
    EXPECT_EQ(r["partial"], false);
    EXPECT_TRUE(r["failed_endpoints"].empty());
    EXPECT_TRUE(r["too_large_endpoints"].empty());
    EXPECT_TRUE(r["progress_relinks"].empty());

    auto logs = logs_of(r);
    ASSERT_EQ(logs.size(), 15u) << r["logs"].dump(1);
    const std::vector<std::string> expected_head = {
        "▶ Démarrage ingestion catalogue",
        "[1/4] Fetch des données (connect 10s, total 600s, 4 retries expo backoff, 10 min au plus)...",
        "✓ movies OK (300 items)", "✓ series OK (40 items)", "✓ live OK (50 items)",
        "✓ vod_categories OK (5 items)", "✓ series_categories OK (5 items)", "✓ live_categories OK (5 items)",
        "[2/4] Collecte des résultats...", "Collected: 300 movies, 40 series, 50 live, 15 categories",
        "[3/4] Insertion SQLite...", "✓ TMDB quality OK: movies 0 → 150 TMDB IDs",
        "✓ TMDB quality OK: series 0 → 20 TMDB IDs", "[DIAG] Avant commit: 300 movies, 40 series, 50 live en DB"};
    EXPECT_EQ(std::vector<std::string>(logs.begin(), logs.begin() + 14), expected_head);
    EXPECT_EQ(logs[14], fmt::format("✅ Terminé en {}ms: 300 movies, 40 series, 50 live, 15 categories",
                                    r["duration_ms"].get<std::uint64_t>()));

    auto events = run.progress();
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events.front(), (json{{"phase", "fetch"}, {"status", "started"}}));
    std::vector<std::string> ended;
    for (std::size_t i = 1; i <= 6; ++i) {
        EXPECT_EQ(events[i]["status"], "done");
        ended.push_back(events[i]["endpoint"]);
    }
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"live", "live_categories", "movies", "series", "series_categories",
                                               "vod_categories"}));
    EXPECT_EQ(events[7], (json{{"phase", "sqlite"}, {"status", "started"}}));
    EXPECT_EQ(events[8], (json{{"phase", "done"}, {"status", "complete"}, {"durationMs", r["duration_ms"]}}));

    // Rows, including the entries with odd shapes (id as padded text, name as a
    // number, an icon given as an array, numbers where texts belong).
    EXPECT_EQ(query_one(run.db(), "SELECT name || '|' || IFNULL(icon,'-') || '|' || rating || '|' || category_id || '|' || "
                            "tmdb_id || '|' || added || '|' || IFNULL(container_extension,'-') || '|' || sort_order "
                            "FROM movies WHERE id = 1"),
              "1000|-|7.5|1|10000|1600000000|-|0");
    EXPECT_EQ(query_one(run.db(), "SELECT name || '|' || IFNULL(tmdb_id,'-') || '|' || container_extension FROM movies WHERE id = 2"),
              "Film numéro 1 (1951)|-|mkv");
    EXPECT_EQ(query_one(run.db(), "SELECT name || '|' || geo_hint || '|' || IFNULL(epg_channel_id,'-') FROM live WHERE id = 1"),
              "TF1 HD 0|fr|-");
    EXPECT_EQ(query_one(run.db(), "SELECT tmdb_id || '|' || added FROM series WHERE id = 1"), "20000|1600000000");
    EXPECT_EQ(query_one(run.db(), "SELECT group_concat(id, ',') FROM (SELECT id FROM categories WHERE type = 'live' ORDER BY sort_order)"),
              "1,2,3,4,5");

    // The panel got exactly one "/" before player_api.php and the encoded credentials.
    auto requests = panel.requests("get_vod_streams");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/player_api.php?username=panel-user&password=s3cr%26t+P%40ss&action=get_vod_streams");
    EXPECT_EQ(requests[0].header("User-Agent").value_or(""),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
    expect_no_credentials(run, panel, r);
}

TEST(IngestCatalog, PartialRunWithOneListFailing) {
    FakePanel panel({.movies = 30, .series = 10, .live = 10});
    panel.script("get_series", {Reply::text(500, "<b>Fatal error</b>", "text/html")});
    Session run;
    auto reply = run.ingest(panel);
    ASSERT_TRUE(reply.ok) << reply.error;
    const json& r = reply.value;
    EXPECT_EQ(r["partial"], true);
    EXPECT_EQ(names(r, "failed_endpoints"), (std::vector<std::string>{"series", "series_guarded"}));
    EXPECT_TRUE(r["too_large_endpoints"].empty());
    EXPECT_EQ(r["series_count"], 0);
    EXPECT_EQ(panel.requests("get_series").size(), 5u);
    auto logs = logs_of(r);
    for (int a = 1; a <= 5; ++a)
        EXPECT_TRUE(has(logs, fmt::format("⚠ series HTTP 500 Internal Server Error (attempt {}/5)", a)));
    EXPECT_TRUE(has(logs, "⚠ series failed after 5 retries"));
    EXPECT_TRUE(has(logs, "⛔ GUARD: series vide → données existantes conservées"));
    EXPECT_TRUE(has(logs, "⛔ GUARD: series_categories gardées avec leurs éléments"));
    EXPECT_EQ(logs.back(), fmt::format("⚠ Terminé PARTIELLEMENT en {}ms: 30 movies, 0 series, 10 live (échecs: "
                                       "[\"series\", \"series_guarded\"])",
                                       r["duration_ms"].get<std::uint64_t>()));
    // The retry warnings go to the log only.
    const std::string err = run.h.stderr_text();
    for (int a = 1; a <= 4; ++a) EXPECT_NE(err.find(fmt::format("[Ingestion] Retry {}/5 dans ", a)), std::string::npos);
    auto events = run.progress();
    EXPECT_NE(std::find(events.begin(), events.end(),
                        json{{"endpoint", "series"}, {"status", "failed"}, {"error", "series failed after 5 retries"}}),
              events.end());
    EXPECT_EQ(events.back()["status"], "partial");
    expect_no_credentials(run, panel, r);
}

TEST(IngestCatalog, TooLargeListsAreRefusedWithoutRetry) {
    FakePanel panel({.movies = 20, .series = 5, .live = 5});
    Reply announced = FakePanel::json("[]");
    announced.declared_length = 536'870'912ull + 1;
    panel.script("get_live_streams", {announced});
    // A category body of exactly 16 MiB is read; the other one is a byte over.
    const std::string entry = R"([{"category_id":1,"category_name":"x"})";
    panel.script("get_vod_categories", {FakePanel::json(entry + std::string(16'777'216 - entry.size() - 1, ' ') + "]")});
    Reply over = FakePanel::json(entry);
    over.filler = ' ';
    over.filler_bytes = 16'777'216 - entry.size() + 1;
    panel.script("get_series_categories", {over});
    Session run;
    auto reply = run.ingest(panel);
    ASSERT_TRUE(reply.ok) << reply.error;
    const json& r = reply.value;
    EXPECT_EQ(names(r, "too_large_endpoints"), (std::vector<std::string>{"live", "series_categories"}));
    EXPECT_EQ(names(r, "failed_endpoints"),
              (std::vector<std::string>{"live", "series_categories", "live_guarded", "series_categories_guarded"}));
    auto logs = logs_of(r);
    EXPECT_TRUE(has(logs, "⚠ list_too_large: live refused (over 512 MB, or the catalogue over 768 MB)"));
    EXPECT_TRUE(has(logs, "⚠ list_too_large: series_categories refused (over 16 MB, or the catalogue over 768 MB)"));
    EXPECT_TRUE(has(logs, "✓ vod_categories OK (1 items)"));
    EXPECT_EQ(panel.requests("get_live_streams").size(), 1u);
    EXPECT_EQ(panel.requests("get_series_categories").size(), 1u);
}

TEST(IngestCatalog, RetriedListsAndAcceptedEmptyList) {
    FakePanel panel({.movies = 20, .series = 5, .live = 5});
    panel.script("get_vod_streams", {Reply::text(503, "busy"), FakePanel::json(panel.body_for("get_vod_streams"))});
    panel.script("get_live_streams", {Reply::text(200, "<html><body>Maintenance</body></html>", "text/html"),
                                      FakePanel::json(panel.body_for("get_live_streams"))});
    panel.script("get_series", {FakePanel::json("[]")});
    Session run;
    auto reply = run.ingest(panel);
    ASSERT_TRUE(reply.ok) << reply.error;
    const json& r = reply.value;
    EXPECT_EQ(r["movies_count"], 20);
    EXPECT_EQ(r["live_count"], 5);
    EXPECT_EQ(r["partial"], false);
    auto logs = logs_of(r);
    EXPECT_TRUE(has(logs, "⚠ movies HTTP 503 Service Unavailable (attempt 1/5)"));
    EXPECT_TRUE(has(logs, "⚠ live parse error (attempt 1/5): unreadable list: expected value at line 1 column 1"));
    EXPECT_TRUE(has(logs, "⚠ series réponse vide (attempt 1/5)"));
    EXPECT_TRUE(has(logs, "✓ series vide (2 essais) : rien de ce type chez ce fournisseur"));
    EXPECT_TRUE(has(logs, "✓ series vide et aucun en base : pas de séries chez ce fournisseur"));
    EXPECT_EQ(panel.requests("get_vod_streams").size(), 2u);
    EXPECT_EQ(panel.requests("get_series").size(), 2u);
    auto events = run.progress();
    EXPECT_NE(std::find(events.begin(), events.end(), json{{"endpoint", "series"}, {"status", "done"}, {"count", 0}}),
              events.end());
}

TEST(IngestCatalog, GuardsKeepStoredRowsAndPositionsFollowTheirFilms) {
    Session run;
    {
        FakePanel first({.movies = 40, .series = 6, .live = 6});
        ASSERT_TRUE(run.ingest(first).ok);
    }
    // The page's own table of saved positions: film 1 carries TMDB id 10000.
    exec_sql(run.db(), "CREATE TABLE playback_progress (id INTEGER PRIMARY KEY, content_type TEXT, stream_id INTEGER "
                        "UNIQUE, tmdb_id INTEGER, updated_at INTEGER, container_extension TEXT);"
                        "INSERT INTO playback_progress VALUES (1, 'movie', 1, 10000, 5, NULL);");
    {
        // An empty film list (twice) does not wipe the stored films.
        FakePanel empty({.movies = 0, .series = 6, .live = 6});
        auto reply = run.ingest(empty);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(names(reply.value, "failed_endpoints"), std::vector<std::string>{"movies_guarded"});
        EXPECT_EQ(reply.value["partial"], true);
        EXPECT_EQ(reply.value["movies_count"], 0);
        EXPECT_TRUE(reply.value["progress_relinks"].empty());
        EXPECT_EQ(query_one(run.db(), "SELECT COUNT(*) FROM movies"), "40");
    }
    {
        // A list that lost most TMDB ids is kept out too.
        FakePanel degraded({.movies = 40, .series = 6, .live = 6, .tmdb_every = 0});
        auto reply = run.ingest(degraded);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(names(reply.value, "failed_endpoints"),
                  (std::vector<std::string>{"movies_tmdb_guarded", "series_tmdb_guarded"}));
        EXPECT_TRUE(has(logs_of(reply.value), "⛔ GUARD TMDB: movies dégradé (20 → 0 TMDB IDs, seuil 10), données conservées"));
    }
    {
        // The panel re-publishes its films under new stream ids: the saved
        // position moves to the film with the same TMDB id.
        FakePanel republished({.movies = 40, .series = 6, .live = 6, .first_id = 5001});
        auto reply = run.ingest(republished);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.value["progress_relinks"], (json::array({{{"from", 1}, {"to", 5001}}})));
        // The first film has no container extension (an odd entry): nor has the position now.
        EXPECT_EQ(query_one(run.db(), "SELECT stream_id || '|' || IFNULL(container_extension, '-') FROM playback_progress"),
                  "5001|-");
    }
}

TEST(IngestCatalog, FailureAfterTheCommitIsAWarningNotAFailure) {
    FakePanel panel({.movies = 10, .series = 3, .live = 3});
    Session run;
    // A table squatting an index name makes the index re-creation fail after
    // the new catalogue is committed.
    std::filesystem::create_directories(run.h.data_dir());
    exec_sql(run.db(), "CREATE TABLE idx_movies_added (x)");
    auto reply = run.ingest(panel);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["partial"], false);
    EXPECT_EQ(reply.value["movies_count"], 10);
    auto logs = logs_of(reply.value);
    const bool warned = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
        return l.rfind("⚠ Failed to recreate indexes: ", 0) == 0;
    });
    EXPECT_TRUE(warned) << reply.value["logs"].dump(1);
    EXPECT_EQ(logs.back().rfind("✅ Terminé en ", 0), 0u);
    EXPECT_EQ(query_one(run.db(), "SELECT COUNT(*) FROM movies"), "10");
}

TEST(IngestCatalog, OddPanelShapes) {
    FakePanel panel({.movies = 30, .series = 8, .live = 8});
    // Films in the object form behind a PHP warning; series with a BOM (refused
    // as JSON, retried, then failed); channel categories as numbers-in-texts.
    panel.script("get_vod_streams",
                 {FakePanel::json("<br />\n<b>Warning</b>:  Undefined index in /home/panel/api.php on line 12<br />\n" +
                                  as_object_form(panel.body_for("get_vod_streams")))});
    panel.script("get_series", {FakePanel::json("\xEF\xBB\xBF" + panel.body_for("get_series"))});
    Session run;
    auto reply = run.ingest(panel);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["movies_count"], 30);
    EXPECT_EQ(names(reply.value, "failed_endpoints"), (std::vector<std::string>{"series", "series_guarded"}));
    EXPECT_TRUE(has(logs_of(reply.value), "⚠ series parse error (attempt 5/5): unreadable list: expected value at line 1 column 1"));
}

TEST(IngestCatalog, WrongCredentialsFailEveryList) {
    FakePanel panel({.movies = 3, .series = 3, .live = 3}, {.username = "u", .password = "right"});
    Session run;
    auto args = run.args(panel);
    args["password"] = "wrong";
    auto reply = run.h.call("ingest_catalog", args, 60s);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["failed_endpoints"].size(), 12u);
    EXPECT_TRUE(has(logs_of(reply.value),
                    "⚠ movies parse error (attempt 1/5): unreadable list: an object that is not a list at line 1 column 12"));
}

// A panel that refuses with a JSON text echoing its request (the account's
// credentials in its query) on every list: the readers' errors quote it, and
// neither the password nor its encoded form reaches a log line, note, event
// or the reply, in whatever form the panel writes the text.
TEST(IngestCatalog, ProviderTextsEchoingTheRequestCarryNoCredentials) {
    struct Case {
        const char* name;
        std::string (*body)(const FixtureRequest&);
    } cases[] = {
        {"plain", [](const FixtureRequest& r) { return json("denied: " + r.target).dump(); }},
        {"escaped", [](const FixtureRequest& r) {
             // Every character of the query escaped: no pattern can be read in the raw text.
             std::string out = "\"denied: ";
             for (unsigned char c : r.target) out += fmt::format("\\u{:04x}", c);
             return out + "\"";
         }},
        {"long", [](const FixtureRequest& r) { return json(std::string(5000, 'x') + " " + r.target).dump(); }},
        {"decoded", [](const FixtureRequest& r) {
             return json("denied: user " + form_decode(r.query_param("username").value_or("")) + " with " +
                         form_decode(r.query_param("password").value_or("")))
                 .dump();
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        FakePanel panel({.movies = 3, .series = 3, .live = 3});
        for (const char* action : {"get_vod_streams", "get_series", "get_live_streams", "get_vod_categories",
                                   "get_series_categories", "get_live_categories"})
            panel.respond(action, [&c](const FixtureRequest& r) { return FakePanel::json(c.body(r)); });
        // Every log level: the default, and everything down to trace.
        Session run(nullptr, round++ % 2 ? "trace" : "");
        auto reply = run.ingest(panel);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value["failed_endpoints"].size(), 12u) << c.name;
        const auto logs = logs_of(reply.value);
        const bool quoted = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
            return l.rfind("⚠ movies parse error (attempt 1/5): unreadable list: invalid type: string \"denied: ", 0) == 0 ||
                   l.rfind("⚠ movies parse error (attempt 1/5): unreadable list: invalid type: string \"xxxx", 0) == 0;
        });
        EXPECT_TRUE(quoted) << c.name << ": " << reply.value["logs"].dump(1);
        for (const auto& l : logs) EXPECT_LT(l.size(), 400u) << c.name << ": a quoted value is not cut: " << l;
        expect_no_credentials(run, panel, reply.value);
        const std::string everything = run.h.stderr_text() + reply.value.dump() + json(run.progress()).dump();
        EXPECT_EQ(everything.find("s3cr%26t+P%40ss"), std::string::npos) << c.name;
        EXPECT_EQ(everything.find("P@ss"), std::string::npos) << c.name;
    }
}

// A write killed between its commit and the end of its index re-creation
// leaves a complete catalogue without some indexes: the page's next
// zoq_db_load of it puts them back before it answers.
TEST(IngestCatalog, LoadingACatalogueRestoresItsMissingIndexes) {
    FakePanel panel({.movies = 20, .series = 5, .live = 5});
    Session run;
    ASSERT_TRUE(run.ingest(panel).ok);
    const std::string count = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'";
    ASSERT_EQ(query_one(run.db(), count), "6");
    exec_sql(run.db(), "DROP INDEX idx_movies_tmdb; DROP INDEX idx_live_category;");
    ASSERT_EQ(query_one(run.db(), count), "4");

    auto loaded = run.h.call("zoq_db_load", {{"db", std::string("sqlite:") + kAccountDb}});
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(query_one(run.db(), count), "6");
    EXPECT_EQ(query_one(run.db(), "SELECT sql FROM sqlite_master WHERE name = 'idx_movies_tmdb'"),
              "CREATE INDEX idx_movies_tmdb ON movies(tmdb_id)");
    EXPECT_TRUE(run.h.wait_stderr("[catalog_parser] indexes restored: idx_movies_tmdb, idx_live_category"));
    auto plan = run.h.call("zoq_db_select", {{"db", std::string("sqlite:") + kAccountDb},
                                             {"query", "EXPLAIN QUERY PLAN SELECT id FROM movies WHERE tmdb_id = 1"},
                                             {"values", json::array()}});
    ASSERT_TRUE(plan.ok) << plan.error;
    EXPECT_NE(plan.value.dump().find("idx_movies_tmdb"), std::string::npos) << plan.value.dump();

    // A database without catalogue tables is left as it is.
    const std::string other = "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f6.db";
    exec_sql(run.h.data_dir() / other, "CREATE TABLE notes (x TEXT);");
    ASSERT_TRUE(run.h.call("zoq_db_load", {{"db", "sqlite:" + other}}).ok);
    EXPECT_EQ(query_one(run.h.data_dir() / other, "SELECT group_concat(name) FROM sqlite_master"), "notes");
}

TEST(IngestCatalog, RefusedNameAndBadHost) {
    Session run;
    FakePanel panel({.movies = 1});
    auto args = run.args(panel);
    args["dbName"] = "../evil.db";
    auto refused = run.h.call("ingest_catalog", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Invalid database name rejected: ../evil.db");
    EXPECT_TRUE(run.progress().empty());
    EXPECT_TRUE(panel.requests().empty());
    // A host without a scheme sends nothing and ends as a partial report.
    args = run.args(panel);
    args["host"] = "panel.test:8080";
    auto partial = run.h.call("ingest_catalog", args, 60s);
    ASSERT_TRUE(partial.ok) << partial.error;
    EXPECT_EQ(partial.value["failed_endpoints"].size(), 12u);
    EXPECT_EQ(partial.value["partial"], true);
}

TEST(IngestCatalog, DeadlineEndsAHangingList) {
    FakePanel panel({.movies = 5, .series = 5, .live = 5});
    panel.script("get_live_categories", {Reply::stall()});
    // A 6 s deadline: ample for the five other lists of five items, which
    // must all arrive before it for the report below.
    Session run("0.01");
    auto reply = run.ingest(panel);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(has(logs_of(reply.value), "⚠ live_categories timed out"));
    EXPECT_EQ(names(reply.value, "failed_endpoints"),
              (std::vector<std::string>{"live_categories", "live_categories_guarded"}));
}

TEST(IngestCatalog, CancelWhileDownloadingStopsAndWritesNothing) {
    FakePanel panel({.movies = 5, .series = 5, .live = 5});
    panel.script("get_vod_streams", {Reply::stall()});
    Session run;
    const int id = run.h.send("ingest_catalog", run.args(panel));
    ASSERT_TRUE(wait_until([&] { return run.progress().size() >= 6; }));
    ASSERT_EQ(run.progress().size(), 6u);  // started + five lists done; the films hang
    // The films' download never ends: only the cancel can end the run (the
    // bound only catches one that never hears it, far below the 600 s deadline).
    ASSERT_TRUE(run.h.call("cancel_catalog_ingestion").ok);
    auto reply = run.h.wait(id, 60s);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Catalogue loading cancelled");
    auto events = run.progress();
    EXPECT_EQ(events.back(), (json{{"endpoint", "movies"}, {"status", "failed"}, {"error", "movies cancelled"}}));
    EXPECT_FALSE(std::filesystem::exists(run.db()));
    run.h.finish();
    EXPECT_TRUE(run.h.wait_stderr("[Ingestion] Arrêté avant l'écriture (déconnexion)"));
}

TEST(IngestCatalog, CancelAfterTheLockIsTakenDoesNotStopTheWrite) {
    FakePanel panel({.movies = 150000, .series = 10, .live = 10});
    Session run;
    const int id = run.h.send("ingest_catalog", run.args(panel));
    // The limits are far above the few seconds this takes, so that a
    // sanitizer build on a loaded machine passes too.
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : run.progress())
            if (e.value("phase", "") == "sqlite") return true;
        return false;
    }, 300s));
    ASSERT_TRUE(run.h.call("cancel_catalog_ingestion").ok);
    auto reply = run.h.wait(id, 300s);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value["movies_count"], 150000) << reply.value["logs"].dump(1);
}

}  // namespace
}  // namespace zoq::test
