// #EXTINF lines of a great many attributes through the playlist line reader
// and classifier, beside their floor in the same run (median of --rounds=N,
// 5 by default, the two read in turn):
//  - ours: 250 entries whose #EXTINF line holds 6,611 attributes without
//    value (" a0= a1= ..."), about 45 KB a line;
//  - floor: 250 entries whose #EXTINF line is of the same size with one
//    attribute, its value the whole line.
// Both files are read from a temporary folder (warm in the page cache), the
// entries classified and dropped (no rows written). Target: ratio <= 10x.
// Run by hand: build/bin/bench_extinf [--rounds=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness_client.hpp"
#include "m3u/line_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 250;
constexpr int kAttributes = 6611;

std::string list_of(const std::string& attributes) {
    std::string list = "#EXTM3U\n";
    for (int i = 0; i < kLines; ++i)
        list += "#EXTINF:-1" + attributes + ",C" + std::to_string(i) + "\nhttp://h/c" + std::to_string(i) + ".ts\n";
    return list;
}

// Seconds to read and classify the list; exits when it does not give every entry.
double read_time(const std::filesystem::path& file) {
    const auto t0 = Clock::now();
    auto stream = zoq::m3u::open_list_reader(file, {});
    if (!stream) {
        std::fprintf(stderr, "open: %s\n", stream.error().c_str());
        std::exit(1);
    }
    std::uint64_t ordinal = 0;
    zoq::m3u::ReadContext context;
    context.ordinal = &ordinal;
    context.write = [](zoq::m3u::M3uEntry&&, std::uint64_t, zoq::m3u::M3uLoadStats&) -> std::optional<std::string> {
        return std::nullopt;
    };
    auto stats = zoq::m3u::read_m3u_lines(std::move(stream).value(), context);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!stats || stats->entries != kLines) {
        std::fprintf(stderr, "read: %s\n", stats ? "entries missing" : stats.error().c_str());
        std::exit(1);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));

    std::string many;
    for (int i = 0; i < kAttributes; ++i) many += " a" + std::to_string(i) + "=";
    const std::string one = " a0=\"" + std::string(many.size() - 6, 'x') + "\"";
    zoq::test::TempDir dir;
    const auto hostile = dir.path() / "many.m3u", plain = dir.path() / "one.m3u";
    std::ofstream(hostile, std::ios::binary) << list_of(many);
    std::ofstream(plain, std::ios::binary) << list_of(one);

    (void)read_time(hostile);  // warm both files and the allocator
    (void)read_time(plain);
    std::vector<double> ours, floor;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(read_time(hostile));
        floor.push_back(read_time(plain));
    }
    const double a = median(ours), b = median(floor);
    std::printf("extinf    %d lines of %d attributes %8.4f s   one attribute %8.4f s   ratio %6.1fx (target <= 10x)\n",
                kLines, kAttributes, a, b, b > 0 ? a / b : 0.0);
    return 0;
}
