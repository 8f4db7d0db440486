// Cancellable steps of the long jobs (the two catalogue ingestions): the
// run's CancelWatch (cancel counter generation and deadline), and
// run_cancellable, which runs one waiting step on a runtime worker and races it
// against the deadline and a 200 ms tick that looks at the cancel counter.
// A step given up is told so through its StepSignal, so that its own wait (an
// HTTP request, a pause, a place in the activity lock's queue) ends; its
// result, when it comes, is dropped. The raced waits built on it live beside
// what they wait for: race_activity_lock in storage/activity_lock.hpp,
// race_stream_request in net/cancellable_stream.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include "core/task_pool.hpp"

namespace zoq::core {

using SteadyClock = std::chrono::steady_clock;

// What a run lends to every waiting step: the cancel counter it watches, the
// counter's value when the run started, and the run's deadline.
struct CancelWatch {
    std::uint64_t start_generation = 0;
    const std::atomic<std::uint64_t>* counter = nullptr;
    SteadyClock::time_point deadline;

    static CancelWatch start(const std::atomic<std::uint64_t>& counter, SteadyClock::duration limit);
    // True once the counter no longer holds the start value.
    bool cancel_requested() const { return counter->load(std::memory_order_relaxed) != start_generation; }
};

// Why a step was given up.
enum class StepStop { TimedOut, Cancelled };

template <class T>
using StepOutcome = std::variant<T, StepStop>;

// The tick at which a waiting step looks at the cancel counter.
inline constexpr std::chrono::milliseconds kCancelTick{200};

struct StepCallState;

// What a running step sees of its call.
class StepSignal {
public:
    // True once the call has given the step up.
    bool stopped() const;
    // Runs f when the step is given up (on the thread that gives it up), or at
    // once when it already was. Used to end a blocking wait early.
    void on_stop(std::function<void()> f);
    // Sleeps for d, less when the step is given up; true when it slept fully.
    bool sleep_for(SteadyClock::duration d);

private:
    friend struct StepCallState;
    explicit StepSignal(StepCallState* state) : state_(state) {}
    StepCallState* state_;
};

// Shared by a call and its step; kept alive by both.
struct StepCallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool stopped = false;
    std::vector<std::function<void()>> stop_hooks;
    StepSignal signal{this};

    // Marks the step given up and runs its hooks.
    void give_up();
};

namespace cancel_detail {
// The first source examined at a wake-up: drawn uniformly among the three.
int rotation_start();
}  // namespace cancel_detail

// Runs `step` until it yields its value, the deadline passes (TimedOut) or a
// tick finds a cancel request (Cancelled). A cancel already requested ends
// the call at once without starting the step. When several sources are ready
// at one wake-up, the rotation decides which one wins.
template <class T>
StepOutcome<T> run_cancellable(std::function<T(StepSignal&)> step, const CancelWatch& watch,
                               std::optional<SteadyClock::time_point> deadline) {
    if (watch.cancel_requested()) return StepStop::Cancelled;
    struct State : StepCallState {
        std::optional<T> value;
    };
    auto state = std::make_shared<State>();
    rt::spawn([state, step = std::move(step)]() mutable {
        T value = step(state->signal);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->value.emplace(std::move(value));
        state->done = true;
        state->cv.notify_all();
    });

    auto next_tick = SteadyClock::now();  // the first tick is due at once
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        auto wake_at = next_tick;
        if (deadline && *deadline < wake_at) wake_at = *deadline;
        state->cv.wait_until(lock, wake_at, [&] { return state->done; });
        const auto now = SteadyClock::now();
        const bool ready[3] = {state->done, deadline.has_value() && now >= *deadline, now >= next_tick};
        const int first = cancel_detail::rotation_start();
        for (int k = 0; k < 3; ++k) {
            const int source = (first + k) % 3;
            if (!ready[source]) continue;
            if (source == 0) return std::move(*state->value);
            if (source == 1) {
                lock.unlock();
                state->give_up();
                return StepStop::TimedOut;
            }
            if (watch.cancel_requested()) {
                lock.unlock();
                state->give_up();
                return StepStop::Cancelled;
            }
            next_tick += kCancelTick;
            if (next_tick <= now) next_tick = now + kCancelTick;
            break;  // the tick is used up: back to waiting
        }
    }
}

// Test seams for the clock of the ingestions, each a factor in (0, 1] read
// once (unset or not a number in that range: 1). ZOQ_TEST_TIME_SCALE shortens
// the retry pauses; ZOQ_TEST_DEADLINE_SCALE shortens the run deadline. They
// are apart so that a test with short pauses keeps the full deadline, and
// does not time out on a slow or loaded machine.
double ingest_time_scale();
double ingest_deadline_scale();
SteadyClock::duration scaled(SteadyClock::duration d);           // a pause
SteadyClock::duration scaled_deadline(SteadyClock::duration d);  // the run deadline

}  // namespace zoq::core
