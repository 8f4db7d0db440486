// Schema upgrades of catalogue databases written by earlier versions: missing
// columns added one statement at a time, and the table "categories" rebuilt
// with the key (type, id) inside one immediate transaction. Works on one open
// connection; errors are the engine's ("error returned from database: ...").
#pragma once

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace zoq::storage {

// The column list the catalogue opener applies, in order; each failure (a
// column that exists, a table that does not) is ignored.
inline constexpr std::array<std::string_view, 9> CATALOG_COLUMN_UPGRADES = {
    "ALTER TABLE movies ADD COLUMN sort_order INTEGER DEFAULT 0",
    "ALTER TABLE series ADD COLUMN sort_order INTEGER DEFAULT 0",
    "ALTER TABLE live ADD COLUMN sort_order INTEGER DEFAULT 0",
    "ALTER TABLE categories ADD COLUMN sort_order INTEGER DEFAULT 0",
    "ALTER TABLE movies ADD COLUMN container_extension TEXT",
    "ALTER TABLE live ADD COLUMN epg_channel_id TEXT",
    "ALTER TABLE live ADD COLUMN matched_epg_id TEXT",
    "ALTER TABLE live ADD COLUMN match_method TEXT",
    "ALTER TABLE live ADD COLUMN geo_hint TEXT",
};

Result<bool> table_exists(sqlite3* db, std::string_view table);

// Executes each statement in order and drops every error.
template <std::size_t N>
void apply_column_upgrades(sqlite3* db, const std::array<std::string_view, N>& statements);
void apply_column_upgrade(sqlite3* db, std::string_view statement);

// True when "categories" has a declared key and none of its columns is "type".
Result<bool> categories_key_needs_upgrade(sqlite3* db);

// Rebuilds "categories" with the key (type, id); true when it did, false when
// nothing was to do. Must not be called inside a transaction of the same
// connection. Nothing is half-done: only the sort_order column may be added
// outside the transaction.
Result<bool> upgrade_categories_key(sqlite3* db);

// Opens the file on a connection of its own (busy time-out 5 s), runs
// upgrade_categories_key and closes it. Run on the blocking pool.
Result<bool> upgrade_categories_blocking(const std::filesystem::path& path);

template <std::size_t N>
void apply_column_upgrades(sqlite3* db, const std::array<std::string_view, N>& statements) {
    for (auto s : statements) apply_column_upgrade(db, s);
}

}  // namespace zoq::storage
