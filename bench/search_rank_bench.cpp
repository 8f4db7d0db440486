// The search's index query alone, on SQLite files of 30,000, 100,000 and
// 300,000 titles (nine films for one series, one channel for every ten
// titles, named as the page bench's panel names them), on a connection with
// the page connections' functions. For each query of the page bench, and two
// more of two words ("chaine* 1*": a word of few rows before one of most;
// "1* film*": the page bench's two words the other way round), three runs of:
// - ours: the page's query through `zoq_search_top` (the best 500 of each type),
//   the same right after a write to another table of the file (the lengths and
//   types kept stay), and right after a write of the index (the function then
//   reads every row's length and type again);
// - the page's query without it: a branch per type that scores each match with
//   bm25 and keeps the best 500 by a sort with a limit;
// - the floor: one bare walk of the words' matches (count(*) of the match),
//   which any exact ranking of every match must make at least once.
// Prints the medians, ours over the floor and over the query without it, and
// whether ours gives the rows of the ranking query that numbers every match
// by rank. ZOQ_BENCH_TITLES sets one size.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/search_fold.hpp"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> rows(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts,
                              long long limit = -1) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    int at = 1;
    if (limit >= 0) sqlite3_bind_int64(st, at++, limit);
    for (const auto& t : texts) sqlite3_bind_text(st, at++, t.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string r;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* x = sqlite3_column_text(st, c);
            r += x ? reinterpret_cast<const char*>(x) : "NULL";
            r += '|';
        }
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "step: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    sqlite3_finalize(st);
    return out;
}

void fill(sqlite3* db, int titles) {
    sqlite3_exec(db,
                 "CREATE VIRTUAL TABLE search_index USING fts5(name, normalized_name, content_type, content_id "
                 "UNINDEXED, prefix='1 2 3'); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO search_index VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    auto put = [&](const std::string& name, const char* type, int id) {
        const std::string folded = zoq::storage::fold_name(name).value_or("");
        sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, folded.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, type, -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 4, id);
        sqlite3_step(st);
        sqlite3_reset(st);
    };
    for (int i = 0; i < titles * 9 / 10; ++i)
        put("Film " + std::to_string(i) + " (" + std::to_string(1950 + i % 70) + ")", "movie", i);
    for (int i = 0; i < titles / 10; ++i) put("S\xc3\xa9rie " + std::to_string(i), "series", i);
    for (int i = 0; i < titles / 10; ++i) put("Cha\xc3\xaene " + std::to_string(i), "live", i);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

const std::string kTop =
    "SELECT s.content_id, s.content_type FROM "
    "json_each((SELECT zoq_search_top(search_index, ?) FROM search_index WHERE search_index MATCH ? LIMIT 1)) AS r "
    "CROSS JOIN search_index AS s ON s.rowid = r.value ORDER BY r.key";
const std::string kBranch =
    "SELECT s.content_id, s.content_type FROM (SELECT rowid AS rid, bm25(search_index, 1.0, 1.0, 0.0, 1.0) AS score "
    "FROM search_index WHERE search_index MATCH ? ORDER BY score, rid LIMIT 500) AS top CROSS JOIN search_index AS s "
    "ON s.rowid = top.rid";
const std::string kNumbered =
    "SELECT content_id, content_type FROM (SELECT content_id, content_type, ROW_NUMBER() OVER (PARTITION BY "
    "content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH ?) WHERE type_rank <= ? "
    "ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank";
const std::string kWalk = "SELECT count(*) FROM search_index WHERE search_index MATCH ?";

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

template <class F>
double time_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void run(int titles) {
    const fs::path dir = fs::temp_directory_path() / ("zoq_search_rank_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "space.db").c_str(), &db);
    if (auto installed = zoq::storage::install_search_functions(db); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().text().c_str());
        std::exit(1);
    }
    fill(db, titles);
    sqlite3_exec(db, "CREATE TABLE touch (x)", nullptr, nullptr, nullptr);
    std::printf("%d titles (%d films, %d series, %d channels)\n", titles, titles * 9 / 10, titles / 10, titles / 10);
    for (const std::string words :
         {"fi*", "se*", "ch*", "fil*", "ser*", "cha*", "chaine*", "film* 1*", "chaine* 1*", "1* film*", "zq*"}) {
        const std::string column = "normalized_name : (" + words + ")";
        const std::string top = "normalized_name : NEAR(\"\xEE\x80\x80\" " + words +
                                ") OR (content_type : series) OR (content_type : live) OR (content_type : movie)";
        std::vector<double> ours, first, rewritten, without, floor;
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            // A write of the index (a row added, then taken away): the next query reads the rows' lengths and
            // types again.
            sqlite3_exec(db,
                         "INSERT INTO search_index VALUES ('x', 'x', 'movie', -1); DELETE FROM search_index WHERE "
                         "content_id = -1",
                         nullptr, nullptr, nullptr);
            rewritten.push_back(time_ms([&] { got = rows(db, kTop, {top}, 500); }));
            // A write to another table of the file: the lengths and types kept stay.
            sqlite3_exec(db, "INSERT INTO touch VALUES (1)", nullptr, nullptr, nullptr);
            first.push_back(time_ms([&] { got = rows(db, kTop, {top}, 500); }));
            ours.push_back(time_ms([&] { got = rows(db, kTop, {top}, 500); }));
            without.push_back(time_ms([&] {
                rows(db, kBranch, {column + " NOT content_type : series NOT content_type : live"});
                rows(db, kBranch, {column + " AND content_type : series"});
                rows(db, kBranch, {column + " AND content_type : live"});
            }));
            floor.push_back(time_ms([&] { rows(db, kWalk, {column}); }));
        }
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, kNumbered.c_str(), -1, &st, nullptr);
        sqlite3_bind_text(st, 1, words.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, 500);
        std::vector<std::string> expected;
        while (sqlite3_step(st) == SQLITE_ROW)
            expected.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                               reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + "|");
        sqlite3_finalize(st);
        const auto matches = rows(db, kWalk, {column});
        const double o = median(ours), a = median(first), x = median(rewritten), w = median(without),
                     f = median(floor);
        std::printf(
            "  %-9s ours %7.1f ms (%.1f ms after a write elsewhere, %.1f ms after a write of the index) | without the "
            "function %7.1f ms (%.1fx ours) | floor, bare walk of the %s matches %6.1f ms: ours %.1fx | %s the "
            "ranking query's %zu rows\n",
            words.c_str(), o, a, x, w, w / std::max(o, 0.001), matches[0].substr(0, matches[0].size() - 1).c_str(), f,
            o / std::max(f, 0.001), got == expected ? "the same as" : "NOT the same as", expected.size());
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("  load average %.1f\n", load[0]);
    sqlite3_close(db);
    fs::remove_all(dir);
}

}  // namespace

int main() {
    if (const char* one = std::getenv("ZOQ_BENCH_TITLES")) {
        run(std::atoi(one));
        return 0;
    }
    for (int titles : {30000, 100000, 300000}) run(titles);
    return 0;
}
