// Poster thumbnails: 2,000 generated 600x900 JPEG posters served by a fixture
// server on 127.0.0.1 and reduced to width 185 by the real poster service
// (poster_prepare through zoq-harness, its four workers downloading,
// reducing and writing the cache), beside vipsthumbnail on the same files in
// four processes. Prints thumbnails per second of both, their ratio and the
// peak resident memory of each side. Run by hand; not a test.
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_http.hpp"
#include "harness_client.hpp"

// Encodes a set of synthetic JPEGs, then has two thumbnailers reduce the same set in turn and
// compares their throughput. The images are kept in memory for the HTTP fixture and on disk for
// the command-line tool, so both sides work from the same bytes. In each round run_ours and then
// run_vips fill a Figure, and main turns the pair into a rate ratio. read_header checks the files
// that either side wrote. The exit code depends on the service reporting every poster ready, not
// on the speed or on vipsthumbnail.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also the completion target: run_ours waits for this many events, and a round with fewer ready
// posters makes the program exit with 1.
constexpr int kPosters = 2000;
constexpr int kWidth = 600, kHeight = 900, kTarget = 185;
// Sets the vipsthumbnail side alone. The service's worker count is not configured here, and the "4
// workers" in the report is fixed text, so changing this value makes the comparison uneven.
constexpr int kProcesses = 4;

