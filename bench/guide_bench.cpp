// Guide sync at full size: a generated gzip guide of 10,000 channels and
// 2,000,000 programmes inside the time window (about 1 GB unpacked; text made
// of shows' synopses and episode sentences, so that it packs about as well as
// a real guide) served on loopback, into a catalogue of 50,000 live channels (every fifth one linked
// by its tvg-id). Reports from one run:
//  - fetch_and_parse_epg through zoq-harness (wall time and the harness's
//    peak resident memory), side by side with `xmllint --stream --noout` and
//    `zcat > /dev/null` on the same .gz;
//  - the matcher for 100,000 guide channels against 50,000 live channels.
// Targets: the sync within 1.5x the xmllint pass; peak RSS under 256 MiB.
#include <sqlite3.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "catalog/database.hpp"
#include "fixture_http.hpp"
#include "guide/matcher.hpp"
#include "guide/tables.hpp"
#include "harness_client.hpp"
#include "xmltv_time.hpp"

namespace {

using namespace zoq;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kGuideChannels = 10000;
constexpr int kPerChannel = 200;
constexpr int kLive = 50000;
const std::string kDbName = "zoqplayer_0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.db";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Text shaped like a real guide's, so that gzip packs it about as well: each
// channel airs a few shows, each show has its own synopsis that comes back
// with every airing, and every airing adds a sentence of its own, all drawn
// from a vocabulary of 2,000 generated words (not one repeated letter, which
// packs a hundred times better than any real guide and so makes the floor's
// inflate unrealistically cheap).
class GuideText {
public:
    GuideText() {
        const char* syllables[] = {"ba", "ce", "di", "fo", "gu", "la", "me", "ni", "po", "ru", "sa", "te", "vi",
                                   "zo", "an", "er", "in", "on", "ur", "tra", "pre", "mon", "ch", "qu", "ste"};
        for (int w = 0; w < 2000; ++w) {
            std::string word;
            const int parts = 1 + static_cast<int>(next() % 4);
            for (int k = 0; k < parts; ++k) word += syllables[next() % 25];
            words_.push_back(std::move(word));
        }
    }
    std::string sentence(int words) {
        std::string out;
        for (int k = 0; k < words; ++k) {
            if (k) out += ' ';
            out += words_[next() % words_.size()];
        }
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
        return out + ". ";
    }

private:
    std::uint64_t next() {  // xorshift64: the same guide on every run
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
    std::vector<std::string> words_;
};

// Writes the guide as gzip, streamed; returns the unpacked size.
std::uint64_t write_guide(const fs::path& path) {
    gzFile gz = gzopen(path.c_str(), "wb6");
    gzbuffer(gz, 1 << 20);
    std::uint64_t total = 0;
    auto put = [&](const std::string& s) {
        gzwrite(gz, s.data(), static_cast<unsigned>(s.size()));
        total += s.size();
    };
    put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench\">\n");
    for (int c = 0; c < kGuideChannels; ++c)
        put("<channel id=\"ch" + std::to_string(c) + ".fr\"><display-name>Chaîne " + std::to_string(c) +
            "</display-name></channel>\n");
    const std::int64_t t0 = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count() - 1800;
    GuideText text;
    constexpr int kShows = 12;
    const char* categories[] = {"News", "Sport", "Film", "Série", "Documentaire", "Jeunesse"};
    std::string chunk;
    for (int c = 0; c < kGuideChannels; ++c) {
        std::vector<std::string> titles, synopses;
        for (int k = 0; k < kShows; ++k) {
            titles.push_back(text.sentence(2 + k % 3));
            titles.back().resize(titles.back().size() - 2);  // a title has no full stop
            synopses.push_back(text.sentence(18) + text.sentence(14));
        }
        chunk.clear();
        for (int i = 0; i < kPerChannel; ++i) {
            const std::int64_t s = t0 + i * 1800;
            const int show = (i * 5 + c) % kShows;
            chunk += "<programme start=\"" + test::xmltv_time(s) + "\" stop=\"" + test::xmltv_time(s + 1800) +
                     "\" channel=\"ch" + std::to_string(c) + ".fr\"><title lang=\"fr\">" + titles[show] +
                     " &amp; suite</title>" +
                     "<sub-title lang=\"fr\">Épisode " + std::to_string(1 + i / kShows) + "</sub-title><desc lang=\"fr\">" +
                     synopses[show] + text.sentence(18) + "</desc><category lang=\"fr\">" + categories[show % 6] +
                     "</category></programme>\n";
        }
        put(chunk);
    }
    put("</tv>\n");
    gzclose(gz);
    return total;
}

void make_live(const fs::path& db, int guide_channels) {
    { auto opened = zoq::catalog::open_catalog_db(db); }
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO live (id, name, epg_channel_id) VALUES (?, ?, ?)", -1, &st, nullptr);
    for (int i = 0; i < kLive; ++i) {
        const std::string name = "Live " + std::to_string(i) + " HD";
        const std::string tvg = "ch" + std::to_string((i / 5) % guide_channels) + ".fr";
        sqlite3_bind_int64(st, 1, i + 1);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        if (i % 5 == 0)
            sqlite3_bind_text(st, 3, tvg.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 3);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
}

// Processor time (user and system) of the waited-for child processes so far.
double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double time_command(const std::string& cmd) {
    const auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    const double s = seconds_since(t0);
    return rc == 0 ? s : -s;
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / "zoq-guide-bench";
    fs::create_directories(work);
    const fs::path gz_path = work / "guide.xml.gz";
    std::printf("generating %d channels x %d programmes ...\n", kGuideChannels, kPerChannel);
    const std::uint64_t unpacked = write_guide(gz_path);
    const std::uint64_t packed = fs::file_size(gz_path);
    std::printf("guide: %.1f MB unpacked, %.1f MB gzip (%.1f:1)\n", unpacked / 1e6, packed / 1e6,
                static_cast<double>(unpacked) / static_cast<double>(packed));

    // The machine may be shared: the load average beside the figures says how much.
    auto print_load = [](const char* when) {
        double load[3] = {0, 0, 0};
        if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
    };
    print_load("before the floor");
    const double zcat = time_command("zcat '" + gz_path.string() + "' > /dev/null");
    const double cpu0 = children_cpu();
    const double xmllint = time_command("xmllint --stream --noout '" + gz_path.string() + "' 2>/dev/null");
    const double xmllint_cpu = children_cpu() - cpu0;
    std::printf("zcat > /dev/null:          %.2f s\n", zcat);
    std::printf("xmllint --stream --noout:  %.2f s\n", xmllint);

    std::string body;
    {
        std::ifstream in(gz_path, std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), {});
    }
    test::FixtureHttpServer srv(test::Routes{}.add(
        "/guide.xml.gz", {test::Reply::text(200, std::move(body), "application/gzip")}));
    {
        test::TempDir dir;
        test::Harness harness(dir.path(), {"ZOQ_LOG=warn"});
        fs::create_directories(harness.data_dir());
        make_live(harness.data_dir() / kDbName, kGuideChannels);
        const auto t0 = Clock::now();
        auto reply = harness.call("fetch_and_parse_epg",
                                  {{"epgUrl", srv.url("/guide.xml.gz")}, {"dbName", kDbName}, {"dnsProvider", "system"}},
                                  std::chrono::minutes(20));
        const double wall = seconds_since(t0);
        const double peak = harness.peak_rss_mib();
        const double cpu1 = children_cpu();
        harness.finish();
        const double sync_cpu = children_cpu() - cpu1;
        if (!reply.ok) {
            std::printf("sync failed: %s\n", reply.error.c_str());
            return 1;
        }
        std::printf("fetch_and_parse_epg:       %.2f s (%s), %.2fx xmllint (target <= 1.5x)\n", wall,
                    reply.value.dump().c_str(), xmllint > 0 ? wall / xmllint : 0.0);
        std::printf("harness peak RSS:          %.1f MiB (target < 256 MiB)\n", peak);
        // On processors shared with other work the wall times follow the work done.
        std::printf("processor time:            harness %.2f s, xmllint %.2f s, %.2fx\n", sync_cpu, xmllint_cpu,
                    xmllint_cpu > 0 ? sync_cpu / xmllint_cpu : 0.0);
        print_load("after the sync");
    }

    // The matcher alone: 100,000 guide channels, 50,000 live channels.
    {
        test::TempDir dir;
        const fs::path db = dir.path() / kDbName;
        make_live(db, 100000);
        auto conn = std::move(zoq::guide::open_guide_connection(db)).value();
        (void)conn.exec(zoq::guide::kGuidePragmas);
        (void)conn.exec(zoq::guide::kGuideSchema);
        (void)conn.exec("BEGIN");
        auto st = conn.prepare_cached("INSERT INTO epg_channels (id, display_name) VALUES (?, ?)");
        for (int i = 0; i < 100000; ++i) {
            const std::string id = "ch" + std::to_string(i) + ".fr";
            const std::string name = "Live " + std::to_string(i * 3) + " HD";
            (*st)->bind_text(1, id);
            (*st)->bind_text(2, name);
            (void)(*st)->step();
            (*st)->reset();
        }
        (void)conn.exec("COMMIT");
        const auto t0 = Clock::now();
        auto matched = zoq::guide::map_epg_channels(conn.handle(), nullptr, false);
        std::printf("matcher 100,000 x 50,000:  %.2f s, %llu linked\n", seconds_since(t0),
                    static_cast<unsigned long long>(matched.ok() ? *matched : 0));
    }
    fs::remove(gz_path);
    return 0;
}
