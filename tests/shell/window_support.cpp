// Xvfb, child programs and X11 helpers for the window tests.
#include "window_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Runs a private X server and a program as child processes and observes them from outside, through
// pipes, Xlib and ImageMagick commands. Child processes start through spawn with an environment
// built from base_env. XServer must come first, because its display name goes into the program's
// environment and into the window and screenshot calls. Two reader threads in Program collect
// stdout and stderr under one mutex and wake the waiting methods, which wait_report uses to find a
// parsed report. The picture functions turn a saved screenshot into a number by running convert
// and parsing what it prints.
extern char** environ;

#include <nlohmann/json.hpp>

namespace zoq::test {
namespace {

// Matches by prefix, so callers pass names with their "=": "DISPLAY=" leaves a variable such as
// DISPLAY_X alone. An empty prefix would match, and so drop, every variable.
std::vector<std::string> base_env(const std::vector<std::string>& drop_prefixes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool drop = false;
        for (const auto& p : drop_prefixes) drop = drop || s.rfind(p, 0) == 0;
        if (!drop) env.push_back(s);
    }
    return env;
}

// posix_spawnp wants arrays of writable char pointers ended by null, so the strings are copied
// here and must live until the call returns. argv_in needs at least the program name. The result
// is the pid, which the caller must reap, or -1; fa stays the caller's to destroy.
int spawn(const std::vector<std::string>& argv_in, const std::vector<std::string>& env_in,
          posix_spawn_file_actions_t* fa) {
    std::vector<std::string> argv_s = argv_in, env_s = env_in;
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], fa, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Output is appended to out, never cleared first, and is read to its end before waitpid: a child
// with more output than the pipe holds would otherwise block while the parent waits for it.
bool run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out) {
    int p[2];
    if (pipe(p)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    int pid = spawn(argv, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the loop, or read would never see the end of the
    // output. It also ends the loop at once when no child was started.
    close(p[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        if (out) out->append(buf, static_cast<std::size_t>(n));
    close(p[0]);
    // This must precede waitpid, since waitpid(-1) waits for any child and could reap the X server
    // or a program under test.
    if (pid < 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A top-level window may be destroyed between the tree query and the reads of
// its name and attributes (the web view maps and drops helper windows while
// the program starts). The failed read then skips that window instead of
// ending the test program through Xlib's default error handler.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Prefers the UTF-8 title and falls back to the older WM_NAME when that property yields no data.
// The length 1024 counts 32-bit units, so at most 4096 bytes are read. A window with neither
// property gives "".
std::string window_title(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

}  // namespace

// Failure does not throw: display_ stays empty and running() says false, so a test has to ask
// before it uses the server. With -displayfd the server picks a free display number itself, which
// lets several run side by side.
XServer::XServer(const std::string& screen) {
    int p[2];
    if (pipe(p)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The read end may be fd 3 itself: close it before fd 3 becomes the write end.
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset"},
                 base_env({}), &fa);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy closed, a server that dies early ends the read below instead of using
    // up the whole time-out.
    close(p[1]);
    std::string number;
    pollfd pfd{p[0], POLLIN, 0};
    // Xvfb writes its display number once it accepts connections.
    while (poll(&pfd, 1, 60000) > 0) {
        char c;
        if (::read(p[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(p[0]);
    // The text "5" followed by a newline becomes ":5".
    if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() {
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    // The wait then reaps the server, so none is left when the next test starts.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Program::Program(const std::string& path, const XServer& x, const std::filesystem::path& root,
                 std::vector<std::string> extra_env) {
    for (const char* d : {"data", "cache", "config"}) std::filesystem::create_directories(root / d);
    // Names listed here but not set again below, such as WAYLAND_DISPLAY, ZOQ_LOG and ALL_PROXY,
    // reach the program only through extra_env.
    std::vector<std::string> replaced = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=",
                                         "XDG_CONFIG_HOME=", "ZOQ_LOG=", "HTTP_PROXY=", "http_proxy=",
                                         "HTTPS_PROXY=", "https_proxy=", "ALL_PROXY=", "all_proxy=",
                                         "NO_PROXY=", "no_proxy="};
    // A variable of extra_env replaces the test's own (getenv finds the first).
    for (const auto& e : extra_env) replaced.push_back(e.substr(0, e.find('=') + 1));
    auto env = base_env(replaced);
    env.push_back("DISPLAY=" + x.display());
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    // Whatever the program would send off this machine (the product's own
    // update check, a stray address) goes to a closed loopback port; the
    // tests' fixture servers on loopback are reached directly.
    const auto given = [&](const std::string& name) {
        return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    };
    // The upper and lower case spellings are judged separately: extra_env with only HTTP_PROXY
    // still leaves http_proxy at the closed port.
    for (const char* name : {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=", "https_proxy="})
        if (!given(name)) env.push_back(std::string(name) + "http://127.0.0.1:9");
    for (const char* name : {"NO_PROXY=", "no_proxy="})
        if (!given(name)) env.push_back(std::string(name) + "127.0.0.1,localhost,::1");
    for (auto& e : extra_env) env.push_back(e);
    int out[2], err[2];
    if (pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Closing comes after the dup2 actions, which need these descriptors open. Afterwards the
    // program holds the pipes only as its stdout and stderr, so they end when it closes those.
    for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    pid_ = spawn({path}, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    // Thrown before the threads exist: a throwing constructor runs no destructor, and destroying a
    // thread that is still joinable would terminate the test program.
    if (pid_ < 0) throw std::runtime_error("cannot start " + path);
    out_fd_ = out[0];
    err_fd_ = err[0];
    // One thread for each stream, so a program that fills one pipe is not blocked while the other
    // is being read. The threads use this object until the destructor joins them.
    out_thread_ = std::thread([this] { read(out_fd_, out_); });
    err_thread_ = std::thread([this] { read(err_fd_, err_); });
}

// The order matters: the program is killed and reaped, the readers then reach the end of their
// pipes and are joined, and only then are the descriptors closed, so no thread reads from a number
// that was reused.
Program::~Program() {
    if (!status_) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(30));
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    close(out_fd_);
    close(err_fd_);
}

// The lock covers the append but not the blocking ::read, so waiters can look at the text in
// between. The end of the stream only wakes the waiters once more; one whose predicate still fails
// goes on until its time-out.
void Program::read(int fd, std::string& into) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        into.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
}

// pred runs at once on the text already collected and again after each wake-up, with mutex_ held.
// It must not call stderr_text or another wait of this object, which would deadlock.
bool Program::wait_stderr(const std::function<bool(const std::string&)>& pred, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(err_); });
}

// Both streams share one condition variable, so pred may also run when only stderr has grown.
bool Program::wait_stdout(const std::function<bool(const std::string&)>& pred, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(out_); });
}

std::string Program::stderr_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

std::string Program::stdout_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

// Polls every 50 ms and keeps the status, because waitpid reports an ended child only once. A zero
// time-out returns without looking. The value is the raw wait status: on Linux, exit code 3 comes
// back as 768, which WEXITSTATUS turns into 3.
std::optional<int> Program::wait_exit(std::chrono::seconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

void Program::send_signal(int sig) {
    // Once the child is reaped, its pid may belong to another process.
    if (!status_) kill(pid_, sig);
}

// Looks only at direct children of the root window and wants the exact title. Unmapped windows
// match too, so callers that need a visible one check viewable.
std::optional<XWindow> find_x_window(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return std::nullopt;
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    std::optional<XWindow> found;
    // The handler is one for the whole process, so the previous one is put back before returning.
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            if (window_title(d, children[i]) != title) continue;
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a)) continue;
            found = XWindow{children[i], a.map_state == IsViewable, a.width, a.height};
        }
        if (children) XFree(children);
    }
    // The round trip brings in outstanding errors while the ignoring handler is still installed.
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return found;
}

// True means that the request was sent, not that the window has closed; the program may take its
// time or refuse.
bool close_x_window(const std::string& display, unsigned long id) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = id;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib take the data from the long array l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    bool ok = XSendEvent(d, id, False, NoEventMask, &ev) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return ok;
}

bool screenshot(const std::string& display, const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    return run_command({"import", "-display", display, "-window", "root", path.string()}, base_env({}), nullptr);
}

// The number ImageMagick's convert prints for an -format measure, or -1.
static double measured_by_convert(const std::vector<std::string>& args) {
    std::string out;
    if (!run_command(args, base_env({}), &out)) return -1;
    try {
        return std::stod(out);
    } catch (...) {
        return -1;
    }
}

// Measures from the top left corner, in grey so that one number covers all channels. A failed
// convert gives -1, which wait_until_painted treats like an unpainted screen.
double picture_spread(const std::filesystem::path& path, int width, int height) {
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+0+0";
    return measured_by_convert({"convert", path.string(), "-crop", crop, "-colorspace", "Gray", "-format",
                                "%[fx:standard_deviation]", "info:"});
}

// The command's result is not checked, so a failure shows as an empty or partial text.
std::string pixel_colour(const std::filesystem::path& path, int x, int y) {
    std::string out;
    run_command({"convert", path.string(), "-format",
                 "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"},
                base_env({}), &out);
    return out;
}

// The -fx expression turns each pixel into 1 or 0, so the mean is the share. A pixel of
// (200,100,100) has a spread of 100/255, about 0.39, and counts. The +repage makes the crop a
// picture of its own, without its old offset.
double colour_share(const std::filesystem::path& path, int x, int y, int width, int height) {
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
    return measured_by_convert({"convert", path.string(), "-crop", crop, "+repage", "-fx",
                                "max(max(r,g),b) - min(min(r,g),b) > 0.15", "-format", "%[fx:mean]", "info:"});
}

// Half black and half white gives about 0.5. A failure gives -1, so a test for darkness should
// also require a value of at least 0.
double picture_mean(const std::filesystem::path& path, int x, int y, int width, int height) {
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
    return measured_by_convert({"convert", path.string(), "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                                "%[fx:mean]", "info:"});
}

// Both pictures are loaded before -crop, so both are cut to the same rectangle. The difference is
// absolute per channel: brighter and darker spots do not cancel, and swapping a and b changes
// nothing.
double picture_difference(const std::filesystem::path& a, const std::filesystem::path& b, int x, int y, int width,
                          int height) {
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
    return measured_by_convert({"convert", a.string(), b.string(), "-crop", crop, "+repage", "-compose", "difference",
                                "-composite", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"});
}

double picture_motion(const XServer& x, const std::filesystem::path& first, const std::filesystem::path& second,
                      std::chrono::milliseconds gap, int left, int top, int width, int height, double threshold,
                      const std::function<bool()>& both_show, int tries) {
    double moved = 0;
    for (int i = 0; i < tries && moved <= threshold; ++i) {
        // A failed screenshot or a false both_show uses up a try and leaves moved as it was. A
        // failed measurement sets it to -1, which also leads to another try.
        if (!screenshot(x.display(), first)) continue;
        std::this_thread::sleep_for(gap);
        if (!screenshot(x.display(), second) || (both_show && !both_show())) continue;
        moved = picture_difference(first, second, left, top, width, height);
    }
    return moved;
}

// The predicate scans the whole output from its start at each wake-up, so a report written before
// the call is found too. It fills found while Program's mutex is held.
nlohmann::json wait_report(Program& program, const std::string& phase, std::chrono::seconds timeout,
                           const std::string& or_phase) {
    const std::string marker = "ZOQ-TEST-REPORT ";
    nlohmann::json found;
    program.wait_stdout(
        [&](const std::string& out) {
            std::size_t at = 0;
            while ((at = out.find(marker, at)) != std::string::npos) {
                std::size_t end = out.find('\n', at);
                // A line without its newline is still being written, so the scan waits for more
                // text rather than parse half a report.
                if (end == std::string::npos) return false;
                // For the line ZOQ-TEST-REPORT {"phase":"done"}, at is 0 and end is 32; the marker
                // takes 16 characters and the remaining 16 are parsed. With false as the last
                // argument, bad JSON is skipped instead of throwing.
                auto j = nlohmann::json::parse(out.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
                const std::string got = j.is_discarded() ? "" : j.value("phase", "");
                // Requiring a non-empty phase keeps the default empty or_phase from matching
                // reports that have none.
                if (!got.empty() && (got == phase || got == or_phase)) {
                    found = j;
                    return true;
                }
                at = end;
            }
            return false;
        },
        timeout);
    return found;
}

}  // namespace zoq::test
