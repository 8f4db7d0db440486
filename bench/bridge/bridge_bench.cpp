// Throughput and memory of the page-to-back-end bridge in the real window.
//
// Reply: a 100 MB reply shaped like the light catalogue (column arrays of
// ids, names, icon suffixes, categories, dates), written straight into JSON
// text by the command body (encoded_reply, as every large result is),
// carried to the page in the bridge's parts and parsed there (each part
// parsed and joined as it arrives, the next two asked for ahead). Its floor,
// measured in the same run and alternating with it: the same bytes, already
// encoded, carried to the page by the same transport with nothing encoded or
// parsed on either side, both in one message and in the bridge's parts
// (asked for two ahead and joined by the page); the faster of the two
// counts. Each transfer starts in a fresh web process, so that the web
// process's peak is that of one transfer, not of the garbage of the earlier
// ones. Printed: both medians, their ratio, the load average, and how much
// the back end and the WebKit web process grew during the transfers (their
// peak resident memory, VmHWM, less what they held just before).
// Argument: an 8 MB argument (serialised by the page, carried, parsed by the
// back end).
//
// The program is the real shell with a benchmark page and benchmark commands
// chosen at link time (like the window test program). The benchmarks run on
// the main thread, turning the GLib loop until the page reports each transfer.
// Run under a display: xvfb-run -a build/bin/bench_bridge
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json_text.hpp"
#include "shell/bridge.hpp"
#include "shell/run.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace {

constexpr std::uint64_t kReplyBytes = 100ull * 1000 * 1000;
constexpr std::uint64_t kArgumentBytes = 8ull * 1024 * 1024;
constexpr int kReplyRounds = 5;

bool g_done = false;
bool g_ok = false;
bool g_ready = false;

// ---- process memory ----

std::uint64_t status_bytes(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}
std::uint64_t peak_rss(pid_t pid) { return status_bytes(pid, "VmHWM:"); }
std::uint64_t current_rss(pid_t pid) { return status_bytes(pid, "VmRSS:"); }
// The part of the resident size that is mapped files (the libraries' code
// and data, mostly), which no transfer can make smaller.
std::uint64_t file_rss(pid_t pid) { return status_bytes(pid, "RssFile:"); }

// Starts a new peak: the kernel sets VmHWM to the current resident size.
void reset_peak_rss(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    int ppid = 0;
    std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
    return ppid;
}

// The WebKit web process among this process's descendants (it may sit
// under a sandbox launcher); 0 if there is none.
pid_t find_web_process() {
    pid_t self = getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t p = parent_of(pid); p > 1; p = parent_of(p))
            if (p == self) return pid;
    }
    return 0;
}

// ---- the reply ----

// The reply's bytes, written in place as a command body writes a large
// result (encoded_reply takes them over without a copy).
struct ReplyBytes {
    std::vector<std::uint8_t> bytes;
    ReplyBytes& operator+=(std::string_view s) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        bytes.insert(bytes.end(), p, p + s.size());
        return *this;
    }
    ReplyBytes& operator+=(char c) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    std::size_t size() const { return bytes.size(); }
};

void append_int(ReplyBytes& out, long long v) {
    char buf[24];
    out += std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// One column of `rows` rows: '"key":[...]', each element written by put(i).
template <class Put>
void append_column(ReplyBytes& out, std::string_view key, std::uint64_t rows, Put put) {
    out += '"';
    out += key;
    out += "\":[";
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (i) out += ',';
        put(i);
    }
    out += ']';
}

// A short text written into a buffer (the rows' texts are made from their
// number; printf would cost more than the whole reply's encoding).
class Text {
public:
    explicit Text(char* buffer) : begin_(buffer), end_(buffer) {}
    Text& put(std::string_view s) {
        std::memcpy(end_, s.data(), s.size());
        end_ += s.size();
        return *this;
    }
    Text& put(std::uint64_t v) {
        end_ = std::to_chars(end_, end_ + 24, v).ptr;
        return *this;
    }
    // At least 8 lower-case hex digits, as %08llx writes them.
    Text& hex8(std::uint64_t v) {
        char digits[17];
        const auto n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v, 16).ptr - digits);
        for (std::size_t k = n; k < 8; ++k) *end_++ = '0';
        return put(std::string_view(digits, n));
    }
    int size() const { return static_cast<int>(end_ - begin_); }

private:
    char* begin_;
    char* end_;
};

