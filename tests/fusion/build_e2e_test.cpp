// build_fusion_index end to end: zoq-harness merges per-source catalogues that
// ingest_catalog loaded from fake panels on loopback (overlapping TMDB ids,
// release tags, categories and channels named differently), with missing,
// marked and unreadable sources; and a large catalogue, copied under several
// source names, for the runs that must be caught in flight: abort, full reset,
// a second build, and a kill -9 of the process.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <thread>

#include "db_file.hpp"
#include "fake_panel.hpp"
#include "harness_client.hpp"

namespace zoq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The account id is part of every database name below. A build refuses a source file whose account
// differs from the one in the index name, so these names have to share it.
const std::string kAccount = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const std::string kAccountDb = "zoqplayer_" + kAccount + ".db";
const std::string kIndexDb = "zoqidx_" + kAccount + ".db";
// When all five are sent in this order, a source's position here is the source_rank found in the
// index: 0 for the first, 1 for the second.
const std::string kSource[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                               "33333333-3333-4333-8333-333333333333", "44444444-4444-4444-8444-444444444444",
                               "55555555-5555-4555-8555-555555555555"};

// The name holds both the account and the source id. A build compares both with the request, so an
// entry pairing one source's id with another's file is refused.
std::string source_file(const std::string& id) { return "zoqcat_" + kAccount + "_" + id + ".db"; }
json source_entry(const std::string& id) { return {{"id", id}, {"file", source_file(id)}}; }

// Rows of a query on a database file, each row as its columns' texts ("NULL" for null).
std::vector<std::vector<std::string>> rows(const std::filesystem::path& file, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    // Opened read-only, so that a check on a missing file fails here and does not create an empty
    // database.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // SQL that does not compile is recorded as a test failure and gives no rows. The statement is
    // then still null, which sqlite3_finalize accepts.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i)
                row.push_back(sqlite3_column_type(s, i) == SQLITE_NULL
                                  ? "NULL"
                                  : reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
            out.push_back(std::move(row));
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}
// The raw JSON body of each list a panel serves. A list left alone stays "[]", a valid empty
// answer, which is how the second provider comes to have no series.
struct PanelLists {
    std::string movies = "[]", series = "[]", live = "[]";
    std::string vod_categories = "[]", series_categories = "[]", live_categories = "[]";
};

std::unique_ptr<FakePanel> scripted_panel(const PanelLists& lists) {
    // The panel starts with an empty generated catalogue and each of the six list requests gets a
    // fixed text. A test can thus decide whether an id arrives as a string, a number, a blank or
    // not at all.
    auto panel = std::make_unique<FakePanel>(PanelCatalog{});
    panel->script("get_vod_streams", {FakePanel::json(lists.movies)});
    panel->script("get_series", {FakePanel::json(lists.series)});
    panel->script("get_live_streams", {FakePanel::json(lists.live)});
    panel->script("get_vod_categories", {FakePanel::json(lists.vod_categories)});
    panel->script("get_series_categories", {FakePanel::json(lists.series_categories)});
    panel->script("get_live_categories", {FakePanel::json(lists.live_categories)});
    return panel;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper: the
// calling test goes on and meets the missing catalogue later.
void ingest(Harness& h, const FakePanel& panel, const std::string& db_name) {
    auto reply = h.call("ingest_catalog", panel.account_args(db_name), 300s);
    ASSERT_TRUE(reply.ok) << reply.error;
}

HarnessReply build(Harness& h, const json& sources, std::chrono::milliseconds timeout = 300s) {
    return h.call("build_fusion_index", {{"indexDbName", kIndexDb}, {"sources", sources}}, timeout);
}

// The tests compare the whole reply with this object, so a key added to or dropped from the reply
// fails them as well as a wrong count. Key order does not matter in the comparison.
json built_status(std::int64_t titles, std::int64_t offers, std::int64_t channels, std::int64_t streams,
                  std::int64_t categories, std::vector<std::string> missing, std::vector<std::string> failed) {
    return {{"status", "built"},  {"titles", titles},         {"offers", offers},
            {"channels", channels}, {"streams", streams},     {"categories", categories},
            {"missingSources", missing}, {"failedSources", failed}};
}

// A stopped build reports zeros and empty lists, whatever it had already counted when it stopped.
const json kStopped = {{"status", "stopped"}, {"titles", 0},         {"offers", 0},
                       {"channels", 0},       {"streams", 0},        {"categories", 0},
                       {"missingSources", json::array()},            {"failedSources", json::array()}};

// Two providers carrying the same titles and channels under their own names.
PanelLists first_provider() {
    PanelLists l;
    // Three kinds of film: one with a TMDB id the other provider has too, one with an empty id,
    // and one whose id, 1399, is also that of the series below. The last one's category, 99, is
    // not in the category list.
    l.movies = R"([
      {"stream_id":1,"name":"[FR] Fight Club (1999) - FHD","tmdb":"550","added":"1600000000","category_id":"10",
       "container_extension":"mkv","stream_icon":"http://img.test/fc1.jpg","rating":"8.4"},
      {"stream_id":2,"name":"Solo Film","tmdb":"","category_id":"10","container_extension":"mp4"},
      {"stream_id":3,"name":"Thrones, the film","tmdb":"1399","category_id":"99"}])";
    l.series = R"([{"series_id":1,"name":"Game of Thrones [MULTI]","tmdb_id":"1399","category_id":"20",
                    "last_modified":"1700000000"}])";
    // The second channel's guide id is two spaces, which has to count as no guide id.
    l.live = R"([
      {"stream_id":100,"name":"FR: TF1 HD","epg_channel_id":"TF1.fr","category_id":"30",
       "stream_icon":"http://logo.test/tf1.png"},
      {"stream_id":101,"name":"Arte","epg_channel_id":"  ","category_id":"30"}])";
    l.vod_categories = R"([{"category_id":"10","category_name":"FR| Action"}])";
    // The category id is a number here while the series refers to it as the string "20"; the two
    // must still meet.
    l.series_categories = R"([{"category_id":20,"category_name":"Séries TV"}])";
    l.live_categories = R"([{"category_id":"30","category_name":"FR| Généraliste"}])";
    return l;
}

