// CPU use of playback: the window test program (the real shell with its test
// page, a semi-transparent panel and a position read-out over the picture)
// playing a 1280x720 25 fps H.264 clip from a loopback HTTP server for 20 s
// under a private Xvfb; then the page's own player (its provider, engine and
// controls overlay) playing the same clip, with the overlay kept on screen
// and then hidden; beside mpv alone on the same display with its default
// video output (through the same software GL) and with --vo=x11. Reports %
// of one core (with the web processes) and dropped frames for each, and the
// ratio of the page's player, overlay hidden, to mpv's default output.
// The page's player and the two mpv runs are measured in interleaved rounds
// (three unless --rounds=N): each round's rows and ratios are printed, then
// the medians, with the load average at the start and end of each round.
// Dropped frames count the output's and the decoder's drops together.
// Run by hand: build/bin/bench_player [--rounds=N]
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "media_clip.hpp"
#include "keyring_session.hpp"
#include "bench_helpers.hpp"
#include "window_support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace zoq::test;
using nlohmann::json;
using zoq::bench::load_average;
using zoq::bench::median;
using zoq::bench::read_all;

constexpr int kSeconds = 20;

// utime + stime of one process and its parent id, from /proc.
bool proc_stat(int pid, long long* ticks, int* ppid) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long long field[16] = {};
    rest >> state;
    for (long long& f : field) rest >> f;
    *ppid = static_cast<int>(field[0]);
    *ticks = field[10] + field[11];  // utime, stime
    return true;
}

// CPU ticks of a process, and of it with all its descendants.
std::pair<long long, long long> cpu_ticks(int root) {
    std::map<int, std::pair<long long, int>> all;
    for (const auto& e : fs::directory_iterator("/proc")) {
        int pid = std::atoi(e.path().filename().c_str());
        long long t;
        int pp;
        if (pid > 0 && proc_stat(pid, &t, &pp)) all[pid] = {t, pp};
    }
    auto is_descendant = [&](int pid) {
        for (int p = pid, guard = 0; p > 1 && guard < 64; ++guard) {
            if (p == root) return true;
            auto it = all.find(p);
            if (it == all.end()) return false;
            p = it->second.second;
        }
        return false;
    };
    long long own = all.count(root) ? all[root].first : 0, tree = 0;
    for (const auto& [pid, v] : all)
        if (is_descendant(pid)) tree += v.first;
    return {own, tree};
}

double percent(long long ticks, double seconds) { return 100.0 * ticks / sysconf(_SC_CLK_TCK) / seconds; }

// The "drops" detail of a report's checks (the page's drop counts), or null.
json drops_of(const json& report, const std::string& name) {
    for (const auto& c : report.value("results", json::array()))
        if (c.value("name", "") == name) return c["detail"];
    return nullptr;
}

// Frames dropped between two drop-count readings: the output's drops and the decoder's.
long long dropped_between(const json& before, const json& after) {
    auto count = [](const json& d, const char* key) {
        return d.is_object() && d.contains(key) && d[key].is_number() ? d[key].get<long long>() : -1;
    };
    long long total = 0;
    for (const char* key : {"frame-drop-count", "decoder-frame-drop-count"}) {
        long long a = count(before, key), b = count(after, key);
        if (a < 0 || b < 0) return -1;
        total += b - a;
    }
    return total;
}

Reply serve(const std::string& clip, const FixtureRequest& req) { return serve_byte_ranges(req, clip, "video/mp4"); }

// One request on mpv's JSON IPC socket; the reply's data, or null.
json mpv_ipc(const std::string& socket_path, const json& command) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::string line = json{{"command", command}, {"request_id", 1}}.dump() + "\n";
    if (write(fd, line.data(), line.size()) < 0) {
        ::close(fd);
        return nullptr;
    }
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        in.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
            json j = json::parse(in.substr(0, nl), nullptr, false);
            in.erase(0, nl + 1);
            if (j.is_object() && j.contains("request_id")) {
                ::close(fd);
                return j.value("data", json());
            }
        }
    }
    ::close(fd);
    return nullptr;
}

struct MpvRun {
    double pct = -1;
    long long drops = -1;
};

