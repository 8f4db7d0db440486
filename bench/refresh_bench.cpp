// bench_refresh: the catalogue refresh against the full ingestion of the same
// lists. A fake panel on 127.0.0.1 serves 300,000 films, 50,000 series and
// 30,000 live channels (with 250 categories per list); ingest_catalog fills a
// catalogue, the panel then serves versions with 1 % of the items changed,
// and refresh_catalog brings the catalogue up to date while the page's pool
// reads the same file with zoq_db_select. A second harness runs the refresh,
// so that its peak RSS is the refresh's own. It prints, from one run:
//   - the refresh's wall time beside the full ingestion's (target <= 0.5x),
//     for the 1 % changed lists and once more for the same lists unchanged;
//   - the refresh harness's peak RSS (target < 256 MiB);
//   - the longest zoq_db_select wait during each refresh, of reads issued
//     every 10 ms (target <= 100 ms);
//   - the page's reads (the same zoq_db_select every 10 ms) in four settings
//     of the same run: quiet; while a refresh applies; beside busy loops, one
//     per core this process may use (--busy=N to set how many); and while a
//     refresh applies beside the busy loops (target: longest <= 100 ms), each
//     as median, 95th percentile and longest, the last two against the
//     setting without the refresh;
//   - load_light_catalog beside zoq_db_select of the same columns (target <= 1x);
//   - the peak RSS of a harness that runs only load_light_catalog, over its
//     start, against the reply's size (target <= 3x).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

#include "fake_panel.hpp"
#include "harness_client.hpp"

using namespace zoq;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDb = "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Every hundredth item renamed (1 %), with `what` in the new name.
std::string one_percent_changed(const std::string& list, const char* what = "Renamed") {
    return test::list_version(list, [what](std::size_t i, json& item) {
        if (i % 100 == 37) item["name"] = fmt::format("{} title {}", what, i);
        return true;
    });
}

// Median, 95th percentile and longest of a set of read times.
struct ReadFigures {
    double p50 = 0, p95 = 0, longest = 0;
    std::size_t count = 0;
};
ReadFigures figures_of(std::vector<double> ms) {
    ReadFigures f;
    f.count = ms.size();
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.p50 = ms[ms.size() / 2];
    f.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    f.longest = ms.back();
    return f;
}