PanelLists second_provider() {
    PanelLists l;
    // The id 550 is a number here and a string at the first provider, and both must give one
    // title. An id of "0" counts as none, so this Solo Film stays apart from the other one.
    l.movies = R"([
      {"stream_id":7,"name":"Fight Club VOSTFR 720p","tmdb":550,"category_id":"5","stream_icon":"http://img.test/fc2.jpg"},
      {"stream_id":8,"name":"Solo Film","tmdb":"0","category_id":"6"}])";
    l.live = R"([{"stream_id":200,"name":"TF1 FHD","epg_channel_id":"tf1.fr","category_id":"7"}])";
    l.vod_categories = R"([{"category_id":"5","category_name":"FR - Action"},{"category_id":"6","category_name":"---"}])";
    l.live_categories = R"([{"category_id":"7","category_name":"TNT"}])";
    return l;
}

TEST(BuildFusionIndex, MergesProvidersAndReportsMissingMarkedAndUnreadableSources) {
    TempDir dir;
    Harness h(dir.path());
    {
        // The panels live only for this block. The build below works from the database files
        // alone.
        auto p1 = scripted_panel(first_provider());
        auto p2 = scripted_panel(second_provider());
        ingest(h, *p1, source_file(kSource[0]));
        ingest(h, *p2, source_file(kSource[1]));
    }
    const auto data = h.data_dir();
    // kSource[2]: no file. kSource[3]: a catalogue being deleted. kSource[4]: not a database.
    std::filesystem::copy_file(data / source_file(kSource[1]), data / source_file(kSource[3]));
    std::ofstream(data / (source_file(kSource[3]) + ".delete-pending")).put('\n');
    std::ofstream(data / source_file(kSource[4])) << "this is not an SQLite database, only text\n";
    std::ofstream(data / (kIndexDb + ".delete-pending")).put('\n');  // an earlier index deletion

    json sources = json::array();
    for (const auto& id : kSource) sources.push_back(source_entry(id));
    // A source may be given as an object or as an [id, file] array. Mixing both in one request
    // shows that each entry is read on its own.
    sources[1] = json::array({kSource[1], source_file(kSource[1])});  // the pair form reads alike
    auto reply = build(h, sources);
    ASSERT_TRUE(reply.ok) << reply.error;
    // Titles: film 550 merged, film 1399, series 1399 and two Solo Films make 5. Offers: 3 + 2
    // films and 1 series make 6. The two TF1 streams share a channel and Arte has its own: 2
    // channels, 3 streams. An absent or marked file is missing; an unreadable one is failed.
    EXPECT_EQ(reply.value, built_status(5, 6, 2, 3, 4, {kSource[2], kSource[3]}, {kSource[4]}));

    const auto index = data / kIndexDb;
    EXPECT_FALSE(std::filesystem::exists(data / (kIndexDb + ".build-tmp")));
    // Publishing a new index cancels the deletion asked for the old one, or the new file would be
    // deleted in its place. A source's marker is not the build's to remove and must stay.
    EXPECT_FALSE(std::filesystem::exists(data / (kIndexDb + ".delete-pending")));
    EXPECT_TRUE(std::filesystem::exists(data / (source_file(kSource[3]) + ".delete-pending")));

    // One title per TMDB id and kind; solo titles stay apart even with equal names.
    using Rows = std::vector<std::vector<std::string>>;
    // The merged film keeps the name and icon of the first source that has it. Its year comes from
    // the "(1999)" in that name, as no list has a year field. The kind is part of a title's
    // identity: film 1399 and series 1399 are two rows.
    EXPECT_EQ(rows(index, "SELECT kind, group_key, name, year, tmdb_id, icon, added, rating, offer_count FROM titles "
                          "ORDER BY kind, group_key"),
              (Rows{{"movie", "solo:" + kSource[0] + ":2", "Solo Film", "NULL", "NULL", "NULL", "NULL", "NULL", "1"},
                    {"movie", "solo:" + kSource[1] + ":8", "Solo Film", "NULL", "NULL", "NULL", "NULL", "NULL", "1"},
                    {"movie", "tmdb:1399", "Thrones, the film", "NULL", "1399", "NULL", "NULL", "NULL", "1"},
                    {"movie", "tmdb:550", "[FR] Fight Club (1999) - FHD", "1999", "550", "http://img.test/fc1.jpg",
                     "1600000000", "8.4", "2"},
                    {"series", "tmdb:1399", "Game of Thrones [MULTI]", "NULL", "1399", "NULL", "1700000000", "NULL",
                     "1"}}));
    // Each offer keeps what its own provider's name says: "720p" reads as HD and "[FR]" as VF.
    // "FR| Action" and "FR - Action" both reduce to the key fr:action, which lets the categories
    // merge.
    EXPECT_EQ(rows(index, "SELECT o.source_id, o.source_rank, o.stream_id, o.quality, o.language, "
                          "o.container_extension, o.category_key FROM offers o JOIN titles t ON t.id = o.title_id "
                          "WHERE t.group_key = 'tmdb:550' ORDER BY o.source_rank"),
              (Rows{{kSource[0], "0", "1", "FHD", "VF", "mkv", "fr:action"},
                    {kSource[1], "1", "7", "HD", "VOSTFR", "NULL", "fr:action"}}));
    // A category id without a key ("---") or without a category row gives no key.
    EXPECT_EQ(query_one(index, "SELECT COUNT(*) FROM offers WHERE category_key IS NULL"), "2");
    EXPECT_EQ(query_one(index, "SELECT language FROM offers WHERE kind = 'series'"), "MULTI");

    // The same channel under two names and guide ids that differ in case; a
    // blank guide id gives a channel of its own.
    EXPECT_EQ(rows(index, "SELECT group_key, icon, epg_id, stream_count FROM channels ORDER BY group_key"),
              (Rows{{"epg:tf1.fr:fr:tf1", "http://logo.test/tf1.png", "TF1.fr", "2"},
                    {"solo:" + kSource[0] + ":101", "NULL", "NULL", "1"}}));
    EXPECT_EQ(rows(index, "SELECT s.source_id, s.stream_id, s.quality, s.category_key FROM channel_streams s "
                          "JOIN channels c ON c.id = s.channel_id WHERE c.group_key = 'epg:tf1.fr:fr:tf1' "
                          "ORDER BY s.source_rank"),
              (Rows{{kSource[0], "100", "HD", "fr:generaliste"}, {kSource[1], "200", "FHD", "tnt"}}));

    // Categories meaning the same merge; the first source names them.
    EXPECT_EQ(rows(index, "SELECT type, key, name, source_rank, sort_order, part_count FROM categories "
                          "ORDER BY type, key"),
              (Rows{{"live", "fr:generaliste", "FR| Généraliste", "0", "0", "1"},
                    {"live", "tnt", "TNT", "1", "0", "1"},
                    {"movie", "fr:action", "FR| Action", "0", "0", "2"},
                    {"series", "series tv", "Séries TV", "0", "0", "1"}}));
    // Six categories came in, and the "---" one leaves no part: 3 + 1 = 4 from the first
    // provider's three and the second's Action, and TNT makes 5.
    EXPECT_EQ(query_one(index, "SELECT COUNT(*) FROM category_parts"), "5");
    // The stored list is the request's, in its order, with the missing and the failed sources
    // included.
    EXPECT_EQ(rows(index, "SELECT key, value FROM meta ORDER BY key"),
              (Rows{{"sources", json(std::vector<std::string>(std::begin(kSource), std::end(kSource))).dump()},
                    {"version", "2"}}));
    EXPECT_EQ(query_one(index, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "6");
    EXPECT_TRUE(h.wait_stderr("[FusionIndex] Une source illisible est laissée hors de l'index"));
    EXPECT_TRUE(h.wait_stderr("[FusionIndex] Index construit : 5 titres, 6 offres, 2 chaînes"));

    // A second build replaces the index as a whole.
    auto again = build(h, json::array({source_entry(kSource[1])}));
    ASSERT_TRUE(again.ok) << again.error;
    // The second provider alone has two films, one channel and the categories fr:action and tnt.
    // Anything left from the first build would raise these counts.
    EXPECT_EQ(again.value, built_status(2, 2, 1, 1, 2, {}, {}));
    EXPECT_EQ(query_one(index, "SELECT COUNT(*) FROM titles"), "2");
}

TEST(BuildFusionIndex, EmptyRequestAndRefusedRequests) {
    TempDir dir;
    Harness h(dir.path());
    // No ingest runs in this test, so the data folder is made here before a build has to write in
    // it.
    std::filesystem::create_directories(h.data_dir());
    auto empty = build(h, json::array());
    ASSERT_TRUE(empty.ok) << empty.error;
    // An empty source list is a valid request: it publishes an index with no rows, whose stored
    // source list is "[]".
    EXPECT_EQ(empty.value, built_status(0, 0, 0, 0, 0, {}, {}));
    EXPECT_EQ(query_one(h.data_dir() / kIndexDb, "SELECT value FROM meta WHERE key = 'sources'"), "[]");

    // An abort while nothing runs does not reach the next build.
    EXPECT_TRUE(h.call("abort_fusion_index").value.is_null());
    EXPECT_EQ(build(h, json::array()).value.at("status"), "built");

    const std::string other_account = "zoqcat_9b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5_" + kSource[0] + ".db";
    json seventeen = json::array();
    // These entries are malformed too, yet the expected error is the one about their number, so
    // the limit is checked before the names. Seventeen is the smallest list refused.
    for (int i = 0; i < 17; ++i) seventeen.push_back({{"id", "x"}, {"file", "y"}});
    const std::pair<json, std::string> refused[] = {
        {json::array({source_entry(kSource[0]), source_entry(kSource[0])}), "Fusion index: a source is listed twice"},
        {json::array({source_entry(kSource[0]), source_entry(kSource[0]), {{"id", kSource[0]}, {"file", other_account}}}),
         "Fusion index: a source file does not match its space or its id"},
        {json::array({{{"id", kSource[1]}, {"file", source_file(kSource[0])}}}),
         "Fusion index: a source file does not match its space or its id"},
        {json::array({{{"id", "AB"}, {"file", "zoqcat_" + kAccount + "_1111111A-1111-4111-8111-111111111111.db"}}}),
         "Invalid database name rejected: zoqcat_" + kAccount + "_1111111A-1111-4111-8111-111111111111.db"},
        {seventeen, "Fusion index: too many sources"},
    };
    for (const auto& [sources, error] : refused) EXPECT_EQ(build(h, sources).error, error) << sources.dump();
    EXPECT_EQ(h.call("build_fusion_index", {{"indexDbName", "zoqidx_0B2F4C6E-1A3B-4C5D-8E9F-A0B1C2D3E4F5.db"},
                                            {"sources", json::array()}})
                  .error,
              "Invalid index name rejected");
    // An array of one element is neither of the two accepted forms, so the arguments fail to parse
    // and the build is never reached.
    auto one_element = h.call("build_fusion_index",
                              {{"indexDbName", kIndexDb}, {"sources", json::array({json::array({kSource[0]})})}});
    EXPECT_FALSE(one_element.ok);
    // rfind with position 0 is a prefix test; the detail after the prefix is left open.
    EXPECT_EQ(one_element.error.rfind("invalid args `sources` for command `build_fusion_index`", 0), 0u)
        << one_element.error;
}

// ---- builds caught while they run ----

// A large catalogue loaded once by ingest_catalog and copied under each
// source name a test needs: four copies make a build of about 300,000 rows.
class RunningBuild : public ::testing::Test {
protected:
    // Runs once for the whole suite, as ingesting this catalogue is the slow part. Each test then
    // works on file copies in a folder of its own and cannot disturb the others.
    static void SetUpTestSuite() {
        template_dir_ = new TempDir();
        // One copy holds 60,000 films, 6,000 series and 6,000 channels, which is 72,000 rows; four
        // copies make 288,000.
        FakePanel panel({.movies = 60000, .series = 6000, .live = 6000, .categories = 20});
        Harness h(template_dir_->path());
        ingest(h, panel, source_file(kSource[0]));
        // The harness has to end before the file is used as a template, so that the database is
        // closed and its log written back.
        h.finish();
        template_file_ = h.data_dir() / source_file(kSource[0]);
        // Only the .db file is copied later. Rows still waiting in a non-empty -wal file would be
        // absent from every copy, so the suite refuses to start from one.
        ASSERT_FALSE(std::filesystem::exists(template_file_.string() + "-wal") &&
                     std::filesystem::file_size(template_file_.string() + "-wal") > 0);
    }
    static void TearDownTestSuite() {
        delete template_dir_;
        template_dir_ = nullptr;
    }

    // Copies of the large catalogue for the first n sources; their entries.
    static json plant_sources(const std::filesystem::path& data, int n) {
        std::filesystem::create_directories(data);
        json out = json::array();
        for (int i = 0; i < n; ++i) {
            std::filesystem::copy_file(template_file_, data / source_file(kSource[i]),
                                       std::filesystem::copy_options::overwrite_existing);
            out.push_back(source_entry(kSource[i]));
        }
        return out;
    }

    // Starts the four-source build and returns once its temporary file exists.
    static int start_large_build(Harness& h, const json& sources) {
        // Sent without waiting for the answer. The caller gets the command's id and collects the
        // reply later with wait.
        const int id = h.send("build_fusion_index", {{"indexDbName", kIndexDb}, {"sources", sources}});
        const auto tmp = h.data_dir() / (kIndexDb + ".build-tmp");
        // The temporary file is the sign that the build is under way. An abort sent before that
        // could find nothing running, and such an abort does not reach a later build.
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(tmp); }, 120s));
        return id;
    }

    static TempDir* template_dir_;
    static std::filesystem::path template_file_;
};
TempDir* RunningBuild::template_dir_ = nullptr;
std::filesystem::path RunningBuild::template_file_;

