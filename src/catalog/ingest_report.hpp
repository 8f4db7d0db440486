// What both catalogue ingestions (Xtream and playlist) tell the page: the
// report they reply and the "ingest-progress" event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/json_text.hpp"

namespace zoq::catalog {

// A saved playback position moved from a vanished stream id to the stream now
// carrying the same TMDB id.
struct ProgressRelink {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

struct IngestReport {
    std::uint64_t movies_count = 0;
    std::uint64_t series_count = 0;
    std::uint64_t live_count = 0;
    std::uint64_t categories_count = 0;
    std::uint64_t duration_ms = 0;
    bool partial = false;
    std::vector<std::string> failed_endpoints;
    std::vector<std::string> too_large_endpoints;
    std::vector<std::string> logs;
    std::vector<ProgressRelink> progress_relinks;

    Json to_json() const;
};

Json progress_relinks_json(const std::vector<ProgressRelink>& relinks);

// The event of both ingestions; a payload holds only the keys of its moment
// (phase, endpoint, status, count, error, durationMs). Emission failures are ignored.
inline constexpr std::string_view kIngestProgressEvent = "ingest-progress";
void emit_ingest_progress(const core::App& app, const Json& payload);
using ProgressEmitter = std::function<void(const Json& payload)>;

}  // namespace zoq::catalog
