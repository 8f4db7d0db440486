// The back end's ranking of the search index (`zoq_search_top`) on a real
// SQLite file with the page's connection functions: for a table of queries,
// the same rows in the same order as the one ranking query that numbers every
// match of every type by FTS5's rank. The index has what that ranking turns
// on: names of different lengths, a word prefix met two and three times in
// a name, equal scores broken by rowid, one type larger than the other two
// together, rows of every type mixed in rowid order and gaps left by deleted
// rows (as a catch-up by ids leaves them), dense and sparse matches.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness_client.hpp"
#include "storage/search_fold.hpp"
#include "storage_fixtures.hpp"

using nlohmann::json;
using namespace zoq::test;

namespace {

class Db {
public:
    explicit Db(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        auto installed = zoq::storage::install_search_functions(db_);
        EXPECT_TRUE(installed) << installed.error().text();
    }
    ~Db() { sqlite3_close(db_); }

    void exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    }

    // Each row's columns joined by "|", or the error text as the only row.
    std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& text_values = {},
                                  const std::vector<long long>& int_values = {}) {
        sqlite3_stmt* stmt = nullptr;
        std::vector<std::string> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return {std::string("error: ") + sqlite3_errmsg(db_)};
        int at = 1;
        for (const auto& v : int_values) sqlite3_bind_int64(stmt, at++, v);
        for (const auto& v : text_values) sqlite3_bind_text(stmt, at++, v.c_str(), -1, SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                if (c) row += "|";
                const unsigned char* t = sqlite3_column_text(stmt, c);
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
        if (rc != SQLITE_DONE) out = {std::string("error: ") + sqlite3_errmsg(db_)};
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// The page's query through the function.
const std::string kTop =
    "SELECT s.content_id, s.content_type FROM "
    "json_each((SELECT zoq_search_top(search_index, ?) FROM search_index WHERE search_index MATCH ? LIMIT 1)) AS r "
    "CROSS JOIN search_index AS s ON s.rowid = r.value ORDER BY r.key";
std::string top_expression(const std::string& words) {
    return "normalized_name : NEAR(\"\xEE\x80\x80\" " + words +
           ") OR (content_type : series) OR (content_type : live) OR (content_type : movie)";
}

std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void add(Db& db, const std::string& name, const std::string& type, long long id) {
    auto folded = zoq::storage::fold_name(name);
    ASSERT_TRUE(folded) << name;
    db.exec("INSERT INTO search_index (name, normalized_name, content_type, content_id) VALUES (" + sql_text(name) +
            ", " + sql_text(*folded) + ", " + sql_text(type) + ", " + std::to_string(id) + ")");
}

// The ranking every result must keep, every match of every type numbered by rank, at most `limit` of each;
// expects the function's rows to be those, and gives them.
std::vector<std::string> expect_ranked(Db& db, const std::string& words, long long limit, const std::string& when) {
    const auto numbered = db.rows(
        "SELECT content_id, content_type FROM (SELECT content_id, content_type, ROW_NUMBER() OVER (PARTITION BY "
        "content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH " +
        sql_text(words) + ") WHERE type_rank <= " + std::to_string(limit) +
        " ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank");
    EXPECT_EQ(db.rows(kTop, {top_expression(words)}, {limit}), numbered) << words << " limit " << limit << " " << when;
    return numbered;
}

void fill(Db& db) {
    db.exec(
        "CREATE VIRTUAL TABLE search_index USING fts5(name, normalized_name, content_type, content_id UNINDEXED, "
        "prefix='1 2 3')");
    db.exec("BEGIN");
    const std::vector<std::string> films = {
        "Film 12 (1987)", "Film 1", "Le Fabuleux Destin d'Am\xc3\xa9lie Poulain (2001)", "Am\xc3\xa9lie", "Amelie 2",
        "Fire Fighter Files", "Fi Fi", "Fiction", "Spider-Man: No Way Home", "Spider Man", "Oedipus",
        "Stra\xc3\x9f" "e der Filme", "Fast & Furious 7", "Le Fil", "Film 12 (1987)", "Un film de plus, un film de trop",
        "L'\xc3\x89t\xc3\xa9 meurtrier", "Les Films du Fleuve", "Filmographie", "Fi Fi Fi"};
    long long id = 1000;
    for (const auto& n : films) add(db, n, "movie", id += 7);
    // Many films of few lengths: dense matches, and long runs of equal scores.
    for (int i = 0; i < 3000; ++i)
        add(db, "Film " + std::to_string(i) + " (" + std::to_string(1960 + i % 60) + ")", "movie", 5000 + i);
    const std::vector<std::string> series = {"S\xc3\xa9rie Noire", "Fiction Show", "Les S\xc3\xa9ries du Fil", "Filles",
                                             "Serial", "Film S\xc3\xa9rie", "Fi"};
    for (const auto& n : series) add(db, n, "series", id += 7);
    const std::vector<std::string> channels = {"Cha\xc3\xaene 1", "Cha\xc3\xaene Films", "Fil Info", "France 2",
                                               "Fi TV", "Chaine Fiction Fiction", "Cin\xc3\xa9ma"};
    for (const auto& n : channels) add(db, n, "live", id += 7);
    // Later rows of every type mixed, as a catch-up by ids appends them, and gaps where rows went.
    for (int i = 0; i < 300; ++i) {
        const char* types[] = {"movie", "series", "live"};
        const char* prefixes[] = {"Film", "Serie Film", "Chaine Fi"};
        add(db, std::string(prefixes[i % 3]) + " " + std::to_string(i % 40), types[i % 3], 9000 + i);
    }
    db.exec("DELETE FROM search_index WHERE rowid IN (2, 30, 31, 32, 3010, 3100)");
    db.exec("COMMIT");
}

TEST(SearchRank, GivesTheRankingQuerysRowsInItsOrder) {
    TempDir dir;
    Db db((dir.path() / "space.db").string());
    fill(db);
    // [match words, limit per type]
    const std::vector<std::tuple<std::string, long long>> queries = {
        {"fi*", 500},     {"fi*", 5},         {"fi*", 1},           {"fil*", 500},     {"fil*", 3},
        {"film*", 4},     {"filmo*", 500},    {"ame*", 500},        {"amelie*", 1},    {"oed*", 500},
        {"spider*", 500}, {"spiderm*", 500},  {"le* fa*", 500},     {"film* 1*", 500}, {"film* 1*", 2},
        {"fi* fi*", 500}, {"serie*", 500},    {"chaine* f*", 500},  {"lete*", 500},    {"strasse*", 500},
        {"19*", 500},     {"film* 19*", 30},  {"1*", 500},          {"chaine*", 10},   {"zq*", 500},
        {"film* zq*", 5}, {"fi*", 0},         {"fi* zq* film*", 5}, {"un* film* de*", 500}, {"chaine* 1*", 500},
    };
    for (const auto& [words, limit] : queries) {
        const auto numbered = expect_ranked(db, words, limit, "");
        EXPECT_EQ(numbered.empty(), words.find("zq") != std::string::npos || limit == 0) << words;
    }
}

// The function keeps each row's length and type from one query to the next, for every connection of the
// process: every write, committed by its own connection or another, rolled back, or a new table put in the
// index's place, is followed by both connections.
TEST(SearchRank, FollowsEveryWriteToTheIndex) {
    TempDir dir;
    const std::string path = (dir.path() / "space.db").string();
    Db db(path);
    db.exec("PRAGMA journal_mode = WAL");
    fill(db);
    Db other(path);
    const std::string columns = "INSERT INTO search_index (name, normalized_name, content_type, content_id) VALUES ";
    // [what, the connection writing, its statements]
    const std::vector<std::tuple<std::string, Db*, std::string>> writes = {
        {"the best row deleted by another connection", &other,
         "DELETE FROM search_index WHERE rowid IN (SELECT rowid FROM search_index WHERE normalized_name MATCH "
         "'fire*')"},
        {"a short row of another type added by another connection", &other, columns + "('Fi', 'fi', 'series', 1)"},
        // The same number of rows and tokens: only the types tell the written rows from the committed ones.
        {"rows written, then rolled back", &db,
         "BEGIN; UPDATE search_index SET content_type = 'series' WHERE rowid IN (SELECT rowid FROM search_index "
         "WHERE normalized_name MATCH 'fi*' AND content_type = 'movie' ORDER BY rank LIMIT 4)"},
        {"", &db, "ROLLBACK"},
        {"a row's type changed", &db,
         "UPDATE search_index SET content_type = 'live' WHERE rowid = (SELECT rowid FROM search_index WHERE "
         "normalized_name MATCH 'fi*' AND content_type = 'movie' ORDER BY rank LIMIT 1)"},
        {"a new table in the index's place", &db,
         "CREATE VIRTUAL TABLE next USING fts5(name, normalized_name, content_type, content_id UNINDEXED, "
         "prefix='1 2 3');"
         "INSERT INTO next (name, normalized_name, content_type, content_id) SELECT name, normalized_name, "
         "content_type, content_id FROM search_index WHERE rowid % 3 != 0 ORDER BY "
         "rowid DESC; ALTER TABLE search_index RENAME TO old; ALTER TABLE next RENAME TO search_index; DROP TABLE "
         "old"},
    };
    const std::vector<std::tuple<std::string, long long>> queries = {
        {"fi*", 500}, {"fi*", 3}, {"fil*", 5}, {"serie*", 500}};
    for (const auto& [words, limit] : queries) expect_ranked(db, words, limit, "before any write");
    for (const auto& [what, writer, sql] : writes) {
        writer->exec(sql);
        for (Db* reader : {&db, &other})
            for (const auto& [words, limit] : queries)
                expect_ranked(*reader, words, limit, (what.empty() ? sql : what) + (reader == &db ? "" : ", read by the other"));
    }
}

// The walks' buffers are lent to whichever thread runs a query: two queries at once, on two connections and
// threads, each get buffers of their own and their own rows (one word's rows of many matches against two
// words' rows, so that a shared buffer would mix them).
TEST(SearchRank, QueriesAtOnceKeepTheirOwnRows) {
    TempDir dir;
    const std::string path = (dir.path() / "space.db").string();
    Db setup(path);
    setup.exec("PRAGMA journal_mode = WAL");
    fill(setup);
    const std::vector<std::string> words = {"fi*", "film* 1*"};
    std::vector<std::vector<std::string>> expected;
    for (const auto& w : words) expected.push_back(setup.rows(kTop, {top_expression(w)}, {500}));
    ASSERT_NE(expected[0], expected[1]);
    std::vector<std::thread> threads;
    std::vector<int> wrong(words.size(), 0);
    for (std::size_t t = 0; t < words.size(); ++t)
        threads.emplace_back([&, t] {
            Db db(path);
            for (int i = 0; i < 40; ++i)
                if (db.rows(kTop, {top_expression(words[t])}, {500}) != expected[t]) ++wrong[t];
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(words.size(), 0));
}

// Two files whose indexes were written alike (the same structure record, the same counts) but whose rows'
// types differ: each file's query ranks by its own rows' types.
TEST(SearchRank, KeepsEachFilesRowsApart) {
    TempDir dir;
    Db a((dir.path() / "a.db").string());
    Db b((dir.path() / "b.db").string());
    for (auto [db, type] : {std::pair{&a, "movie"}, std::pair{&b, "series"}}) {
        db->exec(
            "CREATE VIRTUAL TABLE search_index USING fts5(name, normalized_name, content_type, content_id UNINDEXED, "
            "prefix='1 2 3')");
        db->exec(std::string("INSERT INTO search_index VALUES ('Fil', 'fil', '") + type +
                 "', 1), ('Film', 'film', 'movie', 2), ('Filles', 'filles', 'series', 3), ('Fil Info', 'fil info', "
                 "'live', 4)");
    }
    EXPECT_EQ(a.rows("SELECT block FROM search_index_data WHERE id = 10"),
              b.rows("SELECT block FROM search_index_data WHERE id = 10"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(expect_ranked(a, "fil*", 500, "a"), (std::vector<std::string>{"1|movie", "2|movie", "3|series", "4|live"}));
        EXPECT_EQ(expect_ranked(b, "fil*", 500, "b"), (std::vector<std::string>{"2|movie", "1|series", "3|series", "4|live"}));
    }
}

TEST(SearchRank, TheFixtureHoldsTheCasesTheRankingTurnsOn) {
    TempDir dir;
    Db db((dir.path() / "space.db").string());
    fill(db);
    // Dense: most films match a two-letter prefix; the rows' types are mixed in rowid order.
    EXPECT_EQ(db.rows("SELECT count(*) > 3000 FROM search_index WHERE normalized_name MATCH 'fi*'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(db.rows("SELECT count(*) > 10 FROM (SELECT content_type, lag(content_type) OVER (ORDER BY rowid) AS "
                      "before FROM search_index) WHERE content_type != before"),
              std::vector<std::string>{"1"});
    // Equal scores among the first films, and a row where the prefix stands three times ranked above shorter rows.
    EXPECT_EQ(db.rows("SELECT count(*) > count(DISTINCT rank) FROM (SELECT rank FROM search_index WHERE "
                      "normalized_name MATCH 'fil*' ORDER BY rank LIMIT 20)"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(db.rows("SELECT name FROM search_index WHERE normalized_name MATCH 'fi*' ORDER BY rank LIMIT 1"),
              std::vector<std::string>{"Fire Fighter Files"});
}

// The query's own cursor stands on a row of any type, whichever types the index holds.
TEST(SearchRank, RanksAnIndexOfOneTypeOnly) {
    for (const std::string type : {"movie", "series", "live"}) {
        TempDir dir;
        Db db((dir.path() / "space.db").string());
        db.exec(
            "CREATE VIRTUAL TABLE search_index USING fts5(name, normalized_name, content_type, content_id UNINDEXED, "
            "prefix='1 2 3')");
        add(db, "Fiction", type, 1);
        add(db, "Film 1", type, 2);
        add(db, "Le Fil de la vie", type, 3);
        EXPECT_EQ(expect_ranked(db, "fi*", 500, type).size(), 3U) << type;
        EXPECT_EQ(expect_ranked(db, "film* 1*", 500, type).size(), 1U) << type;
    }
}

TEST(SearchRank, RefusesAQueryNotInItsForm) {
    TempDir dir;
    Db db((dir.path() / "space.db").string());
    fill(db);
    const std::string one = "SELECT zoq_search_top(search_index, ?) FROM search_index WHERE search_index MATCH ? LIMIT 1";
    // Without the absent term first, a word would be taken for it: the words alone, or the words before the type terms.
    for (const std::string expression :
         {"normalized_name : (fi*)", "(normalized_name : (fi*)) OR (content_type : series) OR (content_type : live)",
          "(normalized_name : (fi* film* 1*)) OR (content_type : series) OR (content_type : live)",
          "normalized_name : NEAR(fi* film*) OR (content_type : series) OR (content_type : live) OR "
          "(content_type : movie)"})
        EXPECT_EQ(
            db.rows(one, {expression}, {5}),
            std::vector<std::string>{"error: zoq_search_top: not a query of the search index in its expected form"})
            << expression;
    EXPECT_EQ(db.rows("SELECT zoq_search_top(search_index, 'five') FROM search_index WHERE search_index MATCH ? LIMIT 1",
                      {top_expression("fi*")}),
              std::vector<std::string>{"error: zoq_search_top: an integer limit is expected"});
    // Another FTS5 table of the same columns: its size records are not the ones the function reads.
    db.exec(
        "CREATE VIRTUAL TABLE other USING fts5(name, normalized_name, content_type, content_id UNINDEXED);"
        "INSERT INTO other VALUES ('a b c d e f', 'a b c d e f fi', 'movie', 1);");
    EXPECT_EQ(db.rows("SELECT zoq_search_top(other, 5) FROM other WHERE other MATCH ? LIMIT 1", {top_expression("fi*")}),
              std::vector<std::string>{"error: zoq_search_top: not a query of the search index in its expected form"});
}

TEST(SearchRank, IsAFunctionOfThePageConnections) {
    TempDir dir;
    Harness h(dir.path());
    const std::string key = "sqlite:" + kAccountDb;
    ASSERT_TRUE(h.call("zoq_db_load", {{"db", key}}).ok);
    auto made = h.call(
        "zoq_db_execute",
        {{"db", key},
         {"query",
          "CREATE VIRTUAL TABLE search_index USING fts5(name, normalized_name, content_type, content_id UNINDEXED, "
          "prefix='1 2 3');"
          "INSERT INTO search_index VALUES ('Fil Info', 'fil info', 'live', 7), ('Film 1', 'film 1', 'movie', 8),"
          " ('Film 12 (1987)', 'film 12 1987', 'movie', 9), ('Filles', 'filles', 'series', 10)"},
         {"values", json::array()}});
    ASSERT_TRUE(made.ok) << made.error;
    auto r = h.call("zoq_db_select", {{"db", key}, {"query", kTop}, {"values", json::array({500, top_expression("fil*")})}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::parse(R"([{"content_id":8,"content_type":"movie"},{"content_id":9,"content_type":"movie"},)"
                                   R"({"content_id":10,"content_type":"series"},{"content_id":7,"content_type":"live"}])"));
}

}  // namespace
