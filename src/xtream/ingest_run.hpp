// Xtream catalogue ingestion: the command ingest_catalog and its run (the six
// lists downloaded at once, written in one guarded transaction, saved
// positions relinked), the catalogue writer with its guards, the relink of
// saved playback positions, the report and progress records shared with the
// playlist import, and the raw provider fetches iptv_fetch / iptv_fetch_public.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ingest_report.hpp"
#include "catalog/records.hpp"
#include "catalog/catalog_db.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq {

// ---- notes ----

// Logs "[Ingestion] " + message at Info and appends the message to the list.
void note_write_log(std::vector<std::string>& logs, const std::string& message);
// The same at Warn, for the per-list notes of failures, retries and skipped entries.
void note_fetch_log(std::vector<std::string>& logs, const std::string& message);

// ---- the writer ----

// The six lists of one ingestion, in list order; a failed list arrives empty.
struct CatalogLists {
    std::vector<XtreamMovie> movies;
    std::vector<XtreamSeries> series;
    std::vector<XtreamLive> live;
    std::vector<XtreamCategory> vod_categories;
    std::vector<XtreamCategory> series_categories;
    std::vector<XtreamCategory> live_categories;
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
Result<CatalogWriteCounts> write_xtream_catalog(CatalogDb& db, const CatalogLists& lists,
                                                std::vector<std::string>& failed_endpoints,
                                                std::vector<std::string>& logs);

// Notes the provider address (as received) under the meta key lastProvider,
// only in a per-source catalogue; a failure is only logged.
void record_last_provider(CatalogDb& db, std::string_view db_name, std::string_view provider);

// One-integer query (an EXISTS test): true above 0, and true when it fails.
bool query_exists(CatalogDb& db, const std::string& sql, const std::vector<std::string>& params = {});
// "SELECT COUNT(*) FROM " + a fixed table name; -1 when it fails.
std::int64_t count_rows(CatalogDb& db, std::string_view table);

// ---- relink ----

// Moves every saved film position whose stream id vanished to the film that
// now carries its TMDB id, in one transaction of its own; never fails (errors
// give a shorter or empty list) and logs nothing.
std::vector<ProgressRelink> relink_playback_progress(sqlite3* db);

// ---- the run and the commands ----

struct IngestArgs {
    std::string host;
    std::string username;
    std::string password;
    std::string db_name;
    std::string dns_provider;
};

Result<IngestReport> run_catalog_ingest(App& app, const IngestArgs& args);

// application/x-www-form-urlencoded bytes: letters, digits and *-._ kept,
// space as "+", every other byte as %XX (upper case).
std::string form_urlencode(std::string_view text);

// host without trailing "/" + "/player_api.php?username=...&password=..."
std::string panel_base_url(std::string_view host, std::string_view username, std::string_view password);

// ingest_catalog, iptv_fetch, iptv_fetch_public.
const CommandTable& ingestion_commands();

}  // namespace zoq
