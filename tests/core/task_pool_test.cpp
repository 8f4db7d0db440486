// The task pool's choice of worker: calls that come one after another are
// run by the workers that went idle last, not by every idle worker in turn
// (each thread's caches and allocator arena then stay warm for the next call).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

    // Then one task at a time. The worker that ran a task may not be back
    // among the idle ones when the next task comes (on a loaded machine it
    // can be preempted in between), so the last two or three workers take
    // turns, and now and then another one runs a task; but most tasks go to
    // the two that ran the latest ones. Woken in turn instead, the six
    // workers would share the 60 tasks about evenly (some 20 for any two).
    std::map<std::thread::id, int> ran_on;
    constexpr int kTasks = 60;
    for (int i = 0; i < kTasks; ++i) {
        auto where = std::make_shared<std::promise<std::thread::id>>();
        auto got = where->get_future();
        rt::spawn([where] { where->set_value(std::this_thread::get_id()); });
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
        ++ran_on[got.get()];
    }
    std::vector<int> counts;
    for (const auto& [id, n] : ran_on) counts.push_back(n);
    std::sort(counts.rbegin(), counts.rend());
    const int two_busiest = counts[0] + (counts.size() > 1 ? counts[1] : 0);
    EXPECT_GE(two_busiest, kTasks * 2 / 3) << ran_on.size() << " workers ran the tasks";
}

}  // namespace
}  // namespace zoq::core
