// One poster job: the guarded download, the decode slot, the reduction to a
// thumbnail, the write under a transient name and the move into place, then
// the job's state and its event. Statistics of the reductions are logged at
// Debug every 25 thumbnails; only the first download failure of a run is
// logged.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <semaphore>

#include "core/log.hpp"
#include "net/named_clients.hpp"
#include "net/public_address.hpp"
#include "posters/cache.hpp"
#include "posters/image.hpp"
#include "posters/service.hpp"
#include "posters/log_target.hpp"

namespace zoq::posters {
namespace {
// At most two jobs decode, reduce and encode at once.
std::counting_semaphore<2> DECODE_SLOTS(2);
std::atomic<bool> POSTER_FAILURE_LOGGED{false};
std::atomic<std::uint64_t> PART_FILE_COUNTER{0};
std::atomic<bool> LINKED_FOLDER_LOGGED{false};

void log_linked_folder_once() {
    if (!LINKED_FOLDER_LOGGED.exchange(true))
        LOG_WARN("[Affiches] Le dossier des affiches est un lien symbolique : refusé, aucune affiche n'y est écrite");
}

struct PosterStats {
    std::mutex mutex;
    std::uint32_t count = 0;
    std::uint64_t wait_total = 0;
    std::uint64_t download_total = 0;
    std::uint64_t reduction_total = 0;
    std::uint64_t reduction_max = 0;
};
PosterStats POSTER_STATS;

using Clock = std::chrono::steady_clock;
std::uint64_t ms_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void record_stats(std::uint64_t wait, std::uint64_t download, std::uint64_t reduction) {
    PosterStats& s = POSTER_STATS;
    std::lock_guard lock(s.mutex);
    s.count += 1;
    s.wait_total += wait;
    s.download_total += download;
    s.reduction_total += reduction;
    s.reduction_max = std::max(s.reduction_max, reduction);
    if (s.count <= 24) return;
    LOG_DEBUG("[Affiches] {} réduites : attente {} ms, téléchargement {} ms, réduction {} ms en moyenne (au plus {} ms)",
              s.count, s.wait_total / s.count, s.download_total / s.count, s.reduction_total / s.count,
              s.reduction_max);
    s.count = 0;
    s.wait_total = s.download_total = s.reduction_total = s.reduction_max = 0;
}

// Holds a decode slot until destroyed, also when the job throws.
class DecodeSlot {
public:
    DecodeSlot() { DECODE_SLOTS.acquire(); }
    ~DecodeSlot() { DECODE_SLOTS.release(); }
    DecodeSlot(const DecodeSlot&) = delete;
    DecodeSlot& operator=(const DecodeSlot&) = delete;
};

Result<net::HttpClient> build_client() {
    net::ClientOptions o;
    o.connect_timeout_s = 4;
    o.total_timeout_s = 10;
    o.redirects = poster_redirect_policy;
    // Poster addresses come from provider data: only public addresses, at
    // lookup and on every socket opened, and no proxy (a proxy would reach
    // the host on our behalf, past the socket check).
    o.system_proxy = false;
    o.public_only = true;
    o.resolver = std::make_shared<net::PublicOnlyResolver>(nullptr);
    auto built = net::build_client(o);
    if (built) return built;
    net::ClientOptions fallback;  // default settings, the address guard kept
    fallback.system_proxy = false;
    fallback.public_only = true;
    fallback.resolver = o.resolver;
    fallback.redirects = poster_redirect_policy;
    return net::build_client(fallback);
}

// Written under a transient name, then moved into place, both through the
// folder's descriptor opened without following a link: a link planted in
// place of the folder (or of the transient file) is refused, never written
// through.
bool write_thumbnail(const std::filesystem::path& folder, const std::string& name, const std::string& jpeg) {
    const int dir = open_posters_folder(folder, true);
    if (dir < 0) {
        if (errno == ELOOP) log_linked_folder_once();
        return false;
    }
    const std::string part = std::filesystem::path(name).replace_extension(
        "." + std::to_string(PART_FILE_COUNTER.fetch_add(1)) + ".part").string();
    bool ok = false;
    const int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ok = true;
        for (std::string_view left = jpeg; ok && !left.empty();) {
            const ssize_t n = ::write(fd, left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) left.remove_prefix(static_cast<std::size_t>(n));
        }
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::renameat(dir, part.c_str(), dir, name.c_str()) == 0;
        if (!ok) ::unlinkat(dir, part.c_str(), 0);
    }
    ::close(dir);
    return ok;
}

bool run_job(PosterService& service, const PosterJob& job, const Result<net::HttpClient>& client) {
    if (posters_folder_is_link(service.folder)) {
        log_linked_folder_once();
        return false;
    }
    if (read_cached_poster(service.folder / job.name)) return true;

    auto t0 = Clock::now();
    Result<std::string> body = client ? download_poster(*client, job.url) : Result<std::string>(client.err());
    if (!body) {
        if (!POSTER_FAILURE_LOGGED.exchange(true))
            LOG_WARN("[Affiches] Téléchargement impossible : {} (les échecs suivants ne sont plus signalés)",
                     body.error());
        return false;
    }
    std::uint64_t download_ms = ms_since(t0);
    std::optional<std::string> jpeg;
    std::uint64_t wait_ms = 0, reduction_ms = 0;
    {
        auto t1 = Clock::now();
        DecodeSlot slot;
        wait_ms = ms_since(t1);
        auto t2 = Clock::now();
        jpeg = make_poster_thumbnail(*body, job.width);
        reduction_ms = ms_since(t2);
    }
    body = std::string();  // the download is not kept past the reduction
    if (!jpeg) return false;
    record_stats(wait_ms, download_ms, reduction_ms);
    return write_thumbnail(service.folder, job.name, *jpeg);
}

}  // namespace

