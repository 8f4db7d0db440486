// Start-up to the first page on screen: from the exec of the program to the
// first screenshot of its window that shows page pixels, under a private
// Xvfb per run (software GL). Three programs in the same run, interleaved
// round by round so that the machine's load touches them alike:
//   ours      the real program, hardware acceleration allowed (the default);
//   gpu-off   the same program with "hardware_acceleration": false in its
//             settings file (the web view never uses the GPU);
//   bare      bench_startup_bare_webview, one WebKitGTK web view on a small
//             page, shown at once: what WebKitGTK itself needs.
// The screen is read back (XGetImage of the window's rectangle of the root)
// in a tight loop; each read is classed as
//   black  every pixel at most 6 in each channel: nothing drawn;
//   page   the page: at least 40 % of the pixels dark but drawn (at most 80
//          in each channel: the pages' dark background) and at least 0.3 %
//          brighter than 128 in some channel (text, logo, controls);
//   dark   the dark background without content (the start-up colour alone);
//   other  anything else (for instance the toolkit's light window background
//          drawn before the web view's first frame).
// For each program it prints the median over the rounds of: window mapped,
// first page frame, and the reads after the window mapped that were not the
// page; then our figure against each floor.
// It also saves, for the first round of each program, the whole screen at
// 0.5 s steps from the exec up to 4 s or a second past the first page frame,
// whichever is later, as PNG files.
//
//   build/bin/bench_startup [--rounds=N] [--shots=DIR] [--only=NAME]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness_client.hpp"
#include "window_support.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zoq::test::Program;
using zoq::test::TempDir;
using zoq::test::XServer;

constexpr double kShotStep = 0.5;
constexpr double kShotsUntil = 4.0;
constexpr double kGiveUp = 60.0;
// After the first page frame the reads go on this long, so that a black
// frame coming back after the page (a layer drawn over it) is counted too.
constexpr double kWatchAfter = 1.5;

enum class Look { Black, Dark, Page, Other };

struct Variant {
    const char* name;
    const char* path;
    const char* title;
    bool gpu_off;
};

struct RunResult {
    double mapped = -1, first_drawn = -1, first_page = -1;
    int not_page_after_map = 0, black_after_map = 0, dark_after_map = 0, other_after_map = 0;
};

struct Shot {
    double at;
    int width, height;
    std::vector<unsigned char> rgb;
};

// The rectangle and map state of the top-level window with this title.
struct Found {
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

// Xlib's default handler ends the process on any error (a window that goes
// away between the query and the read gives BadWindow or BadMatch); the
// loop just reads again.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::string title_of(Display* d, Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

std::optional<Found> find_window(Display* d, const std::string& title) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    std::optional<Found> found;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n; ++i) {
        if (title_of(d, children[i]) != title) continue;
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a)) continue;
        Found f{a.map_state == IsViewable, a.x, a.y, a.width, a.height};
        if (!found || (f.viewable && !found->viewable)) found = f;
    }
    if (children) XFree(children);
    return found;
}

// The root's pixels in the rectangle as RGB bytes (24-bit TrueColor screen).
std::vector<unsigned char> read_rgb(Display* d, int x, int y, int width, int height) {
    std::vector<unsigned char> out;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return out;
    out.resize(static_cast<std::size_t>(width) * height * 3);
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                        image->blue_mask == 0xff;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            unsigned long p;
            if (direct) {
                const auto* px = reinterpret_cast<const unsigned char*>(image->data) +
                                 static_cast<std::size_t>(row) * image->bytes_per_line + col * 4;
                p = (unsigned long)px[2] << 16 | (unsigned long)px[1] << 8 | px[0];
            } else {
                p = XGetPixel(image, col, row);
            }
            unsigned char* o = &out[(static_cast<std::size_t>(row) * width + col) * 3];
            o[0] = (p >> 16) & 0xff;
            o[1] = (p >> 8) & 0xff;
            o[2] = p & 0xff;
        }
    XDestroyImage(image);
    return out;
}

