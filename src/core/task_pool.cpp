// Cached thread pools of the task runtime (see task_pool.hpp). Each pool owns
// its threads: an idle thread retires after a while and is joined by the
// pool, and stop() (or the pool's destructor) lets the queued and running
// tasks finish and joins every thread, so no worker is left running while the
// program's statics are destroyed.
#include "core/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace zoq::core::rt {
namespace {

constexpr std::string_view kLogTarget = "zoqplayer_lib::runtime";

// A task that throws must not end the process: the exception ends the task only.
void run_task(const std::function<void()>& task, const char* pool) {
    try {
        task();
    } catch (const std::exception& e) {
        LOG_ERROR("[Runtime] A task of {} failed: {}", pool, e.what());
    } catch (...) {
        LOG_ERROR("[Runtime] A task of {} failed", pool);
    }
}

class CachedPool {
public:
    explicit CachedPool(const char* name) : name_(name) {}
    ~CachedPool() { stop(); }
    CachedPool(const CachedPool&) = delete;
    CachedPool& operator=(const CachedPool&) = delete;

    void submit(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            // Only the exit path gets here; nothing is left to run it on.
            lock.unlock();
            run_task(task, name_);
            return;
        }
        join_retired();
        queue_.push_back(std::move(task));
        // Each queued task wakes one idle worker of its own, so tasks
        // submitted together never count the same one: a task beyond the
        // idle workers gets a thread of its own rather than waiting behind a
        // long one. The worker that went idle last is woken: its stack, its
        // allocator's arena and its caches are the warmest. Woken in turn
        // (one condition for all), every thread ran a share of the calls and
        // none was left to retire, and memory an earlier call had touched on
        // one thread was fresh on the next: a search of 270,000 rows took
        // 300-2,000 page faults more (10-40 ms here).
        if (!idle_.empty()) {
            Idle* next = idle_.back();
            idle_.pop_back();
            next->woken = true;
            next->cv.notify_one();
            return;
        }
        threads_.emplace_back(&CachedPool::worker, this);
    }

    // Lets every queued and running task finish (tasks they submit meanwhile
    // included) and joins every thread. Later tasks run on the caller's thread.
    void stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Idle* w : idle_) w->cv.notify_one();
        while (!threads_.empty()) {
            std::list<std::thread> all;
            all.swap(threads_);
            retired_.clear();
            lock.unlock();
            for (std::thread& t : all) {
                if (t.get_id() == std::this_thread::get_id()) t.detach();  // stop() from one of our tasks
                else t.join();
            }
            lock.lock();
        }
        stopped_ = true;
    }

private:
    void worker() {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock<std::mutex> lock(mutex_);
        Idle me;
        for (;;) {
            while (queue_.empty()) {
                if (stopping_) return retire();
                me.woken = false;
                idle_.push_back(&me);
                const bool woke = me.cv.wait_for(lock, std::chrono::seconds(10), [&] { return me.woken || stopping_; });
                if (!me.woken) std::erase(idle_, &me);  // not taken off by a submit
                if (!woke) return retire();
                // Woken with no task left (another worker took it first): idle again.
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            run_task(task, name_);
            task = nullptr;  // release captures outside the lock
            lock.lock();
        }
    }

    // Called with the lock held by a thread about to return: the next submit
    // (or stop) joins it.
    void retire() { retired_.push_back(std::this_thread::get_id()); }

    // Joins the threads that have retired. They hold the lock no more once
    // they are on the list, so joining under the lock cannot wait on us.
    void join_retired() {
        for (std::thread::id id : retired_) {
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() != id) continue;
                it->join();
                threads_.erase(it);
                break;
            }
        }
        retired_.clear();
    }

    // An idle worker, woken by the submit that takes it off the stack.
    struct Idle {
        std::condition_variable cv;
        bool woken = false;
    };

    const char* name_;
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread::id> retired_;
    std::vector<Idle*> idle_;  // the worker that went idle last on top
    bool stopping_ = false;
    bool stopped_ = false;
};

// The owners of the two pools' threads. Destroyed with the program's statics
// if stop() was not called first; the exit path calls stop() before that.
CachedPool& workers() {
    static CachedPool pool("zoq-task");
    return pool;
}
CachedPool& blocking() {
    static CachedPool pool("zoq-blocking");
    return pool;
}

}  // namespace

void spawn(std::function<void()> task) { workers().submit(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking().submit(std::move(task)); }

void stop() {
    workers().stop();
    blocking().stop();
}

}  // namespace zoq::core::rt
