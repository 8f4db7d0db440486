// The guide sync run, its blocking step, the start-up removal of a leftover
// download and the guide's command table. Calls the HTTP client, the storage
// guards and paths, and the XMLTV reader. Logs under the guide's target.
#include "guide/sync_run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/job_flags.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/task_pool.hpp"
#include "guide/progress.hpp"
#include "guide/remap.hpp"
#include "guide/tables.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "net/named_clients.hpp"
#include "storage/activity_lock.hpp"
#include "storage/db_files.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {

// Runs a guide sync in two stages: a streamed download into a locked temporary file, then a read
// of that file into the catalogue database on the blocking pool. The HTTP callbacks can only stop
// the transfer, so they record the reason in locals of sync_epg, which sorts it out once the
// stream has returned. The flag declared here refuses a second run in this process, while the file
// lock keeps other processes, and their start-up removal, off the file. The activity lock is taken
// only after the download, so a slow server does not hold it.
std::atomic<bool> EPG_SYNC_RUNNING{false};

namespace {
// The temporary download: created or truncated only once this process holds
// its exclusive lock, so two instances never write one file; removed (and
// unlocked) when the run ends.
class TempDownload {
public:
    // Each return from sync_epg after the object is built passes here, so refused, cut and aborted
    // downloads need no removal of their own.
    ~TempDownload() { remove(); }
    Status create(const std::filesystem::path& path) {
        // Not through a link planted in its place: the guide would be written
        // wherever it points.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            // O_NOFOLLOW makes open fail with ELOOP on a link; the system's text for that code
            // would speak of too many levels of links.
            if (errno == ELOOP) return fail(path.filename().string() + " is a symbolic link");
            return fail(std::strerror(errno));
        }
        path_ = path;
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            // Forgetting the descriptor and the path keeps remove() from deleting a file that
            // another process is writing.
            fd_ = -1;
            path_.clear();
            return fail("the file is in use by another running instance");
        }
        // Truncation waits for the lock: O_TRUNC in the open above would empty a file that another
        // process is still filling. Without it, a longer leftover would keep its tail behind a
        // shorter guide. If it fails, the descriptor is kept and the destructor deletes the file.
        if (::ftruncate(fd_, 0) != 0) return fail(std::strerror(errno));
        return {};
    }
    Status write(std::string_view chunk) {
        // The system may take only part of a chunk: if 4096 of 8192 bytes are accepted, the next
        // turn offers the other 4096. A call interrupted by a signal wrote nothing and is
        // repeated.
        while (!chunk.empty()) {
            ssize_t n = ::write(fd_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(std::strerror(errno));
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    const std::filesystem::path& path() const { return path_; }
    void remove() {
        // The descriptor doubles as the mark of ownership, so the destructor's call after an
        // explicit remove() does nothing.
        if (fd_ < 0) return;
        std::error_code ignored;
        // Unlinked while the lock is still held; after the close, another process could lock this
        // file and then lose it.
        std::filesystem::remove(path_, ignored);
        ::close(fd_);  // releases the lock
        fd_ = -1;
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Cancels the request when an abort is asked for, also while the server
// sends nothing.
class AbortWatcher {
public:
    explicit AbortWatcher(net::CancelToken token)
        : thread_([this, token] {
              std::unique_lock<std::mutex> lock(mutex_);
              while (!done_) {
                  if (epg_abort_requested()) {
                      fired_ = true;
                      token.cancel();
                      return;
                  }
                  // The wait gives up the mutex, which lets stop() set done_ and wake the thread
                  // at once. Without a wake-up the abort flag is looked at again after about 100
                  // ms.
                  cv_.wait_for(lock, std::chrono::milliseconds(100));
              }
          }) {}
    ~AbortWatcher() { stop(); }
    // Ends the watch; true when it saw an abort and cancelled the request.
    bool stop() {
        // A second stop(), such as the destructor's, finds nothing to join. After the join fired_
        // can be read without the mutex, because the one thread that writes it has ended.
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool fired_ = false;
    // Must stay the last member: the thread starts during construction and uses the mutex, the
    // condition variable and both flags, which have to exist by then.
    std::thread thread_;
};

using G = GuideSyncResult;
// The strings are the keys of the command's reply, so changing one changes what its caller
// receives.
constexpr core::JsonField<GuideSyncResult> kSyncResultFields[] = {
    {"programs_count", core::json_field<&G::programs_count>},
    {"channels_count", core::json_field<&G::channels_count>},
    {"duration_ms", core::json_field<&G::duration_ms>},
    {"filtered_out", core::json_field<&G::filtered_out>},
};

}  // namespace

Json GuideSyncResult::to_json() const { return core::json_object(*this, kSyncResultFields); }

Result<GuideSyncResult> sync_epg(const core::App& app, const std::string& epg_url, const std::string& db_name,
                                 const std::string& dns_provider) {
    if (Status st = storage::validate_db_name(db_name); !st) return st.err();
    // The exchange tests and sets in one step, so of two simultaneous calls just one goes on. The
    // name check comes before it because a return there would leave the flag set, with no release
    // object built yet.
    if (EPG_SYNC_RUNNING.exchange(true)) {
        LOG_WARN("[EPG] A guide sync is already running: second one refused");
        return fail("EPG sync already running");
    }
    // On every way out: the single-run flag is cleared, then the writer count lowered.
    storage::CatalogWriterGuard writer;
    core::RunningFlagRelease running(EPG_SYNC_RUNNING);
    const auto started = std::chrono::steady_clock::now();
    core::EPG_ABORT_REQUESTED.store(false);
    LOG_INFO("[EPG] Starting EPG sync from: {}", core::redact_url_credentials(epg_url));

    auto client = net::build_catalog_client(dns_provider, 15, 300);
    if (!client) return client.err();
    emit_epg_progress(&app, "download", 0, 0);

    // The download: the head's checks and the file come in on_head, the body in on_body.
    TempDownload temp;
    std::optional<std::string> failure;  // a failure found by the callbacks
    bool file_ready = false;
    bool aborted = false;
    std::uint64_t announced = 0, received = 0;
    std::uint64_t last_p = 0;
    net::Request request{epg_url};
    net::ResponseHandler handler;
    // Each Stop in the two callbacks is paired with failure or aborted, which sync_epg looks at
    // before the stream's own outcome.
    handler.on_head = [&](const net::ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = "EPG download HTTP error: " + net::status_text(head.status);
            return net::Flow::Stop;
        }
        // 0 stands for no announced length: progress then counts megabytes, and the checks for a
        // cut download are skipped.
        announced = head.content_length.value_or(0);
        LOG_INFO("[EPG] Download started, content-length: {} bytes", announced);
        auto cache_dir = core::app_local_data_dir();
        if (!cache_dir) {
            failure = core::sanitize_error_message("Failed to get app cache dir: " + cache_dir.error());
            return net::Flow::Stop;
        }
        std::error_code ignored;
        std::filesystem::create_directories(*cache_dir, ignored);
        if (Status st = temp.create(*cache_dir / kEpgTempFile); !st) {
            failure = core::sanitize_error_message("Failed to create EPG temp file: " + st.error());
            return net::Flow::Stop;
        }
        file_ready = true;
        if (announced > kEpgDownloadCap) {
            LOG_WARN("[EPG] Guide announced at {} bytes, above the {} bytes limit", announced, kEpgDownloadCap);
            failure = "EPG file too large (" + std::to_string(announced / 1000000) + " MB announced)";
            return net::Flow::Stop;
        }
        return net::Flow::Continue;
    };
    handler.on_body = [&](std::string_view chunk) {
        if (epg_abort_requested()) {
            aborted = true;
            return net::Flow::Stop;
        }
        // Counted before it is written, so the chunk that crosses the cap never reaches the disk
        // and the file holds at most 536870912 bytes.
        received += chunk.size();
        if (received > kEpgDownloadCap) {
            LOG_WARN("[EPG] Guide above the {} bytes limit: download stopped", kEpgDownloadCap);
            failure = "EPG file too large (over " + std::to_string(kEpgDownloadCap / 1000000) + " MB)";
            return net::Flow::Stop;
        }
        if (Status st = temp.write(chunk); !st) {
            failure = core::sanitize_error_message("Failed to write EPG temp file: " + st.error());
            return net::Flow::Stop;
        }
        std::uint64_t p;
        // With 200000000 bytes announced, 50000000 received give 25. A body far longer than
        // announced is held in range: 1 byte announced and 50000000 received would give
        // 5000000000, which becomes 4294967295.
        if (announced != 0) {
            double v = static_cast<double>(received) / static_cast<double>(announced) * 100.0;
            p = v >= 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(v);
        } else {
            // Whole millions of bytes; the indicator stays at 99 beyond 99 MB.
            p = std::min<std::uint64_t>(received / 1000000, 99);
        }
        // At most one event per whole step, however small the chunks are. The value sent stops at
        // 99, since 100 goes out only with "done".
        if (p > last_p) {
            last_p = p;
            emit_epg_progress(&app, "download", static_cast<std::uint32_t>(std::min<std::uint64_t>(p, 99)), 0);
        }
        return net::Flow::Continue;
    };

    net::HttpResult<net::StreamOutcome> outcome = net::HttpError{};
    bool watcher_fired = false;
    {
        // Needed beside the check in on_body, which does not run while no bytes arrive. Stopping
        // the watcher before the outcome is examined makes watcher_fired final.
        AbortWatcher watcher(request.cancel);
        outcome = client->stream(request, handler);
        watcher_fired = watcher.stop();
    }
    auto abort_reply = [&]() -> Result<GuideSyncResult> {
        LOG_INFO("[EPG] Download aborted by user after {} bytes", received);
        return fail(std::string(kEpgAborted));
    };
    if (aborted) return abort_reply();
    if (failure) return fail(*failure);
    if (!outcome) {
        const net::HttpError& e = outcome.error();
        // The abort was seen while the server sent nothing: the request was cancelled for it.
        if (e.kind == net::ErrorKind::Cancelled && watcher_fired) return abort_reply();
        if (!e.in_body && !file_ready) return fail("EPG download failed: " + e.text());
        // A body that ends before its announced length is a cut download.
        const bool cut = e.kind == net::ErrorKind::Transport && announced != 0 && received < announced;
        if (cut && file_ready) {
            LOG_WARN("[EPG] Download cut: {} of {} bytes", received, announced);
            return fail("EPG download incomplete (" + std::to_string(received) + " of " + std::to_string(announced) +
                        " bytes)");
        }
        LOG_WARN("[EPG] Download interrupted after {} bytes: {}", received, e.text());
        return fail(core::sanitize_error_message("EPG download interrupted: " + e.text()));
    }
    // A stream can succeed without on_head having accepted a response; there is then no file to
    // read.
    if (!file_ready) return fail("EPG download failed: no response");
    // A transfer may end without an error and still be short: 900 of 1000 announced bytes are
    // refused here, before the database is opened, so the stored guide stays as it was.
    if (announced != 0 && received < announced) {
        LOG_WARN("[EPG] Download cut: {} of {} bytes", received, announced);
        return fail("EPG download incomplete (" + std::to_string(received) + " of " + std::to_string(announced) +
                    " bytes)");
    }
    LOG_INFO("[EPG] Downloaded {} bytes", received);
    emit_epg_progress(&app, "parse", 0, 0);

    auto data_dir = core::app_config_dir();
    if (!data_dir) return fail(core::sanitize_error_message("Failed to get app data dir: " + data_dir.error()));
    const std::filesystem::path db_path = *data_dir / db_name;

    Result<XmltvParseCounts> counts = fail("");
    {
        storage::DbActivityGuard lock = storage::lock_db_activity();
        // Checked under the activity lock, which is held until the read has ended. The guide's
        // opener creates a missing database, so without this check a catalogue about to be deleted
        // could be created anew.
        if (storage::is_deletion_pending(db_path)) return fail(std::string(storage::kSourceCatalogDeleted));
        const std::filesystem::path temp_path = temp.path();
        const core::App* app_ptr = &app;
        try {
            // The result is assigned only once the work has finished, so the lambda can capture
            // these locals by reference.
            counts =
                core::rt::run_blocking([&] { return parse_epg_file_blocking(app_ptr, temp_path, db_path, received); });
        } catch (const std::exception& e) {
            // Same order as on the normal path: the activity lock is given up first, so other
            // database work does not wait for the file's deletion.
            lock.release();
            temp.remove();
            return fail(std::string("EPG task panicked: ") + e.what());
        }
    }
    temp.remove();
    if (!counts) return counts.err();

    GuideSyncResult result;
    result.programs_count = counts->programs_count;
    result.channels_count = counts->channels_count;
    result.filtered_out = counts->filtered_out;
    // Covers download and read together, on a clock that changes of the system time do not move.
    result.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    LOG_INFO("[EPG] Sync complete: {} programs, {} channels, {}ms", result.programs_count, result.channels_count,
             result.duration_ms);
    emit_epg_progress(&app, "done", 100, result.programs_count);
    return result;
}

// Opens the download a second time by its path while sync_epg still holds the locked descriptor.
// flock is advisory and no lock is asked for here, so the two do not block each other.
Result<XmltvParseCounts> parse_epg_file_blocking(const core::App* app, const std::filesystem::path& temp_path,
                                                 const std::filesystem::path& db_path, std::uint64_t downloaded,
                                                 const XmltvReadOptions& options) {
    const int fd = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail(core::sanitize_error_message(std::string("Failed to open EPG temp file: ") + std::strerror(errno)));
    // Declared before the reader, so the descriptor is closed only after the reader is gone.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    std::uint64_t size = downloaded;
    struct stat info {};
    // The file's own size is preferred; the caller's byte count serves only when fstat fails.
    if (::fstat(fd, &info) == 0) size = static_cast<std::uint64_t>(info.st_size);

    BufferedFileReader reader(fd, 8192);
    auto head = reader.peek();
    if (!head) return fail("Failed to read EPG temp file: " + head.error());
    // The content decides, not the address or a header: gzip data begins with 1F 8B. The casts
    // matter where char is signed, since 0x8B would then compare as -117. A file of fewer than two
    // bytes counts as plain text.
    const bool gzip = head->size() >= 2 && static_cast<unsigned char>((*head)[0]) == 0x1F &&
                      static_cast<unsigned char>((*head)[1]) == 0x8B;

    auto db = open_guide_connection(db_path);
    if (!db) return fail(core::sanitize_error_message("Failed to open EPG database: " + db.error()));
    if (Status st = db->exec(kGuidePragmas); !st) return fail("Failed to set EPG pragmas: " + st.error());
    if (Status st = db->exec(kGuideSchema); !st) return fail("Failed to ensure EPG tables: " + st.error());
    if (Status st = db->exec(kMetaTable); !st) return fail("Failed to ensure meta table: " + st.error());
    auto counts = parse_xmltv_into_db(*db, reader, gzip, size, app, options);
    // Only a successful read goes on to the checkpoint, which moves the log into the database file
    // and cuts the log to zero length. Its result is dropped: if it fails, committed rows are
    // still in the log.
    if (!counts) return counts;
    (void)storage::exec(db->handle(), "PRAGMA wal_checkpoint(TRUNCATE)");
    return counts;
}

void remove_leftover_epg_download(const core::App&) {
    auto cache_dir = core::app_local_data_dir();
    if (!cache_dir) return;
    const std::filesystem::path path = *cache_dir / kEpgTempFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return;
        std::error_code ec;
        // Reached for a link or a file that cannot be opened. symlink_status looks at the entry
        // itself, so a link without a target still counts as present, and remove deletes the link,
        // not what it points to.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path))) return;
        std::filesystem::remove(path, ec);
        if (ec)
            LOG_WARN("[EPG] Could not delete leftover guide download: {}", core::sanitize_error_message(ec.message()));
        else
            LOG_INFO("[EPG] Leftover guide download deleted");
        return;
    }
    // Another running instance that writes the file holds its lock: leave it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    std::error_code ec;
    // Deleted before the close, so the lock still keeps other instances from taking the file over
    // in between.
    std::filesystem::remove(path, ec);
    ::close(fd);
    if (ec)
        LOG_WARN("[EPG] Could not delete leftover guide download: {}", core::sanitize_error_message(ec.message()));
    else
        LOG_INFO("[EPG] Leftover guide download deleted");
}

Reply fetch_and_parse_epg(Call& call) {
    // The argument names must match those registered in guide_commands().
    auto result = sync_epg(call.app, call.text("epgUrl"), call.text("dbName"), call.text("dnsProvider"));
    if (!result) return result.err();
    return result->to_json();
}

const CommandTable& guide_commands() {
    // Built on the first call and shared from then on; the language runs this initialisation once
    // even when several threads arrive together.
    static const CommandTable table = {
        {"fetch_and_parse_epg",
         {{"epgUrl", ArgType::Text}, {"dbName", ArgType::Text}, {"dnsProvider", ArgType::Text}},
         Runs::Task,
         fetch_and_parse_epg},
        {"remap_epg", {{"dbName", ArgType::Text}}, Runs::Task, remap_epg},
        {"abort_epg_sync", {}, Runs::MainThread, abort_epg_sync},
        {"cancel_epg_abort", {}, Runs::MainThread, cancel_epg_abort},
    };
    return table;
}

}  // namespace zoq::guide
