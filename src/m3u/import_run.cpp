// The playlist import run (see import_run.hpp). The address given by the page
// never reaches a log line, an event or an error text. The load job on the
// blocking pool holds the activity lock, the writer count and the download
// file until it returns, so a run that stops waiting can never let a second
// writer overlap its load.
#include "m3u/import_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "m3u/attributes.hpp"
#include "m3u/catalog_load.hpp"
#include "m3u/local_lists.hpp"
#include "unicode/text.hpp"
#include "net/cancellable_stream.hpp"
#include "net/http_client.hpp"
#include "net/named_clients.hpp"
#include "storage/activity_lock.hpp"
#include "storage/db_files.hpp"
#include "storage/file_ops.hpp"

namespace zoq::m3u {
namespace {

constexpr std::string_view kLogTarget = "zoqplayer_lib::m3u_ingest";
// One limit for the whole run: it passes through scaled_deadline once at the start, and the
// download and the wait for the lock then share what is left of it.
constexpr auto kRunDeadline = std::chrono::seconds(600);
constexpr std::string_view kOnlyHttp = "Only http and https playlists are supported";

// Gives only the kind of error; the path of the file stays out of the text, which ends up in
// events and the reply.
std::string temp_file_error(int error) {
    return "temp file: " + std::string(storage::error_kind_text(std::error_code(error, std::generic_category())));
}

// The run's download file: deleted when this goes (a failure to delete, or a
// file never created, is ignored).
class DownloadFile {
public:
    explicit DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~DownloadFile() { remove(); }
    // Two owners of one path would let the first to go delete a file the other still needs, so the
    // class cannot be copied; runs hand it on through a unique_ptr.
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        // An empty path means nothing is left to delete, so the destructor does nothing after an
        // early remove().
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

// The body written to the download file through a buffer, under the size cap.
class BodyWriter {
public:
    explicit BodyWriter(const std::filesystem::path& path) : path_(path) { buffer_.reserve(kBuffer); }
    ~BodyWriter() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool create() {
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
        // 0600 keeps the list readable by its owner alone.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) failure = temp_file_error(errno);
        return fd_ >= 0;
    }
    bool append(std::string_view chunk) {
        // The chunk is counted before the test, so a list of exactly kMaxDownloadBytes passes and
        // one byte more fails before any of that chunk is written.
        bytes += chunk.size();
        if (bytes > kMaxDownloadBytes) {
            failure = "list too large";
            return false;
        }
        // With 200000 bytes buffered and a chunk of 100000, the sum passes 262144, so the buffer
        // is written first and the chunk then starts a new one. The buffer therefore never
        // outgrows its reserve.
        if (buffer_.size() + chunk.size() > kBuffer && !drain()) return false;
        // Large chunks skip the buffer. The order of bytes still holds: had anything been
        // buffered, the sum would have passed kBuffer and the line above would have drained it.
        if (chunk.size() >= kBuffer) return write_all(chunk);
        buffer_.append(chunk);
        return true;
    }
    bool finish() {
        if (!drain()) return false;
        int fd = fd_;
        // The descriptor is given up before close(), so the destructor cannot close the same
        // number again, even when this close reports an error.
        fd_ = -1;
        if (::close(fd) != 0) {
            failure = temp_file_error(errno);
            return false;
        }
        return true;
    }

