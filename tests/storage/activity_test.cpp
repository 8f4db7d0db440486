// The activity lock (first come, first served; a waiter that gives up leaves
// the queue) and the catalogue-writer count (back to its value on every path).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "storage/activity_lock.hpp"
#include "storage/db_registry.hpp"
#include "storage/full_reset.hpp"
#include "core/job_flags.hpp"

using namespace zoq::storage;

namespace {

TEST(ActivityLock, WaitersAreServedInArrivalOrder) {
    auto holder = lock_db_activity();
    // Places are taken in the order A, B, C; each then waits on its own thread.
    std::vector<std::unique_ptr<DbActivityWait>> places;
    for (int i = 0; i < 3; ++i) places.push_back(std::make_unique<DbActivityWait>());
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 2; i >= 0; --i) {  // started in reverse, so thread start order cannot decide
        threads.emplace_back([&, i] {
            DbActivityGuard guard = places[static_cast<std::size_t>(i)]->take();
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    }
    holder.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ActivityLock, AWaiterThatGivesUpLeavesTheQueue) {
    auto holder = lock_db_activity();
    auto quitter = std::make_unique<DbActivityWait>();
    DbActivityWait next;
    EXPECT_FALSE(quitter->wait_for(std::chrono::milliseconds(1)));
    quitter.reset();  // leaves before the lock is free
    holder.release();
    EXPECT_TRUE(next.wait_for(std::chrono::seconds(10)));  // not held up by the quitter
    next.take();

    // Granted but never taken: the lock passes on at once.
    {
        auto holder2 = lock_db_activity();
        auto granted_unused = std::make_unique<DbActivityWait>();
        holder2.release();
        EXPECT_TRUE(granted_unused->wait_for(std::chrono::seconds(10)));
    }
    EXPECT_TRUE(DbActivityWait().wait_for(std::chrono::seconds(10)));
}

TEST(ActivityLock, LockUntilStopsWhenAskedAndRunsNoGuardedWork) {
    auto holder = lock_db_activity();
    std::atomic<int> polls{0};
    auto stopped = lock_db_activity_until([&] { return ++polls >= 2; }, std::chrono::milliseconds(5));
    EXPECT_FALSE(stopped.has_value());
    EXPECT_EQ(polls.load(), 2);
    holder.release();
    auto got = lock_db_activity_until([] { return false; });
    EXPECT_TRUE(got.has_value());
}

TEST(CatalogWriters, CountReturnsToItsValueOnEveryPath) {
    const auto before = CATALOG_WRITERS.load();
    auto failing_job = []() -> zoq::Status {
        CatalogWriterGuard writer;
        auto lock = lock_db_activity();
        return zoq::fail("write failed");
    };
    EXPECT_FALSE(failing_job().ok());
    EXPECT_EQ(CATALOG_WRITERS.load(), before);

    {
        CatalogWriterGuard downloading;  // counted while it does not hold the lock
        std::optional<CatalogWriterGuard> deleting;
        deleting.emplace();
        EXPECT_EQ(CATALOG_WRITERS.load(), before + 2);
        CatalogWriterGuard moved = std::move(*deleting);
        deleting.reset();
        EXPECT_EQ(CATALOG_WRITERS.load(), before + 2);
    }
    EXPECT_EQ(CATALOG_WRITERS.load(), before);

    // An abandoned writer: it gave up while waiting for the lock.
    {
        auto holder = lock_db_activity();
        std::thread abandoned([] {
            CatalogWriterGuard writer;
            auto lock = lock_db_activity_until([] { return true; }, std::chrono::milliseconds(1));
            EXPECT_FALSE(lock.has_value());
        });
        abandoned.join();
    }
    EXPECT_EQ(CATALOG_WRITERS.load(), before);
}

TEST(FullResetGuard, StopsTheFusionBuildAndLowersTheCountWhenDone) {
    const auto before = zoq::core::FULL_RESET_IN_PROGRESS.load();
    zoq::core::FUSION_ABORT_REQUESTED.store(false);
    zoq::core::FUSION_BUILD_RUNNING.store(true);
    std::thread build([] {
        while (!zoq::core::FUSION_ABORT_REQUESTED.load()) std::this_thread::yield();
        zoq::core::FUSION_BUILD_RUNNING.store(false);  // the build notices and ends
    });
    {
        auto guard = stop_fusion_for_reset();
        EXPECT_EQ(zoq::core::FULL_RESET_IN_PROGRESS.load(), before + 1);
        EXPECT_FALSE(zoq::core::FUSION_BUILD_RUNNING.load());
    }
    build.join();
    EXPECT_EQ(zoq::core::FULL_RESET_IN_PROGRESS.load(), before);
    EXPECT_TRUE(zoq::core::FUSION_ABORT_REQUESTED.load());  // stays set until the next build starts
}

}  // namespace
