// remap_epg: links the live channels again to the guide channels already
// stored, then marks the guide for a new download when new links point to
// guide channels a filtered sync did not keep.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::guide {

Reply remap_epg(Call& call);

// The rows of epg_programs after the remap.
Result<std::int64_t> remap_epg_blocking(const std::filesystem::path& db_path, const core::App* app);

// Linked guide channels without programmes in a filtered guide; 0 when the
// guide is not filtered and on any failure.
std::int64_t count_linked_channels_without_programs(sqlite3* db);

// Writes epg_needs_resync = "1" when count_linked_channels_without_programs is above 0.
void flag_resync_for_new_links(sqlite3* db);

}  // namespace zoq::guide
