// The poster service: one process-wide object shared by the commands and the
// four worker threads. It holds the cache folder, the urgent and normal job
// queues with the outcome of each job of this run, the workers' wake-up
// signal and the emitter of "poster-ready" / "poster-failed". The page asks
// for thumbnails with poster_prepare, forgets them with poster_cache_clear.
// Calls core, net (the guarded poster client) and the cache and image files
// of this folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "net/http_client.hpp"

namespace zoq::posters {

inline constexpr std::size_t kUrgentQueueCap = 200;
inline constexpr std::size_t kSweepEntryLimit = 8000;
inline constexpr int kPosterWorkers = 4;
inline constexpr std::string_view kPostersUnavailable = "affiches réduites indisponibles";

enum class PosterJobState : std::uint8_t { Queued = 0, Running = 1, Failed = 2 };

struct PosterJob {
    std::string url;
    std::string name;  // cache file name
    std::uint32_t width = 0;
};

// Touched only with PosterService::mutex held.
struct PosterQueue {
    std::deque<PosterJob> urgent;
    std::deque<PosterJob> normal;
    std::map<std::string, PosterJobState> states;
};

struct PosterPrepareReply {
    std::vector<std::string> ready;
    std::vector<std::string> failed;
    std::vector<std::string> dropped;
    Json to_json() const;
};

using PosterEmitter = std::function<void(const std::string& url, bool ok)>;

struct PosterService {
    std::filesystem::path folder;
    std::mutex mutex;  // guards queue
    PosterQueue queue;
    std::condition_variable wake;

    std::mutex emitter_mutex;
    std::shared_ptr<const PosterEmitter> emitter;

    std::once_flag workers_started;
};

// The process-wide service, or null before init_poster_service or when the
// cache folder could not be resolved. Never torn down.
PosterService* poster_service();

// Start-up hook: creates the service (folder from posters_dir, the emitter
// bound to a copy of `app`); a second call only replaces the emitter.
void init_poster_service(const core::App& app);

// "poster-ready" (ok) or "poster-failed" with {"u": url} to every window.
void emit_poster_event(const core::App& app, const std::string& url, bool ok);

// The queue rules of poster_prepare (width clamped here).
PosterPrepareReply enqueue_posters(PosterService& service, const std::vector<std::string>& urls,
                                   std::uint32_t width, bool urgent);
// Forces the client into existence, starts the workers once, then enqueues.
PosterPrepareReply prepare_posters_blocking(PosterService& service, const std::vector<std::string>& urls,
                                            std::uint32_t width, bool urgent);
// Once per process: the cache sweep (".part" files; everything when over
// 8000 entries), then four detached threads "zoq-affiches-0".."3".
void start_poster_workers(PosterService& service, const Result<net::HttpClient>& client);
// Waits for a job (urgent first) and marks it Running.
PosterJob next_poster_job(PosterService& service);
void forget_poster_states(PosterService& service);

// ---- jobs (job.cpp) ----

// The shared client of the jobs, built on first use: 4 s connect, 10 s total,
// no proxy, public addresses only (lookup and connected socket), redirects
// under the poster rule and the public-address rule.
const Result<net::HttpClient>& poster_http_client();
// Follows nothing and returns the error text "redirection refusée", or
// nothing to follow (poster_redirect_allowed and is_public_url).
std::optional<std::string> poster_redirect_policy(const std::vector<std::string>& visited,
                                                  const std::string& target);
inline constexpr std::uint64_t kPosterDownloadCap = 3145728;
// The body of a 2xx answer of at most 3 MiB, or the error text.
Result<std::string> download_poster(const net::HttpClient& client, const std::string& url);
// One job, start to end, including its state update and event.
void process_poster_job(PosterService& service, const PosterJob& job, const Result<net::HttpClient>& client);

const CommandTable& posters_commands();

}  // namespace zoq::posters
