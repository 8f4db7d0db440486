// The refresh run, its list download and the
// command table of the subsystem.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/cancellable.hpp"
#include "core/enum_texts.hpp"
#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "refresh/catalog_split.hpp"
#include "refresh/categories.hpp"
#include "net/named_clients.hpp"
#include "refresh/run.hpp"
#include "refresh/store.hpp"
#include "refresh/title_list.hpp"
#include "storage/activity_lock.hpp"
#include "storage/db_files.hpp"
#include "storage/db_registry.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "xtream/ingest_run.hpp"
#include "xtream/panel_download.hpp"
#include "refresh/log_target.hpp"

namespace zoq::refresh {

namespace {
// Allows one refresh at a time in the whole process. run_catalog_refresh takes it with an exchange
// and a guard gives it back.
std::atomic<bool> REFRESH_RUNNING{false};

// The kind of an I/O error in the words of the refresh's texts, several
// errno values to one kind; any other value is "other error".
constexpr core::EnumText<int> kIoErrorKinds[] = {
    {ENOENT, "entity not found"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {ENOSPC, "no storage space"},
    {EDQUOT, "no storage space"},
    {EROFS, "read-only filesystem or storage medium"},
    {ENAMETOOLONG, "invalid filename"},
    {EINVAL, "invalid filename"},
    {ETIMEDOUT, "timed out"},
    {EEXIST, "entity already exists"},
    {EINTR, "operation interrupted"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
};
}  // namespace

// ---- download ----

std::string io_error_kind_text(int e) {
    for (const auto& kind : kIoErrorKinds)
        if (kind.value == e) return std::string(kind.text);
    return "other error";
}

// Reads the header as a plain number of seconds. The date form that HTTP also allows, a negative
// number or a fraction gives no value.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    // One control or non-ASCII byte refuses the whole value; a tab is let through, since the trim
    // may remove it.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    std::string_view t = core::trim(*value);
    if (t.empty() || t == "+" || t == "-") return std::nullopt;
    // One leading plus is accepted, so "+120" reads as 120, while "++5" fails at the digit test
    // below.
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161 a last digit of 5
        // still fits and gives exactly UINT64_MAX; a 6 lowers the limit to 1844674407370955160 and
        // the value is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {
// Cancels a request when the run's stop watch fires; stopped when done.
class StopWatcher {
public:
    // The watching task holds its own reference to the state, because it may still be running when
    // this object is gone.
    StopWatcher(std::uint64_t run_id, net::CancelToken token) : state_(std::make_shared<State>()) {
        state_->run_id = run_id;
        state_->token = std::move(token);
        auto st = state_;
        core::rt::spawn([st] {
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(st->m);
                    if (st->done) return;
                }
                // The reason is stored before the token is cancelled, so code that sees the
                // cancelled request can already find out why.
                if (auto s = refresh_stop_state(st->run_id)) {
                    {
                        std::lock_guard<std::mutex> lock(st->m);
                        st->reason = s;
                    }
                    st->token.cancel();
                    return;
                }
                core::REFRESH_ABORT_NOTIFY().wait_for(std::chrono::milliseconds(200));
            }
        });
    }
    // Does not wait for the task. It sets the flag under the lock, and the task leaves when it
    // next looks at it.
    ~StopWatcher() {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->done = true;
        core::REFRESH_ABORT_NOTIFY();  // the watcher wakes within its tick
    }
    std::optional<RefreshStop> reason() const {
        std::lock_guard<std::mutex> lock(state_->m);
        return state_->reason;
    }

private:
    // The mutex guards `done` and `reason`, which both sides touch. The run id and the token are
    // set before the task starts and not replaced afterwards.
    struct State {
        std::mutex m;
        bool done = false;
        std::optional<RefreshStop> reason;
        std::uint64_t run_id = 0;
        net::CancelToken token;
    };
    std::shared_ptr<State> state_;
};

ListDownloadError dl_failed(std::string text) {
    ListDownloadError e;
    e.kind = ListDownloadError::Kind::Failed;
    e.text = std::move(text);
    return e;
}
ListDownloadError dl_stopped(RefreshStop r) {
    ListDownloadError e;
    e.kind = ListDownloadError::Kind::Stopped;
    e.reason = r;
    return e;
}

}  // namespace

