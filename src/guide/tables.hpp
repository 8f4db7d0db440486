// The guide's stored format inside a catalogue database: the connection
// settings, the guide schema batch (programmes, channels, kept channels and
// their indexes), the meta table, and the opening of a catalogue connection
// for guide work. Other guide modules and the page read these tables by name.
#pragma once

#include <filesystem>

#include "catalog/database.hpp"
#include "core/result.hpp"

namespace zoq::guide {

// busy_timeout 5000, journal_mode WAL, synchronous NORMAL, in that order.
extern const char* const kGuidePragmas;
// epg_programs with its two indexes (the older idx_epg_channel_start dropped),
// epg_channels, epg_kept_channels; all IF NOT EXISTS.
extern const char* const kGuideSchema;
extern const char* const kMetaTable;
// The staging table: the programme columns and key, no index.
extern const char* const kStagingTable;

// Opens (creating when missing) the catalogue at `path` read-write, without
// any schema of its own; the engine's error text (not sanitised).
Result<catalog::CatalogDb> open_guide_connection(const std::filesystem::path& path);

// Current time in Unix seconds / milliseconds (0 before 1970).
std::int64_t unix_now_seconds();
std::int64_t unix_now_millis();

}  // namespace zoq::guide
