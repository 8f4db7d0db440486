// build_fusion_index through zoq-harness over four source catalogues of
// 100,000 films, 20,000 series and 10,000 live channels each, half of every
// list shared by all four sources (same TMDB ids, the same channels under
// other names and guide-id case) and half their own, side by side with a bare
// insert loop that writes the same number of rows into the same index schema
// in one transaction (the floor). Prints the wall times, their ratio and the
// harness's peak resident memory. One run of each; take the median of three
// runs of the program.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalog/database.hpp"
#include "fusion/index_format.hpp"
#include "harness_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The lower half of each list is the shared part: films 0 to 49,999, series 0 to 9,999 and
// channels 0 to 4,999. make_source works the split out from these totals.
constexpr int kFilms = 100000, kSeries = 20000, kChannels = 10000, kSources = 4;
const std::string kAccount = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const std::string kIndexDb = "zoqidx_" + kAccount + ".db";

// Seven zeros and one digit fill the eight-character first group of the id, so the shape holds for
// s from 0 to 9: s = 3 gives 00000003-1111-4111-8111-111111111111.
std::string source_id(int s) { return "0000000" + std::to_string(s) + "-1111-4111-8111-111111111111"; }
std::string source_file(int s) { return "zoqcat_" + kAccount + "_" + source_id(s) + ".db"; }

// Ends the program with status 1 on the first failure, so callers go on as if the step had worked.
// With a db it adds SQLite's own message for the latest call on that connection.
void check(bool ok, const char* what, sqlite3* db = nullptr) {
    if (ok) return;
    std::fprintf(stderr, "%s failed%s%s\n", what, db ? ": " : "", db ? sqlite3_errmsg(db) : "");
    std::exit(1);
}

// One source catalogue in the catalogue format, filled by SQL. Rows below
// half of each list are shared by all sources (the first source names them
// "[FR] Film 12 (2019) - FHD", the others "Film 12 VOSTFR 720p" ...), the
// rest are the source's own.
void make_source(const fs::path& path, int s) {
    auto opened = zoq::catalog::open_catalog_db(path);
    check(opened.ok(), "open_catalog_db");
    zoq::catalog::CatalogDb db = std::move(opened).value();
    // The inner single quotes belong to the SQL, where both strings are joined on with ||. An
    // empty tag still has to be a quoted literal, or the expression would begin with || and not
    // parse.
    const std::string tag = s == 0 ? "'[FR] '" : "''";
    const std::string tail = s == 0 ? "' (2019) - FHD'" : "' VOSTFR 720p'";
    // Each recursive query c counts from 0 to its total minus one, because the last row to pass
    // the WHERE still yields i + 1. Category ids are text and have to line up with the category
    // rows inserted last: films use i % 40 (0 to 39), series 100 + i % 20 (100 to 119), channels
    // 200 + i % 30 (200 to 229). Film 85 thus sits in category 5, named FR - Genre 5. One
    // transaction around it spares a commit per statement.
    const std::string sql = "BEGIN;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(kFilms - 1) + ")"
        " INSERT INTO movies (id, tmdb_id, name, icon, category_id, added, rating, container_extension, sort_order)"
        " SELECT i, CASE WHEN i < " + std::to_string(kFilms / 2) + " THEN 100000 + i ELSE NULL END,"
        " CASE WHEN i < " + std::to_string(kFilms / 2) + " THEN " + tag + " || 'Film ' || i || " + tail +
        " ELSE 'Film " + std::to_string(s) + "-' || i || ' [HD]' END,"
        " 'http://img.test/' || i || '.jpg', CAST(i % 40 AS TEXT), 1700000000 + i, (i % 100) / 10.0, 'mkv', i FROM c;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(kSeries - 1) + ")"
        " INSERT INTO series (id, tmdb_id, name, icon, category_id, added, rating, sort_order)"
        " SELECT i, CASE WHEN i < " + std::to_string(kSeries / 2) + " THEN 500000 + i ELSE NULL END,"
        " 'Série ' || i || ' [MULTI]', NULL, CAST(100 + i % 20 AS TEXT), 1700000000 + i, NULL, i FROM c;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(kChannels - 1) + ")"
        " INSERT INTO live (id, name, icon, category_id, epg_channel_id, geo_hint, sort_order)"
        " SELECT i, CASE WHEN i < " + std::to_string(kChannels / 2) + " THEN " +
        (s == 0 ? "'FR: Chaîne ' || i || ' HD'" : "'Chaîne ' || i || ' FHD'") + " ELSE 'Local " + std::to_string(s) +
        "-' || i END, 'http://logo.test/' || i || '.png', CAST(200 + i % 30 AS TEXT),"
        " CASE WHEN i < " + std::to_string(kChannels / 2) + " THEN " + (s == 0 ? "'Ch' || i || '.fr'" : "'ch' || i || '.fr'") +
        " ELSE 'own" + std::to_string(s) + ".' || i END, NULL, i FROM c;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 39)"
        " INSERT INTO categories (id, name, type, sort_order) SELECT CAST(i AS TEXT),"
        " CASE WHEN i % 2 = 0 THEN 'FR| Genre ' || i ELSE 'FR - Genre ' || i END, 'movie', i FROM c;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 19)"
        " INSERT INTO categories (id, name, type, sort_order) SELECT CAST(100 + i AS TEXT), 'Séries ' || i, 'series', i FROM c;"
        "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 29)"
        " INSERT INTO categories (id, name, type, sort_order) SELECT CAST(200 + i AS TEXT), 'TV ' || i, 'live', i FROM c;"
        "COMMIT;";
    check(db.exec(sql.c_str()).ok(), "filling a source", db.handle());
    // Folds any write-ahead log into the main file and empties it, so that this work is done
    // before the build is timed.
    check(db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok(), "checkpoint", db.handle());
}

