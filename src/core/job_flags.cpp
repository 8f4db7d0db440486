// Definitions of the process-wide counters and flags of job_flags.hpp.
#include "core/job_flags.hpp"

namespace zoq::core {

// Holds the state that long jobs and their cancel commands share. For refreshes, the watermark is
// raised before the waiters are notified, so a step woken by that call finds the new value.
std::atomic<std::uint64_t> M3U_CANCEL_GENERATION{0};
std::atomic<std::uint64_t> CATALOG_CANCEL_GENERATION{0};
std::atomic<std::uint64_t> REFRESH_ABORT_UP_TO{0};
std::atomic<bool> EPG_ABORT_REQUESTED{false};
std::atomic<bool> FUSION_ABORT_REQUESTED{false};
std::atomic<bool> FUSION_BUILD_RUNNING{false};
std::atomic<std::uint64_t> FULL_RESET_IN_PROGRESS{0};
std::atomic<bool> MPV_TLS_READY{false};

void AbortNotify::notify_all() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakes_;
    }
    cv_.notify_all();
}

void AbortNotify::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t seen = wakes_;
    // Comparing counts filters out spurious wake-ups; notifications made before the call do not
    // end the wait.
    cv_.wait_for(lock, timeout, [&] { return wakes_ != seen; });
}

std::uint64_t AbortNotify::wakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
}

AbortNotify& REFRESH_ABORT_NOTIFY() {
    static AbortNotify notify;  // created on first use
    return notify;
}

void request_refresh_abort(std::uint64_t run_id) {
    std::uint64_t cur = REFRESH_ABORT_UP_TO.load();
    // A failed exchange reloads cur, so the loop also ends when another thread stores a higher id:
    // with 7 stored, a request for 5 changes nothing.
    while (cur < run_id && !REFRESH_ABORT_UP_TO.compare_exchange_weak(cur, run_id)) {
    }
    REFRESH_ABORT_NOTIFY().notify_all();
}

}  // namespace zoq::core
