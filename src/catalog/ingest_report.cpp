// The ingestion report's JSON form and the progress event.
#include "catalog/ingest_report.hpp"

#include "core/json_fields.hpp"

namespace zoq::catalog {

namespace {

// Turns an ingestion report into JSON through tables that pair each key with a member, and sends
// progress payloads to the page. The report's table calls progress_relinks_json for its nested
// list, which applies the relink table to the elements.
constexpr core::JsonField<ProgressRelink> kRelinkFields[] = {
    {"from", core::json_field<&ProgressRelink::from>},
    {"to", core::json_field<&ProgressRelink::to>},
};

using R = IngestReport;
// A member added to IngestReport stays out of the JSON until it has a row here. The relinks go
// through a function because their elements are structs with a field table of their own.
constexpr core::JsonField<IngestReport> kReportFields[] = {
    {"movies_count", core::json_field<&R::movies_count>},
    {"series_count", core::json_field<&R::series_count>},
    {"live_count", core::json_field<&R::live_count>},
    {"categories_count", core::json_field<&R::categories_count>},
    {"duration_ms", core::json_field<&R::duration_ms>},
    {"partial", core::json_field<&R::partial>},
    {"failed_endpoints", core::json_field<&R::failed_endpoints>},
    {"too_large_endpoints", core::json_field<&R::too_large_endpoints>},
    {"logs", core::json_field<&R::logs>},
    {"progress_relinks", core::json_field_via<&R::progress_relinks, progress_relinks_json>},
};

}  // namespace

Json progress_relinks_json(const std::vector<ProgressRelink>& relinks) {
    return core::json_array(relinks, kRelinkFields);
}

Json IngestReport::to_json() const { return core::json_object(*this, kReportFields); }

// The payload is passed on as given, with no key checked or added, so the caller builds it whole.
void emit_ingest_progress(const core::App& app, const Json& payload) { app.emit(kIngestProgressEvent, payload); }

}  // namespace zoq::catalog
