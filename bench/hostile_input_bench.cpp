// Hostile inputs through zoq-harness, each figure beside its floor measured
// on the same input shape in the same run (median of --rounds=N, 3 by
// default):
//  - burst: get_app_setting sent in one write with an iptv_fetch to a server
//    that holds the connection for 8 s (one worker idle before the burst),
//    answer time; floor: get_app_setting sent alone;
//  - guide: fetch_and_parse_epg of a guide whose one <programme> tag holds
//    200,000 attributes; floor: a tag of the same size with one attribute;
//  - playlist: ingest_m3u of 1,000 #EXTINF lines of 6,611 attributes each;
//    floor: lines of the same size with one attribute;
//  - poster: poster_prepare of a 4096 x 4096 progressive JPEG of one DC scan
//    and 10,000 empty AC scans, until its event; floor: a 600 x 900 baseline
//    poster.
// Run by hand: build/bin/bench_hostile_input [--rounds=N] [--only=burst|guide|playlist|poster]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "catalog/database.hpp"
#include "fixture_http.hpp"
#include "harness_client.hpp"
#include "posters/image.hpp"
#include "xmltv_time.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zoq::test::FixtureHttpServer;
using zoq::test::FixtureRequest;
using zoq::test::Harness;
using zoq::test::Reply;
using zoq::test::TempDir;

const std::string kGuideDb = "zoqplayer_0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.db";
const std::string kAccountDb = "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes a copy, so the caller's samples keep their order. Needs at least one value, which main
// ensures by holding rounds at 1 or more. An even count gives the upper middle: of 1, 2, 3, 4 it
// returns v[2] = 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& floor) {
    const double a = median(ours), b = median(floor);
    std::printf("%-9s ours %9.4f s   floor %8.4f s   ratio %8.1fx\n", what, a, b, b > 0 ? a / b : 0.0);
    std::fflush(stdout);
}

// Serves one body whatever the path (so that each round asks for a new address).
FixtureHttpServer serve(std::string body) {
    return FixtureHttpServer([body = std::move(body)](const FixtureRequest&) {
        return Reply::text(200, body, "application/octet-stream");
    });
}

// Each round times the setting beside a held fetch, then alone. If the setting had to queue behind
// the fetch, its time would come out near the 8 s hold.
void burst(int rounds) {
    std::vector<double> ours, floor;
    TempDir dir;
    Harness h(dir.path());
    Reply held = Reply::text(200, "{}", "application/json");
    held.chunk_size = 2;
    held.chunk_delay = 8000ms;
    FixtureHttpServer srv([held](const FixtureRequest&) { return held; });
    const nlohmann::json setting = {{"key", "hardware_acceleration"}};
    for (int r = 0; r < rounds; ++r) {
        (void)h.call("get_app_setting", setting);  // its worker is idle when the burst comes
        auto t0 = Clock::now();
        // The ids follow the order of the list: the answer to ids[1], the setting, stops the
        // clock. The held fetch, ids[0], is waited for afterwards so that the floor below runs
        // with no request pending.
        auto ids = h.send_together(
            {{"iptv_fetch", {{"url", srv.url("/held")}, {"dnsProvider", "system"}}}, {"get_app_setting", setting}});
        (void)h.wait(ids[1], 60s);
        ours.push_back(seconds_since(t0));
        (void)h.wait(ids[0], 60s);
        t0 = Clock::now();
        (void)h.call("get_app_setting", setting);
        floor.push_back(seconds_since(t0));
    }
    report("burst", ours, floor);
}

// The attributes must bring their own leading space, as they go straight after the channel
// attribute. The programme starts now and lasts 300 s, so each document is built for the moment it
// is used.
std::string guide_with_tag(const std::string& attributes) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return "<?xml version=\"1.0\"?>\n<tv>\n<channel id=\"a.fr\"><display-name>A</display-name></channel>\n"
           "<programme start=\"" +
           zoq::test::xmltv_time(now) + "\" stop=\"" + zoq::test::xmltv_time(now + 300) + "\" channel=\"a.fr\"" +
           attributes + "><title>T</title></programme>\n</tv>\n";
}

void guide(int rounds) {
    std::string many;
    for (int i = 0; i < 200000; ++i) many += " a" + std::to_string(i) + "=\"\"";
    // Pads one attribute to the size of the 200,000: its space, name, equals sign and two quotes
    // take 6 bytes. The many come to 2,088,890 bytes, so this value is 2,088,884 long.
    const std::string one = " a0=\"" + std::string(many.size() - 6, 'x') + "\"";
    // Times one sync with a new server, directory and harness, so that no round profits from an
    // earlier one. A failed call is reported and its time still returned.
    auto sync_time = [&](const std::string& doc) {
        FixtureHttpServer srv = serve(doc);
        TempDir dir;
        Harness h(dir.path());
        std::filesystem::create_directories(h.data_dir());
        { auto catalog = zoq::catalog::open_catalog_db(h.data_dir() / kGuideDb); }  // the live channels' tables
        auto t0 = Clock::now();
        auto r = h.call("fetch_and_parse_epg", {{"epgUrl", srv.url("/g.xml")}, {"dbName", kGuideDb}, {"dnsProvider", "system"}},
                        600s);
        double s = seconds_since(t0);
        if (!r.ok) std::printf("  (guide: %s)\n", r.error.c_str());
        return s;
    };
    std::vector<double> ours, floor;
    // Hostile and plain inputs alternate, so that a change in the machine's load falls on both.
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(sync_time(guide_with_tag(many)));
        floor.push_back(sync_time(guide_with_tag(one)));
    }
    report("guide", ours, floor);
}

