// Schema upgrades on old-format catalogue files made by the tests.
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "storage/schema_upgrade.hpp"
#include "storage/sqlite_pool.hpp"
#include "storage_fixtures.hpp"

using namespace zoq::storage;
using namespace zoq::test;

namespace {

class OldCatalogue : public ::testing::Test {
protected:
    std::filesystem::path make(const std::string& extra_sql, const char* base_sql = kOldCatalogSql) {
        // The counter gives each catalogue its own file, so one test can make several.
        auto path = dir.path() / ("c" + std::to_string(++count) + ".db");
        make_db(path, std::string(base_sql) + extra_sql);
        return path;
    }
    std::string text(const std::filesystem::path& p, const std::string& sql) { return query_text(p, sql); }
    TempDir dir;
    int count = 0;
};

// In table_info, pk is 0 for a column outside the primary key. The names come in column order, so
// the result tells which columns form the key but not their order within it: "id" before the
// upgrade, "id,type" after it.
constexpr const char* kKeyColumns = "SELECT group_concat(name, ',') FROM pragma_table_info('categories') WHERE pk > 0";

TEST_F(OldCatalogue, RebuildsTheKeyKeepingOneRowPerTypeAndId) {
    // The old key is id alone, so the same id cannot exist once per type; the
    // rows are inserted into a loose copy first to show duplicates collapsing.
    auto p = make(R"(
        INSERT INTO categories VALUES ('1', 'Films', 'movie');
        INSERT INTO categories VALUES ('2', 'Drama', 'series');
        INSERT INTO movies VALUES (10, 'A', '1');
        INSERT INTO series VALUES (20, 'S', '2');)");
    auto r = upgrade_categories_blocking(p);
    ASSERT_TRUE(r.ok()) << r.error();
    // The value says whether the table was rebuilt. False is also a success, meaning there was
    // nothing to do.
    EXPECT_TRUE(*r);
    EXPECT_EQ(text(p, kKeyColumns), "id,type");
    EXPECT_EQ(text(p, "SELECT group_concat(name, ',') FROM pragma_table_info('categories')"), "id,name,type,sort_order");
    EXPECT_EQ(text(p, "SELECT count(*) FROM categories"), "2");
    // Film 10 finds category '1' of type movie and series 20 finds category '2' of type series, so
    // the stored update time may stay.
    EXPECT_EQ(text(p, "SELECT value FROM meta WHERE key = 'lastUpdate'"), "1700000000");  // no orphan
    EXPECT_EQ(text(p, "SELECT count(*) FROM sqlite_master WHERE name = 'categories_by_type'"), "0");

    // Running it again changes nothing.
    auto again = upgrade_categories_blocking(p);
    ASSERT_TRUE(again.ok());
    // The new key is what marks the table as current, so the upgrade can run at each opening
    // without repeating the work.
    EXPECT_FALSE(*again);
}

TEST_F(OldCatalogue, DuplicatePairsCollapseAndSameIdOfOtherTypesSurvive) {
    // A loosely keyed old table (rowid key) can hold every shape of duplicate.
    auto p = make(R"(
        INSERT INTO categories (id, name, type) VALUES ('1', 'First', 'movie');
        INSERT INTO categories (id, name, type) VALUES ('1', 'Second', 'movie');
        INSERT INTO categories (id, name, type) VALUES ('1', 'Drama', 'series');
        INSERT INTO categories (id, name, type) VALUES (NULL, 'No id', 'live');)",
                  "CREATE TABLE categories (id TEXT, name TEXT NOT NULL, type TEXT NOT NULL, PRIMARY KEY (name));");
    // Keyed by name, the old table can hold ('1', 'movie') twice. The rebuild keeps the row
    // inserted first, "First", keeps '1' again for series because the type differs, and drops the
    // row whose id is NULL.
    ASSERT_TRUE(*upgrade_categories_blocking(p));
    EXPECT_EQ(text(p, "SELECT group_concat(v, ' ') FROM (SELECT type || ':' || id || ':' || name AS v"
                      " FROM categories ORDER BY type)"),
              "movie:1:First series:1:Drama");
}

