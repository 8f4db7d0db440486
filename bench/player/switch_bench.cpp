// Channel switch: how long the page takes to go from one live channel to the
// next, beside mpv alone doing the same over its JSON IPC. A loopback panel
// serves live channels as MPEG-TS (one endless-looking reply, no length, no
// ranges) and as HLS (a live playlist of 1 s segments, no end mark), all made
// from one 1280x720 25 fps H.264 + AAC test clip. Under a private Xvfb:
// - ours: the window test program with the switch benchmark page
//   (tests/shell/page/switchBench.ts): the page's player plays the first
//   channel, then switches through the others with the provider's
//   switchChannel while the picture plays; a switch is timed from that call
//   to mpv's "playback-restart" of the new channel as the page receives it;
// - mpv alone: the mpv program with the same options (the page's start
//   options, the enforced ones and the controller's own, its default video
//   output in place of the render API), the same channels in the same order,
//   each switch a "loadfile <address> replace" written to its IPC socket and
//   timed to the "playback-restart" that follows the new file's
//   "file-loaded" on the same socket.
// Rounds (three unless --rounds=N) take ours and mpv alone in turn, ours
// first in odd rounds and mpv alone first in even ones; each round prints
// its medians and their ratio, then come the medians of the rounds' and the
// medians of all switches of every round together.
// Run by hand: build/bin/bench_switch [--rounds=N] [--switches=N]
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "media_clip.hpp"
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
using Clock = std::chrono::steady_clock;

constexpr int kPlayMs = 1500;  // each channel plays this long before the next switch

// The live panel: /live/tester/s3cret/<id>.ts and <id>.m3u8 for any id, and
// the HLS segments the playlists name.
struct Streams {
    std::string ts;
    std::string playlist;                        // live: no end mark
    std::map<std::string, std::string> segments;  // by file name
};

Streams make_streams(const fs::path& dir) {
    Streams s;
    const std::string source =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=duration=40:size=1280x720:rate=25 -f lavfi -i "
        "sine=frequency=440:duration=40 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 96k ";
    fs::path ts = dir / "live.ts";
    if (std::system((source + "-f mpegts '" + ts.string() + "'").c_str()) != 0) return s;
    s.ts = read_all(ts);
    fs::path hls = dir / "hls";
    fs::create_directories(hls);
    std::string cmd = source + "-f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" + (hls / "seg%03d.ts").string() +
                      "' '" + (hls / "index.m3u8").string() + "'";
    if (std::system(cmd.c_str()) != 0) return s;
    std::istringstream lines(read_all(hls / "index.m3u8"));
    for (std::string line; std::getline(lines, line);) {
        if (line == "#EXT-X-ENDLIST" || line.rfind("#EXT-X-PLAYLIST-TYPE", 0) == 0) continue;
        if (!line.empty() && line[0] != '#') s.segments[line] = read_all(hls / line);
        s.playlist += line + "\n";
    }
    return s;
}

Reply serve_stream(const Streams& s, const FixtureRequest& req) {
    const std::string prefix = "/live/tester/s3cret/";
    if (req.path.rfind(prefix, 0) != 0) return Reply::text(404, "");
    std::string name = req.path.substr(prefix.size());
    auto ends = [&](const std::string& tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends(".m3u8")) return Reply::text(200, s.playlist, "application/vnd.apple.mpegurl");
    if (auto it = s.segments.find(name); it != s.segments.end()) return Reply::text(200, it->second, "video/mp2t");
    if (ends(".ts")) {
        // A live channel: no length, no ranges, the end when the connection closes.
        Reply r = Reply::text(200, s.ts, "video/mp2t");
        r.framing = Reply::Framing::Close;
        return r;
    }
    return Reply::text(404, "");
}

struct Series {
    std::string name, extension;
    std::vector<int> ids;
};

// One switch: to the loadfile reply (or the page's call resolving) and to the new channel's first picture.
struct Switch {
    double resolved_ms = -1, restart_ms = -1;
};
using SeriesTimes = std::map<std::string, std::vector<Switch>>;

