// The statement type on a real database file: the prepare's error, each kind
// of binding read back (and when a text is copied), stepping, reuse after a
// reset, ownership through moves, and a batch of statements stopped by an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "harness_client.hpp"
#include "storage/sqlite_pool.hpp"
#include "storage/statement.hpp"

using namespace zoq::storage;
using namespace zoq::test;

namespace {

// Each test works on a new database file in its own temporary directory, holding one table t.
// Tests prepare statements on the fixture's single connection, bind, step and read columns, then
// check the effect in two independent ways: rows() reads the table back, and open_statements()
// asks SQLite what the connection still holds, so a statement that was not finalized shows up as a
// count. A statement must be reset before it is bound again, and many of the tests rest on that
// order.
class StatementTest : public ::testing::Test {
protected:
    // The column v has no declared type, so SQLite applies no conversion and stores each value
    // with the type it was bound with. The ASSERT lines end SetUp on failure, and GoogleTest then
    // skips the test body, so no test runs without an open connection.
    void SetUp() override {
        DbOpenOptions options;
        options.create = true;
        auto opened = DbConnection::open(dir.path() / "statements.db", options);
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        conn = std::move(opened).value();
        ASSERT_TRUE(exec(db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v)").ok());
    }
    sqlite3* db() const { return conn.handle(); }

    // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller then gets an empty Statement and the test goes on.
    Statement prepare(std::string_view sql) {
        auto st = Statement::prepare(db(), sql);
        EXPECT_TRUE(st.ok()) << sql << ": " << st.error().text();
        return st.ok() ? std::move(st).value() : Statement();
    }
    // The statements the connection has prepared and not finalized.
    int open_statements() const {
        // Passing a null statement to sqlite3_next_stmt gives the connection's first one, and
        // passing a statement gives the one after it, until null ends the walk.
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db(), nullptr); s; s = sqlite3_next_stmt(db(), s)) ++n;
        return n;
    }
    // The rows of t as "id=value" texts, the value as SQLite's text (NULL as "null").
    std::vector<std::string> rows() {
        // This statement belongs to the call and goes when it returns, so it doesn't add to a
        // later open_statements() count. The ORDER BY gives the comparisons a fixed order.
        Statement st = prepare("SELECT id, v FROM t ORDER BY id");
        std::vector<std::string> out;
        while (st.step() == Step::Row)
            out.push_back(std::to_string(st.column_int64(0)) + "=" +
                          (st.column_is_null(1) ? std::string("null") : st.column_string(1)));
        return out;
    }

    // Members are destroyed in reverse order of declaration, so conn goes before the directory
    // that holds its file.
    TempDir dir;
    DbConnection conn;
};

TEST_F(StatementTest, APrepareErrorCarriesTheEngineCodeAndText) {
    struct Case {
        const char* sql;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"SELECT * FROM nope", SQLITE_ERROR, "error returned from database: (code: 1) no such table: nope"},
        {"SELEC 1", SQLITE_ERROR, "error returned from database: (code: 1) near \"SELEC\": syntax error"},
        {"SELECT missing FROM t", SQLITE_ERROR, "error returned from database: (code: 1) no such column: missing"},
    };
    for (const auto& c : cases) {
        auto st = Statement::prepare(db(), c.sql);
        ASSERT_FALSE(st.ok()) << c.sql;
        EXPECT_EQ(st.error().kind, DbError::Kind::Database) << c.sql;
        EXPECT_EQ(st.error().code, c.code) << c.sql;
        EXPECT_EQ(st.error().text(), c.text);
    }
    // A failed prepare leaves nothing to finalize, even while its error result was still held
    // inside the loop.
    EXPECT_EQ(open_statements(), 0);
}

