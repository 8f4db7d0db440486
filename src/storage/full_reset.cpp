// delete_source_catalog and full_reset, with the local-list helpers they share
// with the playlist upload. Take the catalogue-writer count and the activity
// lock around the deletion of source catalogues, evict pools before deleting
// files, and fall back on deletion markers. Calls the database files and registry,
// the activity lock and the process-wide fusion flags.
#include "storage/full_reset.hpp"

#include <thread>

#include "storage/activity_lock.hpp"
#include "core/log.hpp"
#include "core/job_flags.hpp"
#include "storage/db_files.hpp"
#include "storage/file_ops.hpp"
#include "core/redact.hpp"

namespace zoq::storage {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::storage";
namespace fusion_log {
constexpr std::string_view kLogTarget = "zoqplayer_lib::fusion_index";
}

constexpr int kFusionStopChecks = 100;
constexpr auto kFusionStopPause = std::chrono::milliseconds(50);

}  // namespace

std::mutex LOCAL_LISTS_LOCK;

Status ensure_not_link(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec) return {};
    if (fs::is_symlink(st)) return fail("local list: unexpected link");
    return {};
}

void clear_local_lists(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(LOCAL_LISTS_LOCK);
    fs::path lists = folder / "m3u_files";
    if (!ensure_not_link(lists)) return;
    std::error_code ec;
    fs::remove_all(lists, ec);  // errors are ignored
}

FullResetGuard::FullResetGuard() { core::FULL_RESET_IN_PROGRESS.fetch_add(1); }
FullResetGuard::~FullResetGuard() { core::FULL_RESET_IN_PROGRESS.fetch_sub(1); }

std::unique_ptr<FullResetGuard> stop_fusion_for_reset() {
    auto guard = std::make_unique<FullResetGuard>();
    core::FUSION_ABORT_REQUESTED.store(true);
    for (int check = 0; check < kFusionStopChecks; ++check) {
        if (!core::FUSION_BUILD_RUNNING.load()) return guard;
        std::this_thread::sleep_for(kFusionStopPause);
    }
    using fusion_log::kLogTarget;
    LOG_WARN("[FusionIndex] Construction encore en cours après la demande d'arrêt");
    return guard;
}

Reply delete_source_catalog(core::App& app, ZoqDatabases& databases, const std::string& db_name) {
    if (!is_source_db_name(db_name)) return fail(invalid_db_name_text(db_name));
    const fs::path folder = app_data_dir(app);
    // From here on every writer that resolves the name is refused.
    ZOQ_TRY(mark_for_deletion(folder, db_name));

    CatalogWriterGuard writer;
    Status removed;
    {
        DbActivityGuard activity = lock_db_activity();  // a running import into it finishes first
        evict_database(databases, db_name);
        remove_copy_leftovers(folder, db_name);
        removed = remove_db_files(folder, db_name);
    }  // the lock is released before the count is lowered
    // The marker stays: the next start's sweep removes it.
    if (!removed) return fail("Source catalogue still held: deleted at next launch");
    return Json(nullptr);
}

Reply full_reset(core::App& app, ZoqDatabases& databases, const std::string& db_name) {
    if (!is_account_db_name(db_name)) return fail(invalid_db_name_text(db_name));
    const fs::path folder = app_data_dir(app);

    // The account database's pool is not evicted: while the page keeps it
    // open its files stay held, the marker is written and the next load
    // finishes the deletion.
    Status account = remove_db_files(folder, db_name);

    {
        auto resetting = stop_fusion_for_reset();

        const std::string index = *index_db_name(db_name);
        evict_database(databases, index);
        remove_build_leftovers(folder, index);
        if (!remove_db_files(folder, index)) LOG_WARN("[Full Reset] Index commun gardé jusqu'au prochain lancement");

        const auto sources = list_source_catalogs(folder, db_name);
        if (!sources.empty()) {
            for (const auto& name : sources)
                if (Status st = mark_for_deletion(folder, name); !st) LOG_WARN("[Full Reset] {}", st.error());
            CatalogWriterGuard writer;
            DbActivityGuard activity = lock_db_activity();
            for (const auto& name : sources) {
                evict_database(databases, name);
                remove_copy_leftovers(folder, name);
                if (!remove_db_files(folder, name))
                    LOG_WARN("[Full Reset] Catalogue d'une source gardé jusqu'au prochain lancement");
            }
            activity.release();  // before the count is lowered
        }
    }  // FULL_RESET_IN_PROGRESS is lowered here

    if (!account) return account.err();

    clear_local_lists(folder);
    const fs::path legacy = folder / "iptv_data.json";
    if (entry_exists(legacy)) {
        if (auto ec = delete_file(legacy))
            return fail(core::sanitize_error_message("Failed to delete iptv_data.json: " + os_error_text(ec)));
        LOG_INFO("[Full Reset] Deleted: iptv_data.json");
    }
    LOG_INFO("[Full Reset] All data files removed");
    return Json(nullptr);
}

}  // namespace zoq::storage
