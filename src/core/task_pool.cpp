// Cached thread pools of the task runtime (see lib_runtime.hpp).
#include "core/task_pool.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zoq::rt {
namespace {

class CachedPool {
public:
    explicit CachedPool(const char* name) : name_(name) {}

    void submit(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ > 0) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::thread(&CachedPool::worker, this).detach();
    }

private:
    void worker() {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            while (queue_.empty()) {
                ++idle_;
                bool woke = cv_.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // release captures outside the lock
            lock.lock();
        }
    }

    const char* name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    int idle_ = 0;
    int threads_ = 0;
};

// Leaked on purpose: detached workers may still run while static destructors do.
CachedPool& workers() {
    static auto* pool = new CachedPool("zoq-task");
    return *pool;
}
CachedPool& blocking() {
    static auto* pool = new CachedPool("zoq-blocking");
    return *pool;
}

}  // namespace

void spawn(std::function<void()> task) { workers().submit(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking().submit(std::move(task)); }

}  // namespace zoq::rt