TEST_F(StatementTest, PrepareTakesTheFirstStatementAndHandsBackTheRest) {
    std::string_view tail;
    auto first = Statement::prepare(db(), "SELECT 1; SELECT 2", &tail);
    ASSERT_TRUE(first.ok());
    // The tail starts right after the first semicolon, so the blank before the second SELECT is
    // still there.
    EXPECT_EQ(tail, " SELECT 2");
    ASSERT_EQ(first->step(), Step::Row);
    EXPECT_EQ(first->column_int64(0), 1);

    // Blanks and comments hold no statement: an empty Statement, not an error.
    auto none = Statement::prepare(db(), "  -- nothing here\n", &tail);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    EXPECT_EQ(tail, "");
}

TEST_F(StatementTest, EachKindOfValueReadsBackAsBound) {
    // Both columns read the same parameter: column 0 gives the value back and column 1 gives
    // SQLite's own name for its type, a check that doesn't pass through ColumnType.
    Statement st = prepare("SELECT ?1, typeof(?1)");
    // The 12 bytes are "caf" (3), the two-byte é, a blank, the NUL, a blank and "tail" (4).
    // Without the explicit length the string would end before the NUL, at 6 bytes.
    const std::string text_value("caf\xc3\xa9 \0 tail", 12);  // a NUL inside is kept: lengths are explicit
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the shared
        // text is passed in as an argument.
        void (*bind)(Statement&, const std::string&);
        ColumnType type;
        const char* type_name;
        std::string as_text;
    };
    const Case cases[] = {
        {"integer", [](Statement& s, const std::string&) { s.bind_int64(1, std::numeric_limits<std::int64_t>::min()); },
         ColumnType::Integer, "integer", "-9223372036854775808"},
        {"real", [](Statement& s, const std::string&) { s.bind_real(1, 2.5); }, ColumnType::Real, "real", "2.5"},
        {"null", [](Statement& s, const std::string&) { s.bind_null(1); }, ColumnType::Null, "null", ""},
        {"text", [](Statement& s, const std::string& t) { s.bind_text(1, t); }, ColumnType::Text, "text", text_value},
        {"static text", [](Statement& s, const std::string& t) { s.bind_static_text(1, t); }, ColumnType::Text, "text",
         text_value},
        // A view without data is an empty text, never NULL.
        {"empty view", [](Statement& s, const std::string&) { s.bind_text(1, std::string_view()); }, ColumnType::Text,
         "text", ""},
        {"empty static view", [](Statement& s, const std::string&) { s.bind_static_text(1, std::string_view()); },
         ColumnType::Text, "text", ""},
        {"optional integer", [](Statement& s, const std::string&) { s.bind_int64_or_null(1, 42); },
         ColumnType::Integer, "integer", "42"},
        {"optional integer, none", [](Statement& s, const std::string&) { s.bind_int64_or_null(1, std::nullopt); },
         ColumnType::Null, "null", ""},
        {"optional real", [](Statement& s, const std::string&) { s.bind_real_or_null(1, -0.25); }, ColumnType::Real,
         "real", "-0.25"},
        {"optional text", [](Statement& s, const std::string& t) { s.bind_text_or_null(1, std::optional(t)); },
         ColumnType::Text, "text", text_value},
        {"optional text, none",
         [](Statement& s, const std::string&) { s.bind_text_or_null(1, std::optional<std::string>()); },
         ColumnType::Null, "null", ""},
    };
    for (const auto& c : cases) {
        // SQLite refuses a bind on a statement that was stepped and not reset since, so the reset
        // comes before the next case's bind.
        st.reset();
        c.bind(st, text_value);
        ASSERT_EQ(st.step(), Step::Row) << c.name;
        // The type is read before the text, because SQLite leaves a column's reported type
        // undefined once reading it as text has converted the value.
        EXPECT_EQ(st.column_type(0), c.type) << c.name;
        EXPECT_EQ(st.column_is_null(0), c.type == ColumnType::Null) << c.name;
        EXPECT_EQ(st.column_text(1), c.type_name) << c.name;
        EXPECT_EQ(st.column_text(0), c.as_text) << c.name;
        EXPECT_EQ(st.step(), Step::Done) << c.name;
    }
    st.reset();
    st.bind_int64(1, 7);
    ASSERT_EQ(st.step(), Step::Row);
    // The value was bound as an integer; reading it as a double converts it, so 7 comes back as
    // 7.0.
    EXPECT_EQ(st.column_double(0), 7.0);
    EXPECT_EQ(st.column_count(), 2);
}

