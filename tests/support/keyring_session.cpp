/*
 * Starts a private D-Bus daemon and a keyring daemon on it, both living in one temporary folder.
 * The bus must come first: the address it prints is read from a pipe and passed to the keyring
 * through env(), which also serves the tests' own child processes. The constructor returns only
 * once the keyring answers to its name on the bus. Teardown goes the other way, keyring, bus, then
 * folder.
 */
#include "keyring_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zoq::test {
namespace {

// Starts a daemon with stdin/stdout on the given pipe ends (or /dev/null) and
// stderr on /dev/null, so that it holds none of the test runner's pipes.
// `close_fds`: the parent's ends, which the child must not keep open.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd, int out_fd,
          std::vector<int> close_fds) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A negative descriptor selects /dev/null.
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The originals are closed once duplicated. One numbered 0 to 2 is left alone, since closing
    // it would close a standard stream just set up.
    if (in_fd > 2) close_fds.push_back(in_fd);
    if (out_fd > 2) close_fds.push_back(out_fd);
    for (int fd : close_fds) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args, envp;
    // posix_spawnp wants writable character pointers, so they point into these local copies, which
    // must live until the call returns.
    std::vector<std::string> a = argv, e = env;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waiting after SIGTERM reaps the daemon, so it is gone when this returns. The id is reset to -1,
// which makes another call on the same member do nothing.
void end(int& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
}

}  // namespace

KeyringSession::KeyringSession() {
    try {
        start();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the daemons already started are
        // ended here.
        end(keyring_pid_);
        end(bus_pid_);
        throw;
    }
}

void KeyringSession::start() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array.
    char tmpl[] = "/tmp/zoq-keyring-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "home" / ".cache");
    std::filesystem::create_directories(root_ / "home" / ".local" / "share" / "keyrings");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    // A session bus of our own, without service activation.
    const auto config = root_ / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the bus daemon reads it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << (root_ / "run").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (pipe(out)) throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    bus_pid_ = spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()}, env, -1,
                     out[1], {out[0]});
    // With the parent's write end open, a daemon that died without printing would leave the read
    // below waiting forever. Closed, the read ends and the line stays empty.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
    bus_address_ = line;

    std::vector<std::string> kenv = env;
    // The entries go in front of the inherited ones, because a lookup takes the first match for a
    // name. The local env hides the method, hence this->.
    for (const auto& e : this->env()) kenv.insert(kenv.begin(), e);
    kenv.insert(kenv.begin(), "XDG_DATA_HOME=" + (root_ / "home/.local/share").string());
    int in[2];
    if (pipe(in)) throw std::runtime_error("pipe failed");
    keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, kenv, in[0], -1,
                         {in[1]});
    close(in[0]);
    const char password[] = "zoq-test";
    // The terminating null is not part of the password. Closing the pipe afterwards marks its end
    // for the daemon.
    if (write(in[1], password, sizeof password - 1) < 0) throw std::runtime_error("write failed");
    close(in[1]);
    // The daemon is ready once it owns its name on the bus.
    for (int i = 0; i < 100; ++i) {
        // The quotes keep the shell from interpreting characters of the address. grep turns the
        // printed answer into an exit status, and up to 100 tries with 50 ms pauses allow about
        // five seconds or more.
        std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + bus_address_ +
                          "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true";
        if (std::system(cmd.c_str()) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up");
}

KeyringSession::~KeyringSession() {
    // The keyring ends while its bus is still up, and the folder goes last, when neither daemon
    // uses it.
    end(keyring_pid_);
    end(bus_pid_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::vector<std::string> KeyringSession::env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + bus_address_, "HOME=" + (root_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
}

// The id is -1 afterwards, so the destructor skips the keyring and ends only the bus.
void KeyringSession::stop_keyring() { end(keyring_pid_); }

}  // namespace zoq::test
