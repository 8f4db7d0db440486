// Cancellable steps: the CancelWatch, the step signal, the rotation draw, the
// cancellable wait for the activity lock and the test clock seam.
#include "xtream/cancellable.hpp"

#include <cstdlib>
#include <future>
#include <string>

namespace zoq {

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
    f();
}

bool StepSignal::sleep_for(SteadyClock::duration d) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return !state_->cv.wait_for(lock, d, [&] { return state_->stopped; });
}

void StepCallState::give_up() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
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

StepOutcome<DbActivityGuard> race_activity_lock(const CancelWatch& watch) {
    std::function<std::optional<DbActivityGuard>(StepSignal&)> step = [](StepSignal& signal) {
        // A place in the queue from now on; leaving this scope without the
        // lock leaves the queue (or hands a lock granted meanwhile on).
        DbActivityWait wait;
        while (!wait.wait_for(std::chrono::milliseconds(20)))
            if (signal.stopped()) return std::optional<DbActivityGuard>();
        if (signal.stopped()) return std::optional<DbActivityGuard>();
        return std::optional<DbActivityGuard>(wait.take());
    };
    auto outcome = run_cancellable(std::move(step), watch, std::nullopt);
    if (auto* stop = std::get_if<StepStop>(&outcome)) return *stop;
    auto& guard = std::get<0>(outcome);
    if (!guard) return StepStop::Cancelled;  // given up at the very moment it came
    return std::move(*guard);
}

StepOutcome<net::HttpResult<net::StreamOutcome>> race_stream_request(
    const net::HttpClient& client, net::Request request, const net::ResponseHandler& handler,
    const CancelWatch& watch, std::optional<SteadyClock::time_point> deadline) {
    // Ready when the step has returned, or when it is dropped unstarted (the
    // promise is then broken, which makes the future ready as well).
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> released = finished->get_future();
    using Out = net::HttpResult<net::StreamOutcome>;
    std::function<Out(StepSignal&)> step = [&client, &handler, request = std::move(request),
                                            finished = std::move(finished)](StepSignal& signal) {
        net::CancelToken token = request.cancel;
        signal.on_stop([token] { token.cancel(); });
        Out out = client.stream(request, handler);
        finished->set_value();
        return out;
    };
    auto outcome = run_cancellable(std::move(step), watch, deadline);
    if (std::holds_alternative<StepStop>(outcome)) released.wait();
    return outcome;
}

namespace {

double scale_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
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

}  // namespace zoq
