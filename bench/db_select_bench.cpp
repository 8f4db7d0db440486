// zoq_db_select of 100,000 catalogue-like rows through the dispatcher, up to
// the JSON text the shell sends to the page, side by side with a bare sqlite3
// loop that steps the same rows and reads every column. Prints the ratio of
// the two and the peak resident memory after each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/dispatcher.hpp"
#include "backend/startup.hpp"
#include "storage/db_registry.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;
const std::string kName = "zoqplayer_0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.db";
const std::string kKey = "sqlite:" + kName;
const std::string kQuery =
    "SELECT stream_id, name, stream_icon, category_id, rating, added FROM movies ORDER BY stream_id";

struct Fixture {
    fs::path root;
    fs::path db_path;
    zoq::App app{nullptr};
    Fixture() {
        root = fs::temp_directory_path() / ("zoq-bench-" + std::to_string(::getpid()));
        fs::create_directories(root);
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        db_path = root / "app.zoqplayer.desktop" / kName;
        zoq::install_managed_state(app);
        if (auto r = zoq::connect_database(app, *app.databases(), kKey); !r) std::abort();
        auto fill = zoq::db_execute(
            *app.databases(), kKey,
            "CREATE TABLE movies (stream_id INTEGER PRIMARY KEY, name TEXT, stream_icon TEXT, category_id TEXT,"
            " rating REAL, added INTEGER);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000)"
            " INSERT INTO movies SELECT i, 'Film number ' || i || ' (2019)',"
            " 'https://image.example.org/t/p/w300/' || hex(randomblob(12)) || '.jpg',"
            " CAST(i % 250 AS TEXT), (i % 100) / 10.0, 1700000000 + i FROM c;",
            nlohmann::json::array());
        if (!fill) std::abort();
    }
    ~Fixture() {
        zoq::close_all_databases(*app.databases());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double g_bare_ns = 0, g_dispatch_ns = 0;

void BM_BareSqliteLoop(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t bytes = 0;
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, kQuery.c_str(), -1, &stmt, nullptr);
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
            for (int c : {1, 2, 3}) {
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            }
            benchmark::DoNotOptimize(sqlite3_column_double(stmt, 4));
            bytes += static_cast<std::size_t>(sqlite3_column_int64(stmt, 5));
            ++rows;
        }
        sqlite3_finalize(stmt);
        if (rows != kRows) state.SkipWithError("wrong row count");
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_close(db);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DispatcherSelectToJson(benchmark::State& state) {
    auto& f = fixture();
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        std::promise<std::string> replied;
        zoq::Invocation inv;
        inv.name = "zoq_db_select";
        inv.args = {{"db", kKey}, {"query", kQuery}, {"values", nlohmann::json::array()}};
        inv.app = &f.app;
        inv.respond = [&](zoq::Reply reply) {
            // What the shell does with a reply: one JSON text for the page.
            replied.set_value(reply ? zoq::reply_text(reply.value()) : std::string());
        };
        if (!zoq::invoke_handler(inv)) state.SkipWithError("not dispatched");
        std::string text = replied.get_future().get();
        if (text.empty()) state.SkipWithError("select failed");
        reply_bytes = text.size();
    }
    state.counters["reply_MiB"] = static_cast<double>(reply_bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_BareSqliteLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DispatcherSelectToJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the mean time per iteration of each run for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            double ns = r.GetAdjustedRealTime() * 1e6;  // reported in milliseconds
            if (r.benchmark_name().find("BareSqlite") != std::string::npos) g_bare_ns = ns;
            if (r.benchmark_name().find("Dispatcher") != std::string::npos) g_dispatch_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_bare_ns > 0 && g_dispatch_ns > 0)
        std::printf("ratio zoq_db_select / bare loop: %.2f\n", g_dispatch_ns / g_bare_ns);
    benchmark::Shutdown();
    return 0;
}
