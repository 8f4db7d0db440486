// The column tables: the texts made from them are those every stored
// catalogue holds (a literal copy of the SQL the catalogue was created with
// before the tables became data, and the schema of a file created by it),
// the cells fit their column types, a column declared later reaches older
// files, another source fills a table through its schema, the index builds
// leave the connection's temporary store as it was, and missing indexes are
// re-created.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>

#include "catalog/database.hpp"
#include "catalog/columns.hpp"
#include "harness_client.hpp"

namespace zoq::catalog {
namespace {

using test::TempDir;
using V = JsonScalar::Value;

// The catalogue's SQL as written out by hand before the column tables.
constexpr const char* kStoredTables =
    "CREATE TABLE IF NOT EXISTS movies (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    tmdb_id INTEGER,\n"
    "    name TEXT NOT NULL,\n"
    "    icon TEXT,\n"
    "    category_id TEXT,\n"
    "    added INTEGER,\n"
    "    rating REAL,\n"
    "    container_extension TEXT,\n"
    "    data TEXT,\n"
    "    sort_order INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS series (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    tmdb_id INTEGER,\n"
    "    name TEXT NOT NULL,\n"
    "    icon TEXT,\n"
    "    category_id TEXT,\n"
    "    added INTEGER,\n"
    "    rating REAL,\n"
    "    data TEXT,\n"
    "    sort_order INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS live (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    icon TEXT,\n"
    "    category_id TEXT,\n"
    "    epg_channel_id TEXT,\n"
    "    matched_epg_id TEXT,\n"
    "    match_method TEXT,\n"
    "    geo_hint TEXT,\n"
    "    data TEXT,\n"
    "    sort_order INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS categories (\n"
    "    id TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    sort_order INTEGER DEFAULT 0,\n"
    "    PRIMARY KEY (type, id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS m3u_tmdb_links (\n"
    "    kind TEXT NOT NULL,\n"
    "    id INTEGER NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    tmdb_id INTEGER NOT NULL,\n"
    "    checked_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (kind, id)\n"
    ");";

// The whole text is compared as one string, so the order of the indexes and the line breaks count.
// It can run only after kStoredTables, since an index needs its table.
constexpr const char* kStoredIndexes =
    "CREATE INDEX IF NOT EXISTS idx_movies_tmdb ON movies(tmdb_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_movies_category ON movies(category_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_movies_added ON movies(added);\n"
    "CREATE INDEX IF NOT EXISTS idx_series_tmdb ON series(tmdb_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_series_category ON series(category_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_live_category ON live(category_id);";

// Each row becomes one string with its cells joined by " | " and SQL NULL written as the word
// NULL, so a row (10, NULL) reads "10 | NULL". No rows give an empty vector. If the SQL does not
// compile, a test failure is recorded, s stays null, the loop body is not entered and the result
// is empty.
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
            if (c) row += " | ";
            // SQLite converts numbers to text here, which lets the tests compare 6.5 as "6.5". The
            // pointer holds only until the next step, so the text is copied into row at once.
            auto* t = sqlite3_column_text(s, c);
            row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
}

// Sorting by type and name makes the result independent of the order in which the objects were
// created. Indexes that SQLite makes itself for a key have no SQL, so their last cell reads NULL.
std::vector<std::string> stored_schema(sqlite3* db) {
    return rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// Runs of spaces and newlines shrink to one space, and those at either end vanish: " a \n b "
// gives "a b". A pending space is written only when another character follows, which is what drops
// the trailing ones.
std::string words(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            // Nothing has been written yet at the start of the text, so leading white space leaves
            // no pending space.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

TEST(ColumnTables, TextsAreThoseOfTheStoredCatalogues) {
    EXPECT_EQ(create_tables_sql(), kStoredTables);
    EXPECT_EQ(create_indexes_sql(), kStoredIndexes);

    // A column without a reader is written as a literal NULL, the others as a placeholder. Movies
    // have ten columns and no reader for data, so nine values are bound.
    auto xtream_insert = [](const auto& table) {
        std::vector<bool> bound;
        for (const auto& c : table.columns) bound.push_back(c.read != nullptr);
        return insert_sql(schema_of(table), bound);
    };
    EXPECT_EQ(xtream_insert(movies_table()),
              "INSERT OR REPLACE INTO movies (id, tmdb_id, name, icon, category_id, added, rating, container_extension, "
              "data, sort_order)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)");
    EXPECT_EQ(xtream_insert(series_table()),
              "INSERT OR REPLACE INTO series (id, tmdb_id, name, icon, category_id, added, rating, data, sort_order)\n"
              "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?)");
    // matched_epg_id, match_method and data have no reader, so a channel binds seven of its ten
    // columns. As the statement replaces the whole row, writing a channel again also sets those
    // three back to NULL.
    EXPECT_EQ(xtream_insert(live_table()),
              "INSERT OR REPLACE INTO live (id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method, "
              "geo_hint, data, sort_order)\nVALUES (?, ?, ?, ?, ?, NULL, NULL, ?, NULL, ?)");
    // The category insert was written on one line; the statement is the same.
    EXPECT_EQ(words(xtream_insert(categories_table())),
              "INSERT OR REPLACE INTO categories (id, name, type, sort_order) VALUES (?, ?, ?, ?)");
    EXPECT_EQ(drop_index_sql("movies"),
              (std::vector<std::string>{"DROP INDEX IF EXISTS idx_movies_tmdb", "DROP INDEX IF EXISTS idx_movies_category",
                                        "DROP INDEX IF EXISTS idx_movies_added"}));

    // A file created by the literal SQL and one created by the opener hold
    // the same schema, byte for byte.
    TempDir dir;
    // This file is made with plain SQLite calls, so nothing the opener does can shape it.
    sqlite3* old_file = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "zoqplayer_old.db").c_str(), &old_file), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old_file, kStoredTables, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(old_file, kStoredIndexes, nullptr, nullptr, nullptr), SQLITE_OK);
    auto db = open_catalog_db(dir.path() / "zoqplayer_new.db");
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(create_catalog_indexes(*db).ok());
    // SQLite keeps the column text as it was given, spacing included, so a changed indent or
    // column order in the generated SQL shows up here.
    EXPECT_EQ(stored_schema(db->handle()), stored_schema(old_file));
    // categories and m3u_tmdb_links have a two-column primary key, for which SQLite makes an index
    // of its own. The other three tables use INTEGER PRIMARY KEY, which is the rowid itself and
    // needs none.
    EXPECT_EQ(stored_schema(db->handle()).size(), 5u + 6u + 2u);  // tables, indexes, the two key indexes
    sqlite3_close(old_file);
}

