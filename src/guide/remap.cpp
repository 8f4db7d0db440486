// The guide remap; see the header. Logs under the guide's target.
#include "guide/remap.hpp"

#include "catalog/database.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/task_pool.hpp"
#include "guide/matcher.hpp"
#include "guide/progress.hpp"
#include "guide/tables.hpp"
#include "storage/activity_lock.hpp"
#include "storage/db_files.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {
namespace {
// Relinks a catalogue's live channels against the guide already stored and decides whether that
// guide must be loaded again. The command checks the name, takes the writer guard and then the
// activity lock, and holds both while run_blocking does the work. That work uses its own
// connection, ensures the guide tables exist, maps in full mode and marks meta when a linked guide
// channel is absent from epg_kept_channels.
std::optional<std::int64_t> single_integer(sqlite3* db, const char* sql) {
    auto st = storage::Statement::prepare(db, sql);
    if (!st || st->step() != storage::Step::Row) return std::nullopt;
    return st->column_int64(0);
}

}  // namespace

// Only the text "1" counts as filtered, the form commit_epg_staging binds. DISTINCT counts guide
// channels, not live ones: three live channels linked to the same missing guide channel give 1.
std::int64_t count_linked_channels_without_programs(sqlite3* db) {
    bool filtered = false;
    if (auto st = storage::Statement::prepare(db, "SELECT value FROM meta WHERE key = 'epg_filtered'");
        st && st->step() == storage::Step::Row && st->column_type(0) == storage::ColumnType::Text)
        filtered = st->column_text(0) == "1";
    if (!filtered) return 0;
    return single_integer(db,
                          "SELECT COUNT(DISTINCT l.matched_epg_id) FROM live l WHERE l.matched_epg_id IS NOT NULL\n"
                          "         AND NOT EXISTS (SELECT 1 FROM epg_kept_channels k WHERE k.id = l.matched_epg_id)")
        .value_or(0);
}

// The mark is only ever set here; commit_epg_staging deletes it when a new guide is swapped in.
void flag_resync_for_new_links(sqlite3* db) {
    const std::int64_t n = count_linked_channels_without_programs(db);
    if (n <= 0) return;
    LOG_INFO("[EPG] {} newly linked guide channels were not kept: guide to reload", n);
    (void)storage::exec(db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_needs_resync', '1')");
}

// The schema has to be in place before the mapping reads epg_channels, and the mapping has
// committed by the time the links are counted for the resync mark.
Result<std::int64_t> remap_epg_blocking(const std::filesystem::path& db_path, const core::App* app) {
    auto db = open_guide_connection(db_path);
    if (!db) return fail(core::sanitize_error_message("Failed to open DB for remapping: " + db.error()));
    if (Status st = db->exec(kGuidePragmas); !st) return fail("Failed to set remap pragmas: " + st.error());
    if (Status st = db->exec(kGuideSchema); !st) return fail("Failed to ensure EPG tables: " + st.error());
    auto mapped = map_epg_channels(db->handle(), app, false);
    if (!mapped) return mapped.err();
    flag_resync_for_new_links(db->handle());
    return single_integer(db->handle(), "SELECT COUNT(*) FROM epg_programs").value_or(0);
}

Reply remap_epg(Call& call) {
    const std::string db_name = call.text("dbName");
    if (Status st = storage::validate_db_name(db_name); !st) return st.err();
    storage::CatalogWriterGuard writer;
    LOG_INFO("[EPG] Background remap triggered by frontend.");
    emit_epg_progress(&call.app, "mapping", 0, 0);
    auto data_dir = core::app_config_dir();
    if (!data_dir) return fail(core::sanitize_error_message("Failed to get app data dir: " + data_dir.error()));
    const std::filesystem::path db_path = *data_dir / db_name;
    // Taken before the deletion test, so that a deletion marked while waiting for the lock is
    // still noticed.
    storage::DbActivityGuard lock = storage::lock_db_activity();
    if (storage::is_deletion_pending(db_path)) return fail(std::string(storage::kSourceCatalogDeleted));
    const core::App* app = &call.app;
    Result<std::int64_t> count = fail("");
    try {
        count = core::rt::run_blocking([&] { return remap_epg_blocking(db_path, app); });
    } catch (const std::exception& e) {
        // Every failure returns before the "done" event, so that event means the remap finished.
        return fail(std::string("Remap task panicked: ") + e.what());
    }
    if (!count) return count.err();
    emit_epg_progress(&call.app, "done", 100, static_cast<std::uint64_t>(*count));
    return Json(nullptr);
}

}  // namespace zoq::guide
