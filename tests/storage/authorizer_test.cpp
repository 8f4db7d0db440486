// The SQL authorizer on a real connection, the value conversions in both
// directions, and the corruption-error test.
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "storage/db_registry.hpp"
#include "storage_fixtures.hpp"

using namespace zoq::storage;
using namespace zoq::test;
using nlohmann::json;

namespace {

// Checks what SQL a connection accepts once the authorizer is installed, and how values pass
// between JSON and SQLite. Each fixture test gets a fresh database file whose tables, view and
// trigger exist before the authorizer does. Statements then run through that connection, while the
// decision function is also called directly with raw action codes. Values are read back in two
// ways, as a JSON tree and as directly encoded bytes, and the two must agree. The last test needs
// no database and sorts error codes into corruption and other failures.
class AuthorizedConnection : public ::testing::Test {
protected:
    void SetUp() override {
        DbOpenOptions create;
        create.create = true;
        auto opened = DbConnection::open(dir.path() / "t.db", create);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        conn = std::move(opened).value();
        // Column n has no declared type and so keeps a bound value as it is, while the other
        // columns of t apply their own affinity. The view v and the trigger tr are there for the
        // DROP cases.
        ASSERT_TRUE(conn.exec("CREATE TABLE t (i INTEGER, s TEXT, r REAL, b BLOB, n);"
                              "CREATE TABLE keep (x); CREATE VIEW v AS SELECT 1; CREATE TRIGGER tr AFTER INSERT ON keep BEGIN SELECT 1; END;")
                        .ok());
        // Must come after the statements above, because the authorizer refuses CREATE VIEW and
        // CREATE TRIGGER.
        ASSERT_TRUE(install_authorizer(conn.handle()).ok());
    }

    // Prepares and runs one text; the engine's error text or "".
    std::string run(const std::string& sql) {
        auto r = conn.exec(sql.c_str());
        return r.ok() ? "" : r.error().text();
    }

    // Declared before conn, so the connection is destroyed first, while the directory object still
    // exists.
    TempDir dir;
    DbConnection conn;
};

TEST_F(AuthorizedConnection, AllowedAndRefusedStatements) {
    const std::string refused = "error returned from database: (code: 23) not authorized";
    // The rows run in order on one connection and build on each other: z is created, filled,
    // changed and finally dropped, and f must exist before its insert. A new row has to fit into
    // that order. The expected texts are compared exactly; refused functions report code 1 and
    // VACUUM INTO has its own wording, so these rows cannot use the shared text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // pragmas: only a plain read of data_version
        {"PRAGMA data_version", ""},
        {"pragma DATA_VERSION", ""},
        {"PRAGMA main.data_version", ""},
        {"PRAGMA data_version = 3", refused},
        {"PRAGMA user_version", refused},
        {"PRAGMA journal_mode", refused},
        {"PRAGMA journal_mode = DELETE", refused},
        {"PRAGMA table_info(t)", refused},
        {"SELECT * FROM pragma_table_info('t')", refused},
        {"PRAGMA writable_schema = ON", refused},
        // triggers and views
        {"CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END", refused},
        {"CREATE TEMP TRIGGER x AFTER INSERT ON t BEGIN SELECT 1; END", refused},
        {"CREATE VIEW w AS SELECT 1", refused},
        {"CREATE TEMP VIEW w AS SELECT 1", refused},
        {"DROP VIEW v", ""},
        {"DROP TRIGGER tr", ""},
        // other files: ATTACH, DETACH, VACUUM INTO (VACUUM attaches its target)
        {"ATTACH DATABASE '" + (dir.path() / "other.db").string() + "' AS o", refused},
        {"DETACH DATABASE main", refused},
        {"VACUUM INTO '" + (dir.path() / "copy.db").string() + "'",
         "error returned from database: (code: 23) authorization denied"},
        // functions
        {"SELECT load_extension('libx')", "error returned from database: (code: 1) not authorized to use function: load_extension"},
        {"SELECT LOAD_EXTENSION('libx', 'entry')", "error returned from database: (code: 1) not authorized to use function: LOAD_EXTENSION"},
        {"SELECT fts3_tokenizer('simple')", "error returned from database: (code: 1) not authorized to use function: fts3_tokenizer"},
        {"SELECT json_object('a', lower('B')), upper('x'), length('abc')", ""},
        // ordinary work
        {"CREATE TABLE z (a INTEGER PRIMARY KEY, b TEXT)", ""},
        {"CREATE INDEX zb ON z (b)", ""},
        {"ALTER TABLE z ADD COLUMN c TEXT", ""},
        {"INSERT INTO z (b) VALUES ('x') RETURNING a", ""},
        {"UPDATE z SET b = 'y'", ""},
        {"DELETE FROM z WHERE a = 5", ""},
        {"BEGIN; SAVEPOINT s; INSERT INTO z (b) VALUES ('q'); RELEASE s; COMMIT", ""},
        {"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5) SELECT sum(i) FROM c", ""},
        {"CREATE VIRTUAL TABLE f USING fts5(title)", ""},
        {"INSERT INTO f (title) VALUES ('hello world'); SELECT * FROM f WHERE f MATCH 'hello'", ""},
        {"CREATE TEMP TABLE tt (x); DROP TABLE tt", ""},
        {"ANALYZE; REINDEX", ""},
        {"DROP TABLE z", ""},
    };
    for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
    // The error text alone would not show whether a file had already been created before the
    // refusal, so the directory is checked as well.
    EXPECT_FALSE(file_exists(dir.path() / "copy.db"));
    EXPECT_FALSE(file_exists(dir.path() / "other.db"));
    // Page SQL cannot write an FTS shadow table (the connection is defensive).
    EXPECT_NE(run("INSERT INTO f_data VALUES (99, x'00')"), "");
}

