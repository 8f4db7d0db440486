// Guide progress events and the abort/cancel commands.
#include "guide/progress.hpp"

#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {

// Emits progress events and lets the frontend stop a sync through a shared atomic flag. The
// commands only set or clear the flag; work stops when running code next polls it.
void emit_epg_progress(const core::App* app, std::string_view phase, std::uint32_t progress, std::uint64_t count) {
    if (!app) return;
    app->emit(kEpgProgressEvent, Json{{"phase", std::string(phase)}, {"progress", progress}, {"count", count}});
}

// Relaxed order is enough for a plain yes or no that publishes no other data.
bool epg_abort_requested() { return core::EPG_ABORT_REQUESTED.load(std::memory_order_relaxed); }

Reply abort_epg_sync(Call&) {
    LOG_INFO("[EPG] Abort requested by frontend");
    core::EPG_ABORT_REQUESTED.store(true);
    return Json(nullptr);
}

Reply cancel_epg_abort(Call&) {
    LOG_INFO("[EPG] Abort cancelled by frontend");
    core::EPG_ABORT_REQUESTED.store(false);
    return Json(nullptr);
}

}  // namespace zoq::guide