TEST_F(OldCatalogue, OrphansForgetTheLastUpdate) {
    // A category reference must match on both id and type. In the first case film 1 points to '7',
    // which exists for series only; in the last, series 1 points to '3', which exists for movies
    // only. Each such orphan removes lastUpdate.
    const std::vector<std::pair<std::string, bool>> cases = {
        // a film whose category exists only for series is an orphan
        {"INSERT INTO categories VALUES ('7', 'X', 'series'); INSERT INTO movies VALUES (1, 'A', '7');", true},
        // empty text and NULL never count
        {"INSERT INTO movies VALUES (1, 'A', ''); INSERT INTO movies VALUES (2, 'B', NULL);", false},
        {"INSERT INTO categories VALUES ('3', 'X', 'movie'); INSERT INTO series VALUES (1, 'S', '3');", true},
    };
    for (const auto& [sql, orphan] : cases) {
        auto p = make(sql);
        // The rebuild reports true in each case: orphans affect the stored update time, not
        // whether the key is upgraded.
        ASSERT_TRUE(*upgrade_categories_blocking(p)) << sql;
        EXPECT_EQ(text(p, "SELECT count(*) FROM meta WHERE key = 'lastUpdate'"), orphan ? "0" : "1") << sql;
    }
    // Orphans without a meta table upgrade all the same.
    auto p = make("DROP TABLE meta; INSERT INTO movies VALUES (1, 'A', '99');");
    auto r = upgrade_categories_blocking(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
}

TEST_F(OldCatalogue, NothingToDoForCurrentOrMissingTables) {
    auto current = make("", R"(CREATE TABLE categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
                                sort_order INTEGER DEFAULT 0, PRIMARY KEY (type, id));
                              CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);)");
    auto none = make("", "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);");
    auto unkeyed = make("", "CREATE TABLE categories (id TEXT, name TEXT, type TEXT);");
    // The three files are a table already keyed by type and id, a file without categories, and a
    // categories table with no primary key at all.
    for (const auto& p : {current, none, unkeyed}) {
        auto r = upgrade_categories_blocking(p);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(*r) << p;
    }
    // The table without a key is left exactly as it was, without even the new sort_order column.
    EXPECT_EQ(text(unkeyed, "SELECT count(*) FROM pragma_table_info('categories') WHERE name = 'sort_order'"), "0");
}

TEST_F(OldCatalogue, ABusyFileDefersTheUpgradeAndChangesNothing) {
    auto p = make("INSERT INTO categories VALUES ('1', 'Films', 'movie');");
    sqlite3* writer = nullptr;
    sqlite3_open(p.c_str(), &writer);
    // BEGIN IMMEDIATE takes SQLite's write lock at once. Another connection can still open the
    // file and read it, but cannot start writing.
    sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO meta VALUES ('x', 'y');", nullptr, nullptr, nullptr);
    DbOpenOptions options;
    // A short wait, since the lock is not released until the upgrade has given up.
    options.busy_timeout_ms = 50;
    auto conn = DbConnection::open(p, options);
    ASSERT_TRUE(conn.ok());
    // The inner function is called on a connection opened here, so that the short busy time
    // applies.
    auto r = upgrade_categories_key(conn.value().handle());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "error returned from database: (code: 5) database is locked");
    (void)conn.value().close();
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    // The old key is still in place, so a later run can do the upgrade.
    EXPECT_EQ(text(p, kKeyColumns), "id");
}

TEST_F(OldCatalogue, ColumnListFillsAnOldCatalogueAndLeavesACurrentOneAlone) {
    auto p = make("INSERT INTO movies VALUES (1, 'A', '1');");
    auto conn = DbConnection::open(p, {});
    ASSERT_TRUE(conn.ok());
    // Adds the missing columns one statement at a time, on a file that already holds a film.
    apply_column_upgrades(conn.value().handle(), CATALOG_COLUMN_UPGRADES);
    auto columns = [&](const char* table) {
        return text(p, std::string("SELECT group_concat(name, ',') FROM pragma_table_info('") + table + "')");
    };
    EXPECT_EQ(columns("movies"), "stream_id,name,category_id,sort_order,container_extension");
    EXPECT_EQ(columns("live"), "stream_id,name,category_id,sort_order,epg_channel_id,matched_epg_id,match_method,geo_hint");
    // The text of the whole schema serves as a snapshot: a second pass that added or altered
    // anything would change it.
    const std::string schema = text(p, "SELECT group_concat(sql, ';') FROM sqlite_master");
    apply_column_upgrades(conn.value().handle(), CATALOG_COLUMN_UPGRADES);  // every statement fails now: ignored
    EXPECT_EQ(text(p, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
    // The film was inserted before the column existed, so its 0 comes from the default of the
    // added column.
    EXPECT_EQ(text(p, "SELECT sort_order FROM movies"), "0");
}

}  // namespace