TEST(ColumnTables, CellsFitTheirColumnTypes) {
    // The records fill the fields behind the columns that have readers, because check below
    // refuses a NULL cell; a new column with a reader needs its field set here too. The TMDB id is
    // a number in the movie and a text in the series, so both forms are read.
    XtreamMovie m;
    m.stream_id = 1;
    m.name = "A";
    m.stream_icon = "i";
    m.category_id = "3";
    m.tmdb = JsonScalar(V(std::uint64_t{603}));
    m.added = "17";
    m.rating = "7.5";
    m.container_extension = "mkv";
    XtreamSeries s;
    s.series_id = 2;
    s.name = "S";
    s.cover = "c";
    s.category_id = "4";
    s.tmdb_id = JsonScalar(V(std::string("1399")));
    s.last_modified = "18";
    s.rating = "8";
    XtreamLive l;
    l.stream_id = 3;
    l.name = "|FR| TF1";
    l.stream_icon = "i";
    l.category_id = "5";
    l.epg_channel_id = "tf1.fr";
    XtreamCategory c{JsonScalar(V(std::uint64_t{12})), "Films"};
    TmdbLink link{"movie", 4, "Heat", 949, 1700000000};

    auto check = [](const auto& table, const auto& record) {
        for (const auto& col : table.columns) {
            if (!col.read) continue;
            // The 7 is the position in the list, which the reader of sort_order turns into its
            // cell.
            const Cell cell = col.read(record, 7);
            EXPECT_TRUE(cell_fits(cell, col.type)) << table.name << "." << col.name;
            // Alternative 0 of Cell is the one that stands for NULL.
            EXPECT_NE(cell.index(), 0u) << table.name << "." << col.name << " is NULL for a full record";
        }
    };
    check(movies_table(), m);
    check(series_table(), s);
    check(live_table(), l);
    // CategoryEntry points at the category and adds the type, which the category record itself
    // does not hold.
    check(categories_table(), CategoryEntry{&c, "movie"});
    check(tmdb_links_table(), link);
}

