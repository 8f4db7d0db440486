// Child-process driver of zoq-harness for end-to-end tests.
#include "harness_client.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

extern char** environ;

namespace zoq::test {

// create_directory returns false for a folder that already exists, so a name collision draws
// another number and the test does not adopt, and later delete, a folder it did not make.
TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto p = base / ("zoq-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(p)) {
            path_ = p;
            break;
        }
    }
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Harness::Harness(const std::filesystem::path& root, std::vector<std::string> extra_env) : root_(root) {
    for (const char* d : {"data", "cache", "config"}) std::filesystem::create_directories(root / d);
    std::vector<std::string> env;
    // extra_env replaces an inherited variable of the same name.
    auto overridden = [&](const std::string& s) {
        // The comparison takes in the '=', so only the exact name matches: for "PATH=x" eq is 4,
        // the first five characters "PATH=" are compared, and "PATHEXT=..." stays. An entry
        // without '=' overrides nothing.
        for (const auto& e : extra_env) {
            auto eq = e.find('=');
            if (eq != std::string::npos && s.compare(0, eq + 1, e, 0, eq + 1) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("XDG_DATA_HOME=", 0) == 0 || s.rfind("XDG_CACHE_HOME=", 0) == 0 ||
            s.rfind("XDG_CONFIG_HOME=", 0) == 0 || overridden(s))
            continue;
        env.push_back(s);
    }
    env.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    for (auto& e : extra_env) env.push_back(e);
    // envp points into the strings of env, so env must not change between here and the spawn. The
    // null pointer ends the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The actions run in the order added, so the ends are closed after their duplication. A child
    // that kept in[1] would hold its own stdin open and not see its end when finish() closes it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::string path = ZOQ_HARNESS_PATH;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0)
        throw std::runtime_error("cannot start " + path);
    posix_spawn_file_actions_destroy(&fa);
    // With these copies left open in the parent, the reading threads would not see end of file
    // when the child exits, and finish() would hang in join().
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Writing to a harness that has ended then fails in write_all() instead of killing the test
    // process. The setting is process-wide.
    signal(SIGPIPE, SIG_IGN);
    // The threads read the descriptor members, so they start only after those are set.
    out_thread_ = std::thread(&Harness::read_stdout, this);
    err_thread_ = std::thread(&Harness::read_stderr, this);
    // The start-up sweep of the data folder runs before the first request is
    // read: files a test plants before it ends could be swept away.
    std::unique_lock<std::mutex> lock(mutex_);
    // A harness that ends early, or is not ready within two minutes, does not throw here. The
    // caller learns of it from the error replies of wait().
    cv_.wait_for(lock, std::chrono::minutes(2), [&] { return ready_ || output_closed_; });
}

Harness::~Harness() {
    if (!finished_) finish();
}

std::filesystem::path Harness::data_dir() const { return root_ / "data" / "app.zoqplayer.desktop"; }
std::filesystem::path Harness::cache_dir() const { return root_ / "cache" / "app.zoqplayer.desktop"; }

int Harness::send(const std::string& cmd, const nlohmann::json& args, const nlohmann::json& extra) {
    return send_text(cmd, args.dump(), extra);
}

int Harness::send_text(const std::string& cmd, const std::string& args_text, const nlohmann::json& extra) {
    int id;
    {
        // The lock covers only the id. Writing while holding it could deadlock: with a full stdin
        // pipe, the reading thread must still take the mutex to go on draining the harness's
        // output.
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_id_++;
    }
    write_all(request_line(id, cmd, args_text, extra));
    return id;
}

std::vector<int> Harness::send_together(const std::vector<std::pair<std::string, nlohmann::json>>& requests) {
    std::vector<int> ids;
    std::string lines;
    for (const auto& [cmd, args] : requests) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ids.push_back(next_id_++);
        }
        lines += request_line(ids.back(), cmd, args.dump(), nlohmann::json::object());
    }
    write_all(lines);
    return ids;
}

std::string Harness::request_line(int id, const std::string& cmd, const std::string& args_text,
                                  const nlohmann::json& extra) {
    // id and cmd are set after the copy of extra, so they win over entries of the same name there.
    // They also keep the object from being empty, which the comma added below relies on. Id 3, cmd
    // "ping" and arguments {} give {"cmd":"ping","id":3,"args":{}} and a newline.
    nlohmann::json req = extra.is_object() ? extra : nlohmann::json::object();
    req["id"] = id;
    req["cmd"] = cmd;
    std::string line = req.dump();
    line.pop_back();  // the closing brace: the arguments' text goes in as it is
    line += ",\"args\":" + args_text + "}\n";
    return line;
}