SeriesTimes run_page(const XServer& x, const FixtureHttpServer& http, const std::vector<Series>& series,
                     const fs::path& root) {
    SeriesTimes out;
    KeyringSession keyring;
    fs::path dir = root / "page";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string panel = http.url("/");
    panel.pop_back();
    json list = json::array();
    for (const Series& s : series) list.push_back({{"name", s.name}, {"extension", s.extension}, {"ids", s.ids}});
    json config = {{"mode", "switch-bench"}, {"panel", panel}, {"series", list}, {"playMs", kPlayMs}};
    std::vector<std::string> env = keyring.env();
    env.push_back("ZOQ_TEST_PLAYER=" + config.dump());
    Program app(ZOQ_SHELL_TEST_APP_PATH, x, dir, env);
    json done = wait_report(app, "done", std::chrono::seconds(300));
    if (!done.is_object()) {
        std::fprintf(stderr, "the page did not finish\n%s", app.stderr_text().c_str());
        return out;
    }
    for (const auto& c : done.value("results", json::array())) {
        if (!c.value("ok", false)) std::fprintf(stderr, "page: %s failed: %s\n", c.value("name", "").c_str(), c["detail"].dump().c_str());
        for (const Series& s : series) {
            if (c.value("name", "") != s.name || !c["detail"].is_array()) continue;
            for (const auto& d : c["detail"]) {
                Switch w;
                if (d["resolvedMs"].is_number()) w.resolved_ms = d["resolvedMs"].get<double>();
                if (d["restartMs"].is_number()) w.restart_ms = d["restartMs"].get<double>();
                out[s.name].push_back(w);
            }
        }
    }
    app.send_signal(SIGTERM);
    app.wait_exit(std::chrono::seconds(30));
    return out;
}

