// Safe deletion of database files: three attempts per file with pauses, the
// deletion marker when a file stays held, the finishing of an account reset at
// the next load, the removal of copy and build leftovers, and the start-up
// sweep. Calls the held-files aware file deletion and the sanitiser.
#include <chrono>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "storage/db_files.hpp"
#include "storage/file_ops.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "storage/log_target.hpp"

namespace zoq::storage {
namespace {
// Role texts of the three files of a database, in handling order.
constexpr std::string_view kRoles[] = {"base", "journal WAL", "mémoire partagée"};
// Counts the first try too: a file that stays held fails at attempts 1, 2 and 3 with a pause after
// the first two, so it costs 400 ms of sleep. The log and error texts in remove_db_files spell out
// the 3 by hand and must follow a change here.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

// Truncates a file that already exists, so writing the same marker twice is harmless. The default
// error_code means success; EIO stands in when the stream failed without setting errno.
std::error_code write_empty_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::error_code(errno ? errno : EIO, std::generic_category());
    // Closing by hand lets a failed close show in the stream state; the destructor would drop it.
    out.close();
    if (!out) return std::error_code(EIO, std::generic_category());
    return {};
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Deletes each existing file of the database once; true when none failed.
bool delete_db_files_once(const fs::path& folder, std::string_view name) {
    bool all = true;
    // A failure does not end the loop, so one held file does not spare the others. Absent files
    // count as done.
    for (const auto& file : db_file_names(name)) {
        fs::path path = folder / file;
        if (entry_exists(path) && delete_file(path)) all = false;
    }
    return all;
}

// Deletes a temporary file and then its journal, once each.
void remove_leftovers(const fs::path& folder, std::string_view name, std::string_view suffix,
                      std::string_view held_warning) {
    // The suffix goes after the whole name: "a" with ".copy-tmp" gives "a.copy-tmp" and
    // "a.copy-tmp-journal".
    std::string tmp = std::string(name) + std::string(suffix);
    for (const std::string& file : {tmp, tmp + "-journal"}) {
        fs::path path = folder / file;
        if (entry_exists(path) && delete_file(path)) LOG_WARN("{}", held_warning);
    }
}

constexpr std::string_view kCopyLeftoverHeld =
    "[Storage] Reste d'une recopie du catalogue encore tenu : nouvel essai au prochain lancement";
constexpr std::string_view kBuildLeftoverHeld =
    "[Storage] Reste d'une construction de l'index encore tenu : nouvel essai au prochain lancement";

}  // namespace

Status remove_db_files(const fs::path& folder, std::string_view name) {
    // kRoles is read with the same index, so both lists must keep the same order and length.
    const auto files = db_file_names(name);
    for (std::size_t i = 0; i < files.size(); ++i) {
        fs::path path = folder / files[i];
        if (!entry_exists(path)) continue;
        // Has no end condition: it leaves by the break after a deletion or by the return after the
        // last attempt.
        for (int attempt = 1;; ++attempt) {
            std::error_code ec = delete_file(path);
            if (!ec) {
                LOG_INFO("[Storage] Supprimé : {}", kRoles[i]);
                break;
            }
            if (attempt < kAttempts) {
                LOG_WARN("[Storage] Essai {}/3 pour {} ({})", attempt, kRoles[i], error_kind_text(ec));
                std::this_thread::sleep_for(kRetryPause);
                continue;
            }
            // Giving up here leaves the later files untouched and the earlier ones deleted; the
            // marker lets a later load or start-up sweep finish. If the marker cannot be written,
            // that is only logged, and the caller still gets the deletion error.
            if (auto marker_ec = write_empty_file(deletion_marker_path(folder, name)))
                LOG_WARN("[Storage] Marque de suppression non écrite : {}",
                         core::sanitize_error_message(os_error_text(marker_ec)));
            return fail(core::sanitize_error_message("Failed to delete " + files[i] + " after 3 attempts: " +
                                               os_error_text(ec)));
        }
    }
    return {};
}

Status mark_for_deletion(const fs::path& folder, std::string_view name) {
    if (auto ec = write_empty_file(deletion_marker_path(folder, name)))
        return fail(
            core::sanitize_error_message("Failed to mark a source catalogue for deletion: " + os_error_text(ec)));
    return {};
}

void finish_pending_account_reset(const fs::path& folder, std::string_view name) {
    if (!is_account_db_name(name)) return;
    fs::path marker = deletion_marker_path(folder, name);
    if (!entry_exists(marker)) return;
    bool all = delete_db_files_once(folder, name);
    // A companion left behind a deleted base would be replayed into the new
    // file: the marker stays until every file is gone.
    const auto files = db_file_names(name);
    // With the base gone and the WAL held this is true, and the marker stays for another try. With
    // the base itself still present it is false, so the marker goes and the next load does not try
    // again.
    bool orphan_companion =
        !entry_exists(folder / files[0]) && (entry_exists(folder / files[1]) || entry_exists(folder / files[2]));
    if (!orphan_companion) (void)delete_file(marker);
    if (all)
        LOG_INFO("[Full Reset] Suppression de la base terminée au lancement");
    else
        LOG_WARN("[Full Reset] Base toujours tenue au lancement : elle est gardée telle quelle");
}

void remove_copy_leftovers(const fs::path& folder, std::string_view name) {
    remove_leftovers(folder, name, ".copy-tmp", kCopyLeftoverHeld);
}

void remove_build_leftovers(const fs::path& folder, std::string_view name) {
    remove_leftovers(folder, name, ".build-tmp", kBuildLeftoverHeld);
}

void cleanup_leftovers_at_startup(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    // Names are gathered before anything is deleted, because whether a directory iterator notices
    // entries removed during the walk is unspecified.
    std::vector<std::string> names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (core::is_valid_utf8(name)) names.push_back(std::move(name));
    }
    constexpr std::string_view journal = "-journal", copy_tmp = ".copy-tmp", build_tmp = ".build-tmp",
                               pending = ".delete-pending";
    for (const auto& name : names) {
        std::string_view base = name;
        // A journal can outlive its temporary file, so "a.copy-tmp-journal" is cut to "a.copy-tmp"
        // and leads to the same removal for "a". When both exist the removal simply runs twice.
        if (base.size() > journal.size() && ends_with(base, journal)) base.remove_suffix(journal.size());
        if (ends_with(base, copy_tmp) &&
            is_source_db_name(base.substr(0, base.size() - copy_tmp.size()))) {
            remove_copy_leftovers(folder, base.substr(0, base.size() - copy_tmp.size()));
        } else if (ends_with(base, build_tmp) &&
                   is_index_db_name(base.substr(0, base.size() - build_tmp.size()))) {
            remove_build_leftovers(folder, base.substr(0, base.size() - build_tmp.size()));
        } else if (ends_with(name, pending)) {
            std::string_view db = std::string_view(name).substr(0, name.size() - pending.size());
            // Markers of other names are left in place; finish_pending_account_reset deals with
            // those of accounts.
            if (!is_source_db_name(db) && !is_index_db_name(db)) continue;
            // The marker goes last, so a held file or an interrupted sweep leaves it for the next
            // start.
            if (delete_db_files_once(folder, db)) {
                (void)delete_file(folder / name);
                LOG_INFO("[Storage] Catalogue d'une source supprimée effacé au lancement");
            } else {
                LOG_WARN("[Storage] Catalogue d'une source supprimée encore tenu : nouvel essai au prochain lancement");
            }
        }
    }
}

}  // namespace zoq::storage
