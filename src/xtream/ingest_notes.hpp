// The notes of an Xtream ingestion, which go both to the log and into the
// report (catalog/ingest_report.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ingest_report.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"

namespace zoq::xtream {

// ---- notes ----

// Logs "[Ingestion] " + message at Info and appends the message to the list.
void note_write_log(std::vector<std::string>& logs, const std::string& message);
// The same at Warn, for the per-list notes of failures, retries and skipped entries.
void note_fetch_log(std::vector<std::string>& logs, const std::string& message);

}  // namespace zoq::xtream
