// The guide schema texts and the connection opener; see the header.
#include "guide/tables.hpp"

#include <chrono>

#include "storage/sqlite_pool.hpp"

namespace zoq::guide {

const char* const kGuidePragmas =
    "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

// Can run before each sync, since existing tables and their rows are left alone. The primary key
// allows one programme per channel and start time, and gives SQLite an index in that order.
const char* const kGuideSchema =
    "CREATE TABLE IF NOT EXISTS epg_programs ("
    " channel_id TEXT NOT NULL, title TEXT NOT NULL, start_ts INTEGER NOT NULL, stop_ts INTEGER NOT NULL,"
    " description TEXT, PRIMARY KEY (channel_id, start_ts));"
    "CREATE INDEX IF NOT EXISTS idx_epg_start ON epg_programs(start_ts);"
    "DROP INDEX IF EXISTS idx_epg_channel_start;"
    "CREATE INDEX IF NOT EXISTS idx_epg_channel_stop ON epg_programs(channel_id, stop_ts);"
    "CREATE TABLE IF NOT EXISTS epg_channels (id TEXT PRIMARY KEY NOT NULL, display_name TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS epg_kept_channels (id TEXT PRIMARY KEY NOT NULL);";

const char* const kMetaTable = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);";

// The drop clears a table that an interrupted run left behind; its rows would otherwise mix with
// the new ones.
const char* const kStagingTable =
    "DROP TABLE IF EXISTS epg_programs_staging;"
    "CREATE TABLE epg_programs_staging ("
    " channel_id TEXT NOT NULL, title TEXT NOT NULL, start_ts INTEGER NOT NULL, stop_ts INTEGER NOT NULL,"
    " description TEXT, PRIMARY KEY (channel_id, start_ts));";

Result<catalog::CatalogDb> open_guide_connection(const std::filesystem::path& path) {
    storage::DbOpenOptions options;
    options.create = true;
    options.busy_timeout_ms = 5000;
    options.foreign_keys = false;
    auto conn = storage::DbConnection::open(path, options);
    if (!conn) return fail(conn.error().message);
    return catalog::CatalogDb(std::move(conn).value());
}

std::int64_t unix_now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : s.count();
}

std::int64_t unix_now_millis() {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() < 0 ? 0 : ms.count();
}

}  // namespace zoq::guide
