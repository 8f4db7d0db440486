// The blocking half of the fusion index build: writes a complete new index
// into "<index>.build-tmp", merging the account's source catalogues one after
// the other, each inside its own savepoint (categories, then films, series and
// live channels), and deletes the temporary file on every result but "built".
// Reads the sources through read-only connections of its own; never touches
// the index file itself (the command publishes the temporary file).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fusion/index_format.hpp"

namespace zoq::fusion {

// A built status, the stopped status, or an error text.
Result<FusionIndexStatus> write_fusion_index(const fs::path& folder, const std::string& index_name,
                                             const std::vector<core::IndexSource>& sources,
                                             const std::function<bool()>& stop_requested);

// One source's films ("movie") or series (any other kind) as offers of merged titles.
SourceOutcome write_source_titles(IndexWriteContext& ctx, sqlite3* source, const core::IndexSource& which,
                                  std::int64_t source_rank, std::string_view kind, const CategoryKeyMap& categories);
// One source's live channels as streams of merged channels.
SourceOutcome write_source_channels(IndexWriteContext& ctx, sqlite3* source, const core::IndexSource& which,
                                    std::int64_t source_rank, const CategoryKeyMap& categories);

}  // namespace zoq::fusion