// Fetches one list into a file in at most two attempts and returns the bytes received. A failed
// request, another HTTP status or an incomplete body is tried again; a stop, a rate limit, a file
// error or a list over the cap ends the call at once.
Result<std::uint64_t, ListDownloadError> download_refresh_list(const net::HttpClient& client, const std::string& url,
                                                              const fs::path& file, std::uint64_t run_id,
                                                              ListFeed* feed) {
    // The feed hears of the download's end on every way out.
    struct FeedEnd {
        ListFeed* feed;
        // Both stay false until the very end of a good download, so an early return or an
        // exception reports an incomplete list to the feed's reader.
        bool complete = false, valid_utf8 = false;
        ~FeedEnd() {
            if (feed) feed->end(complete, valid_utf8);
        }
    } feed_end{feed};
    // Keeps the text of the latest failed attempt, which becomes the error when no attempt is
    // left.
    std::string last_failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            // The pause before the second attempt also watches for a stop, so a stopped run need
            // not sit through it.
            const auto pause =
                std::chrono::duration_cast<std::chrono::milliseconds>(core::scaled(std::chrono::seconds(5)));
            if (auto s = watch_refresh_stop(run_id, pause)) return dl_stopped(*s);
        }
        if (auto s = refresh_stop_state(run_id)) return dl_stopped(*s);
        net::Request req(url, {{"Accept-Encoding", "gzip"}});
        // Shares the request's cancel token, so a stop can end the request even while no data
        // arrives. It is made anew for each attempt, as the request is.
        StopWatcher watcher(run_id, req.cancel);
        int status = 0;
        std::optional<std::uint64_t> retry_after;
        std::optional<ListDownloadError> hard;  // ends the call without another attempt
        int fd = -1;
        std::uint64_t total = 0;
        Utf8Stream utf8;  // of this attempt's bytes, as they arrive
        auto r = client.stream(req, {.on_head = [&](const net::ResponseHead& h) {
                                         status = h.status;
                                         // The status is noted here and judged after the stream
                                         // has ended. The wait time is read now, while the
                                         // response head is at hand.
                                         if (status == 429 || status == 458) {
                                             retry_after = parse_retry_after(h.header("Retry-After"));
                                             return net::Flow::Stop;
                                         }
                                         // Leaves before the file is opened, so an error page is
                                         // never written as if it were a list.
                                         if (status < 200 || status > 299) return net::Flow::Stop;
                                         // A second body goes to a new file: the reader of the
                                         // first one keeps its own, never cut short under it.
                                         if (feed && !feed->begin_body()) (void)::unlink(file.c_str());
                                         // Opened only after a good status, so fd stays -1 for
                                         // refused answers. The mode lets just the owner read and
                                         // write the file.
                                         fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                                         if (fd < 0) {
                                             hard = dl_failed("temp file: " + io_error_kind_text(errno));
                                             return net::Flow::Stop;
                                         }
                                         return net::Flow::Continue;
                                     },
                                     .on_body = [&](std::string_view chunk) {
                                         // A stop also ends a body that is still arriving, at the
                                         // next chunk.
                                         if (auto s = watcher.reason()) {
                                             hard = dl_stopped(*s);
                                             return net::Flow::Stop;
                                         }
                                         // The size is tested before the write, so the chunk that
                                         // goes over the cap does not reach the file.
                                         total += chunk.size();
                                         if (total > kListByteCap) {
                                             hard = dl_failed("list too large");
                                             return net::Flow::Stop;
                                         }
                                         const char* p = chunk.data();
                                         std::size_t left = chunk.size();
                                         // write may take fewer bytes than asked or be interrupted
                                         // by a signal, so it is repeated until the whole chunk is
                                         // stored. The position told to the feed below counts on
                                         // that.
                                         while (left > 0) {
                                             const ssize_t w = ::write(fd, p, left);
                                             if (w < 0) {
                                                 if (errno == EINTR) continue;
                                                 hard = dl_failed("temp file: " + io_error_kind_text(errno));
                                                 return net::Flow::Stop;
                                             }
                                             p += w;
                                             left -= static_cast<std::size_t>(w);
                                         }
                                         // The reader may go only as far as whole characters: with
                                         // 1000 bytes written and 2 pending it is told 998. When
                                         // the text is not valid UTF-8 the feed gives up, but the
                                         // download to the file goes on.
                                         if (feed) {
                                             if (utf8.feed(chunk)) feed->wrote(total - utf8.pending());
                                             else feed->give_up();
                                         }
                                         return net::Flow::Continue;
                                     }});
        // Returns true when no file is open, and sets fd to -1 so that a second call does nothing.
        // The result matters after a good body, as a write error may show up only at the close.
        auto close_fd = [&]() -> bool {
            if (fd < 0) return true;
            const bool ok = ::close(fd) == 0;
            fd = -1;
            return ok;
        };
        // Comes before the look at the request's own error: a cancelled request would otherwise
        // pass for a network failure and be tried again. An error already noted by a callback
        // takes precedence.
        if (auto s = watcher.reason(); s && !hard) {
            close_fd();
            return dl_stopped(*s);
        }
        if (hard) {
            close_fd();
            return *hard;
        }
        if (!r) {
            close_fd();
            // Covers a cancelled request for which the watcher gave no reason above: the stop
            // state is asked once more before this counts as a failed attempt.
            if (r.error().kind == net::ErrorKind::Cancelled) {
                if (auto s = refresh_stop_state(run_id)) return dl_stopped(*s);
            }
            last_failure = (r.error().in_body ? "download interrupted: " : "request failed: ") + r.error().text();
            continue;
        }
        // No second attempt here: the caller gets the wait time, if one was given, and ends the
        // whole run.
        if (status == 429 || status == 458) {
            close_fd();
            ListDownloadError e;
            e.kind = ListDownloadError::Kind::RateLimited;
            e.retry_after = retry_after;
            return e;
        }
        if (status < 200 || status > 299) {
            close_fd();
            last_failure = fmt::format("HTTP {}", status);
            continue;
        }
        // A stream can end without an error and still be short. Taking it as complete would make
        // the titles missing from it look removed.
        if (!r->body_complete) {
            close_fd();
            last_failure = "download interrupted: body incomplete";
            continue;
        }
        const int e = errno;
        // The list counts as complete only once its file has closed without an error; otherwise
        // the feed is told that it is not.
        if (!close_fd()) return dl_failed("temp file: " + io_error_kind_text(errno ? errno : e));
        feed_end.complete = true;
        feed_end.valid_utf8 = utf8.finish();
        return total;
    }
    return dl_failed(last_failure);
}