// Calls the decision function without a connection, which reaches inputs that are hard to produce
// from SQL, such as null arguments and the unknown code 99. That code is allowed: the function
// refuses what it recognises and lets the rest pass.
TEST(Authorizer, DecisionTableOnRawActionCodes) {
    struct Case {
        int action;
        const char* a1;
        const char* a2;
        int expected;
    };
    const Case cases[] = {
        {SQLITE_COPY, nullptr, nullptr, SQLITE_OK},
        {SQLITE_CREATE_TEMP_TRIGGER, "x", "t", SQLITE_DENY},
        {SQLITE_CREATE_VIEW, "v", nullptr, SQLITE_DENY},
        {SQLITE_PRAGMA, nullptr, nullptr, SQLITE_DENY},
        {SQLITE_PRAGMA, "data_versio", nullptr, SQLITE_DENY},
        {SQLITE_PRAGMA, "data_versionx", nullptr, SQLITE_DENY},
        {SQLITE_PRAGMA, "Data_Version", nullptr, SQLITE_OK},
        {SQLITE_FUNCTION, nullptr, nullptr, SQLITE_OK},
        {SQLITE_FUNCTION, "load_extension", nullptr, SQLITE_DENY},  // name in the first argument
        {SQLITE_FUNCTION, nullptr, "Fts3_Tokenizer", SQLITE_DENY},
        {SQLITE_FUNCTION, nullptr, "load_extensions", SQLITE_OK},
        {SQLITE_ATTACH, "", nullptr, SQLITE_DENY},
        {SQLITE_DETACH, "o", nullptr, SQLITE_DENY},
        {SQLITE_SAVEPOINT, "BEGIN", "s", SQLITE_OK},
        {SQLITE_RECURSIVE, nullptr, nullptr, SQLITE_OK},
        {99, nullptr, nullptr, SQLITE_OK},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authorize_action(nullptr, c.action, c.a1, c.a2, nullptr, nullptr), c.expected)
            << c.action << " " << (c.a1 ? c.a1 : "-") << " " << (c.a2 ? c.a2 : "-");
}