void Harness::write_all(const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // A pipe may take only part of the bytes, so the loop goes on from where the write
        // stopped. An error ends it silently and shows up later as a missing reply.
        ssize_t n = ::write(in_fd_, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

HarnessReply Harness::wait(int id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The second test of replies_ lets a reply that came before the output closed still count.
    // Replies stay in the map, so the same id can be waited for again.
    if (!cv_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || output_closed_; }) ||
        replies_.count(id) == 0) {
        HarnessReply r;
        r.error = output_closed_ ? "harness: ended without replying" : "harness: no reply in time";
        return r;
    }
    return replies_[id];
}

std::vector<std::pair<std::string, nlohmann::json>> Harness::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::string Harness::stderr_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_;
}

bool Harness::wait_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The text may already be there, as the condition is tested before sleeping. The end of
    // standard error does not cut the wait short.
    return cv_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

// The kernel gives the figure in kB: "VmHWM: 51200 kB" becomes 50.0, since stod skips the leading
// blanks and stops at the unit.
double Harness::peak_rss_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

int Harness::kill_now() {
    // After finish() the process has been reaped and its number may belong to another one, so no
    // signal is sent then.
    if (!finished_ && pid_ > 0) ::kill(pid_, SIGKILL);
    return finish();
}

// Closing stdin is what asks the harness to exit. The reading threads run on during waitpid, since
// a harness blocked on a full output pipe could not exit. The descriptors are closed only after
// the joins, when nothing reads them. Later calls return the stored status.
int Harness::finish() {
    if (finished_) return status_;
    finished_ = true;
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    close(out_fd_);
    close(err_fd_);
    // An exit status of 3 stays 3, and death by SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // In a sanitizer build a finding in the harness is the test's failure,
    // whether or not the test looks at the exit status.
    for (const char* name : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer"}) {
        // Both reading threads are joined by now, so stderr_ is complete and needs no lock.
        if (stderr_.find(std::string("SUMMARY: ") + name) == std::string::npos) continue;
        const std::size_t first = stderr_.find("Sanitizer");
        // The excerpt starts 300 characters before the first mention: 1000 gives 700, while 120
        // gives 0, as the unsigned subtraction would wrap.
        const std::size_t from = first > 300 ? first - 300 : 0;
        ADD_FAILURE() << "zoq-harness: " << name << " report:\n" << stderr_.substr(from, 40000);
        break;
    }
    return status_;
}

// Reads may end in the middle of a line, so buf keeps the incomplete rest until its newline comes.
// At the end of the output an unfinished line is dropped, and output_closed_ wakes the waiting
// calls.
void Harness::read_stdout() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            output_closed_ = true;
            cv_.notify_all();
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, pos);
            buf.erase(0, pos + 1);
            auto j = nlohmann::json::parse(line, nullptr, false);
            // Parsing is told not to throw, so output that is not JSON is skipped instead of
            // ending the thread with an exception.
            if (j.is_discarded()) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (j.contains("ready")) {
                ready_ = true;
            } else if (j.contains("event")) {
                events_.emplace_back(j["event"].get<std::string>(), j["payload"]);
            } else if (j.contains("id") && j["id"].is_number_integer()) {
                HarnessReply r;
                // The presence of the key decides, not its value: "ok": null is a success with a
                // null value. A reply with neither "ok" nor a "err" has an empty error text.
                if (j.contains("ok")) {
                    r.ok = true;
                    r.value = j["ok"];
                } else {
                    r.error = j.value("err", std::string());
                }
                replies_[j["id"].get<int>()] = std::move(r);
            }
            cv_.notify_all();
        }
    }
}

// The bytes are appended as they come, without splitting into lines, and each chunk wakes
// wait_stderr() to search again. The end of this stream does not set output_closed_, which belongs
// to standard output.
void Harness::read_stderr() {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(err_fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stderr_.append(chunk, static_cast<size_t>(n));
        }
        cv_.notify_all();
    }
}

}  // namespace zoq::test
