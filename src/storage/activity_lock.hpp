// The two process-wide guards of long database jobs: the activity lock
// DB_ACTIVITY_LOCK (one holder, waiters served strictly first come, first
// served) and the catalogue-writer count CATALOG_WRITERS.
//
// Use, in every catalogue writer, in this order:
//     CatalogWriterGuard writer;                 // raise the count first
//     ... downloads ...
//     DbActivityGuard lock = lock_db_activity(); // then wait for the lock
//     ... database work ...
//   (the lock is released no later than the count is lowered: destroy the
//   DbActivityGuard first, or let scope order do it.)
//
// A waiter that must be able to give up (the ingestions poll their cancel
// flag every 200 ms while they wait) takes a place in the queue and waits in
// slices; destroying the place without having taken the lock leaves the queue,
// so the next waiter is not held up and the guarded work never runs:
//     DbActivityWait wait;                       // joins the queue now
//     while (!wait.wait_for(std::chrono::milliseconds(200)))
//         if (cancelled()) return stopped;       // ~DbActivityWait leaves the queue
//     DbActivityGuard lock = wait.take();
// or, equivalently, lock_db_activity_until(should_stop).
//
// Never ask for the lock while holding it (that waits for ever). A holder may
// take the write side of ZoqDatabases (evict_database), never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/cancellable.hpp"

namespace zoq::storage {

class ActivityLock;  // the lock behind DB_ACTIVITY_LOCK (activity_lock.cpp)

// The process-wide activity lock (statically initialised, never destroyed).
ActivityLock& DB_ACTIVITY_LOCK();

// Proof of holding DB_ACTIVITY_LOCK; releases it when destroyed. Move-only.
class DbActivityGuard {
public:
    DbActivityGuard(DbActivityGuard&& other) noexcept;
    DbActivityGuard& operator=(DbActivityGuard&& other) noexcept;
    DbActivityGuard(const DbActivityGuard&) = delete;
    DbActivityGuard& operator=(const DbActivityGuard&) = delete;
    ~DbActivityGuard();
    // Releases early (the destructor then does nothing).
    void release();

private:
    friend class DbActivityWait;
    explicit DbActivityGuard(ActivityLock* lock) : lock_(lock) {}
    ActivityLock* lock_;
};

// A place in the queue of DB_ACTIVITY_LOCK, taken at construction.
class DbActivityWait {
public:
    DbActivityWait();
    ~DbActivityWait();  // leaves the queue, or gives the lock on when it was granted but not taken
    DbActivityWait(const DbActivityWait&) = delete;
    DbActivityWait& operator=(const DbActivityWait&) = delete;

    // Waits at most `slice` for the lock; true once it is this waiter's.
    bool wait_for(std::chrono::milliseconds slice);
    // Waits without limit.
    void wait();
    // The guard; only after wait_for returned true or wait returned. Once.
    DbActivityGuard take();

    struct Node;  // the queue entry (activity_lock.cpp)

private:
    std::shared_ptr<Node> node_;
    bool taken_ = false;
};

// Waits, first come first served and without time-out, and takes the lock.
DbActivityGuard lock_db_activity();

// Waits like lock_db_activity, but tests should_stop every `poll` while it
// waits; when it returns true the wait is abandoned (the queue is left) and
// the result is empty.
std::optional<DbActivityGuard> lock_db_activity_until(
    const std::function<bool()>& should_stop,
    std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// The wait for the lock as a cancellable step of an ingestion, given up on a
// cancel (no deadline): an abandoned wait leaves the lock's queue without
// taking the lock.
core::StepOutcome<DbActivityGuard> race_activity_lock(const core::CancelWatch& watch);

// Number of catalogue writers running now; changed only through
// CatalogWriterGuard (sequentially consistent increment and decrement). Read
// with CATALOG_WRITERS.load(); above zero means some writer is running.
extern std::atomic<std::uint64_t> CATALOG_WRITERS;

// Raises CATALOG_WRITERS at construction and lowers it when destroyed, on
// every path. Move-only.
class CatalogWriterGuard {
public:
    CatalogWriterGuard();
    ~CatalogWriterGuard();
    CatalogWriterGuard(CatalogWriterGuard&& other) noexcept;
    CatalogWriterGuard& operator=(CatalogWriterGuard&& other) noexcept;
    CatalogWriterGuard(const CatalogWriterGuard&) = delete;
    CatalogWriterGuard& operator=(const CatalogWriterGuard&) = delete;

private:
    bool active_ = true;
};

}  // namespace zoq::storage
