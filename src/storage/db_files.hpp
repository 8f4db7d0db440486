// Database files of the application data folder: the three name patterns and
// their checks, the paths, companion, marker and temporary files of a
// database, the registry of database files this process holds open, safe
// deletion with retries and markers, the start-up sweep, and the local-list
// helpers shared with the playlist upload. Every function here is synchronous
// unless its comment says otherwise; none of them throws.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::storage {

namespace fs = std::filesystem;

// ---- names ----

// Lower-case hexadecimal UUID, hyphens at fixed places.
inline constexpr std::string_view UUID_PATTERN =
    "[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}";
// Anchored, case-sensitive patterns of the three kinds of database.
extern const std::string ACCOUNT_DB_NAME_PATTERN;  // zoqplayer_<uuid>.db
extern const std::string INDEX_DB_NAME_PATTERN;    // zoqidx_<uuid>.db
extern const std::string SOURCE_DB_NAME_PATTERN;   // zoqcat_<uuid>_<uuid>.db

bool is_account_db_name(std::string_view name);
bool is_index_db_name(std::string_view name);
bool is_source_db_name(std::string_view name);

// Success for a per-source catalogue or an account database name; otherwise
// "Invalid database name rejected: " + name. Index names are refused.
Status validate_db_name(std::string_view name);
std::string invalid_db_name_text(std::string_view name);

// "zoqidx_" + UUID + ".db" for an account database name; nothing otherwise.
std::optional<std::string> index_db_name(std::string_view account_db_name);

// The name starts with the prefix and is a per-source catalogue name.
bool is_source_catalog_of(std::string_view prefix, std::string_view name);

// ---- folders and paths ----

// The application data folder (on this platform also the configuration
// folder). When it cannot be resolved the process ends with
// "Failed to get app data dir".
fs::path app_data_dir(const core::App& app);

// validate_db_name, then folder / name; "Source catalogue deleted" when a
// deletion of that source catalogue is pending. Does not test that the file
// exists. Every writer handed a dbName goes through it.
Result<fs::path> resolve_db_path(const fs::path& folder, std::string_view name);
inline constexpr std::string_view kSourceCatalogDeleted = "Source catalogue deleted";

// True only for a per-source catalogue path with "<name>.delete-pending"
// beside it (any kind of entry). Account and index databases: always false.
bool is_deletion_pending(const fs::path& db_path);

// folder / (name + ".delete-pending")
fs::path deletion_marker_path(const fs::path& folder, std::string_view name);

// name, name + "-wal", name + "-shm": the files of a database, in handling order.
std::array<std::string, 3> db_file_names(std::string_view name);

// The account's per-source catalogues in the folder (an interrupted copy
// "<name>.copy-tmp" counts as its catalogue), sorted, without repeats. Empty
// for a name that is not an account database or a folder that cannot be read.
std::vector<std::string> list_source_catalogs(const fs::path& folder, std::string_view account_db_name);

// ---- database files held open by this process ----
//
// Linux deletes a file that is still open, where Windows refuses. Every SQLite
// connection this process opens registers its database file here for as long
// as it is open, and the deletion code treats a registered file (with its -wal
// and -shm companions) as held: it fails as Windows would, and the marker and
// retry paths take over instead of deleting a live database.

class HeldFileLease {
public:
    HeldFileLease() = default;
    explicit HeldFileLease(const fs::path& db_path);  // registers
    ~HeldFileLease();                                   // unregisters
    HeldFileLease(HeldFileLease&& other) noexcept;
    HeldFileLease& operator=(HeldFileLease&& other) noexcept;
    HeldFileLease(const HeldFileLease&) = delete;
    HeldFileLease& operator=(const HeldFileLease&) = delete;

private:
    std::string key_;
};

// True when the database file (or the database whose -wal / -shm / -journal
// companion this is) is open in this process.
bool is_db_file_held(const fs::path& path);

// Before a database file is created: removes a leftover "-wal" / "-shm" of that
// name, so that a foreign write-ahead log is never replayed into the new file.
// Fails when one of them cannot be removed (the error text is sanitised).
Status remove_stale_companions(const fs::path& db_path);

// ---- deletion (asynchronous where it pauses: it sleeps the calling task) ----

// Deletes name, -wal, -shm in order, at most 3 attempts per file with 200 ms
// pauses. When a file stays held, writes the marker and fails with
// "Failed to delete <file> after 3 attempts: <reason>" (sanitised); the files
// after it are not tried. A marker that existed before is left as it is.
Status remove_db_files(const fs::path& folder, std::string_view name);

// Writes the empty marker "<name>.delete-pending"; failure:
// "Failed to mark a source catalogue for deletion: " + reason (sanitised).
Status mark_for_deletion(const fs::path& folder, std::string_view name);

// At zoq_db_load, before the pool opens: an account database with a marker is
// deleted (one attempt per file) and the marker removed.
void finish_pending_account_reset(const fs::path& folder, std::string_view name);

// Delete "<name>.copy-tmp" / "<name>.build-tmp" and their "-journal" once each.
void remove_copy_leftovers(const fs::path& folder, std::string_view name);
void remove_build_leftovers(const fs::path& folder, std::string_view name);

// The start-up sweep of the data folder: leftover copy and build temporaries,
// pending deletions of source catalogues and indexes.
void cleanup_leftovers_at_startup(const fs::path& folder);

// ---- local lists (the folder "m3u_files") ----

// The process-wide lock of the folder "m3u_files": held by the playlist
// upload's file work and by clear_local_lists. Never held across a wait for
// another lock.
extern std::mutex LOCAL_LISTS_LOCK;

// Success, or "local list: unexpected link" when the path itself (not
// following links) is a symbolic link. A path that cannot be read passes.
Status ensure_not_link(const fs::path& path);

// Removes "m3u_files" in the folder with everything in it, under
// LOCAL_LISTS_LOCK; a link is left alone; errors are ignored.
void clear_local_lists(const fs::path& folder);

// ---- commands ----

// zoq_db_load, zoq_db_check, zoq_db_select, zoq_db_execute, zoq_db_close,
// delete_source_catalog, full_reset.
const CommandTable& storage_commands();

}  // namespace zoq::storage
