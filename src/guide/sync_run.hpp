// The guide sync behind fetch_and_parse_epg: one run at a time downloads the
// guide into "epg_download.tmp" (held under an exclusive lock) with progress
// and abort, then, under the activity lock and on the blocking pool, reads it
// into the catalogue database and replies the counts. Also the start-up
// removal of a download left by an earlier run, and the guide's command table.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"
#include "guide/records.hpp"
#include "guide/xmltv_reader.hpp"

namespace zoq::guide {

inline constexpr std::string_view kEpgTempFile = "epg_download.tmp";
inline constexpr std::uint64_t kEpgDownloadCap = 536870912;  // 512 MiB

extern std::atomic<bool> EPG_SYNC_RUNNING;

struct GuideSyncResult {
    std::uint64_t programs_count = 0;
    std::uint64_t channels_count = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t filtered_out = 0;
    Json to_json() const;
};

Result<GuideSyncResult> sync_epg(const core::App& app, const std::string& epg_url, const std::string& db_name,
                                 const std::string& dns_provider);

Result<XmltvParseCounts> parse_epg_file_blocking(const core::App* app, const std::filesystem::path& temp_path,
                                                 const std::filesystem::path& db_path, std::uint64_t downloaded,
                                                 const XmltvReadOptions& options = {});

void remove_leftover_epg_download(const core::App& app);

Reply fetch_and_parse_epg(Call& call);

// fetch_and_parse_epg, remap_epg, abort_epg_sync, cancel_epg_abort.
const CommandTable& guide_commands();

}  // namespace zoq::guide
