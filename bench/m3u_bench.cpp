// Playlist import at full size: a generated playlist of 500,000 entries (live
// channels, films and series episodes with tvg attributes, about 110 MB)
// served over loopback. Measures, each from one run:
//  - the line reader and classifier alone (entries/s), rows not written;
//  - ingest_m3u end to end through zoq-harness (wall time, the harness's
//    peak resident memory);
//  - a bare prepared-statement insert loop of the same rows (read back from
//    the imported catalogue) into the same tables, then the same indexes.
// Targets: the whole import within 2x the bare loop; peak RSS under 256 MiB.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/database.hpp"
#include "catalog/channel_names.hpp"
#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "m3u/catalog_load.hpp"
#include "m3u/line_reader.hpp"
#include "support/catalog_floor.hpp"
#include "support/figures.hpp"

namespace {

using namespace zoq;
using Clock = std::chrono::steady_clock;
// The direct load, the import request and the path kept for the bare loop all use this one name,
// so the file that is read back is the one the import was asked to write.
constexpr const char* kDbName = "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// 45 % live channels, 35 % films, 20 % episodes, in blocks of one group.
std::string generate_playlist(int entries) {
    std::string out = "#EXTM3U url-tvg=\"http://guide.test/epg.xml.gz\"\n";
    // Reserves about 230 bytes an entry, 115 MB for 500,000 entries, so the text is not copied
    // again and again as it grows.
    out.reserve(static_cast<std::size_t>(entries) * 230);
    const char* countries[] = {"FR", "UK", "DE", "ES", "IT", "US", "PT", "NL"};
    for (int i = 0; i < entries; ++i) {
        // Each run of 20 entries holds 9 channels (0 to 8), 7 films (9 to 15) and 4 episodes (16
        // to 19). 500,000 entries therefore give 225,000 channels, 175,000 films and 100,000
        // episodes.
        const int kind = i % 20;
        const std::string n = std::to_string(i);
        if (kind < 9) {
            // The country changes every 50 entries and the group number every 400, once all eight
            // countries have had their turn, so a group's channels sit together and its name does
            // not come back later. Entry 460 gives 460 / 50 = 9, 9 % 8 = 1 and 460 / 400 = 1,
            // hence "UK | General 1".
            const char* cc = countries[(i / 50) % 8];
            out += "#EXTINF:-1 tvg-id=\"chan" + n + "." + cc + "\" tvg-name=\"|" + cc + "| Channel " + n +
                   " HD\" tvg-logo=\"http://logos.example.test/channels/" + n + ".png\" tvg-chno=\"" + n +
                   "\" group-title=\"" + cc + " | General " + std::to_string(i / 400) + "\",|" + cc + "| Channel " +
                   n + " HD\n";
            // Stream ids are the entry index plus one, so they start at 1 and stay unique across
            // the three kinds.
            out += "http://provider.example.test:8080/live/someuser/somepass/" + std::to_string(i + 1) + ".ts\n";
        } else if (kind < 16) {
            // Unlike the channels, films change group from one entry to the next, cycling through
            // 37 genres. Years run from 1950 to 2019: entry 69 is a film of 2019 in genre 32.
            out += "#EXTINF:-1 tvg-name=\"Feature Film Number " + n + " (" + std::to_string(1950 + i % 70) +
                   ")\" tvg-logo=\"http://images.example.test/posters/w300/" + n +
                   ".jpg\" group-title=\"Films | Genre " + std::to_string(i % 37) + "\",Feature Film Number " + n +
                   " (" + std::to_string(1950 + i % 70) + ")\n";
            out += "http://provider.example.test:8080/movie/someuser/somepass/" + std::to_string(i + 1) + ".mkv\n";
        } else {
            // One show spans 400 entries and so gets 80 episodes. Seasons stay within 1 to 9 and
            // episodes within 10 to 99, which keeps the SxxExx form at two digits each: entry 416
            // is "Series Title 1 S03E66". Within a show a label comes back after 180 entries with
            // another stream id, as for entries 16 and 196 (both S08E26).
            const int show = i / 400;
            out += "#EXTINF:-1 tvg-name=\"Series Title " + std::to_string(show) + " S0" + std::to_string(1 + i % 9) +
                   "E" + std::to_string(10 + i % 90) + "\" tvg-logo=\"http://images.example.test/series/" +
                   std::to_string(show) + ".jpg\" group-title=\"Series | Drama\",Series Title " +
                   std::to_string(show) + " S0" + std::to_string(1 + i % 9) + "E" + std::to_string(10 + i % 90) +
                   "\n";
            out += "http://provider.example.test:8080/series/someuser/somepass/" + std::to_string(i + 1) + ".mp4\n";
        }
    }
    return out;
}

// Built on the first call and then shared. The benchmarks first call it ahead of their timed
// loops, so generating the text is not part of a measured time.
const std::string& playlist() {
    static const std::string text = generate_playlist(500'000);
    return text;
}

// Times opening the stored file and reading it through to the end, with a callback that drops each
// entry. Writing the list to disk happens before the loop.
void BM_ReaderAndClassifier(benchmark::State& state) {
    test::TempDir dir;
    const auto file = dir.path() / "list.m3u";
    // The temporary stream is closed at the end of this statement, so the whole list is written
    // out before the reader opens it. Binary mode keeps the bytes equal to the text in memory,
    // whose size is used for the throughput below.
    std::ofstream(file, std::ios::binary) << playlist();
    std::uint64_t entries = 0, unreadable = 0;
    for (auto _ : state) {
        auto stream = m3u::open_list_reader(file, {});
        if (!stream) {
            state.SkipWithError(stream.error().c_str());
            break;
        }
        // The context only points to this counter, so it must outlive the read. Declaring it
        // inside the loop starts each pass from 0 again.
        std::uint64_t ordinal = 0;
        m3u::ReadContext context;
        context.ordinal = &ordinal;
        context.write = [](const m3u::M3uEntry& e, std::uint64_t, m3u::M3uLoadStats&) -> std::optional<std::string> {
            // Keeps the compiler from discarding the entry as unused, since nothing else here
            // looks at it.
            benchmark::DoNotOptimize(e.id);
            return std::nullopt;
        };
        auto stats = m3u::read_m3u_lines(std::move(stream).value(), context);
        entries = stats->entries;
        unreadable = stats->skipped.unreadable;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["unreadable"] = static_cast<double>(unreadable);
    state.counters["entries_per_s"] =
        benchmark::Counter(static_cast<double>(entries * state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * playlist().size()));
}
BENCHMARK(BM_ReaderAndClassifier)->Iterations(1)->Unit(benchmark::kMillisecond);

// The catalogue load alone (reader, classifier, rows, series, categories,
// commit, indexes, checkpoint) on the stored file, without the download.
void BM_CatalogLoad(benchmark::State& state) {
    test::TempDir dir;
    const auto file = dir.path() / "list.m3u";
    std::ofstream(file, std::ios::binary) << playlist();
    for (auto _ : state) {
        state.PauseTiming();
        // A new folder for each pass, made while the clock is paused, so the load never meets a
        // catalogue left by an earlier pass.
        test::TempDir db_dir;
        state.ResumeTiming();
        auto loaded = m3u::load_m3u_blocking({db_dir.path() / kDbName, file, false, [] { return false; }});
        if (!loaded) state.SkipWithError(loaded.error().c_str());
    }
}
BENCHMARK(BM_CatalogLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

// The catalogue of the last end-to-end run, kept for the bare loop.
std::filesystem::path g_imported;
// Owns the folder that g_imported points into. It has to outlive the benchmark function, because
// the bare loop reads the file later.
test::TempDir* g_keep = nullptr;

// Uses manual time: only the ingest_m3u call counts, while starting and finishing the harness
// process stay outside the figure. On success it leaves the imported file behind for the bare
// loop.
void BM_IngestM3uEndToEnd(benchmark::State& state) {
    test::FixtureHttpServer srv(test::Routes{}.add("/list.m3u", {test::Reply::text(200, playlist())}));
    for (auto _ : state) {
        auto* dir = new test::TempDir;
        double wall = 0, peak = 0;
        {
            test::Harness h(dir->path());
            const auto t0 = Clock::now();
            auto reply = h.call("ingest_m3u", {{"url", srv.url("/list.m3u")}, {"dbName", kDbName}, {"dnsProvider", "system"}},
                                std::chrono::minutes(5));
            wall = seconds_since(t0);
            peak = h.peak_rss_mib();
            // A partial import fails the run, since its time would cover fewer rows. A reply
            // without the "partial" key fails too, because a null value differs from false.
            if (!reply.ok || reply.value["partial"] != false) {
                state.SkipWithError(("import failed: " + reply.error + reply.value.dump()).c_str());
                break;
            }
            // Categories are not part of this sum, although the bare loop's tables include them.
            state.counters["rows"] = static_cast<double>(reply.value["movies_count"].get<std::uint64_t>() +
                                                         reply.value["series_count"].get<std::uint64_t>() +
                                                         reply.value["live_count"].get<std::uint64_t>());
            // The import's summary line (written and skipped counts).
            if (reply.value.contains("logs") && !reply.value["logs"].empty())
                std::printf("%s\n", reply.value["logs"][0].get<std::string>().c_str());
            g_imported = h.data_dir() / kDbName;
            h.finish();
        }
        // The harness has left its scope by now, and g_imported already names the new file, so the
        // previous run's folder can go. On the first pass the pointer is null and the delete does
        // nothing.
        delete g_keep;
        g_keep = dir;
        state.SetIterationTime(wall);
        state.counters["playlist_MB"] = static_cast<double>(playlist().size()) / (1 << 20);
        state.counters["peak_rss_MB"] = peak;
    }
}
BENCHMARK(BM_IngestM3uEndToEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every row of the four tables, as values, read back from the import, with
// the INSERT that writes it again.
std::vector<bench::FloorTable> read_back(const std::filesystem::path& file) {
    // Each table's cells form one flat list, row after row: column c of row r is at r * width + c.
    // Everything is held in memory so that reading it stays out of the bare loop's time.
    std::vector<bench::FloorTable> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (const char* name : {"live", "movies", "series", "categories"}) {
        bench::FloorTable t;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + name).c_str(), -1, &s, nullptr);
        const int columns = sqlite3_column_count(s);
        t.width = static_cast<std::size_t>(columns);
        // One placeholder per selected column, without column names: SELECT * and a plain VALUES
        // list both follow the table's own column order. Three columns give "VALUES (?, ?, ?)".
        t.sql = std::string("INSERT INTO ") + name + " VALUES (";
        for (int c = 0; c < columns; ++c) t.sql += c ? ", ?" : "?";
        t.sql += ")";
        while (sqlite3_step(s) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                // The type is asked for before the value is fetched, because SQLite leaves it
                // undefined once a fetch has converted the value.
                switch (sqlite3_column_type(s, c)) {
                    case SQLITE_NULL: t.cells.emplace_back(); break;
                    case SQLITE_INTEGER: t.cells.emplace_back(std::int64_t{sqlite3_column_int64(s, c)}); break;
                    case SQLITE_FLOAT: t.cells.emplace_back(sqlite3_column_double(s, c)); break;
                    default:
                        // Copied into a string because SQLite's pointer is valid only until the
                        // next step or finalize.
                        t.cells.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c))));
                }
            }
        }
        // Must come before sqlite3_close, which refuses to close a connection that still has open
        // statements.
        sqlite3_finalize(s);
        out.push_back(std::move(t));
    }
    sqlite3_close(db);
    return out;
}

