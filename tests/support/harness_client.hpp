// Runs zoq-harness as a child process with its data folders in a temporary
// directory, sends requests and reads replies and events.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zoq::test {

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct HarnessReply {
    bool ok = false;
    nlohmann::json value;  // the reply when ok
    std::string error;     // the error text otherwise
};

class Harness {
public:
    // Starts the harness with XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME
    // under root (created as needed), and waits until it has done its start-up
    // work (or ended). extra_env: "NAME=value" entries.
    explicit Harness(const std::filesystem::path& root, std::vector<std::string> extra_env = {});
    ~Harness();  // closes stdin and waits for the process

    // The application data folder the harness uses.
    std::filesystem::path data_dir() const;
    std::filesystem::path cache_dir() const;

    // Sends a request and returns its id without waiting.
    int send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
             const nlohmann::json& extra = nlohmann::json::object());
    // The same with the arguments as JSON text, sent as they are (for values
    // this process should not build or dump itself).
    int send_text(const std::string& cmd, const std::string& args_text,
                  const nlohmann::json& extra = nlohmann::json::object());
    // The reply to a request; an error reply when none came in time or the
    // harness ended first.
    HarnessReply wait(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Several requests written in one go, so that the harness reads them
    // together; their ids in order.
    std::vector<int> send_together(const std::vector<std::pair<std::string, nlohmann::json>>& requests);
    HarnessReply call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return wait(send(cmd, args), timeout);
    }

    // Events received so far, in order (name, payload).
    std::vector<std::pair<std::string, nlohmann::json>> events();
    // Closes stdin, waits for exit, and returns the exit status.
    int finish();
    // Ends the harness at once with SIGKILL (no exit work at all), waits for
    // it and returns the exit status (128 + 9).
    int kill_now();
    // Everything the harness wrote on standard error so far.
    std::string stderr_text();
    // Waits until standard error holds `text`: a line written before a reply
    // can reach the reading thread after the reply did.
    bool wait_stderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Peak resident memory of the running harness (VmHWM), in MiB; 0 once it ended.
    double peak_rss_mib() const;

private:
    static std::string request_line(int id, const std::string& cmd, const std::string& args_text,
                                    const nlohmann::json& extra);
    void write_all(const std::string& bytes);
    void read_stdout();
    void read_stderr();

    std::filesystem::path root_;
    int pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    int next_id_ = 1;
    int status_ = -1;
    bool finished_ = false;
    bool ready_ = false;          // the start-up work is done
    bool output_closed_ = false;  // the harness's standard output reached its end
    std::thread out_thread_, err_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, HarnessReply> replies_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::string stderr_;
};

}  // namespace zoq::test
