// Poster service state, the two queues and their rules, the workers and the
// two commands. The queue's mutex is held only for queue and map work: file
// tests, downloads and events happen outside it.
#include "posters/service.hpp"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <system_error>
#include <thread>

#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "posters/cache.hpp"
#include "posters/log_target.hpp"

namespace zoq::posters {
namespace {
// Guards the pointer in service_cell(), not the service it points to: that object has its own
// mutexes for the queue and the emitter.
std::mutex& service_cell_mutex() {
    static std::mutex m;
    return m;
}
// Filled once; never destroyed (the detached workers use it until exit).
PosterService*& service_cell() {
    static PosterService* service = nullptr;
    return service;
}

// Never returns. An exception thrown inside a job is caught in process_poster_job and becomes a
// failure, so one bad image does not end the worker.
void poster_worker_loop(PosterService& service, const Result<net::HttpClient>& client) {
    for (;;) process_poster_job(service, next_poster_job(service), client);
}

Reply poster_prepare(Call& call) {
    PosterService* service = poster_service();
    if (!service) return fail(std::string(kPostersUnavailable));
    // The dispatcher runs this body on the blocking pool.
    return prepare_posters_blocking(*service, call.text_array("urls"), call.u32("width"), call.boolean("urgent"))
        .to_json();
}

// States are forgotten before the files are removed, so posters marked Failed can be queued again
// by the next poster_prepare. A missing folder counts as success.
Reply poster_cache_clear(Call& call) {
    if (PosterService* service = poster_service()) forget_poster_states(*service);
    auto folder = posters_dir(call.app);
    if (!folder) return Json();
    std::error_code ec;
    // symlink_status looks at the entry itself: a link in place of the folder is seen as a link,
    // and remove_all then removes that link without touching its target.
    auto status = std::filesystem::symlink_status(*folder, ec);
    if (ec || !std::filesystem::exists(status)) return Json();  // no folder
    std::filesystem::remove_all(*folder, ec);
    if (ec) return fail(ec.message());
    return Json();
}

constexpr core::JsonField<PosterPrepareReply> kPrepareReplyFields[] = {
    {"ready", core::json_field<&PosterPrepareReply::ready>},
    {"failed", core::json_field<&PosterPrepareReply::failed>},
    {"dropped", core::json_field<&PosterPrepareReply::dropped>},
};

}  // namespace

Json PosterPrepareReply::to_json() const { return core::json_object(*this, kPrepareReplyFields); }

PosterService* poster_service() {
    std::lock_guard lock(service_cell_mutex());
    return service_cell();
}

void emit_poster_event(const core::App& app, const std::string& url, bool ok) {
    try {
        Json payload = Json::object();
        payload["u"] = url;
        app.emit(ok ? "poster-ready" : "poster-failed", payload);
    } catch (...) {
        // No window left to hear it: the event is dropped.
    }
}

void init_poster_service(const core::App& app) {
    auto folder = posters_dir(app);
    if (!folder) return;
    auto emitter = std::make_shared<const PosterEmitter>(
        [app](const std::string& url, bool ok) { emit_poster_event(app, url, ok); });
    std::lock_guard lock(service_cell_mutex());
    PosterService*& cell = service_cell();
    // A service already exists: only its emitter changes, and folder, queues and workers stay. A
    // worker in the middle of an event holds its own shared_ptr, so the replaced emitter lives
    // until that call ends.
    if (cell) {
        std::lock_guard emitter_lock(cell->emitter_mutex);
        cell->emitter = std::move(emitter);
        return;
    }
    // Folder and emitter are filled in before the pointer is stored, all under the cell's mutex,
    // so poster_service() returns either null or a complete service.
    auto* service = new PosterService();
    service->folder = std::move(*folder);
    service->emitter = std::move(emitter);
    cell = service;
}

// Sorts the addresses in two passes: file tests without the lock, then queue work under it. An
// address already queued or running appears in neither ready nor failed; its outcome is left to
// the event sent by process_poster_job.
PosterPrepareReply enqueue_posters(PosterService& service, const std::vector<std::string>& urls,
                                   std::uint32_t width, bool urgent) {
    // Clamped first because the file name is derived from the width: the name tested on disk, the
    // key in states and the job must all agree.
    width = clamp_poster_width(width);
    PosterPrepareReply reply;
    std::vector<PosterJob> candidates;
    for (const auto& url : urls) {
        if (!is_http_url(url)) {
            reply.failed.push_back(url);
            continue;
        }
        std::string name = poster_file_name(width, url);
        std::error_code ec;
        // The answer may be out of date once the lock is taken. If a worker writes the file in
        // between, the job is queued anyway and run_job finds the cached poster without
        // downloading. A failed test counts as not ready.
        if (std::filesystem::is_regular_file(service.folder / name, ec)) {
            reply.ready.push_back(url);
            continue;
        }
        candidates.push_back({url, std::move(name), width});
    }

    {
        std::lock_guard lock(service.mutex);
        PosterQueue& q = service.queue;
        // Only jobs still waiting lose their state. Running and Failed entries stay, as does the
        // urgent queue. The erase must come before the candidates are examined, otherwise a poster
        // asked for again would look Queued while being in no queue.
        if (!urgent) {
            // A new ordinary request replaces the whole ordinary queue.
            for (const auto& job : q.normal) q.states.erase(job.name);
            q.normal.clear();
        }
        std::vector<PosterJob> promoted;
        // Moves the waiting job of that name into promoted and returns at once, since the erase
        // invalidates the iterator. False when the queue has no such job.
        auto take_from = [&](std::deque<PosterJob>& from, const std::string& name) {
            for (auto it = from.begin(); it != from.end(); ++it) {
                if (it->name != name) continue;
                promoted.push_back(std::move(*it));
                from.erase(it);
                return true;
            }
            return false;
        };
        for (auto& job : candidates) {
            auto state = q.states.find(job.name);
            if (state == q.states.end()) {
                q.states.emplace(job.name, PosterJobState::Queued);
                if (urgent) promoted.push_back(std::move(job));
                else q.normal.push_back(std::move(job));
            } else if (state->second == PosterJobState::Failed) {
                // A failed poster is not tried again until forget_poster_states clears the map.
                reply.failed.push_back(job.url);
            } else if (state->second == PosterJobState::Queued && urgent) {
                // An address repeated within one urgent request is found in neither queue, because
                // its job is already in promoted; both searches return false and it is kept once.
                if (!take_from(q.normal, job.name)) take_from(q.urgent, job.name);
            }
        }
        // The newest urgent request goes ahead of the older ones, in the order the page gave.
        q.urgent.insert(q.urgent.begin(), std::make_move_iterator(promoted.begin()),
                        std::make_move_iterator(promoted.end()));
        // The cap cuts from the back, so the oldest urgent jobs go first: 190 waiting plus 30 new
        // make 220, and the last 20 are dropped. Erasing their state lets the page ask for them
        // again.
        while (q.urgent.size() > kUrgentQueueCap) {
            q.states.erase(q.urgent.back().name);
            reply.dropped.push_back(std::move(q.urgent.back().url));
            q.urgent.pop_back();
        }
    }
    service.wake.notify_all();
    return reply;
}

PosterPrepareReply prepare_posters_blocking(PosterService& service, const std::vector<std::string>& urls,
                                            std::uint32_t width, bool urgent) {
    const auto& client = poster_http_client();
    // Concurrent first callers wait here until the sweep is finished and the threads are launched,
    // so no job is queued while the sweep is deleting.
    std::call_once(service.workers_started, [&] { start_poster_workers(service, client); });
    return enqueue_posters(service, urls, width, urgent);
}

void start_poster_workers(PosterService& service, const Result<net::HttpClient>& client) {
    // The sweep reads and deletes through the folder's descriptor, opened
    // without following a link: a link in place of the folder is left alone.
    if (const int dir = open_posters_folder(service.folder, false); dir >= 0) {
        std::size_t count = 0;
        // closedir also closes the descriptor given to fdopendir, hence the duplicate: dir itself
        // must stay open for unlinkat.
        if (DIR* listing = ::fdopendir(::dup(dir))) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                // Transient files are left by a run that stopped before the rename: "a.0.part" is
                // deleted, while "a.jpg" is counted towards the limit.
                if (name.size() > 5 && name.ends_with(".part")) ::unlinkat(dir, entry->d_name, 0);
                else ++count;
            }
            ::closedir(listing);
        }
        ::close(dir);
        if (count > kSweepEntryLimit && !posters_folder_is_link(service.folder)) {
            std::error_code ignored;
            std::filesystem::remove_all(service.folder, ignored);  // removes a link itself, never its target
        }
    } else if (errno == ELOOP) {
        LOG_WARN("[Affiches] Le dossier des affiches est un lien symbolique : il n'est pas nettoyé");
    }
    // A thread that cannot be started is logged and the loop goes on, so the service may run with
    // fewer workers.
    for (int i = 0; i < kPosterWorkers; ++i) {
        try {
            std::thread worker([&service, &client, i] {
                // Linux accepts at most 15 characters in a thread name; "zoq-affiches-0" has 14.
                std::string name = "zoq-affiches-" + std::to_string(i);
                pthread_setname_np(pthread_self(), name.c_str());
                poster_worker_loop(service, client);
            });
            worker.detach();
        } catch (const std::system_error& e) {
            LOG_WARN("[Affiches] Fil de préparation non lancé : {}", e.code().message());
        }
    }
}

