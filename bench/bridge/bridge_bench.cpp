// Throughput of the page-to-back-end bridge in the real window: a 100 MB
// reply (serialised by the back end, carried, parsed by the page) and an
// 8 MB argument (serialised by the page, carried, parsed by the back end).
// The program is the real shell with a benchmark page and benchmark commands
// chosen at link time (like the window test program). The benchmarks run on
// the main thread, turning the GLib loop until the page reports each transfer.
// Run under a display: xvfb-run -a build/bin/bench_bridge
#include <benchmark/benchmark.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include "shell/run.hpp"
#include "core/dispatcher.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"

namespace {

constexpr std::uint64_t kReplyBytes = 100ull * 1024 * 1024;
constexpr std::uint64_t kArgumentBytes = 8ull * 1024 * 1024;

bool g_done = false;
bool g_ok = false;

// A reply shaped like a catalogue column: many short texts.
const zoq::Json& reply_of(std::uint64_t size) {
    static std::map<std::uint64_t, zoq::Json> cache;
    auto it = cache.find(size);
    if (it != cache.end()) return it->second;
    zoq::Json arr = zoq::Json::array();
    std::uint64_t total = 2;
    for (std::uint64_t i = 0; total < size; ++i) {
        std::string s = "Channel name number " + std::to_string(i) + " with some text \xc3\xa9";
        total += s.size() + 4;
        arr.push_back(std::move(s));
    }
    return cache.emplace(size, std::move(arr)).first->second;
}

// Runs one transfer in the page and turns the loop until it reports.
double transfer(const std::string& script) {
    zoq::shell::ShellWindow* w = zoq::shell::find_window("main");
    if (!w) return -1;
    g_done = false;
    auto t0 = std::chrono::steady_clock::now();
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    while (!g_done) g_main_context_iteration(nullptr, TRUE);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Reply100MB(benchmark::State& state) {
    reply_of(kReplyBytes);
    for (auto _ : state) {
        state.SetIterationTime(transfer("window.zoqBench.reply(" + std::to_string(kReplyBytes) + ")"));
        if (!g_ok) state.SkipWithError("the page did not get the reply");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReplyBytes));
}
BENCHMARK(BM_Reply100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Argument8MB(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(transfer("window.zoqBench.argument(" + std::to_string(kArgumentBytes) + ")"));
        if (!g_ok) state.SkipWithError("the back end did not get the argument");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArgumentBytes));
}
BENCHMARK(BM_Argument8MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

namespace zoq {
namespace {

Reply bench_reply(Call& call) { return reply_of(call.u64("size")); }
Reply bench_arg(Call& call) { return Json(call.text("data").size()); }
Reply bench_done(Call& call) {
    g_ok = call.boolean("ok");
    g_done = true;
    return Json(nullptr);
}
// The page is up: run the benchmarks from the loop (not inside this
// command), then end the program through the normal exit path.
Reply bench_ready(Call&) {
    shell::post_to_main([] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        shell::request_exit(0);
    });
    return Json(nullptr);
}

const CommandTable& bench_commands() {
    static const CommandTable table = {
        {"zoq_bench_reply", {{"size", ArgType::U64}}, Runs::Task, bench_reply},
        {"zoq_bench_arg", {{"data", ArgType::Text}}, Runs::Task, bench_arg},
        {"zoq_bench_done", {{"ok", ArgType::Bool}}, Runs::MainThread, bench_done},
        {"zoq_bench_ready", {}, Runs::MainThread, bench_ready},
    };
    return table;
}

}  // namespace

std::vector<const CommandTable*> command_tables() { return {&lib_commands(), &bench_commands()}; }

}  // namespace zoq

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zoq::run();
}