void BM_BareInsertLoop(benchmark::State& state) {
    // Benchmarks run in the order they are registered, so the import normally comes first. A
    // filter that leaves it out, or a failed import, leaves the path empty.
    if (g_imported.empty()) {
        state.SkipWithError("needs the end-to-end run first");
        return;
    }
    const std::vector<bench::FloorTable> tables = read_back(g_imported);
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        auto db = zoq::catalog::open_catalog_db(dir.path() / "zoqplayer_bare.db");
        state.ResumeTiming();
        // Only this call is timed. Creating the file before it and closing the database after it,
        // by assigning an empty handle, happen with the clock paused.
        rows = bench::bare_insert_loop(*db, tables, true);
        state.PauseTiming();
        *db = zoq::catalog::CatalogDb();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareInsertLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

using bench::figure;

// Divides each time by the bare loop's: 12 s over a floor of 8 s prints 1.50. A row is left out
// when either figure is missing, for example after a filtered run.
void print_summary() {
    const double floor = figure("BM_BareInsertLoop");
    auto ratio = [floor](const char* what, double ours, const char* target) {
        if (ours > 0 && floor > 0)
            std::printf("%-26s %9.3f s   floor (bare insert loop + indexes) %9.3f s   ratio %.2f   (target %s)\n",
                        what, ours, floor, ours / floor, target);
    };
    std::printf("\n");
    ratio("reader and classifier", figure("BM_ReaderAndClassifier"), "-");
    ratio("catalogue load", figure("BM_CatalogLoad"), "-");
    ratio("ingest_m3u end to end", figure("BM_IngestM3uEndToEnd"), "<= 2");
    if (double peak = figure("peak_rss_MB"); peak > 0)
        std::printf("%-26s %9.1f MiB (target < 256 MiB)\n", "harness peak RSS", peak);
    // getloadavg returns how many samples it filled in, so the line is printed only when all three
    // are there.
    if (double load[3]; getloadavg(load, 3) == 3)
        std::printf("%-26s %.2f %.2f %.2f (1, 5, 15 minutes)\n", "load average at the end", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken the library's own flags out of argv, so whatever remains is an
    // unknown argument and ends the program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The summary reads the peak_rss_MB counter back through figure(), so the reporter has to keep
    // counters as well as times.
    bench::FigureReporter reporter(/*keep_counters=*/true);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary();
    benchmark::Shutdown();
    return 0;
}
