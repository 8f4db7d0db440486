// What an ingestion tells: the report replied by ingest_catalog (and by the
// playlist import), the "ingest-progress" events, and the notes that go both
// to the log and into the report.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/playback_relink.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace zoq {

// ---- report and progress (also replied and emitted by the playlist import) ----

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
void emit_ingest_progress(const App& app, const Json& payload);
using ProgressEmitter = std::function<void(const Json& payload)>;

// ---- notes ----

// Logs "[Ingestion] " + message at Info and appends the message to the list.
void note_write_log(std::vector<std::string>& logs, const std::string& message);
// The same at Warn, for the per-list notes of failures, retries and skipped entries.
void note_fetch_log(std::vector<std::string>& logs, const std::string& message);

}  // namespace zoq