// mpv's JSON IPC on one connection: commands out, replies and events in.
class Ipc {
public:
    bool connect_to(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    ~Ipc() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(const json& command, int id) {
        std::string line = json{{"command", command}, {"request_id", id}}.dump() + "\n";
        if (write(fd_, line.data(), line.size()) < 0) std::perror("mpv ipc write");
    }
    // The next message, or null after `ms` without one.
    json next(int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (std::size_t nl = in_.find('\n'); nl != std::string::npos) {
                json j = json::parse(in_.substr(0, nl), nullptr, false);
                in_.erase(0, nl + 1);
                if (j.is_object()) return j;
                continue;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (left <= 0) return nullptr;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return nullptr;
            char buf[8192];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

// Loads the address and waits for its first picture: the times to the
// command's reply and to the "playback-restart" after the new "file-loaded".
Switch load(Ipc& ipc, const std::string& url, int id) {
    Switch w;
    auto t0 = Clock::now();
    ipc.send({"loadfile", url, "replace"}, id);
    bool loaded = false;
    auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
    while (ms() < 30000) {
        json m = ipc.next(1000);
        if (m.is_null()) continue;
        if (m.value("request_id", -1) == id) w.resolved_ms = ms();
        std::string event = m.value("event", "");
        if (event == "file-loaded") loaded = true;
        if (loaded && event == "playback-restart") {
            w.restart_ms = ms();
            break;
        }
    }
    return w;
}

// The options the page's player starts with (the page's, the enforced ones,
// the controller's own), for mpv alone.
std::vector<std::string> player_options() {
    return {"--hwdec=auto-safe", "--keep-open=yes", "--force-window",
            "--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36",
            "--network-timeout=30", "--stream-lavf-o=multiple_requests=0", "--cache=yes",
            "--demuxer-max-bytes=50MiB", "--demuxer-max-back-bytes=25MiB", "--ytdl=no", "--load-scripts=no",
            "--load-unsafe-playlists=no", "--config=no", "--tls-verify=yes", "--terminal=no",
            "--input-default-bindings=no", "--input-vo-keyboard=no", "--osc=no", "--idle=yes",
            "--audio-fallback-to-null=yes"};
}

SeriesTimes run_mpv(const XServer& x, const FixtureHttpServer& http, const std::vector<Series>& series,
                    const fs::path& root) {
    SeriesTimes out;
    std::string sock = (root / "mpv.sock").string();
    fs::remove(sock);
    std::vector<std::string> args = {"mpv", "--input-ipc-server=" + sock};
    for (auto& o : player_options()) args.push_back(o);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_s.emplace_back(*e);
    env_s.push_back("DISPLAY=" + x.display());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Its messages (the hardware decoders it probes and does not find) stay out of the report.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "mpv", &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return out;
    Ipc ipc;
    for (int i = 0; i < 200 && !ipc.connect_to(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int id = 1;
    for (const Series& s : series) {
        auto url = [&](int channel) { return http.url("/live/tester/s3cret/" + std::to_string(channel) + "." + s.extension); };
        load(ipc, url(s.ids[0]), id++);
        for (std::size_t i = 1; i < s.ids.size(); ++i) {
            // Play as the page does before switching, and read what came meanwhile.
            auto until = Clock::now() + std::chrono::milliseconds(kPlayMs);
            while (Clock::now() < until) ipc.next(50);
            out[s.name].push_back(load(ipc, url(s.ids[i]), id++));
        }
        ipc.send({"stop"}, id++);
    }
    ipc.send({"quit"}, id++);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

std::vector<double> restarts(const std::vector<Switch>& v) {
    std::vector<double> out;
    for (const Switch& w : v)
        if (w.restart_ms >= 0) out.push_back(w.restart_ms);
    return out;
}
std::vector<double> resolved(const std::vector<Switch>& v) {
    std::vector<double> out;
    for (const Switch& w : v)
        if (w.resolved_ms >= 0) out.push_back(w.resolved_ms);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, switches = 12;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        if (std::strncmp(argv[i], "--switches=", 11) == 0) switches = std::max(1, std::atoi(argv[i] + 11));
    }
    TempDir dir;
    Streams streams = make_streams(dir.path());
    if (streams.ts.empty() || streams.segments.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the streams\n");
        return 1;
    }
    FixtureHttpServer http([&](const FixtureRequest& r) { return serve_stream(streams, r); });
    XServer x;
    if (!x.running()) return 1;
    std::vector<Series> series;
    for (auto [name, ext, base] : {std::tuple{"MPEG-TS", "ts", 100}, std::tuple{"HLS", "m3u8", 200}}) {
        Series s{name, ext, {}};
        for (int i = 0; i <= switches; ++i) s.ids.push_back(base + i);
        series.push_back(s);
    }

    std::printf("channel switch, 1280x720 25 fps H.264 + AAC on loopback, %d switches a series, %d ms of play "
                "before each; time to the new channel's playback-restart\n",
                switches, kPlayMs);
    std::map<std::string, std::vector<double>> ours_med, mpv_med, ratios, ours_resolved, ours_all, mpv_all;
    for (int r = 1; r <= rounds; ++r) {
        std::string load_before = load_average();
        // Odd rounds start with ours, even ones with mpv alone, so that a
        // change of the machine's load during a run weighs on both sides.
        SeriesTimes ours, alone;
        if (r % 2 == 1) {
            ours = run_page(x, http, series, dir.path());
            alone = run_mpv(x, http, series, dir.path());
        } else {
            alone = run_mpv(x, http, series, dir.path());
            ours = run_page(x, http, series, dir.path());
        }
        std::printf("round %d of %d, %s first (load average %s at its start, %s at its end)\n", r, rounds,
                    r % 2 == 1 ? "ours" : "mpv alone", load_before.c_str(), load_average().c_str());
        for (const Series& s : series) {
            double o = median(restarts(ours[s.name])), m = median(restarts(alone[s.name]));
            double ro = median(resolved(ours[s.name])), rm = median(resolved(alone[s.name]));
            std::printf("  %-8s ours %7.1f ms (call resolved at %6.1f ms; %zu of %d switches)   mpv alone %7.1f ms "
                        "(loadfile reply at %5.1f ms)   ratio %.2f\n",
                        s.name.c_str(), o, ro, restarts(ours[s.name]).size(), switches, m, rm, m > 0 ? o / m : 0.0);
            // Every switch in whole milliseconds, one field of each.
            auto every = [](const std::vector<Switch>& v, double Switch::*field) {
                std::string out;
                for (const Switch& w : v) out += " " + std::to_string(static_cast<int>(w.*field));
                return out;
            };
            std::printf("           ours:%s\n           (call resolved:%s)\n           mpv: %s\n",
                        every(ours[s.name], &Switch::restart_ms).c_str(),
                        every(ours[s.name], &Switch::resolved_ms).c_str(),
                        every(alone[s.name], &Switch::restart_ms).c_str());
            for (double v : restarts(ours[s.name])) ours_all[s.name].push_back(v);
            for (double v : restarts(alone[s.name])) mpv_all[s.name].push_back(v);
            if (o > 0 && m > 0) {
                ours_med[s.name].push_back(o);
                mpv_med[s.name].push_back(m);
                ratios[s.name].push_back(o / m);
                ours_resolved[s.name].push_back(ro);
            }
        }
        std::fflush(stdout);
    }
    std::printf("medians of %d rounds:\n", rounds);
    for (const Series& s : series)
        std::printf("  %-8s ours %7.1f ms (call resolved at %6.1f ms)   mpv alone %7.1f ms   ratio %.2f (median of the "
                    "rounds' ratios; target: at most 1.2)\n",
                    s.name.c_str(), median(ours_med[s.name]), median(ours_resolved[s.name]), median(mpv_med[s.name]),
                    median(ratios[s.name]));
    // Every switch of every round together: one median per side.
    std::printf("all switches of the %d rounds together:\n", rounds);
    for (const Series& s : series) {
        double o = median(ours_all[s.name]), m = median(mpv_all[s.name]);
        std::printf("  %-8s ours %7.1f ms (%zu switches)   mpv alone %7.1f ms (%zu switches)   ratio %.2f\n",
                    s.name.c_str(), o, ours_all[s.name].size(), m, mpv_all[s.name].size(), m > 0 ? o / m : 0.0);
    }
    return 0;
}