std::optional<std::string> poster_redirect_policy(const std::vector<std::string>& visited,
                                                  const std::string& target) {
    if (visited.empty()) return std::nullopt;
    if (!net::poster_redirect_allowed(visited.size(), visited.back(), target)) return std::string("redirection refusée");
    // Every hop must also name a public host.
    return net::public_redirect_policy(visited, target);
}

const Result<net::HttpClient>& poster_http_client() {
    static const Result<net::HttpClient> client = build_client();
    return client;
}

Result<std::string> download_poster(const net::HttpClient& client, const std::string& url) {
    std::string body;
    int bad_status = 0;
    bool too_large = false;
    auto r = client.stream(net::Request{url}, {
        .on_head = [&](const net::ResponseHead& head) {
            if (head.status < 200 || head.status > 299) {
                bad_status = head.status;
                return net::Flow::Stop;
            }
            return net::Flow::Continue;
        },
        .on_body = [&](std::string_view chunk) {
            if (body.size() + chunk.size() > kPosterDownloadCap) {
                too_large = true;
                return net::Flow::Stop;
            }
            body.append(chunk);
            return net::Flow::Continue;
        }});
    if (!r) return fail(r.error().text());
    if (bad_status) return fail("statut " + std::to_string(bad_status));
    if (too_large) return fail("affiche trop lourde");
    return body;
}

void process_poster_job(PosterService& service, const PosterJob& job, const Result<net::HttpClient>& client) {
    bool ok = false;
    try {
        ok = run_job(service, job, client);
    } catch (...) {
        ok = false;  // the slot guard has been released; the worker goes on
    }
    {
        std::lock_guard lock(service.mutex);
        if (ok) service.queue.states.erase(job.name);
        else service.queue.states[job.name] = PosterJobState::Failed;
    }
    std::shared_ptr<const PosterEmitter> emitter;
    {
        std::lock_guard lock(service.emitter_mutex);
        emitter = service.emitter;
    }
    if (emitter && *emitter) (*emitter)(job.url, ok);
}

}  // namespace zoq::posters
