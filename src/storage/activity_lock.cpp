// The activity lock (a first-come-first-served mutex whose waiters can give
// up and leave the queue) and the catalogue-writer count. Calls only the
// standard library.
#include "storage/activity_lock.hpp"

#include <condition_variable>
#include <list>
#include <mutex>

namespace zoq::storage {

std::atomic<std::uint64_t> CATALOG_WRITERS{0};

struct DbActivityWait::Node {
    bool granted = false;
};

// One holder; waiters in a list in arrival order. A release hands the lock
// straight to the first waiter, so a late arrival can never overtake it.
class ActivityLock {
public:
    using NodePtr = std::shared_ptr<DbActivityWait::Node>;

    void enqueue(const NodePtr& node) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_ && queue_.empty()) {
            held_ = true;
            node->granted = true;
            return;
        }
        queue_.push_back(node);
    }

    bool wait_for(const NodePtr& node, std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, slice, [&] { return node->granted; });
    }

    void wait(const NodePtr& node) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return node->granted; });
    }

    // Leaves the queue; when the lock was granted meanwhile, passes it on.
    void abandon(const NodePtr& node) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (node->granted) {
            release_locked();
            return;
        }
        queue_.remove(node);
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        release_locked();
    }

private:
    void release_locked() {
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        queue_.front()->granted = true;  // held_ stays true: ownership moves
        queue_.pop_front();
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<NodePtr> queue_;
    bool held_ = false;
};

ActivityLock& DB_ACTIVITY_LOCK() {
    static auto* lock = new ActivityLock();  // never destroyed: guards may outlive static destruction
    return *lock;
}

// ---- guard ----

DbActivityGuard::DbActivityGuard(DbActivityGuard&& other) noexcept : lock_(other.lock_) {
    other.lock_ = nullptr;
}

DbActivityGuard& DbActivityGuard::operator=(DbActivityGuard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = other.lock_;
        other.lock_ = nullptr;
    }
    return *this;
}

DbActivityGuard::~DbActivityGuard() { release(); }

void DbActivityGuard::release() {
    if (lock_) {
        lock_->release();
        lock_ = nullptr;
    }
}

// ---- waiting ----

DbActivityWait::DbActivityWait() : node_(std::make_shared<Node>()) { DB_ACTIVITY_LOCK().enqueue(node_); }

DbActivityWait::~DbActivityWait() {
    if (!taken_) DB_ACTIVITY_LOCK().abandon(node_);
}

bool DbActivityWait::wait_for(std::chrono::milliseconds slice) {
    return DB_ACTIVITY_LOCK().wait_for(node_, slice);
}

void DbActivityWait::wait() { DB_ACTIVITY_LOCK().wait(node_); }

DbActivityGuard DbActivityWait::take() {
    wait();
    taken_ = true;
    return DbActivityGuard(&DB_ACTIVITY_LOCK());
}

DbActivityGuard lock_db_activity() {
    DbActivityWait wait;
    return wait.take();
}

std::optional<DbActivityGuard> lock_db_activity_until(const std::function<bool()>& should_stop,
                                                      std::chrono::milliseconds poll) {
    DbActivityWait wait;
    while (!wait.wait_for(poll))
        if (should_stop()) return std::nullopt;
    return wait.take();
}

// ---- writer count ----

CatalogWriterGuard::CatalogWriterGuard() { CATALOG_WRITERS.fetch_add(1); }

CatalogWriterGuard::~CatalogWriterGuard() {
    if (active_) CATALOG_WRITERS.fetch_sub(1);
}

CatalogWriterGuard::CatalogWriterGuard(CatalogWriterGuard&& other) noexcept : active_(other.active_) {
    other.active_ = false;
}

CatalogWriterGuard& CatalogWriterGuard::operator=(CatalogWriterGuard&& other) noexcept {
    if (this != &other) {
        if (active_) CATALOG_WRITERS.fetch_sub(1);
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

core::StepOutcome<DbActivityGuard> race_activity_lock(const core::CancelWatch& watch) {
    std::function<std::optional<DbActivityGuard>(core::StepSignal&)> step = [](core::StepSignal& signal) {
        // A place in the queue from now on; leaving this scope without the
        // lock leaves the queue (or hands a lock granted meanwhile on).
        DbActivityWait wait;
        while (!wait.wait_for(std::chrono::milliseconds(20)))
            if (signal.stopped()) return std::optional<DbActivityGuard>();
        if (signal.stopped()) return std::optional<DbActivityGuard>();
        return std::optional<DbActivityGuard>(wait.take());
    };
    auto outcome = core::run_cancellable(std::move(step), watch, std::nullopt);
    if (auto* stop = std::get_if<core::StepStop>(&outcome)) return *stop;
    auto& guard = std::get<0>(outcome);
    if (!guard) return core::StepStop::Cancelled;  // given up at the very moment it came
    return std::move(*guard);
}


}  // namespace zoq::storage