Look look_of(const std::vector<unsigned char>& rgb) {
    std::size_t pixels = rgb.size() / 3, drawn = 0, dark = 0, bright = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        unsigned char m = std::max({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
        if (m > 6) ++drawn;
        if (m > 6 && m <= 80) ++dark;
        if (m > 128) ++bright;
    }
    if (drawn == 0) return Look::Black;
    if (dark * 10 >= pixels * 4) return bright * 1000 >= pixels * 3 ? Look::Page : Look::Dark;
    return Look::Other;
}

bool write_png(const fs::path& path, const Shot& shot) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, shot.width, shot.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < shot.height; ++row)
        png_write_row(png, const_cast<png_bytep>(&shot.rgb[static_cast<std::size_t>(row) * shot.width * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}

RunResult run_once(const Variant& v, std::vector<Shot>* shots) {
    RunResult r;
    XServer x;
    if (!x.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return r;
    }
    Display* d = XOpenDisplay(x.display().c_str());
    if (!d) return r;
    XSetErrorHandler(ignore_x_error);
    const int screen_w = DisplayWidth(d, DefaultScreen(d)), screen_h = DisplayHeight(d, DefaultScreen(d));
    TempDir dir;
    if (v.gpu_off) {
        fs::create_directories(dir.path() / "data" / "app.zoqplayer.desktop");
        std::ofstream(dir.path() / "data" / "app.zoqplayer.desktop" / "settings.json")
            << "{\n  \"hardware_acceleration\": false\n}";
    }
    const auto t0 = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::optional<Program> program;
    program.emplace(v.path, x, dir.path());
    double next_shot = kShotStep;
    for (;;) {
        double now = since();
        if (now > kGiveUp) break;
        const double shots_until = std::max(kShotsUntil, r.first_page >= 0 ? r.first_page + 1.0 : kGiveUp);
        if (r.first_page >= 0 && now > r.first_page + kWatchAfter && (!shots || now > shots_until)) break;
        if (shots && now >= next_shot && next_shot <= shots_until + 1e-9) {
            shots->push_back({next_shot, screen_w, screen_h, read_rgb(d, 0, 0, screen_w, screen_h)});
            next_shot += kShotStep;
            continue;
        }
        std::optional<Found> w = find_window(d, v.title);
        if (!w || !w->viewable) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (r.mapped < 0) r.mapped = now;
        const int left = std::max(0, w->x), top = std::max(0, w->y);
        const int width = std::min(w->x + w->width, screen_w) - left, height = std::min(w->y + w->height, screen_h) - top;
        if (width <= 0 || height <= 0) continue;
        std::vector<unsigned char> rgb = read_rgb(d, left, top, width, height);
        if (rgb.empty()) continue;
        Look look = look_of(rgb);
        // Every read after the map that is not the page counts, also once the
        // page was seen (it may go away again).
        if (look != Look::Page) {
            ++r.not_page_after_map;
            if (look == Look::Black) ++r.black_after_map;
            if (look == Look::Dark) ++r.dark_after_map;
            if (look == Look::Other) ++r.other_after_map;
        }
        if (look != Look::Black && r.first_drawn < 0) r.first_drawn = now;
        if (look == Look::Page && r.first_page < 0) r.first_page = now;
    }
    program->send_signal(SIGTERM);
    if (!program->wait_exit(std::chrono::seconds(20))) program->send_signal(SIGKILL);
    if (r.first_page < 0) std::fprintf(stderr, "%s: no page seen in %.0f s\n%s", v.name, kGiveUp, program->stderr_text().c_str());
    program.reset();
    XCloseDisplay(d);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    fs::path shots_dir = "startup-shots";
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--shots=", 0) == 0) shots_dir = a.substr(8);
        else if (a.rfind("--only=", 0) == 0) only = a.substr(7);
        else {
            std::fprintf(stderr, "usage: %s [--rounds=N] [--shots=DIR] [--only=ours|gpu-off|bare]\n", argv[0]);
            return 2;
        }
    }
    const Variant variants[] = {
        {"ours", ZOQ_PLAYER_PATH, "Zoq Player", false},
        {"gpu-off", ZOQ_PLAYER_PATH, "Zoq Player", true},
        {"bare", ZOQ_BARE_WEBVIEW_PATH, "Bare WebKit", false},
    };
    constexpr int kVariants = sizeof variants / sizeof variants[0];
    std::vector<RunResult> results[kVariants];
    for (int round = 0; round < rounds; ++round)
        for (int i = 0; i < kVariants; ++i) {
            if (!only.empty() && only != variants[i].name) continue;
            std::vector<Shot> shots;
            RunResult r = run_once(variants[i], round == 0 ? &shots : nullptr);
            std::printf("round %d %-8s mapped %.3f s, first drawn %.3f s, first page %.3f s; not the page after the "
                        "map: %d reads (black %d, dark %d, other %d)\n",
                        round + 1, variants[i].name, r.mapped, r.first_drawn, r.first_page, r.not_page_after_map,
                        r.black_after_map, r.dark_after_map, r.other_after_map);
            std::fflush(stdout);
            results[i].push_back(r);
            if (!shots.empty()) {
                fs::create_directories(shots_dir);
                for (const Shot& s : shots) {
                    char name[64];
                    std::snprintf(name, sizeof name, "%s-%04.1fs.png", variants[i].name, s.at);
                    if (!write_png(shots_dir / name, s)) std::fprintf(stderr, "could not write %s\n", name);
                }
            }
        }

    double page[kVariants];
    std::printf("\nmedian of %d rounds, exec to the first page frame on screen (Xvfb, software GL):\n", rounds);
    for (int i = 0; i < kVariants; ++i) {
        std::vector<double> mapped, first, black, other;
        for (const RunResult& r : results[i]) {
            mapped.push_back(r.mapped);
            first.push_back(r.first_page);
            black.push_back(r.black_after_map);
            other.push_back(r.dark_after_map + r.other_after_map);
        }
        page[i] = median(first);
        if (results[i].empty()) continue;
        std::printf("  %-8s %.3f s (window mapped at %.3f s; reads after the map that were not the page: black %.0f, "
                    "other %.0f, medians)\n",
                    variants[i].name, page[i], median(mapped), median(black), median(other));
    }
    // The same ratios round by round (the three programs of a round run back
    // to back), whose median the machine's changing load disturbs less.
    auto paired = [&](int floor) {
        std::vector<double> ratios;
        for (std::size_t k = 0; k < results[0].size() && k < results[floor].size(); ++k)
            if (results[0][k].first_page > 0 && results[floor][k].first_page > 0)
                ratios.push_back(results[0][k].first_page / results[floor][k].first_page);
        return median(ratios);
    };
    std::printf("ours / gpu-off: %.2f, median of the rounds' ratios %.2f (target: at most 1.2)\n",
                page[1] > 0 ? page[0] / page[1] : 0.0, paired(1));
    std::printf("ours / bare:    %.2f, median of the rounds' ratios %.2f\n", page[2] > 0 ? page[0] / page[2] : 0.0,
                paired(2));
    std::printf("ours: %.3f s (target: under 1.5 s)\n", page[0]);
    std::printf("screens at %.1f s steps: %s\n", kShotStep, fs::absolute(shots_dir).c_str());
    return 0;
}