TEST(ColumnTables, OlderFilesGetColumnsDeclaredLater) {
    TempDir dir;
    const auto path = dir.path() / "zoqplayer_old.db";
    {
        // A movies table without rating (a column no fixed upgrade adds).
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, "
                               "icon TEXT, category_id TEXT, added INTEGER, data TEXT);"
                               "INSERT INTO movies (id, name) VALUES (1, 'old');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    auto db = open_catalog_db(path);
    ASSERT_TRUE(db.ok()) << db.error();
    // SQLite adds a column at the end of a table, so an upgraded file has another column order
    // than a new one, with rating last here. Statements on these tables must therefore name their
    // columns and not count on positions.
    EXPECT_EQ(rows(db->handle(), "SELECT group_concat(name, ',') FROM pragma_table_info('movies')"),
              std::vector<std::string>{"id,tmdb_id,name,icon,category_id,added,data,sort_order,container_extension,rating"});
    XtreamMovie m;
    m.stream_id = 2;
    m.rating = "6.5";
    // The movie has no name, yet the NOT NULL column accepts it, since an absent name is read as
    // an empty text.
    auto written = insert_movies(*db, {m});
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(rows(db->handle(), "SELECT rating FROM movies WHERE id = 2"), std::vector<std::string>{"6.5"});
}

// A source of its own (a playlist entry) fills the movies table by naming
// columns: the others stay NULL, and a column the table lacks is refused.
struct PlaylistFilm {
    std::int64_t id;
    std::string title;
    std::string data;
};

TEST(RowWriter, AnotherSourceFillsATableThroughItsSchema) {
    TempDir dir;
    auto db = open_catalog_db(dir.path() / "zoqplayer_x.db");
    ASSERT_TRUE(db.ok());
    // Each entry pairs a column name with the reader of its value. The last one takes nothing from
    // the record: it passes on the position given to write, so the film written with 4 gets
    // sort_order 4.
    const ColumnFill<PlaylistFilm> fills[] = {
        {"id", integer_of<&PlaylistFilm::id>},
        {"name", text_or_empty<&PlaylistFilm::title>},
        {"data", text_or_empty<&PlaylistFilm::data>},
        {"sort_order", list_position<PlaylistFilm>},
    };
    auto writer = RowWriter<PlaylistFilm>::prepare(*db, schema_of(movies_table()), fills);
    ASSERT_TRUE(writer.ok()) << writer.error();
    EXPECT_TRUE(writer->write({10, "Heat", R"({"source":"m3u"})"}, 4).ok());
    // The name column is NOT NULL, so this write would fail if an empty title were bound as NULL.
    Status dup = writer->write({11, "", "{}"}, 5);
    EXPECT_TRUE(dup.ok()) << dup.error();  // the empty title is a text, not NULL
    writer->clear();
    EXPECT_EQ(rows(db->handle(), "SELECT id, name, tmdb_id, container_extension, data, sort_order FROM movies"),
              (std::vector<std::string>{"10 | Heat | NULL | NULL | {\"source\":\"m3u\"} | 4", "11 |  | NULL | NULL | {} | 5"}));

    // "title" is the name of the struct's field, while the column is called name. The refusal
    // comes from prepare, before a row can be written.
    const ColumnFill<PlaylistFilm> wrong[] = {{"title", text_or_empty<&PlaylistFilm::title>}};
    auto refused = RowWriter<PlaylistFilm>::prepare(*db, schema_of(movies_table()), wrong);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no column title in movies");
}

// The builds sort in the file store and put the memory store back; a
// temporary table, a transaction or another store keeps the store as it is.
TEST(CatalogIndexes, BuildsLeaveTheTemporaryStoreAsItWas) {
    TempDir dir;
    auto db = open_catalog_db(dir.path() / "zoqplayer_x.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO movies (id, name, category_id, added) VALUES (1, 'A', '7', 30), "
                         "(2, 'B', '3', 10), (3, 'C', '7', 20);")
                    .ok());
    // Without IF EXISTS these statements fail when an index is absent, so they also confirm that
    // the round built all six. They leave the next round with none.
    const std::string drop_all =
        "DROP INDEX idx_movies_tmdb; DROP INDEX idx_movies_category; DROP INDEX idx_movies_added; "
        "DROP INDEX idx_series_tmdb; DROP INDEX idx_series_category; DROP INDEX idx_live_category;";
    // The pattern leaves out the indexes SQLite makes for keys, whose names begin with
    // sqlite_autoindex.
    const std::string indexes = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'";
    struct Case {
        const char* before;  // run on the connection first
        const char* store;   // the temporary store once the indexes are built
        const char* after;   // run then
    };
    const Case cases[] = {
        {"", "2", ""},  // memory
        {"CREATE TEMP TABLE staging (x); INSERT INTO staging VALUES (5);", "2", "DROP TABLE staging;"},
        {"BEGIN;", "2", "COMMIT;"},
        {"PRAGMA temp_store = FILE;", "1", "PRAGMA temp_store = MEMORY;"},
    };
    for (const Case& c : cases) {
        // The SQL run first names the case in a failure message.
        SCOPED_TRACE(c.before);
        ASSERT_TRUE(db->exec(c.before).ok());
        ASSERT_TRUE(create_catalog_indexes(*db).ok());
        EXPECT_EQ(rows(db->handle(), indexes), std::vector<std::string>{"6"});
        // INDEXED BY makes the query fail to compile if the index is missing, so SQLite cannot
        // quietly scan the table instead. The added values 10, 20 and 30 belong to ids 2, 3 and 1.
        EXPECT_EQ(rows(db->handle(), "SELECT id FROM movies INDEXED BY idx_movies_added ORDER BY added"),
                  (std::vector<std::string>{"2", "3", "1"}));
        EXPECT_EQ(rows(db->handle(), "PRAGMA temp_store"), std::vector<std::string>{c.store});
        if (std::string(c.before).find("staging") != std::string::npos) {
            EXPECT_EQ(rows(db->handle(), "SELECT x FROM staging"), std::vector<std::string>{"5"});  // kept
        }
        // This ends the transaction, drops the staging table or sets the memory store again, so
        // that the next case starts from the same state. It runs before the indexes are dropped,
        // so those built inside the transaction are committed first.
        ASSERT_TRUE(db->exec(c.after).ok());
        ASSERT_TRUE(db->exec(drop_all.c_str()).ok());
    }
}

TEST(CatalogIndexes, MissingOnesAreRestored) {
    TempDir dir;
    auto db = open_catalog_db(dir.path() / "zoqplayer_x.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(create_catalog_indexes(*db).ok());
    // With all indexes in place nothing is re-created, and the returned list of names is empty.
    auto none = restore_missing_indexes(db->handle());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->empty());
    // Dropping series takes its two indexes along, so four of the six are missing afterwards.
    ASSERT_TRUE(db->exec("DROP INDEX idx_movies_added; DROP INDEX idx_live_category; DROP TABLE series;").ok());
    auto restored = restore_missing_indexes(db->handle());
    ASSERT_TRUE(restored.ok()) << restored.error();
    // The series indexes have no table to go on: only the two dropped ones come back.
    EXPECT_EQ(*restored, (std::vector<std::string>{"idx_movies_added", "idx_live_category"}));
    // Three indexes on movies and one on live make the 4.
    EXPECT_EQ(rows(db->handle(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
              std::vector<std::string>{"4"});
}

}  // namespace
}  // namespace zoq::catalog
