// Cancellable steps: the CancelWatch, the step signal, the rotation draw and
// the test clock seam.
#include "core/cancellable.hpp"

#include <cstdlib>
#include <string>

namespace zoq::core {

// A run's cancel counter and deadline are captured here, and a step is told when its caller gives
// it up. The step asks through StepSignal, while give_up sets the flag, wakes sleepers and runs
// the hooks; both sides meet under the state's mutex. The watch keeps a pointer to the counter,
// which must outlive it.
CancelWatch CancelWatch::start(const std::atomic<std::uint64_t>& counter, SteadyClock::duration limit) {
    CancelWatch w;
    w.deadline = SteadyClock::now() + limit;
    w.start_generation = counter.load(std::memory_order_relaxed);
    w.counter = &counter;
    return w;
}

bool StepSignal::stopped() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stopped;
}

void StepSignal::on_stop(std::function<void()> f) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->stopped) {
            state_->stop_hooks.push_back(std::move(f));
            return;
        }
    }
    // Already stopped: give_up has taken its hooks, so a stored one would not run. The lock is
    // released first because f may use the signal again.
    f();
}

bool StepSignal::sleep_for(SteadyClock::duration d) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate ignores spurious wake-ups and ends the sleep at once if the step was already
    // stopped.
    return !state_->cv.wait_for(lock, d, [&] { return state_->stopped; });
}

void StepCallState::give_up() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        // Taking the hooks out under the lock lets them run without it, and a second give_up finds
        // none left.
        hooks.swap(stop_hooks);
        cv.notify_all();
    }
    for (auto& hook : hooks) hook();
}

namespace cancel_detail {
int rotation_start() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return static_cast<int>(std::uniform_int_distribution<int>(0, 2)(engine));
}
}  // namespace cancel_detail

namespace {

double scale_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Trailing text such as 0.5x is refused, and the negated comparison also catches NaN.
    if (end == text || *end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
    return v;
}

SteadyClock::duration scale_by(SteadyClock::duration d, double scale) {
    if (scale == 1.0) return d;
    return std::chrono::duration_cast<SteadyClock::duration>(d * scale);
}

}  // namespace

double ingest_time_scale() {
    static const double scale = scale_from_env("ZOQ_TEST_TIME_SCALE");
    return scale;
}

double ingest_deadline_scale() {
    static const double scale = scale_from_env("ZOQ_TEST_DEADLINE_SCALE");
    return scale;
}

SteadyClock::duration scaled(SteadyClock::duration d) { return scale_by(d, ingest_time_scale()); }

SteadyClock::duration scaled_deadline(SteadyClock::duration d) { return scale_by(d, ingest_deadline_scale()); }

}  // namespace zoq::core
