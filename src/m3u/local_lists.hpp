// Playlists uploaded from the device: the folder "m3u_files" of the data
// folder with its upload files "<id>.part" and finished lists "<id>.m3u", the
// chunk protocol with its limits, the pruning of old copies, the local list
// address "zoq-file://<id>/..." and the opening of a stored copy for an
// import. File work runs under LOCAL_LISTS_LOCK (storage); files are opened
// relative to the folder's own descriptor and never through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace zoq::m3u {

namespace fs = std::filesystem;

inline constexpr std::string_view kLocalListsFolder = "m3u_files";
inline constexpr std::string_view kLocalListScheme = "zoq-file://";
inline constexpr std::size_t kMaxChunkText = 8'388'608;        // Base64 characters of one chunk
inline constexpr std::uint64_t kMaxLocalListBytes = 536'870'912;  // 512 MiB

inline constexpr std::string_view kInvalidLocalListId = "invalid local list id";
inline constexpr std::string_view kLocalListMissing = "local list missing";
inline constexpr std::string_view kUnexpectedLink = "local list: unexpected link";

// Exactly 32 characters of 0-9 and a-f; else "invalid local list id".
Status validate_local_list_id(std::string_view id);
// folder/m3u_files/<id>.part and <id>.m3u, after the id check.
Result<fs::path> local_list_part_path(const fs::path& data_dir, std::string_view id);
Result<fs::path> local_list_path(const fs::path& data_dir, std::string_view id);

// "local list: " + the short description of the error's kind.
std::string local_list_io_error(const std::error_code& ec);

// Standard Base64 with required, canonical padding; nothing when not.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Appends one Base64 chunk at `offset` (0 starts the upload over); the size
// of the upload file afterwards.
Result<std::uint64_t> write_local_list_chunk(const fs::path& data_dir, std::string_view id, std::uint64_t offset,
                                             std::string_view data);
// Turns "<id>.part" into "<id>.m3u", then keeps the 3 most recent other lists.
Status finish_local_list(const fs::path& data_dir, std::string_view id);
// Deletes "<id>.part" (a missing one is fine); never touches "<id>.m3u".
Status abort_local_list(const fs::path& data_dir, std::string_view id);

// Deletes upload files of other ids older than an hour and, with keep_recent,
// all but the 3 most recently modified finished lists of other ids. Never fails.
void prune_local_lists(const fs::path& lists_dir, std::string_view current_id, bool keep_recent);

// Nothing when the address is no local list address; its id when it is; the
// error "invalid local list id" when the scheme matches but the id does not.
Result<std::optional<std::string>> parse_local_list_url(std::string_view url);

// Nothing when the address is no local list address; else the path of the
// stored "<id>.m3u" (its modification time refreshed), or "local list
// missing", "local list: unexpected link", "invalid local list id".
Result<std::optional<fs::path>> open_local_list_copy(std::string_view url, const fs::path& data_dir);

}  // namespace zoq::m3u