TEST_F(RunningBuild, AbortStopsTheBuildAndKeepsThePreviousIndex) {
    TempDir dir;
    Harness h(dir.path());
    const json sources = plant_sources(h.data_dir(), 4);
    // This small build publishes the index that must survive the stopped one.
    auto previous = build(h, json::array({sources[0]}));
    ASSERT_TRUE(previous.ok) << previous.error;
    const auto index = h.data_dir() / kIndexDb;
    const std::string marker = index.string() + ".delete-pending";
    // Planted after the first build, since a successful publication removes the marker. Found
    // again at the end, it shows that the stopped build never reached that step.
    std::ofstream(marker).put('\n');

    const int id = start_large_build(h, sources);
    // The abort itself answers null. Whether the build stopped is told by the build's own reply,
    // which is a success with the status "stopped" and not an error.
    EXPECT_TRUE(h.call("abort_fusion_index").value.is_null());
    auto reply = h.wait(id, 300s);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, kStopped);
    EXPECT_FALSE(std::filesystem::exists(index.string() + ".build-tmp"));
    // SQLite keeps a rollback journal beside the database it writes, so a stopped build has two
    // files to clear away.
    EXPECT_FALSE(std::filesystem::exists(index.string() + ".build-tmp-journal"));
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(query_one(index, "SELECT COUNT(*) FROM titles"), std::to_string(previous.value.at("titles").get<int>()));
}

