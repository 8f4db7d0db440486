// The playlist import run behind ingest_m3u: argument checks, the stored copy
// of a device upload or the download of an http(s) address into a temporary
// file (bounded in time and size, cancellable), the cancellable wait for the
// activity lock, the catalogue load on the blocking pool, the report, the
// progress events and log lines, and the sweep of download files left by
// processes that are gone. Also the command table of the playlist import.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/ingest_report.hpp"
#include "core/app.hpp"
#include "core/cancellable.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::m3u {

inline constexpr std::uint64_t kMaxDownloadBytes = 536'870'912;  // 512 MiB
inline constexpr std::string_view kDownloadPrefix = "m3u_download_";

// Sequence numbers of this process's downloads, from 0.
extern std::atomic<std::uint64_t> M3U_DOWNLOAD_SEQ;
// "<process id>-<wall-clock nanoseconds>", built once per process.
const std::string& m3u_download_run_tag();

Result<catalog::IngestReport> run_m3u_ingest(core::App& app, std::string_view url, std::string_view db_name,
                                    std::string_view dns_provider);

// Deletes the download files ("m3u_download_<tag>_<n>.part") of processes
// that are no longer running; this process's own and those of another
// running process stay.
void sweep_stale_downloads(const std::filesystem::path& data_dir);

// True once M3U_CANCEL_GENERATION differs from the watch's start value.
bool m3u_cancel_requested(const core::CancelWatch& watch);

// ingest_m3u, m3u_file_write, m3u_file_finish, m3u_file_abort.
const CommandTable& m3u_commands();

}  // namespace zoq::m3u
