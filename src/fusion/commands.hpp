// The commands of the fusion index: build_fusion_index (one build at a time,
// its heavy work on the blocking pool, then the publication of the new file
// over the previous index) and abort_fusion_index. The full reset stops a
// build through stop_fusion_for_reset (storage/full_reset.hpp), which shares
// the process-wide flags of core/job_flags with the build.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "fusion/index_format.hpp"

namespace zoq::fusion {

// The stop predicate the build polls: FUSION_ABORT_REQUESTED.
bool fusion_stop_requested();

// write_fusion_index with fusion_stop_requested; runs on the blocking pool.
Result<FusionIndexStatus> build_fusion_index_blocking(const fs::path& folder, const std::string& index_name,
                                                      const std::vector<core::IndexSource>& sources);

// Puts "<index>.build-tmp" in place of the index: the new file is made durable
// first, then renamed over the previous index in one step, so that a crash at
// any point leaves one of the two whole.
Status publish_fusion_index(const fs::path& folder, const std::string& index_name);

inline constexpr std::string_view kFusionPreviousIndexHeld = "Fusion index: the previous index is still held";
inline constexpr std::string_view kFusionInterrupted = "Fusion index interrupted";

const CommandTable& fusion_commands();

}  // namespace zoq::fusion