TEST_F(RunningBuild, SecondBuildIsBusyWhileARefusedRequestKeepsItsOwnError) {
    TempDir dir;
    Harness h(dir.path());
    const json sources = plant_sources(h.data_dir(), 4);
    const int id = start_large_build(h, sources);
    // A valid request made during a build is answered with the status "busy". It is neither queued
    // nor reported as an error.
    auto second = build(h, json::array({sources[0]}));
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.value, json({{"status", "busy"}, {"titles", 0}, {"offers", 0}, {"channels", 0}, {"streams", 0},
                                  {"categories", 0}, {"missingSources", json::array()}, {"failedSources", json::array()}}));
    // The bad index name is reported even while another build runs, so a request is validated
    // before it can be found busy.
    EXPECT_EQ(h.call("build_fusion_index", {{"indexDbName", "zoqidx_nope.db"}, {"sources", json::array()}}).error,
              "Invalid index name rejected");
    auto first = h.wait(id, 300s);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value.at("status"), "built");  // the running build was not disturbed
    // 4 copies of one catalogue: every offer is there, TMDB titles merged.
    EXPECT_EQ(first.value.at("offers"), 4 * (60000 + 6000));
    EXPECT_EQ(first.value.at("streams"), 4 * 6000);
}

TEST_F(RunningBuild, FullResetDuringABuildStopsIt) {
    TempDir dir;
    Harness h(dir.path());
    const json sources = plant_sources(h.data_dir(), 4);
    const int id = start_large_build(h, sources);
    // The reset is sent while the build is still running and is given the account database's name.
    // The build's reply is collected only after the reset has answered.
    auto reset = h.call("full_reset", {{"dbName", kAccountDb}}, 300s);
    ASSERT_TRUE(reset.ok) << reset.error;
    auto reply = h.wait(id, 300s);
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, kStopped);
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / (kIndexDb + ".build-tmp")));
    // The source catalogue is gone, or, when the build still held it after
    // the reset's wait for it to stop (a loaded machine), marked so that the
    // next start deletes it.
    const auto source = h.data_dir() / source_file(kSource[0]);
    EXPECT_TRUE(!std::filesystem::exists(source) ||
                std::filesystem::exists(h.data_dir() / (source_file(kSource[0]) + ".delete-pending")))
        << source;
    // Once the reset is over, builds run again.
    EXPECT_EQ(build(h, json::array()).value.at("status"), "built");
}

