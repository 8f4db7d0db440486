// The task pool's choice of worker: calls that come one after another are
// run by the workers that went idle last, not by every idle worker in turn
// (each thread's caches and allocator arena then stay warm for the next call).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/task_pool.hpp"

namespace zoq::core {
namespace {

using namespace std::chrono_literals;

// Waits until the thread is asleep (its state in /proc "S") in three readings
// a millisecond apart: a worker whose task has returned is then waiting among
// the idle ones (a lock it meets on the way is held for microseconds, not
// across three readings). The bound only catches a hang.
bool wait_asleep(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    int asleep = 0;
    for (int i = 0; i < 30000 && asleep < 3; ++i) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        asleep = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S' ? asleep + 1 : 0;
        std::this_thread::sleep_for(1ms);
    }
    return asleep == 3;
}

TEST(TaskPools, TasksOneAfterAnotherKeepToTheWorkersIdleLast) {
    // Six tasks held together give the pool at least six workers.
    constexpr int kHeld = 6;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    std::vector<pid_t> workers;
    std::vector<std::future<void>> held;
    for (int i = 0; i < kHeld; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        held.push_back(done->get_future());
        rt::spawn([&, done] {
            std::unique_lock lock(m);
            ++started;
            workers.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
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
    for (pid_t tid : workers) ASSERT_TRUE(wait_asleep(tid)) << "a worker never went idle";

    // Then one task at a time, each given once the worker of the one before
    // is idle again: every one goes to that worker, the one that went idle
    // last. Woken in turn instead, all six workers would take turns.
    std::set<pid_t> ran_on;
    for (int i = 0; i < 30; ++i) {
        auto where = std::make_shared<std::promise<pid_t>>();
        auto got = where->get_future();
        rt::spawn([where] { where->set_value(static_cast<pid_t>(syscall(SYS_gettid))); });
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
        const pid_t tid = got.get();
        ran_on.insert(tid);
        ASSERT_TRUE(wait_asleep(tid)) << "the worker never went idle again";
    }
    EXPECT_EQ(ran_on.size(), 1u);
}

}  // namespace
}  // namespace zoq::core
