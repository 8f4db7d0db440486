// The Xtream catalogue writer: the six lists of one ingestion written in one
// guarded transaction, the provider note, and the one-value queries of the
// guards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/database.hpp"
#include "catalog/records.hpp"
#include "core/result.hpp"

namespace zoq::xtream {

// The six lists of one ingestion, in list order; a failed list arrives empty.
struct CatalogLists {
    std::vector<catalog::XtreamMovie> movies;
    std::vector<catalog::XtreamSeries> series;
    std::vector<catalog::XtreamLive> live;
    std::vector<catalog::XtreamCategory> vod_categories;
    std::vector<catalog::XtreamCategory> series_categories;
    std::vector<catalog::XtreamCategory> live_categories;
};

struct CatalogWriteCounts {
    std::uint64_t movies_written = 0;
    std::uint64_t series_written = 0;
    std::uint64_t live_written = 0;
    std::uint64_t categories_written = 0;
    bool movies_replaced = false;
    // Failures of the work after the commit (index re-creation, checkpoint):
    // the new catalogue is in place, these only leave it slower or the log longer.
    std::vector<std::string> after_commit_errors;
};

// Writes the lists in one BEGIN IMMEDIATE transaction behind the guards: an
// empty list never wipes stored rows, a film or series list whose TMDB ids
// fall below half of the stored count keeps the stored one. Appends notes to
// `logs` and guard markers to `failed_endpoints` (which it also reads, to
// tell a failed list from an empty one). After the commit it re-creates the
// indexes and truncates the write-ahead log. Errors roll everything back.
Result<CatalogWriteCounts> write_xtream_catalog(catalog::CatalogDb& db, const CatalogLists& lists,
                                                std::vector<std::string>& failed_endpoints,
                                                std::vector<std::string>& logs);

// Notes the provider address (as received) under the meta key lastProvider,
// only in a per-source catalogue; a failure is only logged.
void record_last_provider(catalog::CatalogDb& db, std::string_view db_name, std::string_view provider);

// "SELECT COUNT(*) FROM " + a fixed table name, for the diagnostic note; -1
// when it fails (the note shows it; no decision is taken on it).
std::int64_t count_rows(catalog::CatalogDb& db, std::string_view table);

}  // namespace zoq::xtream
