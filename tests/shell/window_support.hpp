// Support of the window tests: a private Xvfb server per test, a child
// program with captured output, and X11 helpers (find a window by title,
// ask it to close as a window manager would, take a screenshot).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zoq::test {

// An Xvfb server of its own, so that tests running at the same time do not
// see each other's windows.
class XServer {
public:
    // screen: the size of its one screen, "<width>x<height>".
    explicit XServer(const std::string& screen = "1600x1000");
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    int pid_ = -1;
    std::string display_;
};

// A program under test with its data folders under root and DISPLAY set.
class Program {
public:
    Program(const std::string& path, const XServer& x, const std::filesystem::path& root,
            std::vector<std::string> extra_env = {});
    ~Program();

    // Waits until pred holds for the text read so far (true) or the time runs out.
    bool wait_stderr(const std::function<bool(const std::string&)>& pred, std::chrono::seconds timeout);
    bool wait_stderr_contains(const std::string& text, std::chrono::seconds timeout) {
        return wait_stderr([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
    }
    bool wait_stdout(const std::function<bool(const std::string&)>& pred, std::chrono::seconds timeout);
    std::string stderr_text();
    std::string stdout_text();
    // The exit status once the program has ended (waitpid status), or nothing after the time-out.
    std::optional<int> wait_exit(std::chrono::seconds timeout);
    void send_signal(int sig);
    int pid() const { return pid_; }

private:
    void read(int fd, std::string& into);
    int pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::optional<int> status_;
    std::thread out_thread_, err_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string out_, err_;
};

struct XWindow {
    unsigned long id = 0;
    bool viewable = false;
    int width = 0, height = 0;
};

// The top-level window with this title, if any.
std::optional<XWindow> find_x_window(const std::string& display, const std::string& title);
// Sends WM_DELETE_WINDOW, as a window manager does when the user closes it.
bool close_x_window(const std::string& display, unsigned long id);
// Screenshot of the whole screen into path (ImageMagick import).
bool screenshot(const std::string& display, const std::filesystem::path& path);
// The standard deviation of the picture's pixels inside the given rectangle
// (0 for a uniform picture), from ImageMagick.
double picture_spread(const std::filesystem::path& path, int width, int height);

// Takes screenshots until `good` holds for one (the web view and the player
// may draw a while after the page reports), half a second apart, for at most
// `tries` of them; says how many it took (0: none was good).
template <class Good>
int screen_until(const XServer& x, const std::filesystem::path& shot, Good good, int tries = 40) {
    for (int i = 0; i < tries; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (screenshot(x.display(), shot) && good()) return i + 1;
    }
    return 0;
}

// Takes screenshots into shot until the top-left width x height of the screen
// is more than a flat colour: a page that has laid out its screen can take
// seconds to paint it on a loaded machine, so the bound (two minutes) only
// catches a window that never paints. The last picture's spread.
inline double wait_until_painted(const XServer& x, const std::filesystem::path& shot, int width, int height) {
    double spread = -1;
    screen_until(x, shot, [&] { return (spread = picture_spread(shot, width, height)) > 0.001; }, 240);
    return spread;
}

// The colour of one pixel of a screenshot, as ImageMagick names it
// ("srgb(2,10,25)").
std::string pixel_colour(const std::filesystem::path& path, int x, int y);

// The share (0 to 1) of the picture's pixels inside the rectangle that are
// coloured (their strongest and weakest channels differ by more than 0.15):
// 0 for grey, white or black, for the pages' dark blue background (0.09) and
// for white text drawn over it.
double colour_share(const std::filesystem::path& path, int x, int y, int width, int height);

// The mean grey level (0 to 1) of the picture inside the rectangle: 0 for a
// black one.
double picture_mean(const std::filesystem::path& path, int x, int y, int width, int height);

// The mean difference (0 to 1, grey) of two pictures inside the rectangle.
double picture_difference(const std::filesystem::path& a, const std::filesystem::path& b, int x, int y, int width,
                          int height);

// Takes two screenshots `gap` apart, into first and second, until the
// rectangle differs between them by more than `threshold` (the picture moves
// there) and `both_show` (when given) holds for the pair: on a loaded machine
// the player or the web view can draw no frame for a second or more, so the
// bound (`tries` pairs) only catches a picture that never moves. The last
// difference measured (0 when both_show never held).
double picture_motion(const XServer& x, const std::filesystem::path& first, const std::filesystem::path& second,
                      std::chrono::milliseconds gap, int left, int top, int width, int height, double threshold,
                      const std::function<bool()>& both_show = {}, int tries = 40);

// The first "ZOQ-TEST-REPORT" line of that phase the program wrote (the test
// page's report command), parsed; null when none came in time. With
// or_phase, a report of that phase ends the wait too (a page that reports
// "done" at once when a step fails).
nlohmann::json wait_report(Program& program, const std::string& phase, std::chrono::seconds timeout,
                           const std::string& or_phase = {});

// Index of text in haystack, or npos.
#ifdef ZOQ_BINARY_DIR
// Where the window tests save what they saw: <build>/test-artifacts/NAME.
inline std::filesystem::path artifact(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(ZOQ_BINARY_DIR) / "test-artifacts";
    std::filesystem::create_directories(dir);
    return dir / name;
}
#endif

inline std::size_t find_line(const std::string& haystack, const std::string& text) { return haystack.find(text); }

}  // namespace zoq::test