// The select reply's direct encoding of the statement's first column must be
// the text the JSON library writes for the tree form of the same value.
void expect_same_text(sqlite3_stmt* stmt, const zoq::Json& value) {
    JsonBytes bytes;
    ASSERT_TRUE(append_column_json(bytes, stmt, 0).ok());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), value.dump());
}

TEST_F(AuthorizedConnection, ValuesConvertBothWays) {
    // The column is part of the case because its affinity changes what is stored: 5 becomes the
    // text "5" in s but stays an integer in i.
    struct Case {
        json value;
        std::string column;    // stored into
        json read_back;        // SELECT of that column
        std::string type;      // typeof()
    };
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so that row
    // fails if integers pass through floating point. 18446744073709551615 exceeds SQLite's signed
    // 64-bit range and becomes a real. Booleans are stored as words, even in the INTEGER column,
    // since "false" is not numeric. Objects and arrays are stored as their JSON text, with the
    // keys in sorted order.
    const std::vector<Case> cases = {
        {nullptr, "n", nullptr, "null"},
        {5, "s", "5", "text"},        // an integer into TEXT keeps no decimal point
        {5, "i", 5, "integer"},
        {-7, "n", -7, "integer"},
        {2.5, "s", "2.5", "text"},
        {5.0, "n", 5.0, "real"},
        {9007199254740993LL, "i", 9007199254740993LL, "integer"},  // exact beyond 2^53
        {18446744073709551615ULL, "n", 18446744073709551615.0, "real"},
        {"", "s", "", "text"},
        {"h\u00e9", "n", "h\u00e9", "text"},
        {true, "n", "true", "text"},
        {false, "i", "false", "text"},
        {json::parse(R"({"z":1,"a":[1,2]})"), "n", R"({"a":[1,2],"z":1})", "text"},
        {json::array({1, "x"}), "s", R"([1,"x"])", "text"},
    };
    for (const auto& c : cases) {
        // Leaves one row per case, so the SELECT below needs no WHERE.
        ASSERT_TRUE(conn.exec("DELETE FROM t").ok());
        sqlite3_stmt* stmt = nullptr;
        // A column name cannot be a bound parameter, so it is joined into the text; it comes from
        // the table above.
        std::string insert = "INSERT INTO t (" + c.column + ") VALUES (?)";
        ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), insert.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        // The product's own JSON type: a converted temporary would die before
        // the step, and the text is bound without a copy.
        const zoq::Json values = zoq::Json::array({c.value});
        // The 1 is the number of parameters in the statement.
        EXPECT_EQ(bind_json_values(stmt, values, 0), 1);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // The same pointer is used for the SELECT, so the insert is finalized before it is
        // overwritten.
        sqlite3_finalize(stmt);
        std::string select = "SELECT " + c.column + ", typeof(" + c.column + ") FROM t";
        ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), select.c_str(), -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        auto got = column_to_json(stmt, 0);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.read_back) << c.value;
        expect_same_text(stmt, *got);
        // The JSON library counts 5 and 5.0 as equal, so the comparison above cannot tell an
        // integer from a real; typeof settles which one was stored.
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), c.type) << c.value;
        sqlite3_finalize(stmt);
    }

    // Values only SQL can make.
    const std::vector<std::pair<std::string, json>> reads = {
        {"SELECT x'00ff'", json::array({0, 255})},
        {"SELECT x''", json::array()},
        {"SELECT ''", ""},
        {"SELECT 9e999", nullptr},
        {"SELECT -9e999", nullptr},
        {"SELECT CAST(x'c328' AS TEXT)", nullptr},  // not valid UTF-8
        {"SELECT 1.5", 1.5},
        {"SELECT -9223372036854775808", json(INT64_MIN)},
        // Texts on both sides of the 16-byte blocks of the direct encoder.
        {"SELECT 'plain ascii text longer than two blocks of sixteen'",
         "plain ascii text longer than two blocks of sixteen"},
        {"SELECT 'a quote \" in the second block of a text'", "a quote \" in the second block of a text"},
        {"SELECT 'sixteen bytes...\\'", "sixteen bytes...\\"},
        {"SELECT char(10) || 'a line break before the first block'", "\na line break before the first block"},
        {"SELECT 'accents in a longer text: h\u00e9, w\u00f6rld, \u20ac'", "accents in a longer text: h\u00e9, w\u00f6rld, \u20ac"},
        {"SELECT CAST(x'41414141414141414141414141414141c328' AS TEXT)", nullptr},  // bad UTF-8 after a block
        {"SELECT 0.1", 0.1},
        {"SELECT 1e300", 1e300},
        {"SELECT -0.0", -0.0},
        {"SELECT 123456789.0", 123456789.0},
        {"SELECT NULL", nullptr},
    };
    // Each statement yields one row with one column. A blob reads as an array of its byte values,
    // so x'00ff' is [0,255]. Infinities and invalid UTF-8 have no JSON form and read as null. In
    // the backslash row, "sixteen bytes..." fills exactly 16 bytes, so the character to be escaped
    // is the first one after a full block.
    for (const auto& [sql, expected] : reads) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        auto got = column_to_json(stmt, 0);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, expected) << sql;
        // Comparing text as well as trees catches a number written differently, such as another
        // spelling of 1e300 that would parse to the same value.
        expect_same_text(stmt, *got);
        sqlite3_finalize(stmt);
    }
}