// A run of values binds from the index given, each by its type, and says
// where the next run starts.
TEST_F(StatementTest, BindValuesBindsEachValueByItsTypeFromTheFirstIndex) {
    Statement st = prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8");
    const std::optional<std::string> no_text;
    // Four values starting at index 2 fill ?2 to ?5, so the next free index is 6.
    int next =
        st.bind_values(2, std::uint16_t{2024}, 2.5, std::string("name"), std::optional<std::string_view>("view"));
    EXPECT_EQ(next, 6);
    // Three more values fill ?6 to ?8, giving 9. An empty optional still takes up its index, or
    // the bool after it would land on ?7.
    next = st.bind_values(next, std::optional<std::int64_t>(-3), no_text, true);
    EXPECT_EQ(next, 9);
    ASSERT_EQ(st.step(), Step::Row);
    // ?1 is before the first index; ?7 is the empty optional; ?8 the bool.
    const std::vector<std::pair<ColumnType, std::string>> expected = {
        {ColumnType::Null, ""},     {ColumnType::Integer, "2024"}, {ColumnType::Real, "2.5"},
        {ColumnType::Text, "name"}, {ColumnType::Text, "view"},    {ColumnType::Integer, "-3"},
        {ColumnType::Null, ""},     {ColumnType::Integer, "1"},
    };
    // Columns count from 0 and parameters from 1, so column i holds ?i+1.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(st.column_type(i), expected[i].first) << "?" << i + 1;
        EXPECT_EQ(st.column_text(i), expected[i].second) << "?" << i + 1;
    }
}

TEST_F(StatementTest, ACopiedTextIsTakenAtTheBindAStaticOneAtTheStep) {
    Statement st = prepare("SELECT ?1, ?2");
    std::string copied = "before", borrowed = "before";
    st.bind_text(1, copied);
    st.bind_static_text(2, borrowed);
    // One byte is overwritten in place, so the borrowed string keeps its buffer and the
    // statement's pointer to it stays valid. Only the text bound as static shows the change.
    copied[0] = borrowed[0] = 'B';
    ASSERT_EQ(st.step(), Step::Row);
    EXPECT_EQ(st.column_text(0), "before");
    EXPECT_EQ(st.column_text(1), "Before");
}