TEST_F(RunningBuild, KillDuringABuildLeavesThePreviousIndexUsable) {
    TempDir dir;
    // Declared outside the block because the count is needed again after the first harness is
    // gone.
    std::string previous_titles;
    {
        // This harness lives only in the block, so the second one opens the same folder with no
        // other process using it.
        Harness h(dir.path());
        const json sources = plant_sources(h.data_dir(), 4);
        auto previous = build(h, json::array({sources[0]}));
        ASSERT_TRUE(previous.ok) << previous.error;
        previous_titles = std::to_string(previous.value.at("titles").get<int>());
        start_large_build(h, sources);
        std::this_thread::sleep_for(200ms);  // well into the merge
        // A process ended by a signal is reported as 128 plus the signal's number; SIGKILL is 9,
        // so 137.
        EXPECT_EQ(h.kill_now(), 128 + 9);
        const auto index = h.data_dir() / kIndexDb;
        // Read before any restart, so the result owes nothing to a repair at the next start. The
        // build was writing to its temporary file and had not touched the published index.
        EXPECT_EQ(query_one(index, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(query_one(index, "SELECT COUNT(*) FROM titles"), previous_titles);
    }
    // The next start clears the leftover of the cut build, and builds work again.
    Harness h(dir.path());
    // No command has been sent to this harness yet, so the clearing belongs to its start and not
    // to the next build.
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / (kIndexDb + ".build-tmp")));
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / (kIndexDb + ".build-tmp-journal")));
    // The second source is an identical copy of the first, so a build from it alone must give the
    // same number of titles as the build made before the kill.
    EXPECT_EQ(build(h, json::array({source_entry(kSource[1])})).value.at("titles").dump(), previous_titles);
}

}  // namespace
}  // namespace zoq::test
