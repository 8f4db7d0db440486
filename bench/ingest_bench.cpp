// Catalogue ingestion at full size: a fake panel on loopback serving 300,000
// films, 50,000 series and 30,000 live channels with their categories (about
// 250 MB of JSON) at --size=1, the default; --size=F scales the three lists
// (up to the film list's cap of 500,000 items, F <= 1.66). Measures, each
// beside its floor on the same input in the same run, and prints the ratios:
//  - ingest_catalog end to end through zoq-harness (wall time, and the
//    harness process's peak resident memory against the largest list);
//  - the list readers against a warm simdjson parse of the same bytes;
//  - the catalogue writer against a bare prepared-statement insert loop of
//    the same rows, then once more in rounds that run the writer between its
//    two floors, seconds apart.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "xtream_json/list_readers.hpp"
#include "catalog/database.hpp"
#include "catalog/columns.hpp"
#include "fake_panel.hpp"
#include "harness_client.hpp"
#include "xtream/catalog_writer.hpp"
#include "support/catalog_floor.hpp"
#include "support/figures.hpp"

namespace {

using namespace zoq;
using Clock = std::chrono::steady_clock;

double g_size = 1.0;  // --size

const test::PanelCatalog& catalog() {
    static const test::PanelCatalog c{.movies = static_cast<std::size_t>(300'000 * g_size),
                                      .series = static_cast<std::size_t>(50'000 * g_size),
                                      .live = static_cast<std::size_t>(30'000 * g_size),
                                      .categories = 250};
    return c;
}

struct Bodies {
    std::string movies = test::generate_movies_json(catalog());
    std::string series = test::generate_series_json(catalog());
    std::string live = test::generate_live_json(catalog());
    std::size_t total() const { return movies.size() + series.size() + live.size(); }
};

const Bodies& bodies() {
    static const Bodies b;
    return b;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_IngestCatalogEndToEnd(benchmark::State& state) {
    test::FakePanel panel(catalog());
    const double largest_mb = static_cast<double>(panel.body_for("get_vod_streams").size()) / (1 << 20);
    std::size_t all_bytes = 0;
    for (const char* a : {"get_vod_streams", "get_series", "get_live_streams", "get_vod_categories",
                          "get_series_categories", "get_live_categories"})
        all_bytes += panel.body_for(a).size();
    for (auto _ : state) {
        test::TempDir dir;
        double wall = 0;
        double peak_mb = 0;
        {
            test::Harness h(dir.path());
            const auto t0 = Clock::now();
            auto reply = h.call("ingest_catalog",
                                {{"host", panel.host()}, {"username", panel.options().username},
                                 {"password", panel.options().password},
                                 {"dbName", "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db"},
                                 {"dnsProvider", "system"}},
                                std::chrono::minutes(5));
            wall = seconds_since(t0);
            if (!reply.ok || reply.value["partial"] != false) {
                state.SkipWithError(("ingest failed: " + reply.error + reply.value.dump()).c_str());
                break;
            }
            peak_mb = h.peak_rss_mib();
            state.counters["rows"] = static_cast<double>(reply.value["movies_count"].get<std::uint64_t>() +
                                                         reply.value["series_count"].get<std::uint64_t>() +
                                                         reply.value["live_count"].get<std::uint64_t>());
            h.finish();
        }
        state.SetIterationTime(wall);
        state.counters["json_MB"] = static_cast<double>(all_bytes) / (1 << 20);
        state.counters["largest_list_MB"] = largest_mb;
        state.counters["peak_rss_MB"] = peak_mb;
        state.counters["peak_vs_largest"] = peak_mb / largest_mb;
        bench::figures()["ingest_s"] = wall;
        bench::figures()["ingest_peak_MB"] = peak_mb;
        bench::figures()["largest_list_MB"] = largest_mb;
    }
}
BENCHMARK(BM_IngestCatalogEndToEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One pass of the list readers over the three stream lists.
bool read_all(const Bodies& b) {
    auto m = zoq::xtream_json::parse_movie_list(b.movies);
    auto s = zoq::xtream_json::parse_series_list(b.series);
    auto l = zoq::xtream_json::parse_live_list(b.live);
    benchmark::DoNotOptimize(m);
    return m.index() == 0 && s.index() == 0 && l.index() == 0;
}

// Both the readers and their floor are measured warm: one untimed pass first
// (allocator, parser buffers, page faults of the parser's tape), then the mean
// of the timed passes.
void BM_ListReaders(benchmark::State& state) {
    const Bodies& b = bodies();
    if (!read_all(b)) state.SkipWithError("a list was refused");
    for (auto _ : state)
        if (!read_all(b)) state.SkipWithError("a list was refused");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.total()));
}
BENCHMARK(BM_ListReaders)->Iterations(3)->Unit(benchmark::kMillisecond);

// The floor: the same bytes through simdjson's own full parse (DOM:
// validation and tape), with a parser that has parsed them once already.
struct PlainParse {
    std::vector<simdjson::padded_string> padded;
    simdjson::dom::parser parser;
    explicit PlainParse(const Bodies& b) {
        for (const std::string* s : {&b.movies, &b.series, &b.live}) padded.emplace_back(*s);
    }
    bool parse_all() {
        bool ok = true;
        for (auto& p : padded) {
            simdjson::dom::element doc;
            ok = ok && parser.parse(p).get(doc) == simdjson::SUCCESS;
            benchmark::DoNotOptimize(doc);
        }
        return ok;
    }
};

void BM_PlainSimdjsonParse(benchmark::State& state) {
    const Bodies& b = bodies();
    PlainParse plain(b);
    if (!plain.parse_all()) state.SkipWithError("simdjson refused a list");
    for (auto _ : state)
        if (!plain.parse_all()) state.SkipWithError("simdjson refused a list");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.total()));
}
BENCHMARK(BM_PlainSimdjsonParse)->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The readers and their floor one after the other, in pairs (both warm): on a
// busy machine the load changes between two benchmarks run seconds apart,
// much less between the two halves of a pair. Prints the median ratio.
void paired_readers(int pairs) {
    const Bodies& b = bodies();
    PlainParse plain(b);
    plain.parse_all();
    read_all(b);
    std::vector<double> ours, floor, ratio;
    for (int i = 0; i < pairs; ++i) {
        auto t0 = Clock::now();
        read_all(b);
        ours.push_back(seconds_since(t0));
        t0 = Clock::now();
        plain.parse_all();
        floor.push_back(seconds_since(t0));
        ratio.push_back(ours.back() / floor.back());
    }
    std::printf("%-26s %9.3f s   floor (warm simdjson parse) %9.3f s   median ratio of %d pairs %.2f   (target <= 2)\n",
                "list readers, paired", median(ours), median(floor), pairs, median(ratio));
}

struct ReadLists {
    zoq::xtream::CatalogLists lists;
    std::uint64_t rows() const { return lists.movies.size() + lists.series.size() + lists.live.size(); }
};

const ReadLists& read_lists() {
    static const ReadLists r = [] {
        ReadLists out;
        const Bodies& b = bodies();
        out.lists.movies = std::get<0>(zoq::xtream_json::parse_movie_list(b.movies)).items;
        out.lists.series = std::get<0>(zoq::xtream_json::parse_series_list(b.series)).items;
        out.lists.live = std::get<0>(zoq::xtream_json::parse_live_list(b.live)).items;
        return out;
    }();
    return r;
}

// A fresh catalogue file in a folder of its own, opened as the writer opens
// it; closed and removed at the end. Opening and closing are left out of
// every timing.
struct FreshCatalog {
    test::TempDir dir;
    zoq::catalog::CatalogDb db;
    explicit FreshCatalog(const char* name) : db(open(dir.path() / name)) {}
    void close() { db = zoq::catalog::CatalogDb(); }

    static zoq::catalog::CatalogDb open(const std::filesystem::path& path) {
        auto opened = zoq::catalog::open_catalog_db(path);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            std::exit(1);
        }
        return std::move(opened).value();
    }
};

// One write of the read lists through the writer: its guards, transaction,
// index re-creation and checkpoint. The writer's error, if any.
std::string write_catalog(zoq::catalog::CatalogDb& db, const ReadLists& r) {
    std::vector<std::string> failed, logs;
    auto counts = zoq::xtream::write_xtream_catalog(db, r.lists, failed, logs);
    return counts ? std::string() : counts.error();
}

// One untimed write on a scratch file: the runs after it are measured warm
// (allocator, page cache memory, file system).
void warm_up(const ReadLists& r) {
    FreshCatalog scratch("zoqplayer_warm.db");
    (void)write_catalog(scratch.db, r);
}

// The writer with its guards, transaction, index re-creation and checkpoint.
void BM_CatalogWriter(benchmark::State& state) {
    const ReadLists& r = read_lists();
    warm_up(r);  // as for the bare loop
    for (auto _ : state) {
        state.PauseTiming();
        FreshCatalog fresh("zoqplayer_bench.db");
        state.ResumeTiming();
        if (std::string error = write_catalog(fresh.db, r); !error.empty()) state.SkipWithError(error.c_str());
        state.PauseTiming();
        fresh.close();
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(r.rows() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatalogWriter)->Iterations(1)->Unit(benchmark::kMillisecond);

// The cells of every record of one list, read through the table beforehand,
// and the INSERT of the table.
template <class R>
bench::FloorTable prepared_cells(const zoq::catalog::CatalogTable<R>& table, const std::vector<R>& records) {
    bench::FloorTable out;
    std::vector<bool> bound;
    for (const auto& c : table.columns) {
        bound.push_back(c.read != nullptr);
        if (c.read) ++out.width;
    }
    out.sql = catalog::insert_sql(catalog::schema_of(table), bound);
    out.cells.reserve(records.size() * out.width);
    std::int64_t position = 0;
    for (const R& r : records) {
        for (const auto& c : table.columns)
            if (c.read) out.cells.push_back(c.read(r, position));
        ++position;
    }
    return out;
}

// The floor's rows: the three stream lists' cells, read beforehand.
struct FloorRows {
    bench::FloorTable tables[3];
    explicit FloorRows(const ReadLists& r)
        : tables{prepared_cells(zoq::catalog::movies_table(), r.lists.movies),
                 prepared_cells(zoq::catalog::series_table(), r.lists.series),
                 prepared_cells(zoq::catalog::live_table(), r.lists.live)} {}
};

// The same rows through one prepared statement per table in one transaction,
// rows built beforehand, no guards; argument 1 adds the index re-creation and
// checkpoint that the writer also does after its commit.
void BM_BareInsertLoop(benchmark::State& state) {
    const ReadLists& r = read_lists();
    const FloorRows floor(r);
    warm_up(r);  // as for the writer
    for (auto _ : state) {
        state.PauseTiming();
        FreshCatalog fresh("zoqplayer_bare.db");
        state.ResumeTiming();
        (void)bench::bare_insert_loop(fresh.db, floor.tables, state.range(0) == 1);
        state.PauseTiming();
        fresh.close();
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(r.rows() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareInsertLoop)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string load_average() {
    double load[3];
    return getloadavg(load, 3) == 3 ? fmt::format("{:.2f} {:.2f}", load[0], load[1]) : std::string("?");
}

// The writer and its two floors in rounds, the writer between them: the bare
// loop, the writer, the loop with indexes in odd rounds, the other way round
// in even ones, so that each floor runs as often before the writer as after
// it. The two benchmarks above are timed minutes apart, under whatever load
// the machine had then; the three runs of a round are seconds apart. Prints
// every round's times, then for each floor the ratio of the medians of all
// rounds beside the median of the rounds' own ratios.
void paired_writer(int rounds) {
    const ReadLists& r = read_lists();
    const FloorRows floor(r);
    warm_up(r);
    auto timed = [](auto&& run) {
        FreshCatalog fresh("zoqplayer_round.db");
        const auto t0 = Clock::now();
        run(fresh.db);
        const double s = seconds_since(t0);
        fresh.close();
        return s;
    };
    auto bare = [&](bool with_indexes) {
        return timed(
            [&](zoq::catalog::CatalogDb& db) { (void)bench::bare_insert_loop(db, floor.tables, with_indexes); });
    };
    std::vector<double> ours, loop, indexed, loop_ratio, indexed_ratio;
    std::printf("\ncatalogue writer in %d rounds beside its floors, same lists (load average 1, 5 min %s):\n", rounds,
                load_average().c_str());
    for (int i = 0; i < rounds; ++i) {
        const bool loop_first = i % 2 == 0;
        const double before = bare(!loop_first);
        std::string error;
        ours.push_back(timed([&](zoq::catalog::CatalogDb& db) { error = write_catalog(db, r); }));
        const double after = bare(loop_first);
        if (!error.empty()) {
            std::printf("  the writer failed: %s\n", error.c_str());
            return;
        }
        loop.push_back(loop_first ? before : after);
        indexed.push_back(loop_first ? after : before);
        loop_ratio.push_back(ours.back() / loop.back());
        indexed_ratio.push_back(ours.back() / indexed.back());
        std::printf(
            "  round %d, %s first: writer %.3f s   bare loop %.3f s ratio %.2f   bare loop + indexes %.3f s "
            "ratio %.2f   (load %s)\n",
            i + 1, loop_first ? "bare loop" : "loop + indexes", ours.back(), loop.back(), loop_ratio.back(),
            indexed.back(), indexed_ratio.back(), load_average().c_str());
    }
    const double o = median(ours), l = median(loop), x = median(indexed);
    std::printf(
        "%-26s %9.3f s   floor (bare insert loop) %9.3f s   ratio of medians %.2f   median ratio of %d rounds "
        "%.2f   (target <= 1.5)\n",
        "catalogue writer, paired", o, l, o / l, rounds, median(loop_ratio));
    std::printf(
        "%-26s %9.3f s   floor (bare loop + indexes) %9.3f s   ratio of medians %.2f   median ratio of %d "
        "rounds %.2f   (target <= 1.5)\n",
        "catalogue writer, paired", o, x, o / x, rounds, median(indexed_ratio));
}

using bench::figure;

void print_summary() {
    auto ratio = [](const char* what, double ours, double floor, const char* floor_name, const char* target) {
        if (ours > 0 && floor > 0)
            std::printf("%-26s %9.3f s   floor (%s) %9.3f s   ratio %.2f   (target %s)\n", what, ours, floor_name,
                        floor, ours / floor, target);
    };
    std::printf("\nsize %.2f: %zu films, %zu series, %zu live channels\n", g_size, catalog().movies,
                catalog().series, catalog().live);
    if (double s = figure("ingest_s"); s > 0)
        std::printf("%-26s %9.3f s   (target <= 10 s)\n", "ingest_catalog end to end", s);
    if (double peak = figure("ingest_peak_MB"); peak > 0)
        std::printf("%-26s %9.1f MB  largest list %.1f MB   ratio %.2f   (target < 2)\n", "harness peak RSS", peak,
                    figure("largest_list_MB"), peak / figure("largest_list_MB"));
    ratio("list readers", figure("BM_ListReaders"), figure("BM_PlainSimdjsonParse"), "warm simdjson parse", "<= 2");
    if (figure("BM_ListReaders") > 0) paired_readers(7);
    ratio("catalogue writer", figure("BM_CatalogWriter"), figure("BM_BareInsertLoop/0"), "bare insert loop",
          "<= 1.5");
    ratio("catalogue writer", figure("BM_CatalogWriter"), figure("BM_BareInsertLoop/1"),
          "bare loop + indexes", "<= 1.5");
    if (figure("BM_CatalogWriter") > 0) paired_writer(7);
    if (double load[3]; getloadavg(load, 3) == 3)
        std::printf("%-26s %.2f %.2f %.2f (1, 5, 15 minutes)\n", "load average at the end", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flag first: --size=F scales the catalogue.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--size=", 7) == 0) {
            char* end = nullptr;
            g_size = std::strtod(argv[i] + 7, &end);
            if (*end != '\0' || !(g_size > 0) || 300'000 * g_size > 500'000) {
                std::fprintf(stderr, "--size must be a number above 0 and at most 1.66 (the film list cap)\n");
                return 2;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary();
    benchmark::Shutdown();
    return 0;
}