// About 102 bytes of text per film row.
constexpr std::uint64_t kBytesPerRow = 102;

// The reply, column by column as the light catalogue writes it from its
// rows: film names (some accented), icon suffixes, TMDB ids, categories,
// dates, container extensions. Rows are made from their number, so the
// benchmark holds no data set besides the reply itself.
std::vector<std::uint8_t> encode_reply(std::uint64_t size) {
    std::uint64_t rows = size / kBytesPerRow;
    ReplyBytes out;
    // Room reserved as the product's large replies reserve it (in huge
    // pages: fresh pages are much of the cost of writing a large text).
    zoq::core::reserve_reply_bytes(out.bytes, size + size / 8);
    char text[96];
    std::string literal;
    auto str = [&](int n) {
        literal.clear();
        zoq::core::append_ascii_json_string(literal, std::string_view(text, static_cast<std::size_t>(n)));
        out += literal;
    };
    out += R"({"iconPrefixes":["https://image.example.org/t/p/w600/","http://panel.example.net/images/"],"movies":{)";
    append_column(out, "id", rows, [&](std::uint64_t i) { append_int(out, static_cast<long long>(100000 + i)); });
    out += ',';
    append_column(out, "name", rows, [&](std::uint64_t i) {
        Text t(text);
        if (i % 4) t.put("Film title number ").put(i).put(" (").put(1950 + i % 75).put(")");
        else t.put("Le film n\xc2\xb0").put(i).put(", \xc3\xa9t\xc3\xa9 ").put(1950 + i % 75);
        str(t.size());
    });
    out += ',';
    append_column(out, "iconPrefixId", rows, [&](std::uint64_t i) { append_int(out, i % 7 ? static_cast<long long>(i % 2) : -1); });
    out += ',';
    append_column(out, "iconSuffix", rows, [&](std::uint64_t i) {
        Text t(text);
        t.hex8(i * 2654435761u).hex8(i).put(".jpg");
        str(t.size());
    });
    out += ',';
    append_column(out, "tmdbId", rows, [&](std::uint64_t i) {
        if (i % 5 == 0) out += "null";
        else append_int(out, static_cast<long long>(i * 7 % 900000));
    });
    out += ',';
    append_column(out, "categoryId", rows, [&](std::uint64_t i) { Text t(text);
        str(t.put(i % 300).size()); });
    out += ',';
    append_column(out, "added", rows, [&](std::uint64_t i) { append_int(out, static_cast<long long>(1600000000 + i * 37)); });
    out += ',';
    append_column(out, "containerExtension", rows, [&](std::uint64_t i) { out += i % 3 ? "\"mkv\"" : "\"mp4\""; });
    out += R"(},"series":{"id":[],"name":[],"iconPrefixId":[],"iconSuffix":[],"tmdbId":[],"categoryId":[],"added":[]},)";
    out += R"("live":{"id":[],"name":[],"iconPrefixId":[],"iconSuffix":[],"categoryId":[],"epgChannelId":[],"matchedEpgId":[],"matchMethod":[]},)";
    out += R"("categories":[["1","Films","movie"]]})";
    return std::move(out.bytes);
}

std::uint64_t g_reply_size = 0;

// The page's time in JSON.parse during each reply (main thread only).
std::vector<double> g_parse_ms;

// How long the command body took to write each reply (on its task thread).
std::mutex g_encode_mutex;
std::vector<double> g_encode_seconds;  // the size of the last encoded reply

// ---- the floor: the same bytes through the same transport, nothing else ----

std::vector<std::uint8_t> g_floor_text;

gboolean on_floor_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    auto* text = new std::vector<std::uint8_t>(std::move(g_floor_text));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               text);
    zoq::shell::return_reply_text(reply, jsc_value_get_context(value), bytes);
    return TRUE;
}

// The floor of the part-by-part path: the page asks for part i of the same
// bytes, in the bridge's part size, and joins them; nothing is parsed.
GBytes* g_floor_parts = nullptr;

