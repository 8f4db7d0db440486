// The catalogue tables on real SQLite files: opening and upgrading older
// files, the column readers, the insert loops (duplicates, failing rows,
// sort_order), categories, the name cleaner and guide hint, and the commit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog/database.hpp"
#include "catalog/columns.hpp"
#include "harness_client.hpp"

namespace zoq::catalog {
namespace {

using test::TempDir;

// Returns the first column of the first row as text and ignores further rows. "(none)" means there
// was no row and "NULL" that the value was null, so a test can tell the two apart. SQL that does
// not compile records a failure and also gives "(none)".
std::string scalar_sql(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << " " << sql;
    std::string out = "(none)";
    if (sqlite3_step(s) == SQLITE_ROW)
        out = sqlite3_column_type(s, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
}

// A failed ASSERT leaves only this helper, not the calling test, which goes on after the failure
// is recorded.
void exec(CatalogDb& db, const char* sql) {
    Status st = db.exec(sql);
    ASSERT_TRUE(st.ok()) << st.error();
}

// Makes a movie with just the fields the tests vary; the others stay unset. The default name is a
// plain filler for tests that do not look at it.
XtreamMovie movie(std::int64_t id, std::optional<JsonScalar> tmdb = std::nullopt, std::string name = "M") {
    XtreamMovie m;
    m.stream_id = id;
    m.name = std::move(name);
    m.tmdb = std::move(tmdb);
    return m;
}

TEST(CatalogOpen, CreatesTablesAndUpgradesOlderFiles) {
    TempDir dir;
    const auto path = dir.path() / "zoqplayer_old.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // This layout lacks the series and m3u_tmdb_links tables, has no sort_order in any table,
        // and keys categories by id alone. One movie and one category are put in to show that the
        // upgrade keeps the rows.
        const char* old_schema =
            "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, "
            "category_id TEXT, added INTEGER, rating REAL, data TEXT);"
            "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, icon TEXT, category_id TEXT, data TEXT);"
            "CREATE TABLE categories (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL);"
            "INSERT INTO movies (id, name) VALUES (1, 'old');"
            "INSERT INTO categories VALUES ('1', 'Films', 'movie');";
        ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    // The first round upgrades the file and the second opens the upgraded one. The same checks
    // must hold both times, so an upgrade step has to cope with being already done.
    for (int round = 0; round < 2; ++round) {
        auto db = open_catalog_db(path);
        ASSERT_TRUE(db.ok()) << db.error();
        EXPECT_EQ(scalar_sql(db->handle(), "PRAGMA journal_mode"), "wal");
        // The row was stored before the column existed and takes the column's default.
        EXPECT_EQ(scalar_sql(db->handle(), "SELECT sort_order FROM movies WHERE id = 1"), "0");
        // None of these five columns is in the old live table, so the count also fails if a single
        // one is not added.
        EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM pragma_table_info('live') WHERE name IN "
                                           "('epg_channel_id','matched_epg_id','match_method','geo_hint','sort_order')"),
                  "5");
        // pk is above 0 for the columns of the primary key: one in the old table, two for (type,
        // id). SQLite cannot change a primary key in place, so the table has to be rebuilt, and
        // the next check makes sure its row came along.
        EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM pragma_table_info('categories') WHERE pk > 0"), "2");
        EXPECT_EQ(scalar_sql(db->handle(), "SELECT name FROM categories WHERE type = 'movie' AND id = '1'"), "Films");
        EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'm3u_tmdb_links'"), "1");
        EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meta'"), "0");
    }
}

TEST(CatalogOpen, UnusablePathIsReportedWithoutFolders) {
    TempDir dir;
    const auto blocker = dir.path() / "file";
    { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
    // The path leads through a regular file, so no folder can exist or be created there.
    auto db = open_catalog_db(blocker / "sub" / "x.db");
    ASSERT_FALSE(db.ok());
    // rfind with position 0 matches only at the start of the text, so this is a prefix test.
    EXPECT_EQ(db.error().rfind("Failed to open database: ", 0), 0u) << db.error();
    EXPECT_EQ(db.error().find(dir.path().string()), std::string::npos) << db.error();
}

TEST(ColumnReaders, TmdbIntegersAndRatings) {
    using V = JsonScalar::Value;
    // An id counts only if it is a positive whole number, given as an integer or as a text with
    // optional white space around it. 603.0 is refused even as a number, and so are zero, negative
    // values, the empty text and null.
    struct Case {
        JsonScalar tmdb;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {JsonScalar(V(std::uint64_t{603})), 603}, {JsonScalar(V(std::string("603"))), 603},
        {JsonScalar(V(std::string(" 603 "))), 603}, {JsonScalar(V(603.0)), std::nullopt},
        {JsonScalar(V(std::string("603.0"))), std::nullopt}, {JsonScalar(V(std::uint64_t{0})), std::nullopt},
        {JsonScalar(V(std::string("0"))), std::nullopt}, {JsonScalar(V(std::int64_t{-5})), std::nullopt},
        {JsonScalar(V(std::string(""))), std::nullopt}, {JsonScalar(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(positive_tmdb_id(c.tmdb), c.expected);

    // White space at both ends is dropped, including the no-break and em spaces, and one sign is
    // allowed. The limits of 64 bits are exact: 9223372036854775807 is read, while one more gives
    // no value instead of being clamped.
    const struct {
        const char* text;
        std::optional<std::int64_t> expected;
    } integers[] = {
        {" 17 ", 17}, {"\xC2\xA0" "17\xE2\x80\x83", 17}, {"+17", 17}, {"-17", -17}, {"0042", 42},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"12.5", std::nullopt}, {"1 7", std::nullopt},
        {"abc", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : integers) EXPECT_EQ(parse_integer_text(std::string(c.text)), c.expected) << c.text;
    EXPECT_EQ(parse_integer_text(std::nullopt), std::nullopt);

    XtreamMovie m = movie(5);
    // Without a name the cell is an empty text and not NULL, because the column is NOT NULL.
    m.name.reset();
    m.rating = " 7.25 ";
    m.added = "1700000000";
    m.tmdb = JsonScalar(V(std::string(" 603 ")));
    const auto& t = movies_table();
    EXPECT_EQ(read_cell(t, "name", m), Cell(std::string_view()));
    EXPECT_EQ(read_cell(t, "rating", m), Cell(7.25));
    EXPECT_EQ(read_cell(t, "added", m), Cell(std::int64_t{1700000000}));
    EXPECT_EQ(read_cell(t, "tmdb_id", m), Cell(std::int64_t{603}));
    EXPECT_EQ(read_cell(t, "sort_order", m, 12), Cell(std::int64_t{12}));
    // A rating that is not a number becomes NULL, not 0.
    m.rating = "n/a";
    EXPECT_EQ(read_cell(t, "rating", m), Cell());
}

TEST(ColumnReaders, ChannelNames) {
    // The hint is a two-letter tag in lower case, and the first one found wins over a later one.
    // Where a tag between bars is cut out a space remains: in "a||b|c|" the empty pair does not
    // match, the second bar opens "|b|", and "a| c|" is left. A tag before a single bar is dropped
    // at two letters, as in "FR | TF1", but "ABCD| Sky" stays whole.
    struct Case {
        const char* received;
        const char* stored;
        std::optional<std::string> hint;
    } cases[] = {
        {"|FR| TF1 HD", "TF1 HD", "fr"},
        {"FR | TF1", "TF1", "fr"},
        {"TF1 (France) [HD]", "TF1", "hd"},  // a bracketed pair of letters is taken as the tag
        {"[VIP] (HD)", "[VIP] (HD)", std::nullopt},
        {"Canal [abcdefghijk]", "Canal [abcdefghijk]", std::nullopt},
        {"DE: Das Erste", "DE: Das Erste", std::nullopt},
        {"Sport [uk]", "Sport", "uk"},
        {"  Arte\xE2\x80\x83 HD  ", "Arte HD", std::nullopt},  // em space is white space
        {"|AR| \xD8\xA7\xD9\x84\xD8\xAC\xD8\xB2\xD9\x8A\xD8\xB1\xD8\xA9", "\xD8\xA7\xD9\x84\xD8\xAC\xD8\xB2\xD9\x8A\xD8\xB1\xD8\xA9", "ar"},
        // Between bars: one to ten characters (not bytes); a bar closing a
        // longer run may open the next match.
        {"|\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89| Une", "Une", std::nullopt},
        {"|\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89| Une",
         "|\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89| Une", std::nullopt},
        {"a||b|c|", "a| c|", std::nullopt},
        {"|abcdefghijk|uk| Two", "|abcdefghijk Two", "uk"},
        {"UK\xE2\x80\x83|\xC2\xA0Sky", "Sky", "uk"},
        {"ABCD| Sky", "ABCD| Sky", std::nullopt},
        {"Sky |fr| [de]", "Sky", "fr"},
        {"Sky [de] |f|", "Sky", "de"},
        {"|FR|\nTF1", "TF1", "fr"},
        {"|FR| \xFF TF1", "\xFF TF1", "fr"},
    };
    for (const auto& c : cases) {
        XtreamLive l;
        l.stream_id = 1;
        l.name = c.received;
        EXPECT_EQ(read_cell(live_table(), "name", l), Cell(std::string(c.stored))) << c.received;
        // A case without a hint expects a NULL cell, not an empty text.
        EXPECT_EQ(read_cell(live_table(), "geo_hint", l), c.hint ? Cell(*c.hint) : Cell()) << c.received;
    }
}

TEST(InsertLoops, DuplicatesFailingRowsAndSortOrder) {
    TempDir dir;
    auto db = open_catalog_db(dir.path() / "zoqplayer_x.db");
    ASSERT_TRUE(db.ok());
    // RAISE(ABORT) makes the insert of id 3 fail with the message "refused", which must then turn
    // up in the log line. The trigger stays for the rest of this test, as the later steps only
    // delete rows.
    exec(*db, "CREATE TRIGGER refuse_three BEFORE INSERT ON movies WHEN NEW.id = 3 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<XtreamMovie> list = {movie(1), movie(2), movie(3), movie(4), movie(2, std::nullopt, "later")};
    testing::internal::CaptureStderr();
    auto written = insert_movies(*db, list);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written.ok()) << written.error();
    // The count is of rows written, not of rows left: five are given and one is refused, which
    // makes 4. The second movie with id 2 replaces the first, so the table holds 3.
    EXPECT_EQ(*written, 4u);
    EXPECT_NE(err.find("[catalog_parser] insert_movies failed for stream_id 3: refused"), std::string::npos) << err;
    // sort_order is the place in the received list, so the refused row before it leaves a gap and
    // does not shift it.
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT sort_order FROM movies WHERE id = 4"), "3");
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT name || '/' || sort_order FROM movies WHERE id = 2"), "later/4");
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM movies"), "3");
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT data IS NULL FROM movies WHERE id = 1"), "1");

    // A list of several thousand rows (its cells read ahead in blocks): the
    // failing rows, the positions and the duplicate written last hold across it.
    exec(*db, "DELETE FROM movies; CREATE TRIGGER refuse_2049 BEFORE INSERT ON movies WHEN NEW.id = 2049 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::vector<XtreamMovie> many;
    for (int id = 1; id <= 3000; ++id) many.push_back(movie(id));
    many.push_back(movie(1024, std::nullopt, "again"));
    testing::internal::CaptureStderr();
    written = insert_movies(*db, many);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written.ok()) << written.error();
    // Of the 3001 entries ids 3 and 2049 are refused, as both triggers are active, which leaves
    // 2999 written.
    EXPECT_EQ(*written, 2999u);
    EXPECT_NE(err.find("[catalog_parser] insert_movies failed for stream_id 2049: refused"), std::string::npos) << err;
    // The repeated 1024 takes one row away from 2999, giving 2998. Of these, 2997 have the
    // position id - 1; the exception is 1024, now at position 3000.
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) || '/' || SUM(sort_order = id - 1) FROM movies"), "2998/2997");
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT name || '/' || sort_order FROM movies WHERE id = 1024"), "again/3000");

    // Rows go in many to a statement: a duplicate within one statement is
    // still written after the row it replaces.
    exec(*db, "DELETE FROM movies");
    // The list fills exactly one statement. Its ids start at 10 to keep clear of id 3, which is
    // still refused.
    std::vector<XtreamMovie> one_statement;
    for (int id = 10; id < 10 + static_cast<int>(RowWriter<XtreamMovie>::kRowsPerStatement); ++id)
        one_statement.push_back(movie(id));
    // The last entry repeats id 12, so a list of n entries leaves n - 1 rows, and the surviving
    // row 12 carries position n - 1.
    one_statement.back() = movie(12, std::nullopt, "last");
    written = insert_movies(*db, one_statement);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, one_statement.size());
    EXPECT_EQ(scalar_sql(db->handle(),
                         "SELECT COUNT(*) || '/' || (SELECT name || '/' || sort_order FROM movies "
                         "WHERE id = 12) FROM movies"),
              fmt::format("{}/last/{}", one_statement.size() - 1, one_statement.size() - 1));

    // Without its table the statement cannot be prepared, so the whole call fails, unlike a
    // refused row, which is logged and skipped.
    exec(*db, "DROP TABLE live");
    auto live = insert_live(*db, {XtreamLive{}});
    ASSERT_FALSE(live.ok());
    EXPECT_EQ(live.error(), "Failed to prepare live statement: no such table: live");
}

TEST(InsertLoops, CategoriesByType) {
    TempDir dir;
    auto db = open_catalog_db(dir.path() / "zoqplayer_x.db");
    ASSERT_TRUE(db.ok());
    using V = JsonScalar::Value;
    auto cat = [](JsonScalar id, std::string name) { return XtreamCategory{std::move(id), std::move(name)}; };
    // A null id is stored as an empty text. The two null categories therefore share the key
    // ('movie', ''), and the later one, at position 2, replaces the other.
    std::vector<XtreamCategory> movie_cats = {cat(JsonScalar(V(std::uint64_t{12})), "A"), cat(JsonScalar(), "Null one"),
                                              cat(JsonScalar(), "Null two")};
    std::vector<XtreamCategory> live_cats = {cat(JsonScalar(V(std::string("12"))), "Live twelve")};
    auto n = insert_categories(*db, movie_cats, {}, live_cats);
    ASSERT_TRUE(n.ok());
    // Three movie categories and one live category are written; the replaced one counts as well.
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT name || '/' || sort_order FROM categories WHERE type='movie' AND id=''"),
              "Null two/2");
    // The number 12 and the text "12" give the same id, and both rows remain because the type is
    // part of the key.
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM categories WHERE id = '12'"), "2");
}

TEST(CommitTransaction, CommitsOrRollsBack) {
    TempDir dir;
    auto db = open_catalog_db(dir.path() / "zoqplayer_x.db");
    ASSERT_TRUE(db.ok());
    {
        auto tx = CatalogTransaction::begin(db->handle());
        ASSERT_TRUE(tx.ok());
        exec(*db, "INSERT INTO movies (id, name) VALUES (1, 'kept')");
        // The transaction is moved into the call, which ends it, so tx must not be used
        // afterwards.
        EXPECT_TRUE(commit_transaction(std::move(*tx)).ok());
    }
    {
        auto tx = CatalogTransaction::begin(db->handle());
        ASSERT_TRUE(tx.ok());
        exec(*db, "INSERT INTO movies (id, name) VALUES (2, 'dropped')");
    }  // released without commit
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT group_concat(id) FROM movies"), "1");
    // A nonzero value means that no transaction is open, so the release did roll back.
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
    // A deferred foreign-key violation makes COMMIT fail: the transaction is rolled back.
    exec(*db, "PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY);"
              "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
    auto tx = CatalogTransaction::begin(db->handle());
    ASSERT_TRUE(tx.ok());
    // This insert succeeds although parent 99 does not exist, since the deferred check waits for
    // COMMIT.
    exec(*db, "INSERT INTO child VALUES (99)");
    Status st = commit_transaction(std::move(*tx));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "FOREIGN KEY constraint failed");
    // SQLite keeps the transaction open when COMMIT fails on a deferred key, so commit_transaction
    // has to roll back itself. Otherwise the connection would stay inside it and the next BEGIN
    // would fail.
    EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
    EXPECT_EQ(scalar_sql(db->handle(), "SELECT COUNT(*) FROM child"), "0");
}

}  // namespace
}  // namespace zoq::catalog
