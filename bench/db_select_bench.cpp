// zoq_db_select of 100,000 catalogue-like rows through the dispatcher, up to
// the JSON text the shell sends to the page, side by side with a bare sqlite3
// loop that steps the same rows and reads every column (the floor). Times are
// wall-clock times (the select runs on a task thread), so items/s and the run
// length are real. Prints the ratio of the two, and the select's peak resident
// memory against the size of its reply.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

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
    zoq::core::App app{nullptr};
    Fixture() {
        root = fs::temp_directory_path() / ("zoq-bench-" + std::to_string(::getpid()));
        fs::create_directories(root);
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        db_path = root / "app.zoqplayer.desktop" / kName;
        zoq::backend::install_managed_state(app);
        if (auto r = zoq::storage::connect_database(app, *app.databases(), kKey); !r) std::abort();
        auto fill = zoq::storage::db_execute(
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
        zoq::storage::close_all_databases(*app.databases());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// Starts a new peak of resident memory (VmHWM) from the current size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double g_bare_ms = 0, g_select_ms = 0, g_select_peak_mib = 0, g_select_base_mib = 0, g_reply_mib = 0;

// One pass of the floor: steps every row and reads every column. Returns the
// row count.
int bare_pass(sqlite3* db, std::size_t& bytes) {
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
    return rows;
}

// One zoq_db_select through the dispatcher up to the text for the page.
// Returns the reply's size, 0 when it failed.
std::size_t select_pass(Fixture& f) {
    std::promise<std::vector<std::uint8_t>> replied;
    zoq::core::Invocation inv;
    inv.name = "zoq_db_select";
    inv.args = {{"db", kKey}, {"query", kQuery}, {"values", nlohmann::json::array()}};
    inv.app = &f.app;
    inv.respond = [&](zoq::Reply reply) {
        // What the shell does with a reply: the JSON text for the page. A
        // pre-encoded reply's bytes are taken over, not copied.
        std::vector<std::uint8_t> text;
        if (reply && reply.value().is_binary()) text = std::move(reply.value().get_binary());
        replied.set_value(std::move(text));
    };
    if (!zoq::core::invoke_handler(inv)) return 0;
    std::vector<std::uint8_t> text = replied.get_future().get();
    if (text.empty() || text.front() != '[' || text.back() != ']') return 0;
    return text.size();
}

void BM_BareSqliteLoop(benchmark::State& state) {
    auto& f = fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t bytes = 0;
    for (auto _ : state)
        if (bare_pass(db, bytes) != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(bytes);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_DispatcherSelectToJson(benchmark::State& state) {
    auto& f = fixture();
    std::size_t reply_bytes = 0;
    const double base = status_mib("VmRSS");
    reset_peak_rss();
    for (auto _ : state) {
        reply_bytes = select_pass(f);
        if (reply_bytes == 0) state.SkipWithError("select failed");
    }
    g_reply_mib = static_cast<double>(reply_bytes) / (1024.0 * 1024.0);
    g_select_peak_mib = status_mib("VmHWM");
    g_select_base_mib = base;
    state.counters["reply_MiB"] = g_reply_mib;
    state.counters["peak_rss_MiB"] = g_select_peak_mib;
    state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_BareSqliteLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DispatcherSelectToJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the mean wall time per iteration of each run for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            double ms = r.GetAdjustedRealTime();  // in the benchmark's unit, milliseconds
            if (r.benchmark_name().find("BareSqlite") != std::string::npos) g_bare_ms = ms;
            if (r.benchmark_name().find("Dispatcher") != std::string::npos) g_select_ms = ms;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The floor and the select one after the other, in pairs: on a busy machine
// the load changes between two benchmarks run seconds apart, much less
// between the two halves of a pair.
void paired_ratio(int pairs) {
    auto& f = fixture();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::vector<double> bare, select, ratio;
    std::size_t bytes = 0;
    using Clock = std::chrono::steady_clock;
    auto ms_since = [](Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); };
    for (int i = 0; i < pairs; ++i) {
        auto t0 = Clock::now();
        bare_pass(db, bytes);
        bare.push_back(ms_since(t0));
        t0 = Clock::now();
        select_pass(f);
        select.push_back(ms_since(t0));
        ratio.push_back(select.back() / bare.back());
    }
    benchmark::DoNotOptimize(bytes);
    sqlite3_close(db);
    std::printf("paired, %d pairs: zoq_db_select median %.1f ms, floor median %.1f ms: median ratio %.2f (target <= 2)\n",
                pairs, median(select), median(bare), median(ratio));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_bare_ms > 0 && g_select_ms > 0)
        std::printf("zoq_db_select %.1f ms, floor (bare sqlite3 loop) %.1f ms: ratio %.2f (target <= 2)\n",
                    g_select_ms, g_bare_ms, g_select_ms / g_bare_ms);
    if (g_reply_mib > 0) {
        std::printf("zoq_db_select peak RSS %.1f MiB (%.1f MiB before it), reply %.1f MiB: ratio %.2f (target <= 3)\n",
                    g_select_peak_mib, g_select_base_mib, g_reply_mib, g_select_peak_mib / g_reply_mib);
        paired_ratio(21);
    }
    benchmark::Shutdown();
    return 0;
}
