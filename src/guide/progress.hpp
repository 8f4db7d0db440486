// The guide's progress event "epg-progress" and its abort commands. The abort
// flag itself (EPG_ABORT_REQUESTED) lives with the other job flags in core.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace zoq::guide {

inline constexpr std::string_view kEpgProgressEvent = "epg-progress";
inline constexpr std::string_view kEpgAborted = "EPG sync aborted by user";

// Sends {phase, progress, count}; nothing without an application handle.
void emit_epg_progress(const core::App* app, std::string_view phase, std::uint32_t progress, std::uint64_t count);

bool epg_abort_requested();

Reply abort_epg_sync(Call& call);
Reply cancel_epg_abort(Call& call);

}  // namespace zoq::guide
