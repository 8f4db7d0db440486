// The ingestion report as JSON, the progress event and the notes.
#include "xtream/ingest_report.hpp"

#include "core/log.hpp"

namespace zoq {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::ingestion";
}

// Starting from an explicit array makes an empty list come out as [] instead of the null of a
// default-constructed Json.
Json progress_relinks_json(const std::vector<ProgressRelink>& relinks) {
    Json out = Json::array();
    for (const auto& r : relinks) out.push_back(Json{{"from", r.from}, {"to", r.to}});
    return out;
}

// Each field is written on each call, zero counts and empty lists included, so the keys of the
// reply do not depend on how the run went.
Json IngestReport::to_json() const {
    Json j = Json::object();
    j["movies_count"] = movies_count;
    j["series_count"] = series_count;
    j["live_count"] = live_count;
    j["categories_count"] = categories_count;
    j["duration_ms"] = duration_ms;
    j["partial"] = partial;
    j["failed_endpoints"] = failed_endpoints;
    j["too_large_endpoints"] = too_large_endpoints;
    j["logs"] = logs;
    j["progress_relinks"] = progress_relinks_json(progress_relinks);
    return j;
}

void emit_ingest_progress(const App& app, const Json& payload) { app.emit(kIngestProgressEvent, payload); }

// The prefix goes only to the log line; the list keeps the bare message, which to_json later
// returns under logs.
void note_write_log(std::vector<std::string>& logs, const std::string& message) {
    LOG_INFO("[Ingestion] {}", message);
    logs.push_back(message);
}

void note_fetch_log(std::vector<std::string>& logs, const std::string& message) {
    LOG_WARN("[Ingestion] {}", message);
    logs.push_back(message);
}

}  // namespace zoq