// The floor: the same number of rows of each index table, written with plain
// prepared inserts into the same schema in one transaction.
double bare_insert_loop(const fs::path& path, const json& counts, std::int64_t parts) {
    fs::remove(path);
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open floor");
    const auto start = std::chrono::steady_clock::now();
    // Set before BEGIN, because SQLite does not switch the journal mode or the synchronous level
    // inside a transaction. A negative cache_size counts KiB, so the page cache is held to about 8
    // MB.
    check(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000;",
                       nullptr, nullptr, nullptr) == SQLITE_OK, "pragmas", db);
    check(sqlite3_exec(db, zoq::fusion::kFusionSchemaSql, nullptr, nullptr, nullptr) == SQLITE_OK, "schema", db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "begin", db);
    // Prepares sql once and runs it with i from 0 to n - 1. sqlite3_reset makes the statement
    // runnable again but keeps its bindings, so bind has to set each parameter that changes from
    // row to row. With n = 0 the SQL is still compiled, but nothing is inserted.
    auto loop = [&](const char* sql, std::int64_t n, auto bind) {
        sqlite3_stmt* s = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql, db);
        for (std::int64_t i = 0; i < n; ++i) {
            bind(s, i);
            check(sqlite3_step(s) == SQLITE_DONE, sql, db);
            sqlite3_reset(s);
        }
        sqlite3_finalize(s);
    };
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text. The callers pass temporaries
    // that are gone before sqlite3_step runs, so a static binding would leave a dangling pointer.
    auto text = [](sqlite3_stmt* s, int col, const std::string& v) {
        sqlite3_bind_text(s, col, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // The row number gives each title its own group_key (tmdb:0, tmdb:1 and so on). Columns that
    // do not vary are literals in the SQL, which leaves three binds per row.
    loop("INSERT INTO titles (kind, group_key, name, year, tmdb_id, icon, added, rating, offer_count) "
         "VALUES ('movie', ?1, ?2, 2019, ?3, 'http://img.test/1.jpg', 1700000000, 5.5, 1)",
         counts.at("titles").get<std::int64_t>(), [&](sqlite3_stmt* s, std::int64_t i) {
             text(s, 1, "tmdb:" + std::to_string(i));
             text(s, 2, "Film " + std::to_string(i));
             sqlite3_bind_int64(s, 3, i);
         });
    // ?1 fills both title_id and stream_id: row 7 is stream 7 of title 7, named Film 7. The source
    // id is the same throughout, so stream_id is what tells the offers apart.
    loop("INSERT INTO offers (title_id, kind, source_id, source_rank, stream_id, name, quality, language, "
         "container_extension, category_key) VALUES (?1, 'movie', ?2, 0, ?1, ?3, 'HD', 'VF', 'mkv', 'fr:genre 1')",
         counts.at("offers").get<std::int64_t>(), [&](sqlite3_stmt* s, std::int64_t i) {
             sqlite3_bind_int64(s, 1, i);
             text(s, 2, source_id(0));
             text(s, 3, "Film " + std::to_string(i));
         });
    loop("INSERT INTO channels (group_key, name, icon, epg_id, stream_count) VALUES (?1, ?2, NULL, 'ch.fr', 1)",
         counts.at("channels").get<std::int64_t>(), [&](sqlite3_stmt* s, std::int64_t i) {
             text(s, 1, "epg:ch" + std::to_string(i) + ".fr:fr:chaine " + std::to_string(i));
             text(s, 2, "Chaine " + std::to_string(i));
         });
    loop("INSERT INTO channel_streams (channel_id, source_id, source_rank, stream_id, name, quality, category_key) "
         "VALUES (?1, ?2, 0, ?1, ?3, 'HD', 'tv 1')",
         counts.at("streams").get<std::int64_t>(), [&](sqlite3_stmt* s, std::int64_t i) {
             sqlite3_bind_int64(s, 1, i);
             text(s, 2, source_id(0));
             text(s, 3, "Chaine " + std::to_string(i));
         });
    loop("INSERT INTO categories (type, key, name, source_rank, sort_order, part_count) VALUES ('movie', ?1, ?1, 0, 0, 1)",
         counts.at("categories").get<std::int64_t>(),
         [&](sqlite3_stmt* s, std::int64_t i) { text(s, 1, "genre " + std::to_string(i)); });
    // The row number serves as key, source_id and category_id alike, which keeps the rows
    // distinct. The count is an argument of its own because main reads it from the finished index,
    // not from the reply.
    loop("INSERT INTO category_parts (type, key, source_id, category_id) VALUES ('movie', ?1, ?1, ?1)", parts,
         [&](sqlite3_stmt* s, std::int64_t i) { text(s, 1, std::to_string(i)); });
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit", db);
    sqlite3_close(db);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    zoq::test::TempDir dir;
    zoq::test::Harness h(dir.path());
    const fs::path data = h.data_dir();
    fs::create_directories(data);
    json sources = json::array();
    for (int s = 0; s < kSources; ++s) {
        make_source(data / source_file(s), s);
        sources.push_back({{"id", source_id(s)}, {"file", source_file(s)}});
    }
    std::printf("sources: %d x (%d films, %d series, %d channels), half shared\n", kSources, kFilms, kSeries, kChannels);

    const auto start = std::chrono::steady_clock::now();
    auto reply = h.call("build_fusion_index", {{"indexDbName", kIndexDb}, {"sources", sources}}, std::chrono::minutes(30));
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read straight after the reply, before the harness is finished and before the floor runs, so
    // the figure belongs to the build.
    const double peak_mib = h.peak_rss_mib();
    // The status is looked up only when the call succeeded. Anything but built counts as a
    // failure, because the time of a run that built nothing could not be set against the floor.
    if (!reply.ok || reply.value.at("status") != "built") {
        std::fprintf(stderr, "build failed: %s %s\n", reply.error.c_str(), reply.value.dump().c_str());
        return 1;
    }
    // The floor also needs the number of category_parts rows, taken from the index itself. Opening
    // read-only can neither create a missing file nor change the result.
    sqlite3* idx = nullptr;
    sqlite3_open_v2((data / kIndexDb).c_str(), &idx, SQLITE_OPEN_READONLY, nullptr);
    const std::int64_t parts = zoq::fusion::count_index_rows(idx, "category_parts");
    sqlite3_close(idx);
    const json& c = reply.value;
    const std::int64_t index_rows = c.at("titles").get<std::int64_t>() + c.at("offers").get<std::int64_t>() +
                                    c.at("channels").get<std::int64_t>() + c.at("streams").get<std::int64_t>() +
                                    c.at("categories").get<std::int64_t>() + parts;
    std::printf("index: %s, %lld category parts, %lld rows in all\n", c.dump().c_str(), static_cast<long long>(parts),
                static_cast<long long>(index_rows));

    // This comes before getrusage because RUSAGE_CHILDREN counts a child only once it has ended
    // and been waited for.
    h.finish();
    rusage child{};
    getrusage(RUSAGE_CHILDREN, &child);
    const double child_cpu = child.ru_utime.tv_sec + child.ru_utime.tv_usec / 1e6 + child.ru_stime.tv_sec + child.ru_stime.tv_usec / 1e6;
    // Runs once the harness is done, so that the two do not compete for disk or processor.
    const double floor_s = bare_insert_loop(dir.path() / "floor.db", c, parts);
    std::printf("%-44s %9.3f s\n", "build_fusion_index (wall, through harness)", build_s);
    std::printf("%-44s %9.3f s\n", "floor: bare insert loop, same rows", floor_s);
    // A build of 6 s over a floor of 2 s prints 3.00x, just within the target. The targets are
    // there for the reader and do not change the exit status.
    std::printf("%-44s %9.2fx   (target <= 3x)\n", "ratio", build_s / floor_s);
    std::printf("%-44s %9.1f MiB (target < 256 MiB)\n", "harness peak RSS", peak_mib);
    std::printf("%-44s %9.3f s\n", "harness CPU time (user + system)", child_cpu);
    return 0;
}