// A poster-like picture, different for each index (a gradient with bands and
// some texture), as a baseline JPEG at quality 88.
std::string make_poster(int index) {
    std::vector<unsigned char> rgb(std::size_t(kWidth) * kHeight * 3);
    // Seeding from the index makes the picture reproducible: the same index gives the same bytes
    // in every run.
    unsigned seed = 2166136261u ^ unsigned(index);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // One generator step per pixel, carried on from row to row; unsigned overflow wraps by
            // definition. The texture takes the top bits because the low bits of such a generator
            // repeat with short periods: >> 28 adds 0 to 15 to green, >> 29 adds 0 to 7 to blue.
            seed = seed * 1664525u + 1013904223u;
            unsigned char* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
            // Bands are 60 rows high and cycle through 0 to 4, shifted by 7 rows per index. At x =
            // 300, y = 130, index 10 gives (130 + 70) / 60 = 3, so red is 127 + 130 + 60 = 317,
            // which the mask wraps to 61.
            int band = ((y + index * 7) / 60) % 5;
            p[0] = static_cast<unsigned char>((x * 255 / kWidth + index * 13 + band * 20) & 0xFF);
            p[1] = static_cast<unsigned char>((y * 255 / kHeight + (seed >> 28)) & 0xFF);
            p[2] = static_cast<unsigned char>(((x + y) / 6 + index * 29 + (seed >> 29)) & 0xFF);
        }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The library allocates the output and replaces it as it grows, so buffer and size are final
    // only after jpeg_finish_compress, and the caller has to free the buffer.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they also install quantisation
    // tables, so the quality call has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 88, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the
        // next row here.
        JSAMPROW row = &rgb[std::size_t(cinfo.next_scanline) * kWidth * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Width, height and whether the file is a baseline JPEG, from its header.
struct JpegHeader {
    bool ok = false;
    unsigned width = 0, height = 0;
    bool progressive = false;
};
// Parses the header without decoding pixels. A file that cannot be opened, or is shorter than four
// bytes, comes back with ok false and zero sizes.
JpegHeader read_header(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JpegHeader h;
    if (bytes.size() < 4) return h;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // The decoder reads straight from bytes without copying, so the string has to outlive cinfo.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        h.ok = true;
        h.width = cinfo.image_width;
        h.height = cinfo.image_height;
        // Valid only once the header has been read. It reports more than one scan, so a sequential
        // JPEG split into several scans counts as progressive too.
        h.progressive = jpeg_has_multiple_scans(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return h;
}

// The result of one side in one round. For the service, done counts "poster-ready" events; for
// vipsthumbnail it counts output files of the right width.
struct Figure {
    double seconds = 0;
    int done = 0;
    double peak_mib = 0;
    std::string service_line;  // the service's last statistics line, when logged
};

Figure run_ours(const zoq::test::FixtureHttpServer& server, const fs::path& root) {
    zoq::test::Harness h(root, {"ZOQ_HARNESS_ALLOW_LOOPBACK=1"});
    nlohmann::json urls = nlohmann::json::array();
    for (int i = 0; i < kPosters; ++i) urls.push_back(server.url("/p/" + std::to_string(i) + ".jpg"));
    Figure f;
    // The clock starts after the URL list is built but before the call, so the time to accept the
    // request is included.
    auto start = Clock::now();
    auto r = h.call("poster_prepare", {{"urls", urls}, {"width", kTarget}, {"urgent", false}});
    if (!r.ok) {
        std::fprintf(stderr, "poster_prepare failed: %s\n", r.error.c_str());
        return f;
    }
    // After ten minutes the wait ends without an error; the low done count then marks the round as
    // incomplete.
    auto deadline = start + std::chrono::minutes(10);
    std::size_t seen = 0;
    while (Clock::now() < deadline) {
        seen = h.events().size();
        // Events of any name count towards the end of the wait, while done takes "poster-ready"
        // alone. The 10 ms poll can add about that much to the measured time.
        if (seen >= std::size_t(kPosters)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& [name, payload] : h.events()) f.done += name == "poster-ready";
    f.peak_mib = h.peak_rss_mib();
    h.finish();
    // With ZOQ_LOG=zoqplayer_lib::poster_thumbs=debug the service logs where
    // a job's time goes (slot wait, download, reduction); show the last line.
    const std::string log = h.stderr_text();
    if (auto at = log.rfind(" réduites : "); at != std::string::npos) {
        auto begin = log.rfind('\n', at);
        auto end = log.find('\n', at);
        // Unsigned wrap-around covers the edges. With newlines at 9 and 50 this takes 40
        // characters from 10. With no newline before, begin is npos and the length comes to end;
        // with none after, the length is huge and substr clips it.
        f.service_line = log.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1);
    }
    return f;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// vipsthumbnail in four processes, each over a quarter of the files, each
// with one worker thread (VIPS_CONCURRENCY=1), so that both sides have four.
Figure run_vips(const std::vector<fs::path>& files, const fs::path& out_dir) {
    fs::create_directories(out_dir);
    std::vector<std::string> env;
    // An inherited value is dropped first, so that the variable does not appear twice in the
    // child's environment.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VIPS_CONCURRENCY=", 17) != 0) env.emplace_back(*e);
    env.emplace_back("VIPS_CONCURRENCY=1");
    std::vector<char*> envp;
    // The pointers refer into the strings of env, so env must not change from here on; args and
    // argv below follow the same rule.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Figure f;
    std::vector<pid_t> pids;
    auto start = Clock::now();
    for (int p = 0; p < kProcesses; ++p) {
        // "185x" limits the width alone; a bare 185 would fit the tall posters into a 185 pixel
        // square. The tool replaces %s with the input's base name.
        std::vector<std::string> args = {"vipsthumbnail", "--size", std::to_string(kTarget) + "x",
                                         "-o", (out_dir / "%s.jpg").string()};
        // Files are dealt out in strides: process 1 gets 1, 5, 9 up to 1997, 500 in all.
        for (std::size_t i = p; i < files.size(); i += kProcesses) args.push_back(files[i].string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // A process that fails to start is left out of pids, and its share shows up as missing
        // from done.
        if (posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), envp.data()) == 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        // Keeps the largest single process, not the sum of the four, unlike a total for the whole
        // side.
        if (wait4(pid, &status, 0, &usage) == pid)
            f.peak_mib = std::max(f.peak_mib, double(usage.ru_maxrss) / 1024.0);  // ru_maxrss is in KiB
    }
    // Taken before the outputs are checked, so reading them back is not timed.
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& entry : fs::directory_iterator(out_dir)) {
        JpegHeader h = read_header(entry.path());
        f.done += h.ok && h.width == unsigned(kTarget);
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    // Text that is not a number gives 0 from atoi, which is raised to one round.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    zoq::test::TempDir work;
    const fs::path posters = work.path() / "posters";
    fs::create_directories(posters);
    std::printf("Generating %d posters of %dx%d...\n", kPosters, kWidth, kHeight);
    std::fflush(stdout);
    auto bodies = std::make_shared<std::vector<std::string>>();
    std::vector<fs::path> files;
    std::uint64_t total = 0;
    for (int i = 0; i < kPosters; ++i) {
        bodies->push_back(make_poster(i));
        total += bodies->back().size();
        files.push_back(posters / (std::to_string(i) + ".jpg"));
        std::ofstream(files.back(), std::ios::binary) << bodies->back();
    }
    std::printf("%d posters, %.1f MB in all\n", kPosters, double(total) / 1e6);

    // The handler shares ownership of the bodies, which are complete before the server starts and
    // are only read afterwards. A path that does not match leaves index at -1 and gets a 404.
    zoq::test::FixtureHttpServer server([bodies](const zoq::test::FixtureRequest& req) {
        int index = -1;
        if (std::sscanf(req.path.c_str(), "/p/%d.jpg", &index) == 1 && index >= 0 && index < int(bodies->size()))
            return zoq::test::Reply::text(200, (*bodies)[std::size_t(index)], "image/jpeg");
        return zoq::test::Reply::text(404, "");
    });

    const bool have_vips = on_path("vipsthumbnail");
    if (!have_vips) std::printf("vipsthumbnail not found (Debian package libvips-tools): no floor measured\n");
    // Rounds alternate the two sides, so that a change of the machine's load
    // touches both; the median of the rounds' ratios is the figure to read.
    std::vector<double> ratios;
    bool all_ready = true;
    for (int round = 1; round <= rounds; ++round) {
        // A new root for each round, so thumbnails cached in an earlier round cannot be reused.
        const fs::path root = work.path() / ("harness-" + std::to_string(round));
        Figure ours = run_ours(server, root);
        all_ready = all_ready && ours.done == kPosters;
        // Every cached file is a baseline JPEG of the asked width.
        int valid = 0, cached = 0;
        const fs::path cache = root / "cache" / "app.zoqplayer.desktop" / "posters";
        if (fs::exists(cache))
            for (const auto& entry : fs::directory_iterator(cache)) {
                // Counts every entry, so a gap between cached and valid reveals files of the wrong
                // kind or width. This is printed but does not affect the exit code.
                ++cached;
                JpegHeader h = read_header(entry.path());
                valid += h.ok && !h.progressive && h.width == unsigned(kTarget);
            }
        double our_rate = ours.seconds > 0 ? ours.done / ours.seconds : 0;
        std::printf("\nround %d\nours: %d of %d ready in %.2f s: %.0f thumbnails/s with 4 workers; peak RSS %.1f MiB "
                    "(zoq-harness)\n",
                    round, ours.done, kPosters, ours.seconds, our_rate, ours.peak_mib);
        std::printf("      cache: %d files, %d valid baseline JPEGs %d px wide\n", cached, valid, kTarget);
        if (!ours.service_line.empty()) std::printf("      service: %s\n", ours.service_line.c_str());
        if (!have_vips) continue;
        Figure vips = run_vips(files, work.path() / ("vips-" + std::to_string(round)));
        double vips_rate = vips.seconds > 0 ? vips.done / vips.seconds : 0;
        std::printf("vips: %d of %d done in %.2f s: %.0f thumbnails/s with %d processes; peak RSS %.1f MiB (largest "
                    "process)\n",
                    vips.done, kPosters, vips.seconds, vips_rate, kProcesses, vips.peak_mib);
        // If vipsthumbnail produced nothing the ratio is 0, and it still enters the median.
        double ratio = vips_rate > 0 ? our_rate / vips_rate : 0.0;
        std::printf("ratio ours/vipsthumbnail (thumbnails per second): %.2f\n", ratio);
        ratios.push_back(ratio);
    }
    if (!ratios.empty()) {
        // The middle is taken by index, so an even number of rounds gives the upper of the two
        // middle values: 1.9, 2.0, 2.2, 2.4 prints 2.20.
        std::sort(ratios.begin(), ratios.end());
        std::printf("\nmedian ratio ours/vipsthumbnail over %zu rounds: %.2f (target >= 2.00)\n", ratios.size(),
                    ratios[ratios.size() / 2]);
    }
    return all_ready ? 0 : 1;
}