PosterJob next_poster_job(PosterService& service) {
    std::unique_lock lock(service.mutex);
    PosterQueue& q = service.queue;
    // One notify_all may wake several workers for a single job; the condition is tested again
    // under the mutex, and those that find both queues empty go back to sleep.
    service.wake.wait(lock, [&] { return !q.urgent.empty() || !q.normal.empty(); });
    std::deque<PosterJob>& from = q.urgent.empty() ? q.normal : q.urgent;
    PosterJob job = std::move(from.front());
    from.pop_front();
    // Marked under the same lock as the removal, so enqueue_posters cannot see the job as Queued
    // once it has left its queue. The assignment also recreates an entry that forget_poster_states
    // removed meanwhile.
    q.states[job.name] = PosterJobState::Running;
    return job;
}

void forget_poster_states(PosterService& service) {
    std::lock_guard lock(service.mutex);
    service.queue.states.clear();
}

const CommandTable& posters_commands() {
    static const CommandTable table = {
        {"poster_prepare",
         {{"urls", ArgType::TextArray}, {"width", ArgType::U32}, {"urgent", ArgType::Bool}},
         Runs::TaskBlocking,
         poster_prepare},
        {"poster_cache_clear", {}, Runs::TaskBlocking, poster_cache_clear},
    };
    return table;
}

}  // namespace zoq::posters