    std::uint64_t bytes = 0;
    // Set whenever create, append or finish returns false; download_list also stores its own
    // refusals of the response head here.
    std::optional<std::string> failure;

private:
    static constexpr std::size_t kBuffer = 256 * 1024;
    bool drain() {
        bool ok = write_all(buffer_);
        buffer_.clear();
        return ok;
    }
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            // write() may take only part of the data, so the loop goes on with the rest; a call
            // interrupted by a signal is simply repeated.
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = temp_file_error(errno);
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
};

// Downloads the list into the file; the number of bytes written.
Result<std::uint64_t> download_list(const net::HttpClient& client, const std::string& url,
                                    const std::filesystem::path& file, const core::CancelWatch& watch) {
    BodyWriter writer(file);
    net::ResponseHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) {
        // A status outside 200 to 299 stops the transfer before create(), so an error page never
        // reaches the disk.
        if (head.status < 200 || head.status > 299) {
            writer.failure = fmt::format("HTTP {}", head.status);
            return net::Flow::Stop;
        }
        // An early refusal when the server announces the size. The header may be absent, so
        // append() counts the real bytes as well.
        if (head.content_length && *head.content_length > kMaxDownloadBytes) {
            writer.failure = "list too large";
            return net::Flow::Stop;
        }
        return writer.create() ? net::Flow::Continue : net::Flow::Stop;
    };
    handler.on_body = [&](std::string_view chunk) {
        return writer.append(chunk) ? net::Flow::Continue : net::Flow::Stop;
    };
    auto outcome = net::race_stream_request(client, net::Request{url}, handler, watch, watch.deadline);
    if (auto* stop = std::get_if<core::StepStop>(&outcome))
        return fail(*stop == core::StepStop::Cancelled ? std::string(kLoadCancelled)
                                                       : std::string("download timed out"));
    auto& response = std::get<0>(outcome);
    if (!response) {
        const net::HttpError& error = response.error();
        return fail((error.in_body ? "download interrupted: " : "request failed: ") + error.text());
    }
    // Tested before body_complete: when a handler stopped the transfer itself, the body is cut
    // short too, and the caller should get the real cause, such as "HTTP 404".
    if (writer.failure) return fail(*writer.failure);
    if (!response->body_complete) return fail(std::string("download interrupted: body incomplete"));
    // The last buffered bytes reach the file only here, so the list must not be read before
    // finish() has succeeded.
    if (!writer.finish()) return fail(*writer.failure);
    return writer.bytes;
}

// The process id in a download file name, when the name carries one.
std::optional<pid_t> download_owner(std::string_view name) {
    // The name must already start with kDownloadPrefix, as the sweep checks first; substr throws
    // on a shorter name.
    std::string_view rest = name.substr(kDownloadPrefix.size());
    std::size_t dash = rest.find('-');
    // The id is what stands before the first dash: "4711-1700_0.part" after the prefix gives 4711.
    // At most ten digits are taken, so the sum below cannot overflow before the range test.
    if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
    long long pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests whether the process exists; EPERM means it exists but
// may not be signalled by this one.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The arguments follow the order of the placeholders, with episodes in brackets after series. The
// ids_exhausted and id_collisions counts are not part of the text.
std::string summary_of(const M3uLoadStats& s, std::uint64_t duration_ms) {
    const M3uLoadStats::Written& w = s.written;
    const M3uLoadStats::Skipped& k = s.skipped;
    return fmt::format(
        "M3U : {} chaînes, {} films, {} séries ({} épisodes), {} catégories en {} ms ; sautées : {} illisibles, "
        "{} hors http, {} doublons, {} lignes trop longues",
        w.live, w.movies, w.series, w.episodes, w.categories, duration_ms, k.unreadable, k.non_http, k.duplicates,
        k.long_lines);
}

// What the load job holds until it returns.
struct LoadHold {
    // Members go in reverse order, which would free the lock last; the endings of the run
    // therefore release the lock and remove the file explicitly.
    storage::DbActivityGuard lock;
    storage::CatalogWriterGuard writer;
    std::unique_ptr<DownloadFile> download;
};

struct LoadDone {
    Result<M3uLoadResult> result;
    std::shared_ptr<LoadHold> hold;
};

}  // namespace

// Gives each download in this process its own file name, so runs that overlap do not write into
// one file.
std::atomic<std::uint64_t> M3U_DOWNLOAD_SEQ{0};

const std::string& m3u_download_run_tag() {
    // Built once and then fixed for the life of the process, because the sweep recognises this
    // process's own files by it. The start time tells apart two processes that got the same id.
    static const std::string tag = [] {
        using namespace std::chrono;
        const auto since_epoch = system_clock::now().time_since_epoch();
        // A clock set before 1970 gives 0, since a minus sign would add a second dash to the tag.
        const long long nanos = since_epoch.count() < 0 ? 0 : duration_cast<nanoseconds>(since_epoch).count();
        return fmt::format("{}-{}", static_cast<long long>(::getpid()), nanos);
    }();
    return tag;
}

bool m3u_cancel_requested(const core::CancelWatch& watch) { return watch.cancel_requested(); }

void sweep_stale_downloads(const std::filesystem::path& data_dir) {
    // The closing underscore ends the tag, so a tag ending in 17 does not also match one ending in
    // 170.
    const std::string own_prefix = std::string(kDownloadPrefix) + m3u_download_run_tag() + "_";
    std::error_code ec;
    std::filesystem::directory_iterator it(data_dir, ec), end;
    // Clearing up is best effort: a folder that is missing or cannot be listed just ends the
    // sweep, and the download goes on.
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // The cleaned name serves only for the comparisons; the deletion uses the path as the file
        // system gave it.
        const std::string name = core::to_valid_utf8(it->path().filename().native());
        if (name.size() < 13 || name.rfind(kDownloadPrefix, 0) != 0 || name.size() < 5 ||
            name.compare(name.size() - 5, 5, ".part") != 0 || name.rfind(own_prefix, 0) == 0)
            continue;
        // A download of another process that still runs is that process's business.
        if (auto owner = download_owner(name); owner && process_alive(*owner)) continue;
        ::unlink(it->path().c_str());
    }
}

Result<catalog::IngestReport> run_m3u_ingest(core::App& app, std::string_view url_arg, std::string_view db_name,
                                    std::string_view dns_provider) {
    // 1-2. Checks: nothing emitted, logged or counted yet.
    if (Status st = storage::validate_db_name(db_name); !st) return st.err();
    const std::string url(unicode::trim_unicode_space(url_arg));
    // Three outcomes: an error for a bad local list address, a value for a good one, and empty for
    // any other address, which must then be http or https.
    auto local_id = parse_local_list_url(url);
    if (!local_id) return local_id.err();
    const bool is_local = local_id->has_value();
    if (!is_local && !is_http_url(url)) return fail(std::string(kOnlyHttp));

    // 3.
    const core::CancelWatch watch =
        core::CancelWatch::start(core::M3U_CANCEL_GENERATION, core::scaled_deadline(kRunDeadline));
    storage::CatalogWriterGuard writer;
    const auto started = core::SteadyClock::now();
    auto fetch_failed = [&](const std::string& error) {
        catalog::emit_ingest_progress(
            app, Json{{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "failed"}, {"error", error}});
    };

    // 4-7. The list at hand: the stored copy, or a download.
    catalog::emit_ingest_progress(app, Json{{"phase", "fetch"}, {"status", "started"}});
    LOG_INFO("[M3U] Démarrage de la lecture de la liste");
    const std::filesystem::path data_dir = storage::app_data_dir(app);
    std::filesystem::path list_path;
    std::unique_ptr<DownloadFile> download;
    // Again three outcomes: an error ends the run, a path is read in place, and empty leads to the
    // download.
    auto copy = open_local_list_copy(url, data_dir);
    if (!copy) {
        LOG_WARN("[M3U] Copie du fichier de l'appareil illisible : {}", copy.error());
        fetch_failed(copy.error());
        return copy.err();
    }
    if (*copy) {
        LOG_INFO("[M3U] Liste lue depuis la copie du fichier de l'appareil");
        list_path = **copy;
    } else {
        auto client = net::build_catalog_client(dns_provider, 10, 600);
        if (!client) return client.err();
        sweep_stale_downloads(data_dir);
        const std::uint64_t seq = M3U_DOWNLOAD_SEQ.fetch_add(1);
        // The owner exists before the file does, so every return from here on deletes whatever
        // part was written.
        download = std::make_unique<DownloadFile>(
            data_dir / fmt::format("{}{}_{}.part", kDownloadPrefix, m3u_download_run_tag(), seq));
        std::error_code ignored;
        // A failure here is ignored because opening the download file then fails and reports it.
        std::filesystem::create_directories(data_dir, ignored);
        auto bytes = download_list(*client, url, download->path(), watch);
        if (!bytes) {
            LOG_WARN("[M3U] Téléchargement échoué : {}", bytes.error());
            fetch_failed(bytes.error());
            return bytes.err();  // the download file goes with `download`
        }
        LOG_INFO("[M3U] Liste reçue : {} octets", *bytes);
        list_path = download->path();
    }
    catalog::emit_ingest_progress(app, Json{{"phase", "fetch"}, {"endpoint", "m3u"}, {"status", "done"}});

    // 8-10.
    auto lock = storage::race_activity_lock(watch);
    if (std::holds_alternative<core::StepStop>(lock)) return fail(std::string(kLoadCancelled));
    // From here writer and download are moved-from; only hold may be used.
    auto hold = std::make_shared<LoadHold>(
        LoadHold{std::move(std::get<storage::DbActivityGuard>(lock)), std::move(writer), std::move(download)});
    catalog::emit_ingest_progress(app, Json{{"phase", "sqlite"}, {"status", "started"}});
    // Failure ending: lock released, download file deleted, writer count lowered, in that order.
    auto fail_with = [&hold](std::string text) -> Result<catalog::IngestReport> {
        hold->lock.release();
        if (hold->download) hold->download->remove();
        // This leaves hold null, so fail_with may run once only and its result must be returned at
        // once.
        hold.reset();
        return fail(std::move(text));
    };
    auto db_path = storage::resolve_db_path(data_dir, db_name);
    if (!db_path) return fail_with(db_path.error());

    // 11. The load, on the blocking pool; the job keeps the hold until it returns.
    M3uLoadJob job{*db_path, list_path, is_local, [watch] { return m3u_cancel_requested(watch); }};
    auto promise = std::make_shared<std::promise<LoadDone>>();
    auto future = promise->get_future();
    core::rt::spawn_blocking([promise, job = std::move(job), job_hold = hold]() mutable {
        // A placeholder that each path below replaces.
        Result<M3uLoadResult> result = fail(std::string());
        try {
            // Faults must be caught here: the run keeps its own pointer to the promise, so an
            // unset promise would never count as broken and future.get() would wait forever.
            result = load_m3u_blocking(job);
        } catch (const std::exception& e) {
            result = fail(std::string("M3U write task failed: ") + e.what());
        } catch (...) {
            result = fail(std::string("M3U write task failed: unknown fault"));
        }
        // The hold travels back with the result, so the finished closure in the pool does not keep
        // the lock or the writer count alive.
        promise->set_value(LoadDone{std::move(result), std::move(job_hold)});
    });
    // A cancel does not end this wait directly; the load sees it through the callback in the job,
    // and the run goes on when the load returns.
    LoadDone done = future.get();
    if (!done.result) return fail_with(done.result.error());
    const M3uLoadResult& loaded = *done.result;
    const M3uLoadStats& stats = loaded.stats;

    // 13. Success ending.
    if (hold->download) hold->download->remove();
    catalog::IngestReport report;
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyClock::now() - started).count());
    // A load that committed nothing is still a success here, but reported as partial. If it was
    // also truncated, failed_endpoints holds both "m3u_empty" and "m3u".
    if (!stats.committed) report.failed_endpoints.push_back("m3u_empty");
    if (stats.truncated) {
        report.failed_endpoints.push_back("m3u");
        report.too_large_endpoints.push_back("m3u");
    }
    report.partial = !report.failed_endpoints.empty();
    report.movies_count = stats.written.movies;
    report.series_count = stats.written.series;
    report.live_count = stats.written.live;
    report.categories_count = stats.written.categories;
    const std::string summary = summary_of(stats, report.duration_ms);
    LOG_INFO("[M3U] {}", summary);
    report.logs.push_back(summary);
    // The new catalogue is committed: what failed after the commit is a warning note.
    for (const std::string& error : loaded.after_commit_errors) {
        LOG_WARN("[M3U] ⚠ {}", error);
        report.logs.push_back("⚠ " + error);
    }
    catalog::emit_ingest_progress(app, Json{{"phase", "done"},
                                   {"status", report.failed_endpoints.empty() ? "complete" : "partial"},
                                   {"durationMs", report.duration_ms}});
    // done.hold still shares the hold, so the writer guard goes when the function returns; the
    // lock is released here without waiting for that.
    hold->lock.release();
    hold.reset();
    return report;
}

}  // namespace zoq::m3u
