// The ingestion report's JSON form and the progress event.
#include "catalog/ingest_report.hpp"

namespace zoq {

Json progress_relinks_json(const std::vector<ProgressRelink>& relinks) {
    Json out = Json::array();
    for (const auto& r : relinks) out.push_back(Json{{"from", r.from}, {"to", r.to}});
    return out;
}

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

}  // namespace zoq