// mpv alone on the same display, with the given extra options.
MpvRun run_mpv(const std::string& url, const XServer& x, const fs::path& socket, std::vector<std::string> extra) {
    MpvRun run;
    std::string sock = socket.string();
    std::vector<std::string> args = {"mpv", "--no-config", "--ao=null", "--hwdec=no", "--really-quiet",
                                     "--input-ipc-server=" + sock};
    for (auto& e : extra) args.push_back(e);
    args.push_back(url);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_s.emplace_back(*e);
    env_s.push_back("DISPLAY=" + x.display());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t mpv_pid = -1;
    if (posix_spawnp(&mpv_pid, "mpv", nullptr, nullptr, argv.data(), envp.data()) != 0) return run;
    for (int i = 0; i < 600; ++i) {
        json pos = mpv_ipc(sock, {"get_property", "time-pos"});
        if (pos.is_number() && pos.get<double>() > 0.5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto counts = [&] {
        return json{{"frame-drop-count", mpv_ipc(sock, {"get_property", "frame-drop-count"})},
                    {"decoder-frame-drop-count", mpv_ipc(sock, {"get_property", "decoder-frame-drop-count"})}};
    };
    json before = counts();
    auto [m0, mt0] = cpu_ticks(mpv_pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    auto [m1, mt1] = cpu_ticks(mpv_pid);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.pct = percent(mt1 - mt0, s);
    run.drops = dropped_between(before, counts());
    mpv_ipc(sock, {"quit"});
    int status = 0;
    waitpid(mpv_pid, &status, 0);
    return run;
}

struct PageRun {
    double shown_pct = -1, hidden_pct = -1;
    long long shown_drops = -1, hidden_drops = -1;
};

// The page's player in the window test program: kSeconds with the overlay
// kept on screen, then kSeconds once it has hidden itself.
PageRun run_page(const FixtureHttpServer& http, const XServer& x, const fs::path& root) {
    PageRun run;
    KeyringSession keyring;
    fs::path dir = root / "page";
    fs::create_directories(dir);
    std::string panel = http.url("/");
    panel.pop_back();
    json config = {{"mode", "page-bench"}, {"panel", panel}, {"goDir", dir.string()}};
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PLAYER=" + config.dump());
    Program app(ZOQ_SHELL_TEST_APP_PATH, x, dir, env);
    json playing = wait_report(app, "playing", std::chrono::seconds(120));
    if (!playing.is_object()) {
        std::fprintf(stderr, "the page's player did not start playing\n%s", app.stderr_text().c_str());
        return run;
    }
    auto measure = [&] {
        auto [own0, tree0] = cpu_ticks(app.pid());
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        auto [own1, tree1] = cpu_ticks(app.pid());
        return percent(tree1 - tree0, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    run.shown_pct = measure();
    std::ofstream(dir / "hide") << "go";
    json hidden = wait_report(app, "hidden", std::chrono::seconds(60));
    run.shown_drops = dropped_between(drops_of(playing, "drops"), drops_of(hidden, "hidden"));
    run.hidden_pct = measure();
    std::ofstream(dir / "end") << "go";
    json done = wait_report(app, "done", std::chrono::seconds(60));
    run.hidden_drops = dropped_between(drops_of(hidden, "drops at hide"), drops_of(done, "drops"));
    app.send_signal(SIGTERM);
    app.wait_exit(std::chrono::seconds(30));
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    TempDir dir;
    fs::path clip_path = dir.path() / "clip720.mp4";
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=40:size=1280x720:rate=25 -c:v libx264 "
                      "-preset veryfast -pix_fmt yuv420p -movflags +faststart '" + clip_path.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    std::string clip = read_all(clip_path);
    FixtureHttpServer http(Routes{}
                               .add("/clip.mp4", [&](const FixtureRequest& r) { return serve(clip, r); })
                               .add("/movie/tester/s3cret/1.mp4", [&](const FixtureRequest& r) { return serve(clip, r); }));
    XServer x;
    if (!x.running()) return 1;

    // The program with its page over the picture.
    fs::path go = dir.path() / "go";
    json config = {{"mode", "bench"}, {"httpClip", http.url("/clip.mp4")}, {"httpsClip", ""}, {"goFile", go.string()}};
    double own_pct = -1, tree_pct = -1;
    json drops;
    {
        Program app(ZOQ_SHELL_TEST_APP_PATH, x, dir.path() / "app", {"ZOQ_TEST_PLAYER=" + config.dump()});
        if (!wait_report(app, "playing", std::chrono::seconds(120)).is_object()) {
            std::fprintf(stderr, "the program did not start playing\n%s", app.stderr_text().c_str());
            return 1;
        }
        auto [own0, tree0] = cpu_ticks(app.pid());
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        auto [own1, tree1] = cpu_ticks(app.pid());
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        own_pct = percent(own1 - own0, s);
        tree_pct = percent(tree1 - tree0, s);
        std::ofstream(go) << "go";
        json done = wait_report(app, "done", std::chrono::seconds(60));
        for (const auto& c : done.value("results", json::array())) drops[c.value("name", "")] = c["detail"];
        app.send_signal(SIGTERM);
        app.wait_exit(std::chrono::seconds(30));
    }

    std::printf("clip: 1280x720, 25 fps, H.264, %d s measured, software GL (Xvfb)\n", kSeconds);
    std::printf("program, UI process:            %6.1f %% of a core\n", own_pct);
    std::printf("program with its web processes: %6.1f %% of a core; dropped frames %s (decoder %s, delayed %s)\n",
                tree_pct, drops.value("frame-drop-count", json()).dump().c_str(),
                drops.value("decoder-frame-drop-count", json()).dump().c_str(),
                drops.value("vo-delayed-frame-count", json()).dump().c_str());
    // Each row: CPU over the measured seconds, and the frames dropped in them
    // (by the output and the decoder) out of the frames the clip had.
    const int frames = 25 * kSeconds;
    auto row = [&](const char* name, double pct, long long dropped) {
        std::printf("%-31s %6.1f %% of a core; dropped frames %lld of %d\n", name, pct, dropped, frames);
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::fflush(stdout);

    // The page's own player over the same clip (the overlay shown, then
    // hidden), and mpv alone, in rounds.
    std::vector<double> shown, hidden, plain, x11, hidden_ratio, shown_ratio, shown_drops, hidden_drops, plain_drops;
    for (int r = 1; r <= rounds; ++r) {
        std::string load_before = load_average();
        PageRun page = run_page(http, x, dir.path());
        MpvRun mpv_default = run_mpv(http.url("/clip.mp4"), x, dir.path() / "mpv-default.sock", {});
        MpvRun mpv_x11 = run_mpv(http.url("/clip.mp4"), x, dir.path() / "mpv-x11.sock", {"--vo=x11"});
        std::printf("round %d of %d (load average %s at its start, %s at its end)\n", r, rounds, load_before.c_str(),
                    load_average().c_str());
        row("  page's player, overlay shown:", page.shown_pct, page.shown_drops);
        row("  page's player, overlay hidden:", page.hidden_pct, page.hidden_drops);
        row("  mpv alone (default output):", mpv_default.pct, mpv_default.drops);
        row("  mpv alone (--vo=x11):", mpv_x11.pct, mpv_x11.drops);
        std::printf("  ratio overlay hidden / mpv default output: %.2f; shown: %.2f; drops hidden %lld, shown %lld "
                    "against mpv's %lld\n",
                    ratio(page.hidden_pct, mpv_default.pct), ratio(page.shown_pct, mpv_default.pct), page.hidden_drops,
                    page.shown_drops, mpv_default.drops);
        std::fflush(stdout);
        shown.push_back(page.shown_pct);
        hidden.push_back(page.hidden_pct);
        plain.push_back(mpv_default.pct);
        x11.push_back(mpv_x11.pct);
        hidden_ratio.push_back(ratio(page.hidden_pct, mpv_default.pct));
        shown_ratio.push_back(ratio(page.shown_pct, mpv_default.pct));
        shown_drops.push_back(static_cast<double>(page.shown_drops));
        hidden_drops.push_back(static_cast<double>(page.hidden_drops));
        plain_drops.push_back(static_cast<double>(mpv_default.drops));
    }
    std::printf("medians of %d rounds:\n", rounds);
    std::printf("  page's player, overlay shown:  %6.1f %% of a core; dropped frames %.0f of %d\n", median(shown),
                median(shown_drops), frames);
    std::printf("  page's player, overlay hidden: %6.1f %% of a core; dropped frames %.0f of %d\n", median(hidden),
                median(hidden_drops), frames);
    std::printf("  mpv alone (default output):    %6.1f %% of a core; dropped frames %.0f of %d\n", median(plain),
                median(plain_drops), frames);
    std::printf("  mpv alone (--vo=x11):          %6.1f %% of a core\n", median(x11));
    std::printf("  ratio (page's player, overlay hidden / mpv default output, median of the rounds' ratios): %.2f "
                "(target: at most 1.5)\n",
                median(hidden_ratio));
    std::printf("  ratio (page's player, overlay shown / mpv default output):  %.2f\n", median(shown_ratio));
    std::printf("  ratio (test page / mpv --vo=x11): %.2f; (mpv default output / mpv --vo=x11): %.2f\n",
                ratio(tree_pct, median(x11)), ratio(median(plain), median(x11)));
    return 0;
}