void playlist(int rounds) {
    std::string many;
    // Here the attributes have neither value nor quotes. They come to 45,167 bytes per line, which
    // makes a playlist of about 45 MB over 1,000 lines.
    for (int i = 0; i < 6611; ++i) many += " a" + std::to_string(i) + "=";
    const std::string one = " a0=\"" + std::string(many.size() - 6, 'x') + "\"";
    auto list_of = [](const std::string& attributes) {
        std::string list = "#EXTM3U\n";
        for (int i = 0; i < 1000; ++i)
            list += "#EXTINF:-1" + attributes + ",C" + std::to_string(i) + "\nhttp://h/c" + std::to_string(i) + ".ts\n";
        return list;
    };
    auto ingest_time = [](const std::string& list) {
        FixtureHttpServer srv = serve(list);
        TempDir dir;
        Harness h(dir.path());
        auto t0 = Clock::now();
        auto r = h.call("ingest_m3u", {{"url", srv.url("/l.m3u")}, {"dbName", kAccountDb}, {"dnsProvider", "system"}}, 600s);
        double s = seconds_since(t0);
        if (!r.ok) std::printf("  (playlist: %s)\n", r.error.c_str());
        return s;
    };
    const std::string hostile = list_of(many), plain = list_of(one);
    std::vector<double> ours, floor;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(ingest_time(hostile));
        floor.push_back(ingest_time(plain));
    }
    report("playlist", ours, floor);
}

// An added AC scan costs 40 bytes here yet spans the whole picture, so 10,000 of them add just
// 400,000 bytes to the file but a full pass of decoding each.
std::string many_scan_jpeg(int ac_scans) {
    // Wraps body as a JPEG segment. The length is big-endian and counts its own two bytes but not
    // the marker: a body of 6 gives n = 8, written 00 08. It has to stay below 65,536.
    auto segment = [](int marker, const std::string& body) {
        const std::size_t n = body.size() + 2;
        return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
               body;
    };
    const std::string one_code = std::string(1, '\x01') + std::string(15, '\0');
    std::string f = "\xFF\xD8";
    f += segment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
    // The explicit lengths here and below are needed because the literals hold zero bytes, at
    // which a plain C string would end.
    f += segment(0xC2, std::string("\x08\x10\x00\x10\x00\x01\x01\x11\x00", 9));
    f += segment(0xC4, std::string(1, '\x00') + one_code + std::string(1, '\x00'));
    f += segment(0xC4, std::string(1, '\x10') + one_code + std::string(1, '\xE0'));
    // 4096 x 4096 pixels are 512 x 512 = 262,144 blocks of 8 x 8. At one zero bit per block the DC
    // scan takes 32,768 bytes.
    f += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6)) + std::string(32768, '\0');
    // One end-of-band code, 1 bit plus 14 extra bits, ends 16,384 blocks at once, so 16 codes
    // cover the 262,144 blocks: 240 bits, or 30 zero bytes.
    const std::string ac = segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6)) + std::string(30, '\0');
    for (int i = 0; i < ac_scans; ++i) f += ac;
    return f + "\xFF\xD9";
}

void poster(int rounds) {
    zoq::posters::Pixels rgb{600, 900, 3, std::vector<std::uint8_t>(600 * 900 * 3)};
    for (std::size_t i = 0; i < rgb.data.size(); ++i) rgb.data[i] = static_cast<std::uint8_t>(i * 7 / 3);
    const std::string plain = *zoq::posters::encode_poster_jpeg(rgb);
    const std::string hostile = many_scan_jpeg(10000);
    // The lambda holds references to hostile and plain, so both are declared before the server and
    // outlive it. rfind at position 0 is a prefix test: /h0.jpg gets the hostile image, /p0.jpg
    // the plain one.
    FixtureHttpServer srv([&](const FixtureRequest& req) {
        return Reply::text(200, req.path.rfind("/h", 0) == 0 ? hostile : plain, "image/jpeg");
    });
    TempDir dir;
    Harness h(dir.path(), {"ZOQ_HARNESS_ALLOW_LOOPBACK=1"});
    auto prepare_time = [&](const std::string& url) {
        // Counted before the call, so that an event that comes in before the call returns still
        // ends the wait. The loop polls about once a millisecond, which limits how finely it
        // measures, and gives up after 600 s.
        const std::size_t seen = h.events().size();
        auto t0 = Clock::now();
        (void)h.call("poster_prepare", {{"urls", {url}}, {"width", 185}, {"urgent", true}});
        while (h.events().size() == seen && seconds_since(t0) < 600) std::this_thread::sleep_for(1ms);
        return seconds_since(t0);
    };
    std::vector<double> ours, floor;
    for (int r = 0; r < rounds; ++r) {
        // One harness serves all rounds, so the round number in the path makes each image a new
        // address to it.
        ours.push_back(prepare_time(srv.url("/h" + std::to_string(r) + ".jpg")));
        floor.push_back(prepare_time(srv.url("/p" + std::to_string(r) + ".jpg")));
    }
    report("poster", ours, floor);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        // atoi gives 0 for text that is no number, so --rounds=0 and --rounds=abc both run one
        // round, which keeps median from an empty list.
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    }
    const std::pair<const char*, std::function<void(int)>> parts[] = {
        {"burst", burst}, {"guide", guide}, {"playlist", playlist}, {"poster", poster}};
    for (const auto& [name, run] : parts)
        if (only.empty() || only == name) run(rounds);
    return 0;
}
