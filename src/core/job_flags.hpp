// The process-wide counters and flags that long jobs and their cancel or abort
// commands share. Every one is atomic; readers compare, writers only do what
// each comment says.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zoq::core {

// Raised by one by cancel_m3u_ingestion / cancel_catalog_ingestion; a running
// import captures the value at its start and stops when it differs.
extern std::atomic<std::uint64_t> M3U_CANCEL_GENERATION;
extern std::atomic<std::uint64_t> CATALOG_CANCEL_GENERATION;

// Highest refresh run id whose abort was asked for; never lowered.
extern std::atomic<std::uint64_t> REFRESH_ABORT_UP_TO;

// Wakes the waiting steps of running refreshes so that they test the watermark.
class AbortNotify {
public:
    void notify_all();
    // Waits until notified or until the time-out; returns the wake count seen.
    void wait_for(std::chrono::milliseconds timeout);
    std::uint64_t wakes() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t wakes_ = 0;
};
AbortNotify& REFRESH_ABORT_NOTIFY();

// Raises REFRESH_ABORT_UP_TO to at least run_id (compare-and-swap keeping the
// maximum), then wakes every waiter.
void request_refresh_abort(std::uint64_t run_id);

// Guide sync abort: set by abort_epg_sync, cleared by cancel_epg_abort and at
// the start of each sync.
extern std::atomic<bool> EPG_ABORT_REQUESTED;

// Fusion build: abort request, and the single-run flag of the build.
extern std::atomic<bool> FUSION_ABORT_REQUESTED;
extern std::atomic<bool> FUSION_BUILD_RUNNING;

// Full resets in progress; the fusion build stops when it finds this above zero.
extern std::atomic<std::uint64_t> FULL_RESET_IN_PROGRESS;

// Whether the last fresh preparation of the player's certificate bundle worked.
extern std::atomic<bool> MPV_TLS_READY;

// Lowers the single-run flag of a job on every way out of the run that raised
// it (the run found it down with flag.exchange(true)).
class RunningFlagRelease {
public:
    explicit RunningFlagRelease(std::atomic<bool>& flag) : flag_(flag) {}
    ~RunningFlagRelease() { flag_.store(false); }
    RunningFlagRelease(const RunningFlagRelease&) = delete;
    RunningFlagRelease& operator=(const RunningFlagRelease&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace zoq::core
