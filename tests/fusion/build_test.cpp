// The build steps and the publication in process, on small SQLite files made
// for the case: catalogues of older shapes (no categories table, no
// sort_order, no container_extension), a source with a row that cannot be
// read, stop requests at the polls, and the faults of the publication.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include <fstream>

#include "fusion/commands.hpp"
#include "fusion/index_build.hpp"
#include "harness_client.hpp"
#include "storage/db_files.hpp"

namespace zoq::fusion {
namespace {

namespace fs = std::filesystem;

const std::string kAccount = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const std::string kIndexDb = "zoqidx_" + kAccount + ".db";
std::string id_of(int n) { return fmt::format("{:08d}-1111-4111-8111-111111111111", n); }
core::IndexSource source(int n) { return {id_of(n), "zoqcat_" + kAccount + "_" + id_of(n) + ".db"}; }

void exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}

std::vector<std::string> column(const fs::path& file, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW)
        out.push_back(sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL"
                                                                : reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

struct Folder {
    test::TempDir dir;
    fs::path path(const core::IndexSource& s) const { return dir.path() / s.file; }
    fs::path index() const { return dir.path() / kIndexDb; }
    fs::path tmp() const { return dir.path() / (kIndexDb + ".build-tmp"); }
};

auto never = [] { return false; };

TEST(WriteFusionIndex, OlderCatalogueShapesAndAnUnreadableSource) {
    Folder f;
    // An old catalogue: no movies table, categories without sort_order, live
    // without geo_hint and sort_order.
    exec(f.path(source(1)),
         "CREATE TABLE categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL);"
         "INSERT INTO categories VALUES ('9', 'Zeta', 'live'), ('3', 'Alpha', 'live');"
         "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, icon TEXT, category_id TEXT, epg_channel_id TEXT);"
         "INSERT INTO live VALUES (5, 'FR: TF1 HD', NULL, '9', 'TF1.fr'), (6, 'Arte', NULL, '3', NULL);"
         "CREATE TABLE series (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL);"
         "INSERT INTO series VALUES (1, 1399, 'GoT');");
    // Films without container_extension and without any categories table.
    exec(f.path(source(2)),
         "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT, added INTEGER, sort_order INTEGER);"
         "INSERT INTO movies VALUES (1, 550, 'Fight Club', NULL, 2), (2, -4, 'Own', 1700000000, 1);"
         "CREATE TABLE series (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL);"
         "INSERT INTO series VALUES (1, 1399, 'Game of Thrones');"
         "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, epg_channel_id TEXT);"
         "INSERT INTO live VALUES (8, 'TF1 FHD', 'tf1.fr');");
    // A film without a name makes the whole source unreadable.
    exec(f.path(source(3)),
         "CREATE TABLE categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL);"
         "INSERT INTO categories VALUES ('1', 'Drame', 'movie');"
         "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT);"
         "INSERT INTO movies VALUES (1, 550, 'Fight Club'), (2, 551, NULL);");
    std::ofstream(f.tmp()) << "a leftover of an earlier build";

    auto r = write_fusion_index(f.dir.path(), kIndexDb, {source(1), source(2), source(3)}, never);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, "built");
    EXPECT_EQ(r->failed_sources, std::vector<std::string>{id_of(3)});
    EXPECT_EQ(r->titles, 3);  // series tmdb:1399, film tmdb:550, film solo (negative TMDB id)
    EXPECT_EQ(r->offers, 4);
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->streams, 3);
    EXPECT_EQ(r->categories, 2);