gboolean on_floor_part(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (!g_floor_parts) {
        auto* text = new std::vector<std::uint8_t>(std::move(g_floor_text));
        g_floor_parts = g_bytes_new_with_free_func(
            text->data(), text->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, text);
    }
    const std::size_t size = g_bytes_get_size(g_floor_parts);
    const std::size_t part_bytes = zoq::shell::reply_part_bytes();
    const auto offset = static_cast<std::size_t>(jsc_value_to_double(value)) * part_bytes;
    GBytes* part = g_bytes_new_from_bytes(g_floor_parts, std::min(offset, size),
                                          offset < size ? std::min(part_bytes, size - offset) : 0);
    if (offset + part_bytes >= size) {
        g_bytes_unref(g_floor_parts);  // the parts still hold it until they are sent
        g_floor_parts = nullptr;
    }
    zoq::shell::return_reply_text(reply, jsc_value_get_context(value), part);
    return TRUE;
}

void attach_floor_handler() {
    zoq::shell::ShellWindow* w = zoq::shell::find_window("main");
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w->view);
    g_signal_connect(content, "script-message-with-reply-received::zoqbenchfloor", G_CALLBACK(on_floor_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zoqbenchfloor", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::zoqbenchfloorparts", G_CALLBACK(on_floor_part),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zoqbenchfloorparts", nullptr);
}

void turn_loop_until(const bool& flag) {
    while (!flag) g_main_context_iteration(nullptr, TRUE);
}

// Lets the loop run idle for a while.
void settle(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        g_usleep(20000);
    }
}

// Loads the page anew in a new web process and waits until it is up.
void fresh_page() {
    zoq::shell::ShellWindow* w = zoq::shell::find_window("main");
    g_ready = false;
    webkit_web_view_terminate_web_process(w->view);
    webkit_web_view_reload(w->view);
    turn_loop_until(g_ready);
    settle(0.5);
}