TEST_F(AuthorizedConnection, ValuesAreSpreadOverTheParametersOfSeveralStatements) {
    sqlite3_stmt* stmt = nullptr;
    // Numbers are bound by value, so the lifetime rule for texts in the test above plays no part
    // here.
    json values = json::array({1, 2, 3});
    ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), "SELECT ?, ?", -1, &stmt, nullptr), SQLITE_OK);
    // Starting at index 0, the two parameters take 1 and 2. The returned 2 is then the start index
    // for the next statement.
    EXPECT_EQ(bind_json_values(stmt, values, 0), 2);
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), "SELECT ?, ?", -1, &stmt, nullptr), SQLITE_OK);
    // The result counts parameters, not values bound: it is 2 although only the value 3 was left.
    // A caller adding up the results would get 2 + 2 = 4 for three values.
    EXPECT_EQ(bind_json_values(stmt, values, 2), 2);  // only one value left: the second stays NULL
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
    // SQLite treats a parameter that was never bound as NULL.
    EXPECT_EQ(sqlite3_column_type(stmt, 1), SQLITE_NULL);
    sqlite3_finalize(stmt);
}

TEST(CorruptionError, CodesOfTheTwoFamiliesOnly) {
    // An extended SQLite code keeps its primary code in the low byte: 267, 523 and 779 are 11 plus
    // 256, 512 and 768, so they belong to the family of 11. 266 is 10 plus 256, a read error, and
    // must not count, although it lies next to 267.
    const std::vector<std::pair<int, bool>> codes = {{11, true}, {26, true}, {267, true}, {523, true},
                                                     {779, true}, {5, false},  {10, false}, {14, false},
                                                     {0, false}, {1, false}, {266, false}};
    for (auto [code, expected] : codes)
        EXPECT_EQ(is_corruption_error(DbError{DbError::Kind::Database, code, "x"}), expected) << code;
    // The kind decides before the code: 11 and 26 mean corruption only in an error that came from
    // the database itself.
    EXPECT_FALSE(is_corruption_error(DbError{DbError::Kind::PoolTimedOut, 11, std::string(kPoolTimedOut)}));
    EXPECT_FALSE(is_corruption_error(DbError{DbError::Kind::Io, 26, "io"}));
}

}  // namespace
