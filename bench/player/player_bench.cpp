// CPU use of playback: the window test program (the real shell with its test
// page, a semi-transparent panel and a position read-out over the picture)
// playing a 1280x720 25 fps H.264 clip from a loopback HTTP server for 20 s
// under a private Xvfb, beside mpv alone (--vo=x11) playing the same clip in
// the same run. Reports % of one core (the program alone and with its web
// processes) and dropped frames. Run by hand: build/bin/bench_player
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "window_support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace zoq::test;
using nlohmann::json;

constexpr int kSeconds = 20;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

Reply serve(const std::string& clip, const FixtureRequest& req) {
    auto range = req.header("Range");
    std::size_t from = 0, to = clip.size() - 1;
    if (range && range->rfind("bytes=", 0) == 0) {
        std::string spec = range->substr(6);
        std::size_t dash = spec.find('-');
        from = std::stoull(spec.substr(0, dash));
        if (dash + 1 < spec.size()) to = std::min<std::size_t>(to, std::stoull(spec.substr(dash + 1)));
        if (from > to) return Reply::text(416, "");
    }
    Reply r = Reply::text(range ? 206 : 200, clip.substr(from, to - from + 1), "video/mp4");
    r.headers.push_back({"Accept-Ranges", "bytes"});
    if (range)
        r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                  std::to_string(clip.size())});
    return r;
}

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

}  // namespace

int main() {
    TempDir dir;
    fs::path clip_path = dir.path() / "clip720.mp4";
    std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=40:size=1280x720:rate=25 -c:v libx264 "
                      "-preset veryfast -pix_fmt yuv420p -movflags +faststart '" + clip_path.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    std::string clip = read_all(clip_path);
    FixtureHttpServer http(Routes{}.add("/clip.mp4", [&](const FixtureRequest& r) { return serve(clip, r); }));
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

    // mpv alone, same clip, same display.
    std::string sock = (dir.path() / "mpv.sock").string();
    std::vector<std::string> args = {"mpv", "--no-config", "--vo=x11", "--ao=null", "--hwdec=no", "--really-quiet",
                                     "--input-ipc-server=" + sock, http.url("/clip.mp4")};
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
    if (posix_spawnp(&mpv_pid, "mpv", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "mpv could not be started\n");
        return 1;
    }
    for (int i = 0; i < 600; ++i) {
        json pos = mpv_ipc(sock, {"get_property", "time-pos"});
        if (pos.is_number() && pos.get<double>() > 0.5) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto [m0, mt0] = cpu_ticks(mpv_pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    auto [m1, mt1] = cpu_ticks(mpv_pid);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double mpv_pct = percent(mt1 - mt0, s);
    json mpv_drops = mpv_ipc(sock, {"get_property", "frame-drop-count"});
    json mpv_decoder_drops = mpv_ipc(sock, {"get_property", "decoder-frame-drop-count"});
    mpv_ipc(sock, {"quit"});
    int status = 0;
    waitpid(mpv_pid, &status, 0);

    std::printf("clip: 1280x720, 25 fps, H.264, %d s measured, software GL (Xvfb)\n", kSeconds);
    std::printf("program, UI process:            %6.1f %% of a core\n", own_pct);
    std::printf("program with its web processes: %6.1f %% of a core; dropped frames %s (decoder %s, delayed %s)\n",
                tree_pct, drops.value("frame-drop-count", json()).dump().c_str(),
                drops.value("decoder-frame-drop-count", json()).dump().c_str(),
                drops.value("vo-delayed-frame-count", json()).dump().c_str());
    std::printf("mpv alone (--vo=x11):           %6.1f %% of a core; dropped frames %s (decoder %s)\n", mpv_pct,
                mpv_drops.dump().c_str(), mpv_decoder_drops.dump().c_str());
    std::printf("ratio (program with web processes / mpv alone): %.2f (target: at most 1.5)\n",
                mpv_pct > 0 ? tree_pct / mpv_pct : 0.0);
    return 0;
}
