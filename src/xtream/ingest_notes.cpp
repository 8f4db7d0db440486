// The notes of an Xtream ingestion: logged and kept for the report.
#include "xtream/ingest_notes.hpp"

#include "core/log.hpp"
#include "xtream/log_target.hpp"

namespace zoq::xtream {

void note_write_log(std::vector<std::string>& logs, const std::string& message) {
    LOG_INFO("[Ingestion] {}", message);
    logs.push_back(message);
}

void note_fetch_log(std::vector<std::string>& logs, const std::string& message) {
    LOG_WARN("[Ingestion] {}", message);
    logs.push_back(message);
}

}  // namespace zoq::xtream