    const fs::path tmp = f.tmp();  // not published here
    EXPECT_EQ(column(tmp, "SELECT key || '/' || sort_order || '/' || source_rank FROM categories ORDER BY rowid"),
              (std::vector<std::string>{"zeta/0/0", "alpha/0/0"}));  // rowid order, sort order 0
    EXPECT_EQ(column(tmp, "SELECT COUNT(*) FROM category_parts WHERE source_id = '" + id_of(2) + "'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(column(tmp, "SELECT COUNT(*) FROM offers WHERE source_id = '" + id_of(3) + "'"),
              std::vector<std::string>{"0"});  // the unreadable source's savepoint was rolled back
    EXPECT_EQ(column(tmp, "SELECT COUNT(*) FROM categories WHERE key = 'drame'"), std::vector<std::string>{"0"});
    EXPECT_EQ(column(tmp, "SELECT group_key || '/' || COALESCE(container_extension, 'NULL') || '/' || "
                          "COALESCE(added, 'NULL') FROM offers JOIN titles ON titles.id = offers.title_id "
                          "WHERE offers.kind = 'movie' ORDER BY stream_id"),
              (std::vector<std::string>{"tmdb:550/NULL/NULL", "solo:" + id_of(2) + ":2/NULL/1700000000"}));
    EXPECT_EQ(column(tmp, "SELECT name || '/' || offer_count || '/' || added FROM titles WHERE kind = 'series'"),
              std::vector<std::string>{"GoT/2/0"});  // met twice without a time: 0
    EXPECT_EQ(column(tmp, "SELECT stream_count FROM channels WHERE group_key = 'epg:tf1.fr:fr:tf1'"),
              std::vector<std::string>{"2"});
}

// Rows an unreadable source wrote before its bad row are rolled back: the
// titles and channels it added are unknown to the sources after it, which
// write them anew under the ids the engine gives again, and the rows it merged
// keep the values they had before it.
TEST(WriteFusionIndex, SourceAfterAnUnreadableOneWritesTheRowsItRolledBack) {
    Folder f;
    const std::string films = "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT, icon TEXT);";
    const std::string live = "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, epg_channel_id TEXT);";
    exec(f.path(source(1)), films + "INSERT INTO movies VALUES (1, 10, 'Ten', NULL);" + live +
                                "INSERT INTO live VALUES (1, 'Arte', 'arte.fr');");
    // Merges "Ten" (giving it an icon) and Arte, adds "Eleven" and TF1, then
    // a channel without a name (read last) makes it unreadable.
    exec(f.path(source(2)), films +
                                "INSERT INTO movies VALUES (1, 10, 'Ten again', 'x.jpg'), (2, 11, 'Eleven', NULL);"
                                "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT, epg_channel_id TEXT);"
                                "INSERT INTO live VALUES (1, 'Arte', 'arte.fr'), (2, 'TF1', 'tf1.fr'), (3, NULL, NULL);");
    exec(f.path(source(3)), films + "INSERT INTO movies VALUES (1, 11, 'Eleven', 'y.jpg'), (2, 10, 'Ten', NULL);" +
                                live + "INSERT INTO live VALUES (1, 'TF1', 'tf1.fr'), (2, 'Arte', 'arte.fr');");

    auto r = write_fusion_index(f.dir.path(), kIndexDb, {source(1), source(2), source(3)}, never);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->failed_sources, std::vector<std::string>{id_of(2)});
    EXPECT_EQ(r->titles, 2);
    EXPECT_EQ(r->offers, 3);
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->streams, 3);
    EXPECT_EQ(column(f.tmp(), "SELECT id || '/' || group_key || '/' || COALESCE(icon, 'NULL') || '/' || offer_count || "
                              "'/' || (SELECT COUNT(*) FROM offers WHERE title_id = titles.id) FROM titles ORDER BY id"),
              (std::vector<std::string>{"1/tmdb:10/NULL/2/2", "2/tmdb:11/y.jpg/1/1"}));
    EXPECT_EQ(column(f.tmp(), "SELECT id || '/' || group_key || '/' || stream_count || '/' || "
                              "(SELECT COUNT(*) FROM channel_streams WHERE channel_id = channels.id) FROM channels "
                              "ORDER BY id"),
              (std::vector<std::string>{"1/epg:arte.fr:fr:arte/2/2", "2/epg:tf1.fr:fr:tf1/1/1"}));
}