TEST_F(StatementTest, StepsToDoneAndReportsAFailedStep) {
    Statement insert = prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    insert.bind_int64(1, 1);
    insert.bind_text(2, "one");
    EXPECT_EQ(insert.step(), Step::Done);

    Statement empty = prepare("SELECT v FROM t WHERE id = 99");
    // A query without a match is Done at its first step, just like the insert above, so Done alone
    // doesn't tell whether a statement could return rows.
    EXPECT_EQ(empty.step(), Step::Done);

    insert.reset();  // the same id again
    ASSERT_EQ(insert.step(), Step::Error);
    // SQLite keeps the last error per connection, so it is taken here, before rows() runs another
    // statement on the same one.
    const DbError e = insert.error();
    EXPECT_EQ(e.kind, DbError::Kind::Database);
    // This is the extended code: the primary code SQLITE_CONSTRAINT, 19, plus 6 * 256 gives the
    // 1555 in the text below.
    EXPECT_EQ(e.code, SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(e.text(), "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
    EXPECT_EQ(rows(), (std::vector<std::string>{"1=one"}));
}

TEST_F(StatementTest, ReusedAfterResetWithBindingsKeptOrCleared) {
    ASSERT_TRUE(exec(db(), "BEGIN").ok());
    Statement insert = prepare("INSERT INTO t (id, v) VALUES (?1, ?2)");
    const std::vector<std::pair<std::int64_t, std::string>> values = {{1, "a"}, {2, "b"}, {3, "c"}};
    for (const auto& [id, v] : values) {
        insert.reset();
        insert.bind_int64(1, id);
        // The text is borrowed, not copied. It lives in values, which the loop reads by reference,
        // so the pointer bound for "c" is still valid when the insert after the loop uses it
        // again.
        insert.bind_static_text(2, v);
        ASSERT_EQ(insert.step(), Step::Done) << id;
    }
    // A reset keeps the last bindings: only the id changes.
    insert.reset();
    insert.bind_int64(1, 4);
    ASSERT_EQ(insert.step(), Step::Done);
    // Cleared bindings are NULL again.
    insert.reset();
    insert.clear_bindings();
    insert.bind_int64(1, 5);
    ASSERT_EQ(insert.step(), Step::Done);
    ASSERT_TRUE(exec(db(), "COMMIT").ok());
    // Row 4 repeats "c" from the binding that was kept, and row 5 has NULL because only its id was
    // bound after the clearing.
    EXPECT_EQ(rows(), (std::vector<std::string>{"1=a", "2=b", "3=c", "4=c", "5=null"}));
}

TEST_F(StatementTest, OnlyTheLastOwnerFinalizes) {
    {
        Statement first = prepare("SELECT 1");
        ASSERT_EQ(open_statements(), 1);
        Statement moved(std::move(first));
        // The source must be left empty by the move; if both objects kept the handle, it would be
        // finalized twice.
        EXPECT_FALSE(first);
        EXPECT_TRUE(moved);
        {
            Statement gone(std::move(first));  // moving an empty one moves nothing
            EXPECT_FALSE(gone);
        }
        EXPECT_EQ(open_statements(), 1);
        ASSERT_EQ(moved.step(), Step::Row);
        EXPECT_EQ(moved.column_int64(0), 1);

        // Assigning over a statement finalizes the one it held.
        Statement other = prepare("SELECT 2");
        ASSERT_EQ(open_statements(), 2);
        moved = std::move(other);
        EXPECT_EQ(open_statements(), 1);
        EXPECT_FALSE(other);
        ASSERT_EQ(moved.step(), Step::Row);
        EXPECT_EQ(moved.column_int64(0), 2);

        // Held in a Result and moved out of it.
        auto held = Statement::prepare(db(), "SELECT 3");
        ASSERT_TRUE(held.ok());
        Statement taken = std::move(held).value();
        // The two are moved and taken; held gave up its statement and no longer counts.
        EXPECT_EQ(open_statements(), 2);
    }
    EXPECT_EQ(open_statements(), 0);
}

TEST_F(StatementTest, ABatchStopsAtItsFirstFailingStatement) {
    struct Case {
        const char* batch;
        const char* text;
        std::vector<std::string> rows;  // what the statements before the failure left
    };
    // No transaction is open, so each insert commits by itself and stays when a later one fails.
    // The cases fail at different points: a missing table and a syntax error when the statement is
    // prepared, a repeated key when it is stepped.
    const Case cases[] = {
        {"INSERT INTO t VALUES (1, 'a'); INSERT INTO nope VALUES (2); INSERT INTO t VALUES (3, 'c');",
         "error returned from database: (code: 1) no such table: nope", {"1=a"}},
        {"INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (1, 'again'); INSERT INTO t VALUES (3, 'c');",
         "error returned from database: (code: 1555) UNIQUE constraint failed: t.id", {"1=a"}},
        {"INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); SELEC 3;",
         "error returned from database: (code: 1) near \"SELEC\": syntax error", {"1=a", "2=b"}},
    };
    for (const auto& c : cases) {
        // The cases share one table and reuse the same ids, so each starts by emptying it.
        ASSERT_TRUE(exec(db(), "DELETE FROM t").ok());
        auto r = exec(db(), c.batch);
        ASSERT_FALSE(r.ok()) << c.batch;
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(rows(), c.rows) << c.batch;
    }
    EXPECT_TRUE(exec(db(), "DELETE FROM t; INSERT INTO t VALUES (9, 'z');").ok());
    EXPECT_EQ(rows(), (std::vector<std::string>{"9=z"}));
    // Neither the failed batches nor the complete one left a statement behind on the connection.
    EXPECT_EQ(open_statements(), 0);
}

}  // namespace