// Runs one transfer in the page and turns the loop until it reports.
double transfer(const std::string& script) {
    zoq::shell::ShellWindow* w = zoq::shell::find_window("main");
    if (!w) return -1;
    g_done = false;
    auto t0 = std::chrono::steady_clock::now();
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    turn_loop_until(g_done);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Memory of both processes over one transfer: resident before, peak during.
struct Memory {
    std::vector<double> back_before, back_peak, web_before, web_before_files, web_peak;
};

// Runs one transfer in a fresh web process and records both processes' memory.
double measured_transfer(const std::string& script, Memory& memory) {
    fresh_page();
    pid_t self = getpid();
    pid_t web = find_web_process();
    memory.back_before.push_back(static_cast<double>(current_rss(self)));
    memory.web_before.push_back(static_cast<double>(web ? current_rss(web) : 0));
    memory.web_before_files.push_back(static_cast<double>(web ? file_rss(web) : 0));
    reset_peak_rss(self);
    if (web) reset_peak_rss(web);
    double seconds = transfer(script);
    memory.back_peak.push_back(static_cast<double>(peak_rss(self)));
    memory.web_peak.push_back(static_cast<double>(web ? peak_rss(web) : 0));
    return seconds;
}

// Each process's growth over one transfer: its peak less what it held
// before (medians over the transfers), against the reply (target <= 3x
// for both).
void print_memory(const char* what, const Memory& m, double reply_bytes) {
    auto mb = [](double b) { return b / 1e6; };
    auto growth = [](const std::vector<double>& peak, const std::vector<double>& before) {
        std::vector<double> g;
        for (std::size_t i = 0; i < peak.size() && i < before.size(); ++i) g.push_back(peak[i] - before[i]);
        return median(g);
    };
    double back = growth(m.back_peak, m.back_before), web = growth(m.web_peak, m.web_before);
    std::printf("%s growth over the level before the transfer (median): back end %.0f MB = %.2fx the reply "
                "(peak %.0f MB, %.0f MB before), web process %.0f MB = %.2fx (peak %.0f MB, %.0f MB before, "
                "%.0f MB of it mapped files)%s\n",
                what, mb(back), back / reply_bytes, mb(median(m.back_peak)), mb(median(m.back_before)), mb(web),
                web / reply_bytes, mb(median(m.web_peak)), mb(median(m.web_before)), mb(median(m.web_before_files)),
                m.web_peak.empty() || median(m.web_peak) > 0 ? "" : " [web process not found]");
}

// Floor and end to end alternate, so that both see the same load.
void BM_Reply100MB(benchmark::State& state) {
    std::vector<double> floor, parts_floor, full;
    Memory floor_memory, parts_floor_memory, full_memory;
    for (auto _ : state) {
        for (int round = 0; round < kReplyRounds; ++round) {
            g_floor_text = encode_reply(kReplyBytes);
            g_reply_size = g_floor_text.size();
            floor.push_back(measured_transfer("window.zoqBench.floor()", floor_memory));
            g_floor_text = {};
            if (!g_ok) state.SkipWithError("the page did not get the floor's bytes");
            g_floor_text = encode_reply(kReplyBytes);
            const std::size_t parts = (g_floor_text.size() + zoq::shell::reply_part_bytes() - 1) / zoq::shell::reply_part_bytes();
            parts_floor.push_back(measured_transfer(
                "window.zoqBench.floorParts(" + std::to_string(parts) + ")", parts_floor_memory));
            g_floor_text = {};
            if (!g_ok) state.SkipWithError("the page did not get the floor's parts");
            full.push_back(
                measured_transfer("window.zoqBench.reply(" + std::to_string(kReplyBytes) + ")", full_memory));
            if (!g_ok) state.SkipWithError("the page did not get the reply");
        }
        state.SetIterationTime(median(full));
    }
    double bytes = static_cast<double>(g_reply_size);
    double f = std::min(median(floor), median(parts_floor)), e = median(full);
    state.counters["floor_ms"] = f * 1e3;
    state.counters["ratio"] = e / f;
    state.counters["MB/s"] = bytes / 1e6 / e;
    state.counters["backend_peak_MB"] = median(full_memory.back_peak) / 1e6;
    state.counters["web_peak_MB"] = median(full_memory.web_peak) / 1e6;
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("reply %.1f MB, medians of %d: end to end %.0f ms (%.0f MB/s), floor %.0f ms (%.0f MB/s), "
                "ratio %.2f\n",
                bytes / 1e6, kReplyRounds, e * 1e3, bytes / 1e6 / e, f * 1e3, bytes / 1e6 / f, e / f);
    std::printf("floors: one message %.0f ms, in parts of %.2f MiB %.0f ms (the lower is the floor above)\n",
                median(floor) * 1e3, double(zoq::shell::reply_part_bytes()) / (1 << 20), median(parts_floor) * 1e3);
    double encode = 0;
    {
        std::lock_guard<std::mutex> lock(g_encode_mutex);
        encode = median(g_encode_seconds);
    }
    std::printf("of which the command body writing the reply: %.0f ms (median); end to end without it %.0f ms, "
                "ratio %.2f\n",
                encode * 1e3, (e - encode) * 1e3, (e - encode) / f);
    std::printf("the page's JSON.parse of the parts: %.0f ms (median)\n", median(g_parse_ms));
    print_memory("end to end", full_memory, bytes);
    print_memory("floor", floor_memory, bytes);
    print_memory("floor in parts", parts_floor_memory, bytes);
    std::fflush(stdout);
}
BENCHMARK(BM_Reply100MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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

Reply bench_reply(Call& call) {
    const auto t0 = std::chrono::steady_clock::now();
    Reply reply = core::encoded_reply(encode_reply(call.u64("size")));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard<std::mutex> lock(g_encode_mutex);
    g_encode_seconds.push_back(seconds);
    return reply;
}
Reply bench_arg(Call& call) { return Json(call.text("data").size()); }
Reply bench_done(Call& call) {
    g_ok = call.boolean("ok");
    if (auto ms = call.opt_number("parseMs")) g_parse_ms.push_back(*ms);
    g_done = true;
    return Json(nullptr);
}
// The page is up. The first time, run the benchmarks from the loop (not
// inside this command), then end the program through the normal exit path.
Reply bench_ready(Call&) {
    static bool started = false;
    g_ready = true;
    if (std::exchange(started, true)) return Json(nullptr);
    shell::post_to_main([] {
        attach_floor_handler();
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
        {"zoq_bench_done", {{"ok", ArgType::Bool}, {"parseMs", ArgType::OptNumber}}, Runs::MainThread, bench_done},
        {"zoq_bench_ready", {}, Runs::MainThread, bench_ready},
    };
    return table;
}

}  // namespace

std::vector<const CommandTable*> core::command_tables() { return {&core::core_commands(), &bench_commands()}; }

}  // namespace zoq

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // --part-kib=N: the bridge's part size for this run (both the reply and
    // the floor in parts), to compare sizes; the shell's own size otherwise.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--part-kib=", 11) == 0)
            zoq::shell::set_reply_part_bytes_for_tests(std::strtoull(argv[i] + 11, nullptr, 10) << 10);
    zoq::shell::run();
}