// Threads that spin on the cores this process may use, until destroyed: the
// other work of a loaded machine, at this process's own priority.
class BusyLoops {
public:
    explicit BusyLoops(int n) {
        for (int k = 0; k < n; ++k)
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

double load_average_1min() {
    double load[3] = {0, 0, 0};
    return getloadavg(load, 3) >= 1 ? load[0] : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int busy = usable_cores();
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a.rfind("--busy=", 0) == 0) busy = std::max(0, std::atoi(a.c_str() + 7));
    }
    test::PanelCatalog c{.movies = 300'000, .series = 50'000, .live = 30'000, .categories = 250};
    std::fprintf(stderr, "generating the lists...\n");
    test::FakePanel panel(c);
    test::TempDir dir;
    json args = {{"host", panel.host()}, {"username", panel.options().username},
                 {"password", panel.options().password}, {"dbName", kDb}, {"dnsProvider", "system"}};

    double ingest_ms = 0;
    {
        test::Harness h(dir.path());
        const auto t0 = Clock::now();
        auto r = h.call("ingest_catalog", args, std::chrono::minutes(10));
        ingest_ms = ms_since(t0);
        if (!r.ok) {
            std::fprintf(stderr, "ingest failed: %s\n", r.error.c_str());
            return 1;
        }
        h.finish();
    }
    std::fprintf(stderr, "making the changed versions...\n");
    panel.set_list("get_vod_streams", one_percent_changed(panel.body_for("get_vod_streams")));
    panel.set_list("get_series", one_percent_changed(panel.body_for("get_series")));
    panel.set_list("get_live_streams", one_percent_changed(panel.body_for("get_live_streams")));

    test::Harness h(dir.path());
    const std::string key = std::string("sqlite:") + kDb;
    if (!h.call("zoq_db_load", {{"db", key}}).ok) return 1;
    // One refresh while a reader asks for a page of films every 10 ms (on a
    // fixed schedule: a read that waits does not push the next ones back).
    struct RefreshRun {
        double ms = 0, longest_select_ms = 0;
        std::size_t selects = 0;
        std::vector<double> reads;  // every read's wait, ms
        json report;
    };
    // The page's read of a page of films, every 10 ms until `done` (a read
    // that waits does not push the next ones back); each wait into `waits`.
    auto page_reads = [&](std::atomic<bool>& done, std::vector<double>& waits) {
        std::int64_t id = 1;
        auto next = Clock::now();
        while (!done.load()) {
            const auto s0 = Clock::now();
            auto r = h.call("zoq_db_select",
                            {{"db", key},
                             {"query", "SELECT id, name, icon, category_id FROM movies WHERE id >= ?1 ORDER BY id LIMIT 50"},
                             {"values", json::array({id})}},
                            std::chrono::seconds(30));
            if (r.ok) waits.push_back(ms_since(s0));
            id = (id + 7919) % 300'000;
            next += std::chrono::milliseconds(10);
            if (next > Clock::now()) std::this_thread::sleep_until(next);
            else next = Clock::now();
        }
    };
    // The same reads for `ms` with no refresh running.
    auto reads_alone = [&](int ms) {
        std::atomic<bool> done{false};
        std::vector<double> waits;
        std::thread reader([&] { page_reads(done, waits); });
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        done = true;
        reader.join();
        return waits;
    };
    auto run_refresh = [&](int run_id) -> std::optional<RefreshRun> {
        json ra = args;
        ra["runId"] = run_id;
        RefreshRun out;
        std::atomic<bool> done{false};
        const auto t0 = Clock::now();
        const int req = h.send("refresh_catalog", ra);
        std::thread reader([&] { page_reads(done, out.reads); });
        auto rr = h.wait(req, std::chrono::minutes(10));
        out.ms = ms_since(t0);
        done = true;
        reader.join();
        out.selects = out.reads.size();
        for (double w : out.reads) out.longest_select_ms = std::max(out.longest_select_ms, w);
        if (!rr.ok) {
            std::fprintf(stderr, "refresh failed: %s\n", rr.error.c_str());
            return std::nullopt;
        }
        out.report = rr.value;
        return out;
    };
    auto changed = run_refresh(1);
    if (!changed) return 1;
    // The same lists again: nothing left to change.
    auto unchanged = run_refresh(2);
    if (!unchanged) return 1;
    const double refresh_rss = h.peak_rss_mib();

    // The page's reads: quiet, then beside the busy loops, then while a
    // refresh of another 1 % applies beside them.
    const double load_quiet = load_average_1min();
    const ReadFigures quiet_reads = figures_of(reads_alone(3000));
    std::fprintf(stderr, "making the second changed versions...\n");
    panel.set_list("get_vod_streams", one_percent_changed(panel.body_for("get_vod_streams"), "Changed again"));
    panel.set_list("get_series", one_percent_changed(panel.body_for("get_series"), "Changed again"));
    panel.set_list("get_live_streams", one_percent_changed(panel.body_for("get_live_streams"), "Changed again"));
    ReadFigures busy_reads, busy_refresh_reads;
    double busy_refresh_ms = 0, load_busy = 0;
    {
        BusyLoops loops(busy);
        busy_reads = figures_of(reads_alone(3000));
        auto again = run_refresh(3);
        if (!again) return 1;
        busy_refresh_ms = again->ms;
        busy_refresh_reads = figures_of(again->reads);
        load_busy = load_average_1min();
    }

    // The light catalogue against zoq_db_select of the same columns.
    auto best_of = [](int n, auto f) {
        double best = 1e18;
        for (int i = 0; i < n; ++i) best = std::min(best, f());
        return best;
    };
    const double light_ms = best_of(3, [&] {
        const auto s0 = Clock::now();
        auto r = h.call("load_light_catalog", {{"dbName", kDb}}, std::chrono::minutes(2));
        if (!r.ok) std::fprintf(stderr, "light: %s\n", r.error.c_str());
        return ms_since(s0);
    });
    const char* queries[] = {
        "SELECT id, tmdb_id, name, icon, category_id, added, container_extension FROM movies ORDER BY sort_order ASC",
        "SELECT id, tmdb_id, name, icon, category_id, added FROM series ORDER BY sort_order ASC",
        "SELECT id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method FROM live ORDER BY sort_order ASC",
        "SELECT id, name, type FROM categories ORDER BY sort_order ASC"};
    const double select_ms = best_of(3, [&] {
        const auto s0 = Clock::now();
        for (const char* q : queries) {
            auto r = h.call("zoq_db_select", {{"db", key}, {"query", q}, {"values", json::array()}}, std::chrono::minutes(2));
            if (!r.ok) std::fprintf(stderr, "select: %s\n", r.error.c_str());
        }
        return ms_since(s0);
    });
    const std::string log = h.stderr_text();
    h.finish();

    // The light catalogue's memory, in a harness of its own: its peak over
    // what the harness held before the call, against the reply's size.
    double light_start_mib = 0, light_peak_mib = 0, light_reply_mib = 0;
    {
        test::Harness lh(dir.path());
        lh.call("zoq_db_close", json::object());
        light_start_mib = lh.peak_rss_mib();
        auto r = lh.call("load_light_catalog", {{"dbName", kDb}}, std::chrono::minutes(2));
        light_peak_mib = lh.peak_rss_mib();
        if (!r.ok) std::fprintf(stderr, "light: %s\n", r.error.c_str());
        light_reply_mib = static_cast<double>(r.value.dump().size()) / (1 << 20);
        lh.finish();
    }
    for (std::size_t at = 0; (at = log.find("[CatalogRefresh]", at)) != std::string::npos;) {
        const std::size_t end = log.find('\n', at);
        std::printf("  %s\n", log.substr(at, end - at).c_str());
        at = end;
    }

    std::printf("refresh report (1 %% changed): %s\n", changed->report.dump().c_str());
    std::printf("refresh report (unchanged): %s\n", unchanged->report.dump().c_str());
    for (const auto* run : {&*changed, &*unchanged}) {
        const char* what = run == &*changed ? "refresh_catalog (1 % changed)" : "refresh_catalog (unchanged)";
        std::printf("%-44s %10.0f ms   full ingest_catalog %10.0f ms   ratio %.2f (target <= 0.5)\n", what, run->ms,
                    ingest_ms, run->ms / ingest_ms);
        std::printf("%-44s %10.1f ms over %zu selects (target <= 100)\n", "  longest zoq_db_select during it",
                    run->longest_select_ms, run->selects);
    }
    std::printf("%-44s %10.1f MiB (target < 256)\n", "refresh harness peak RSS", refresh_rss);
    auto print_reads = [](const char* what, const ReadFigures& f) {
        std::printf("  %-42s p50 %7.1f ms  p95 %7.1f ms  longest %7.1f ms  (%zu reads)\n", what, f.p50, f.p95,
                    f.longest, f.count);
    };
    std::printf("page reads (zoq_db_select every 10 ms), load average %.1f quiet, %.1f with %d busy loops:\n",
                load_quiet, load_busy, busy);
    print_reads("quiet", quiet_reads);
    print_reads("during the 1 % refresh", figures_of(changed->reads));
    print_reads("beside the busy loops", busy_reads);
    print_reads("during a 1 % refresh beside the busy loops", busy_refresh_reads);
    std::printf("%-44s p95 %.2fx, longest %.2fx the reads beside the busy loops alone; longest %.1f ms (target <= 100)\n",
                "  refresh beside busy loops:", busy_refresh_reads.p95 / std::max(busy_reads.p95, 0.001),
                busy_refresh_reads.longest / std::max(busy_reads.longest, 0.001), busy_refresh_reads.longest);
    std::printf("%-44s %10.0f ms   (quiet 1 %% refresh %.0f ms)\n", "  that refresh's wall time", busy_refresh_ms,
                changed->ms);
    std::printf("%-44s %10.0f ms   zoq_db_select same columns %10.0f ms   ratio %.2f (target <= 1)\n",
                "load_light_catalog", light_ms, select_ms, light_ms / select_ms);
    std::printf("%-44s %10.1f MiB over its start (%.1f MiB)   reply %.1f MiB   ratio %.2f (target <= 3)\n",
                "load_light_catalog harness peak RSS", light_peak_mib - light_start_mib, light_start_mib,
                light_reply_mib, (light_peak_mib - light_start_mib) / light_reply_mib);
    return 0;
}