// ---- the run ----

std::vector<std::string> refresh_plan(const std::optional<std::vector<std::string>>& lists) {
    static const char* kOrder[] = {"categories", "movies", "series", "live"};
    std::vector<std::string> plan;
    // No lists and an empty choice both mean all four.
    if (!lists || lists->empty()) {
        for (const char* n : kOrder) plan.emplace_back(n);
        return plan;
    }
    // The result follows the fixed order, not the caller's, names each list once and drops unknown
    // names: live, foo, movies, live becomes movies, live. The run relies on categories coming
    // first.
    for (const char* n : kOrder)
        for (const auto& l : *lists)
            if (l == n) {
                plan.emplace_back(n);
                break;
            }
    return plan;
}

namespace {
// The value of a blocking step begun with start_blocking, once it ends; an
// exception becomes "task: " + what.
template <class T>
StepResult<T> step_outcome(std::future<StepResult<T>>& step) {
    try {
        // get also empties the future, so a guard that waits only for a valid one finds nothing
        // left to wait for.
        return step.get();
    } catch (const std::exception& e) {
        return ListApplyError::failed(std::string("task: ") + e.what());
    } catch (...) {
        return ListApplyError::failed("task: unknown failure");
    }
}

// Runs f on the blocking pool and waits for it.
template <class T, class F>
StepResult<T> blocking_step(F f) {
    // The caller stays here until f has ended, so f may hold references to the caller's locals.
    std::future<StepResult<T>> step = core::rt::start_blocking(std::move(f));
    return step_outcome<T>(step);
}

// The report's status and stopReason of each stop (a busy catalogue gives no reason).
struct StopTexts {
    RefreshStop value;
    std::string_view status;
    std::string_view reason;  // empty: null
};
constexpr StopTexts kStops[] = {
    {RefreshStop::Page, "aborted", "page"},
    {RefreshStop::Busy, "busy", ""},
    {RefreshStop::ProviderChanged, "aborted", "provider_changed"},
};

void report_stop(RefreshReport& report, RefreshStop stop) {
    const StopTexts& texts = core::enum_row(kStops, stop);
    report.status = std::string(texts.status);
    report.stop_reason = texts.reason.empty() ? std::nullopt : std::optional<std::string>(texts.reason);
}

// The panel action that serves a list of kPanelLists ("movies" -> "get_vod_streams").
std::string panel_action(std::string_view list) {
    for (const auto& l : xtream::kPanelLists)
        if (l.name == list) return std::string(l.action);
    return {};
}

}  // namespace