TEST(WriteFusionIndex, StopRequestsEndTheBuildWithoutLeavingFiles) {
    Folder f;
    std::string rows;
    for (int i = 0; i < 2500; ++i) rows += fmt::format("{}('{}', 'Genre {}', 'movie')", i ? "," : "", i, i);
    exec(f.path(source(1)), "CREATE TABLE categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL);"
                            "INSERT INTO categories VALUES " + rows + ";");
    exec(f.path(source(2)), "CREATE TABLE movies (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                            "INSERT INTO movies VALUES (1, 'A'), (2, 'B');");

    int polls = 0;
    auto during_categories = write_fusion_index(f.dir.path(), kIndexDb, {source(1)}, [&] { return ++polls > 0; });
    ASSERT_TRUE(during_categories.ok()) << during_categories.error();
    EXPECT_EQ(during_categories->status, "stopped");
    EXPECT_EQ(polls, 1);  // at the 2000th row
    EXPECT_FALSE(fs::exists(f.tmp()));
    EXPECT_FALSE(fs::exists(f.dir.path() / (kIndexDb + ".build-tmp-journal")));

    // Films are read ahead of their writes: the polls still fall on every
    // 2000th row written, and a stop leaves the rows read ahead unwritten.
    std::string films;
    for (int i = 1; i <= 5000; ++i) films += fmt::format("{}({}, 'Film {}')", i > 1 ? "," : "", i, i);
    exec(f.path(source(3)), "CREATE TABLE movies (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                            "INSERT INTO movies VALUES " + films + ";");
    polls = 0;
    auto during_films = write_fusion_index(f.dir.path(), kIndexDb, {source(3)}, [&] { return ++polls > 1; });
    ASSERT_TRUE(during_films.ok()) << during_films.error();
    EXPECT_EQ(during_films->status, "stopped");
    EXPECT_EQ(polls, 2);  // at the 2000th and the 4000th row
    EXPECT_FALSE(fs::exists(f.tmp()));

    // Under 2000 rows the only poll is the one after the commit.
    polls = 0;
    auto after_commit = write_fusion_index(f.dir.path(), kIndexDb, {source(2)}, [&] { return ++polls > 0; });
    ASSERT_TRUE(after_commit.ok());
    EXPECT_EQ(after_commit->status, "stopped");
    EXPECT_EQ(polls, 1);
    EXPECT_FALSE(fs::exists(f.tmp()));
}

TEST(CheckFusionSources, LimitsAndShapes) {
    std::vector<core::IndexSource> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(source(i));
    EXPECT_TRUE(check_fusion_sources(kIndexDb, sixteen).ok());
    sixteen.push_back(source(16));
    EXPECT_EQ(check_fusion_sources(kIndexDb, sixteen).error(), "Fusion index: too many sources");
    EXPECT_EQ(fusion_error("open", "unable to open /home/someone/.local/share/app/zoqidx.db"),
              "Fusion index (open): unable to open […]/zoqidx.db");
    Folder f;
    exec(f.path(source(1)), "CREATE TABLE movies (id INTEGER PRIMARY KEY, name TEXT);");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.path(source(1)).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(column_or_null(db, "movies", "name"), "name");
    EXPECT_EQ(column_or_null(db, "movies", "sort_order"), "NULL");
    EXPECT_FALSE(column_exists(db, "categories", "id"));
    sqlite3_close(db);
}

// The reply's keys in their order (the harness client re-sorts them).
TEST(FusionStatusJson, KeysInOrderWithTheirFields) {
    const struct {
        FusionIndexStatus status;
        std::string json;
    } cases[] = {
        {{"built", 1, 2, 3, 4, 5, {id_of(1)}, {id_of(2), id_of(3)}},
         fmt::format(R"({{"status":"built","titles":1,"offers":2,"channels":3,"streams":4,"categories":5,)"
                     R"("missingSources":["{}"],"failedSources":["{}","{}"]}})",
                     id_of(1), id_of(2), id_of(3))},
        {stopped_fusion_status(),
         R"({"status":"stopped","titles":0,"offers":0,"channels":0,"streams":0,"categories":0,)"
         R"("missingSources":[],"failedSources":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(fusion_status_json(c.status).dump(), c.json);
}

// ---- publication ----

struct Published : Folder {
    Published() {
        exec(index(), "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES ('which', 'old');");
        exec(tmp(), "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES ('which', 'new');");
        std::ofstream(index().string() + ".delete-pending").put('\n');
    }
    std::string which() const {
        auto v = column(index(), "SELECT value FROM meta WHERE key = 'which'");
        return v.empty() ? "(none)" : v[0];
    }
};

TEST(PublishFusionIndex, RenamesOverThePreviousIndexAndDropsItsCompanions) {
    Published p;
    std::ofstream(p.index().string() + "-journal") << "a stale journal of the previous index";
    std::ofstream(p.index().string() + "-wal") << "a stale log";
    ASSERT_TRUE(publish_fusion_index(p.dir.path(), kIndexDb).ok());
    EXPECT_EQ(p.which(), "new");
    EXPECT_FALSE(fs::exists(p.tmp()));
    EXPECT_FALSE(fs::exists(p.index().string() + "-journal"));
    EXPECT_FALSE(fs::exists(p.index().string() + "-wal"));
    EXPECT_FALSE(fs::exists(p.index().string() + ".delete-pending"));
}

// On Linux nothing stops a rename over an open file, so "still held" is
// caused here by a file this process registers as open, and by a companion
// that cannot be deleted (a folder in its place); running as root, a
// read-only folder would not refuse anything.
TEST(PublishFusionIndex, PreviousIndexStillHeldKeepsItAndDropsTheNewBuild) {
    {
        Published p;
        storage::HeldFileLease reader(p.index());
        EXPECT_EQ(publish_fusion_index(p.dir.path(), kIndexDb).error(), kFusionPreviousIndexHeld);
        EXPECT_FALSE(fs::exists(p.tmp()));
        EXPECT_EQ(p.which(), "old");
        EXPECT_TRUE(fs::exists(p.index().string() + ".delete-pending"));
    }
    {
        Published p;
        fs::create_directories(p.index().string() + "-wal/inside");
        EXPECT_EQ(publish_fusion_index(p.dir.path(), kIndexDb).error(), kFusionPreviousIndexHeld);
        EXPECT_FALSE(fs::exists(p.tmp()));
        fs::remove_all(p.index().string() + "-wal");  // so that the test can open the index again
        EXPECT_EQ(p.which(), "old");
    }
}

TEST(PublishFusionIndex, FailedRenameKeepsTheTemporaryFile) {
    Published p;
    fs::remove(p.index());
    fs::create_directories(p.index() / "in-the-way");  // a folder where the index goes
    auto st = publish_fusion_index(p.dir.path(), kIndexDb);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("Fusion index (rename): ", 0), 0u) << st.error();
    EXPECT_TRUE(fs::exists(p.tmp()));
}

}  // namespace
}  // namespace zoq::fusion
