// The guarded apply of the three category lists and the refresh's final step
// with the guide relink (categories.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/database.hpp"
#include "catalog/ingest_report.hpp"
#include "catalog/records.hpp"
#include "core/result.hpp"
#include "refresh/store.hpp"

namespace zoq::refresh {

namespace fs = std::filesystem;

StepResult<std::vector<catalog::XtreamCategory>> read_refresh_categories(const fs::path& file, std::uint64_t run_id);
StepResult<ListReport> refresh_categories(catalog::CatalogDb& db, const std::string& provider,
                                          const std::vector<catalog::XtreamCategory>& movies,
                                          const std::vector<catalog::XtreamCategory>& series,
                                          const std::vector<catalog::XtreamCategory>& live, const StopTest& stop);
StepResult<ListReport> apply_refresh_categories(const fs::path& catalog, const std::string& provider,
                                                const std::vector<catalog::XtreamCategory>& movies,
                                                const std::vector<catalog::XtreamCategory>& series,
                                                const std::vector<catalog::XtreamCategory>& live, std::uint64_t run_id);

// The final step: the moves made and the channels relinked; `guide_error`
// holds the matcher's failure (the "__pending" marks are then kept).
struct FinishOutcome {
    std::vector<catalog::ProgressRelink> moves;
    std::uint64_t relinked = 0;
    std::optional<std::string> guide_error;
};
StepResult<FinishOutcome> finish_refresh(const fs::path& catalog, std::uint64_t run_id);
// The pending-mode relink; the matcher's error when it failed (marks kept).
Result<std::uint64_t> relink_pending_channels(catalog::CatalogDb& db, std::int64_t now_ms);

}  // namespace zoq::refresh