// Runs the whole refresh: checks, the lists in plan order, then the final step. An error result
// means that the run could not be set up or its provider not confirmed; from then on failed lists,
// stops and rate limits are told through the report's status.
Result<RefreshReport> run_catalog_refresh(core::App& app, const RefreshArgs& args) {
    if (auto v = storage::validate_db_name(args.panel.db_name); !v) return v.err();
    const auto started = std::chrono::steady_clock::now();
    RefreshReport report;
    // The exchange sets the flag and returns its old value in one step, so two callers cannot both
    // get through. The guard is made only after this test, so a refused call does not release the
    // flag of the run that holds it.
    if (REFRESH_RUNNING.exchange(true)) {
        report.status = "busy";
        return report;
    }
    core::RunningFlagRelease flag_release(REFRESH_RUNNING);
    const bool manual = args.mode && *args.mode == "manual";
    const std::vector<std::string> plan = refresh_plan(args.lists);
    auto catalog = storage::resolve_db_path(storage::app_data_dir(app), args.panel.db_name);
    if (!catalog) return catalog.err();
    auto cache_root = core::app_local_data_dir();
    if (!cache_root) return fail("cache dir unavailable");
    const fs::path cache = *cache_root / "catalog_refresh";
    std::error_code ec;
    // Clears what an earlier run may have left. Holding the running flag means that no other run
    // of this process is using the folder.
    fs::remove_all(cache, ec);
    ec.clear();
    fs::create_directories(cache, ec);
    if (ec) return fail("cache dir: " + io_error_kind_text(ec.value()));
    const std::string base_url = xtream::panel_base_url(args.panel.host, args.panel.username, args.panel.password);
    auto client = net::build_catalog_client(args.panel.dns_provider, 10, 600);
    if (!client) return client.err();
    // The base URL is built from the user name and password, so failure texts pass through this
    // filter before they are logged or returned.
    const xtream::ProviderTextFilter masked(args.panel.username, args.panel.password);
    LOG_INFO("[CatalogRefresh] Start (run {}, lists {})", args.run_id, core::quoted_list(plan));

    const std::uint64_t run_id = args.run_id;
    const StopTest stop_test = [run_id] { return refresh_stop_state(run_id); };
    std::optional<RefreshStop> stop;
    bool rate_limited = false;
    std::optional<std::uint64_t> retry_after;
    // Every run id up to the stored number is stopped: with 7 stored, run 7 ends here and run 8
    // goes on.
    if (run_id <= core::REFRESH_ABORT_UP_TO.load()) stop = RefreshStop::Page;
    else if (storage::CATALOG_WRITERS.load() != 0) stop = RefreshStop::Busy;

    const fs::path catalog_path = *catalog;
    const std::string provider = args.panel.host;
    if (!stop) {
        // The provider is checked before the first request, so a catalogue that belongs to another
        // one costs no download.
        auto v = blocking_step<std::monostate>([&] { return verify_refresh_provider(catalog_path, provider); });
        if (!v) {
            if (v.error().stopped) stop = v.error().reason;
            else return fail(masked(v.error().text));
        }
    }

    // A failed list gets a report as well as an entry in failed_lists. The status at the end
    // compares the failed reports with all reports, so both must be filled.
    auto fail_list = [&](const std::string& name, const std::string& text) {
        const std::string t = masked(text);
        LOG_WARN("[CatalogRefresh] {}: failed ({})", name, t);
        ListReport lr;
        lr.list = name;
        lr.outcome = ListOutcome::Failed;
        report.lists.push_back(lr);
        report.failed_lists.push_back(name);
    };
    auto take_report = [&](const ListReport& lr) {
        LOG_INFO("[CatalogRefresh] {}: {} (+{} ~{} ↕{} -{}, {} new, {} unreadable{})", lr.list, outcome_log(lr.outcome),
                 lr.added, lr.changed, lr.moved, lr.removed, lr.new_items, lr.skipped_items,
                 lr.removal_skipped ? ", removals kept" : "");
        report.lists.push_back(lr);
    };
    // A download's error: true when the loop must end.
    auto take_download_error = [&](const std::string& name, const ListDownloadError& e) {
        // The loop learns of its end through `stop` and `rate_limited`, which it tests at the
        // start of each pass. A plain failure sets neither, so the lists after it still get their
        // turn.
        switch (e.kind) {
            case ListDownloadError::Kind::RateLimited:
                rate_limited = true;
                retry_after = e.retry_after;
                return;
            case ListDownloadError::Kind::Stopped: stop = e.reason; return;
            case ListDownloadError::Kind::Failed: fail_list(name, e.text); return;
        }
    };
    auto take_apply = [&](const std::string& name, const StepResult<ListReport>& r) {
        if (r) take_report(*r);
        else if (r.error().stopped) stop = r.error().reason;
        else fail_list(name, r.error().text);
    };

    // A title list is made ready, its download and the read of its stored
    // rows side by side, while the list before it is applied: downloads still
    // go one at a time, in the plan's order, each after the one before it
    // succeeded, so the panel sees the same requests; a stop during the apply
    // reaches the download through its stop watch. The first title list's
    // stored rows are read while the categories download, and its download
    // begins once theirs have ended, while they are applied (the category
    // apply writes no column that the stored rows hold). A title list's apply
    // begins once the list before it has been applied: it reads the list
    // behind its download's write position (told by the feed), takes the
    // stored rows once the list is read, and writes nothing unless the
    // download completes; lists are still applied one at a time.
    struct Download {
        Result<std::uint64_t, ListDownloadError> bytes;
        std::chrono::milliseconds took;
    };
    struct Ready {  // its tasks use this frame: waited for on every way out
        std::future<StoredRows> stored;
        std::future<Download> download;
        // Shared between the download, which reports its write position, and the apply, which
        // reads behind it.
        std::shared_ptr<ListFeed> feed = std::make_shared<ListFeed>();
        Ready() = default;
        Ready(Ready&&) = default;
        // Assigning over a Ready would drop its futures without the wait in the destructor, so
        // only move construction is allowed.
        Ready& operator=(Ready&&) = delete;
        ~Ready() {
            // Futures that were moved away are no longer valid, so a moved-from Ready waits for
            // nothing.
            if (download.valid()) download.wait();
            if (stored.valid()) stored.wait();
        }
    };
    auto read_stored = [&](Ready& r, const std::string& name) {
        const ListKind kind = list_kind_of_table(name).value_or(ListKind::Live);
        r.stored = core::rt::start_blocking([&catalog_path, kind] { return read_stored_rows_of(catalog_path, kind); });
    };
    auto start_download = [&](Ready& r, const std::string& name) {
        // The name and feed are captured by value because the Ready may be moved while the task
        // runs. The client, base URL and cache path are used by reference, which is why a Ready
        // must be waited for before this function ends.
        r.download = core::rt::start_blocking([&, name, feed = r.feed] {
            const auto started = std::chrono::steady_clock::now();
            auto bytes = download_refresh_list(*client, base_url + "&action=" + panel_action(name),
                                               cache / (name + ".json"), run_id, feed.get());
            return Download{std::move(bytes), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)};
        });
    };
    auto make_ready = [&](const std::string& name) {
        Ready r;
        read_stored(r, name);
        start_download(r, name);
        return r;
    };
    // Declared after everything its tasks refer to, so on an early exit it is destroyed, and
    // thereby waited for, before those go.
    std::optional<Ready> next;  // the list after the one being applied
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const std::string& name = plan[k];
        if (stop || rate_limited) break;
        if (name == "categories") {
            // With a title list to follow, its stored rows are read during the category downloads,
            // but its own download has to wait until theirs are over.
            const bool title_next = k + 1 < plan.size();  // categories come first; the rest are title lists
            if (title_next) {
                next.emplace();
                read_stored(*next, plan[k + 1]);
            }
            static const char* kCategoryLists[] = {"vod_categories", "series_categories", "live_categories"};
            std::vector<catalog::XtreamCategory> lists[3];
            bool ended = false;
            // The three lists share one file name in turn; each is read into memory before the
            // next is downloaded.
            const fs::path file = cache / "categories.json";
            for (int k = 0; k < 3 && !ended; ++k) {
                auto bytes = download_refresh_list(*client, base_url + "&action=" + panel_action(kCategoryLists[k]), file,
                                                   run_id);
                if (!bytes) {
                    take_download_error(name, bytes.error());
                    ended = true;
                    break;
                }
                auto read = blocking_step<std::vector<catalog::XtreamCategory>>(
                    [&] { return read_refresh_categories(file, run_id); });
                if (!read) {
                    if (read.error().stopped) stop = read.error().reason;
                    else fail_list(name, read.error().text);
                    // One list that fails gives up all three: the `continue` below skips the
                    // apply, so categories are never replaced from a partial set.
                    ended = true;
                    break;
                }
                report.bytes_downloaded += *bytes;
                lists[k] = std::move(read).value();
            }
            if (ended) continue;
            if (title_next) start_download(*next, plan[k + 1]);
            auto applied = blocking_step<ListReport>([&] {
                return apply_refresh_categories(catalog_path, provider, lists[0], lists[1], lists[2], run_id);
            });
            take_apply(name, applied);
            continue;
        }
        const ListKind kind = list_kind_of_table(name).value_or(ListKind::Live);
        const fs::path file = cache / (name + ".json");
        // This happens when the category pass stopped early: the stored rows were asked for, but
        // the download was never begun.
        if (next && !next->download.valid()) start_download(*next, name);  // the categories ended early
        // Nothing is prepared when this is the plan's first list or when the download before it
        // failed, so the work starts here.
        Ready ready = next ? std::move(*next) : make_ready(name);
        next.reset();
        // Declared after `ready` and so destroyed before it. The apply has then ended before the
        // feed and the stored rows it uses are gone.
        struct Applying {  // uses `ready`: waited for on every way out
            std::future<StepResult<ListReport>> step;
            ~Applying() {
                if (step.valid()) step.wait();
            }
        } applying{core::rt::start_blocking([&] {
            return apply_refresh_list(catalog_path, file, provider, kind, manual, stop_test, {}, ListUtf8::Unchecked,
                                      ready.feed.get(), &ready.stored);
        })};
        // The apply is already running; this waits for the download alone.
        Download got = ready.download.get();
        if (!got.bytes) {
            // The `continue` leaves through the guard above, which waits for the apply. The apply
            // has been told that the list is incomplete and writes nothing, so its result is not
            // looked at.
            take_download_error(name, got.bytes.error());
            continue;
        }
        report.bytes_downloaded += *got.bytes;
        // The next download starts as soon as this one has succeeded, while this list is still
        // being applied.
        if (k + 1 < plan.size() && plan[k + 1] != "categories") next.emplace(make_ready(plan[k + 1]));
        const auto downloaded = std::chrono::steady_clock::now();
        auto applied = step_outcome<ListReport>(applying.step);
        LOG_DEBUG("[CatalogRefresh] {}: downloaded in {} ms, applied {} ms after it", name, got.took.count(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - downloaded)
                      .count());
        take_apply(name, applied);
        // Removed only after the apply has ended, as it reads from this file.
        fs::remove(file, ec);
    }
    // A download begun before a stop ends through its stop watch; its file
    // goes with the folder.
    next.reset();
    fs::remove_all(cache, ec);

    // A stop outranks a rate limit, and either one skips the final step. Guide marks set by an
    // applied category list then stay for a later run.
    if (stop) {
        report_stop(report, *stop);
    } else if (rate_limited) {
        report.retry_after_sec = retry_after;
        report.status = "rate_limited";
    } else {
        auto fin = blocking_step<FinishOutcome>([&] { return finish_refresh(catalog_path, run_id); });
        std::optional<RefreshStop> final_stop;
        if (fin) {
            report.progress_relinks = fin->moves;
            report.epg_relinked = fin->relinked;
            if (fin->guide_error) {
                // The matcher failed: its marks stay, the step is reported failed.
                LOG_WARN("[CatalogRefresh] final step failed ({})", masked(*fin->guide_error));
                // "final" is added to failed_lists but gets no list report, so it does not enter
                // the count of failed lists below.
                report.failed_lists.push_back("final");
            }
        } else if (fin.error().stopped) {
            final_stop = fin.error().reason;
        } else {
            LOG_WARN("[CatalogRefresh] final step failed ({})", masked(fin.error().text));
            report.failed_lists.push_back("final");
        }
        // A stop found by the final step decides the status even if lists failed before it.
        if (final_stop) {
            report_stop(report, *final_stop);
        } else if (!report.failed_lists.empty()) {
            std::size_t failed_reports = 0;
            for (const auto& l : report.lists)
                if (l.outcome == ListOutcome::Failed) ++failed_reports;
            // Four failed reports out of four give "failed". One out of four, or none when just
            // the final step failed, gives "partial".
            const bool every_list_failed = failed_reports == report.lists.size();
            report.status = every_list_failed ? "failed" : "partial";
        } else {
            // One applied list is enough for "done"; lists that were all kept or unchanged give
            // "unchanged".
            bool applied = false;
            for (const auto& l : report.lists)
                if (l.outcome == ListOutcome::Applied) applied = true;
            report.status = applied ? "done" : "unchanged";
        }
    }
    const auto d = std::chrono::steady_clock::now() - started;
    report.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    LOG_INFO("[CatalogRefresh] End: {} in {} ms, {} bytes, {} progress relinked, {} channels linked", report.status,
             report.duration_ms, report.bytes_downloaded, report.progress_relinks.size(), report.epg_relinked);
    return report;
}

