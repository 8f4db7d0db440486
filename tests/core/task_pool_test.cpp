// The task pool's choice of worker: calls that come one after another are
// run by the workers that went idle last, not by every idle worker in turn
// (each thread's caches and allocator arena then stay warm for the next call).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/task_pool.hpp"

namespace zoq::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskPools, TasksOneAfterAnotherKeepToTheWorkersIdleLast) {
    // Six tasks held together give the pool at least six workers.
    constexpr int kHeld = 6;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    std::vector<std::future<void>> held;
    for (int i = 0; i < kHeld; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        held.push_back(done->get_future());
        rt::spawn([&, done] {
            std::unique_lock lock(m);
            ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            lock.unlock();
            done->set_value();
        });
    }
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == kHeld; }));
        release = true;
        cv.notify_all();
    }
    for (auto& f : held) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);

    // Then one task at a time: a worker may not be back among the idle ones
    // when the next task comes, so two (rarely three) of them take turns; the
    // other idle workers are left alone.
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 60; ++i) {
        auto where = std::make_shared<std::promise<std::thread::id>>();
        auto got = where->get_future();
        rt::spawn([where] { where->set_value(std::this_thread::get_id()); });
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
        ran_on.insert(got.get());
    }
    EXPECT_LE(ran_on.size(), 3u);
}

}  // namespace
}  // namespace zoq::core
