// Cancellable steps: a cancel before the call never starts the step, a cancel
// while it waits gives it up at the next tick and tells the step, a past
// deadline times out, another counter never stops it, and an abandoned wait
// for the activity lock leaves the lock to the next waiter.
#include <gtest/gtest.h>

#include <thread>

#include "db_file.hpp"
#include "fixture_http.hpp"
#include "core/cancellable.hpp"
#include "net/cancellable_stream.hpp"
#include "net/named_clients.hpp"
#include "storage/activity_lock.hpp"

namespace zoq::xtream {
namespace {

using namespace std::chrono_literals;

TEST(RunCancellable, StepValueWhenNothingStopsIt) {
    std::atomic<std::uint64_t> counter{0};
    auto watch = core::CancelWatch::start(counter, 600s);
    std::function<int(core::StepSignal&)> step = [](core::StepSignal&) { return 42; };
    auto out = core::run_cancellable(std::move(step), watch, watch.deadline);
    ASSERT_EQ(out.index(), 0u);
    EXPECT_EQ(std::get<0>(out), 42);
}

TEST(RunCancellable, CancelBeforeTheCallNeverStartsTheStep) {
    std::atomic<std::uint64_t> counter{0};
    auto watch = core::CancelWatch::start(counter, 600s);
    counter.fetch_add(1);
    std::atomic<bool> started{false};
    std::function<int(core::StepSignal&)> step = [&](core::StepSignal&) { started = true; return 1; };
    auto out = core::run_cancellable(std::move(step), watch, watch.deadline);
    ASSERT_EQ(out.index(), 1u);
    EXPECT_EQ(std::get<core::StepStop>(out), core::StepStop::Cancelled);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(started);
}

TEST(RunCancellable, CancelWhileWaitingStopsAtTheNextTickAndWakesTheStep) {
    std::atomic<std::uint64_t> counter{5};
    std::atomic<std::uint64_t> other{0};
    auto watch = core::CancelWatch::start(counter, 600s);
    auto woke = std::make_shared<std::atomic<bool>>(false);
    std::function<int(core::StepSignal&)> step = [woke](core::StepSignal& signal) {
        signal.sleep_for(30s);  // ended early once the call gives the step up
        *woke = signal.stopped();
        return 0;
    };
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        other.fetch_add(1);  // the other ingestion's counter changes nothing
        std::this_thread::sleep_for(300ms);
        counter.fetch_add(2);
    });
    const auto begun = core::SteadyClock::now();
    auto out = core::run_cancellable(std::move(step), watch, std::nullopt);
    const auto waited = core::SteadyClock::now() - begun;
    canceller.join();
    ASSERT_EQ(out.index(), 1u);
    EXPECT_EQ(std::get<core::StepStop>(out), core::StepStop::Cancelled);
    EXPECT_GE(waited, 600ms);  // not before the counter moved
    // Given up at a tick rather than at the end of the step's own 30 s.
    EXPECT_LT(waited, 30s);
    EXPECT_TRUE(test::wait_until([&] { return woke->load(); }, 60s));
}

TEST(RunCancellable, PastDeadlineTimesOut) {
    std::atomic<std::uint64_t> counter{0};
    auto watch = core::CancelWatch::start(counter, 600s);
    std::function<int(core::StepSignal&)> step = [](core::StepSignal& s) { s.sleep_for(30s); return 0; };
    auto out = core::run_cancellable(std::move(step), watch, core::SteadyClock::now() - 1s);
    ASSERT_EQ(out.index(), 1u);
    EXPECT_EQ(std::get<core::StepStop>(out), core::StepStop::TimedOut);
}

TEST(RaceActivityLock, AbandonedWaitLeavesTheLockToTheNextWaiter) {
    std::atomic<std::uint64_t> counter{0};
    auto watch = core::CancelWatch::start(counter, 600s);
    auto held = storage::lock_db_activity();
    std::optional<core::StepOutcome<storage::DbActivityGuard>> first;
    std::atomic<bool> returned{false};  // `first` is read only once the waiter is joined
    std::thread waiter([&] {
        first.emplace(storage::race_activity_lock(watch));
        returned = true;
    });
    std::this_thread::sleep_for(300ms);  // waits as long as the lock is held
    EXPECT_FALSE(returned.load());
    counter.fetch_add(1);
    waiter.join();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->index(), 1u);
    held.release();
    // The abandoned place in the queue does not hold up a later waiter.
    std::atomic<std::uint64_t> fresh{0};
    auto second = storage::race_activity_lock(core::CancelWatch::start(fresh, 600s));
    EXPECT_EQ(second.index(), 0u);
}

}  // namespace
}  // namespace zoq::xtream

namespace zoq::xtream {
namespace {

TEST(RaceStreamRequest, CancelAbandonsTheRequestAndReleasesTheHandler) {
    test::FixtureHttpServer srv(test::Routes{}.add("/slow", {[] {
        test::Reply r = test::Reply::text(200, std::string(4096, 'x'));
        r.chunk_size = 16;
        r.chunk_delay = std::chrono::milliseconds(50);
        return r;
    }()}));
    auto client = net::build_catalog_client("system", 10, 60);
    ASSERT_TRUE(client.ok());
    std::atomic<std::uint64_t> counter{0};
    auto watch = core::CancelWatch::start(counter, std::chrono::seconds(600));
    std::atomic<int> chunks{0};
    std::atomic<bool> returned{false};
    net::ResponseHandler handler;
    handler.on_body = [&](std::string_view) {
        EXPECT_FALSE(returned);  // never called once the race has returned
        if (++chunks == 3) counter.fetch_add(1);
        return net::Flow::Continue;
    };
    auto out = net::race_stream_request(*client, net::Request{srv.url("/slow")}, handler, watch, std::nullopt);
    returned = true;
    ASSERT_EQ(out.index(), 1u);
    EXPECT_EQ(std::get<core::StepStop>(out), core::StepStop::Cancelled);
    EXPECT_LT(chunks.load(), 256);  // not the whole body of 256 chunks
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace zoq::xtream