// ---- commands ----

namespace {
Reply refresh_catalog(Call& call) {
    RefreshArgs a;
    a.run_id = call.u64("runId");
    a.panel = xtream::panel_args(call);
    a.lists = call.opt_text_array("lists");
    a.mode = call.opt_text("mode");
    // Only an error result becomes an error reply. A busy, stopped or partly failed run is an
    // ordinary reply whose status says so.
    auto r = run_catalog_refresh(call.app, a);
    if (!r) return r.err();
    return r->to_json();
}

Reply copy_catalog_to_source(Call& call) {
    const std::string account = call.text("accountDbName");
    const std::string source = call.text("sourceDbName");
    // Both names are checked before a guard is taken or the source evicted, and each against its
    // own kind, so swapped names are refused where the two kinds differ.
    if (!storage::is_account_db_name(account)) return fail(storage::invalid_db_name_text(account));
    if (!storage::is_source_db_name(source)) return fail(storage::invalid_db_name_text(source));
    storage::CatalogWriterGuard writer;
    storage::DbActivityGuard activity = storage::lock_db_activity();
    // The source's entry in the app's open databases is dropped before the copy, with the activity
    // lock already held. Without a registry there is nothing to drop.
    if (call.app.databases()) storage::evict_database(*call.app.databases(), source);
    const fs::path folder = storage::app_data_dir(call.app);
    Result<CatalogCopyCounts> out = fail("");
    // An exception from the copy becomes an error text here, so the release below is reached on
    // that way too.
    try {
        out = core::rt::run_blocking([&] { return copy_account_catalog(folder, account, source); });
    } catch (const std::exception& e) {
        out = fail(std::string("Catalogue copy interrupted: ") + e.what());
    } catch (...) {
        out = fail("Catalogue copy interrupted: unknown failure");
    }
    // The activity lock is given back before the reply is built; the writer guard lasts until the
    // function returns.
    activity.release();
    if (!out) return out.err();
    return out->to_json();
}

}  // namespace

const CommandTable& refresh_commands() {
    // Built once, at the first call, and shared afterwards. The argument names must match those
    // the handlers read from the call.
    static const CommandTable table = {
        {"refresh_catalog",
         xtream::panel_command_args({{"runId", ArgType::U64}},
                                    {{"lists", ArgType::OptTextArray}, {"mode", ArgType::OptText}}),
         Runs::Task,
         refresh_catalog},
        {"copy_catalog_to_source",
         {{"accountDbName", ArgType::Text}, {"sourceDbName", ArgType::Text}},
         Runs::Task,
         copy_catalog_to_source},
    };
    return table;
}

}  // namespace zoq::refresh
