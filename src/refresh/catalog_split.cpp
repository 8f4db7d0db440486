// Copy of an account catalogue into a per-source catalogue.
// Log target "zoqplayer_lib::catalog_split". The new file is built under
// "<target>.copy-tmp", fsync'ed, and renamed over the target; nothing is
// deleted before its replacement is durable.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "catalog/columns.hpp"
#include "catalog/database.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "refresh/catalog_split.hpp"
#include "storage/db_files.hpp"
#include "storage/sqlite_pool.hpp"
#include "storage/statement.hpp"

namespace zoq::refresh {

namespace {
// Copies an account's catalogue tables and chosen meta values into a source's own SQLite file.
// copy_account_catalog checks the two names, returns early when the target already holds rows or
// the copy mark, and otherwise passes a temporary path to copy_catalog_tables, then to
// move_copy_into_place. The first fills the temporary file through an attached account database
// and syncs it; the second renames it over the target, so that order must stay. The steps share no
// state but the files on disk and report failures as result values, most of them labelled with the
// step that failed.
constexpr std::string_view kLogTarget = "zoqplayer_lib::catalog_split";

// The label names the step, so copy_error("attach", "database is locked") builds "Catalogue copy
// (attach): database is locked" before it is sanitized.
std::string copy_error(std::string_view label, std::string_view text) {
    return core::sanitize_error_message(fmt::format("Catalogue copy ({}): {}", label, text));
}

// A plain connection closed at scope end.
struct Conn {
    sqlite3* db = nullptr;
    // Members are destroyed after the destructor body has run, so the lease is still held while
    // the connection closes.
    storage::HeldFileLease lease;
    ~Conn() {
        // sqlite3_open_v2 can hand back a handle even when it fails, so the early returns after a
        // failed open also need this close. The handle is null when SQLite could not allocate it.
        if (db) sqlite3_close_v2(db);
    }
};

Status exec_label(sqlite3* db, const char* sql, std::string_view label) {
    if (auto r = storage::exec(db, sql); !r) return fail(copy_error(label, r.error().message));
    return {};
}

// A statement of the copy; its failure under the step's label.
Result<storage::Statement> prepare_label(sqlite3* db, const std::string& sql, std::string_view label) {
    auto s = storage::Statement::prepare(db, sql);
    if (!s) return fail(copy_error(label, s.error().message));
    return std::move(s).value();
}

// Runs a statement that gives no row; its failure under the step's label.
Status run_label(storage::Statement& s, std::string_view label) {
    // Anything but Done counts as a failure, so a statement that yields a row must not be run
    // through here.
    if (s.step() != storage::Step::Done) return fail(copy_error(label, s.error().message));
    return {};
}

// The schema name is spliced into the SQL because SQLite cannot bind identifiers; callers pass the
// literals "main" or "account". The table name is an ordinary value here and is bound.
Result<bool> schema_table_exists(sqlite3* db, std::string_view schema, std::string_view table) {
    auto s = prepare_label(db, fmt::format("SELECT COUNT(*) FROM {}.sqlite_master WHERE type = 'table' AND name = ?1", schema),
                           "schema");
    if (!s) return s.err();
    s->bind_text(1, table);
    if (s->step() != storage::Step::Row) return fail(copy_error("schema", s->error().message));
    return s->column_int64(0) > 0;
}

Result<std::vector<std::string>> schema_table_columns(sqlite3* db, std::string_view schema, std::string_view table) {
    auto s = prepare_label(db, fmt::format("PRAGMA {}.table_info({})", schema, table), "columns");
    if (!s) return s.err();
    std::vector<std::string> out;
    storage::Step step;
    while ((step = s->step()) == storage::Step::Row) out.push_back(s->column_string(1));
    // The loop ends on Done as well as on an error; without this test a read cut short would pass
    // for a complete column list.
    if (step != storage::Step::Done) return fail(copy_error("columns", s->error().message));
    return out;
}

Result<std::uint64_t> schema_row_count(sqlite3* db, std::string_view schema, std::string_view table) {
    auto s = prepare_label(db, fmt::format("SELECT COUNT(*) FROM {}.{}", schema, table), "count");
    if (!s) return s.err();
    if (s->step() != storage::Step::Row) return fail(copy_error("count", s->error().message));
    return static_cast<std::uint64_t>(s->column_int64(0));
}

// Gives the names found in both lists, in the order of `mine` and already quoted for SQL. With
// mine = id, name, sort_order and theirs = name, id, data the result is "id", "name".
std::vector<std::string> shared_column_list(const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
    std::vector<std::string> out;
    for (const auto& c : mine)
        for (const auto& t : theirs)
            if (c == t) {
                out.push_back("\"" + c + "\"");
                break;
            }
    return out;
}

// Counts the main schema of the given connection. It serves both the existing target, with
// already_done true, and the freshly built file, with already_done false.
Result<CatalogCopyCounts> count_source_catalog(sqlite3* db, bool already_done) {
    CatalogCopyCounts c;
    c.already_done = already_done;
    // slots and tables are parallel arrays: entry i of one belongs to entry i of the other, and
    // the loop bound of 5 must follow when a table is added.
    std::uint64_t* slots[] = {&c.movies, &c.series, &c.live, &c.categories, &c.epg_programs};
    const char* tables[] = {"movies", "series", "live", "categories", "epg_programs"};
    for (int i = 0; i < 5; ++i) {
        auto e = schema_table_exists(db, "main", tables[i]);
        if (!e) return e.err();
        // A missing table leaves its count at 0 and does not fail the count.
        if (!*e) continue;
        auto n = schema_row_count(db, "main", tables[i]);
        if (!n) return n.err();
        *slots[i] = *n;
    }
    return c;
}

// Removes a database together with its SQLite side files, since a journal or WAL left behind could
// be taken as belonging to a new file of the same name.
Status remove_catalog_files(const fs::path& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        fs::path p = path;
        p += suffix;
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        // remove returns false without an error code when the file vanished after the exists test;
        // that is no failure, hence the check of both.
        if (!fs::remove(p, ec) && ec)
            return fail(core::sanitize_error_message("Catalogue copy (cleanup): " + ec.message()));
    }
    return {};
}

// fsync of a file or a folder; the error text of the system.
Status sync_path(const fs::path& p, bool directory) {
    const int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (rc != 0) return fail(std::strerror(e));
    return {};
}

// These definitions decide what a copy can carry: a column of the account table that is not listed
// here is left out. Categories are keyed by (type, id), so the same id may occur once under each
// type.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, "
    "category_id TEXT, added INTEGER, rating REAL, container_extension TEXT, data TEXT, sort_order INTEGER DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, "
    "category_id TEXT, added INTEGER, rating REAL, data TEXT, sort_order INTEGER DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, icon TEXT, category_id TEXT, "
    "epg_channel_id TEXT, matched_epg_id TEXT, match_method TEXT, geo_hint TEXT, data TEXT, sort_order INTEGER DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS categories (id TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL, sort_order "
    "INTEGER DEFAULT 0, PRIMARY KEY (type, id));\n"
    "CREATE TABLE IF NOT EXISTS m3u_tmdb_links (kind TEXT NOT NULL, id INTEGER NOT NULL, name TEXT NOT NULL, tmdb_id "
    "INTEGER NOT NULL, checked_at INTEGER NOT NULL, PRIMARY KEY (kind, id));";
// The key (channel_id, start_ts) allows one programme per channel and start time.
constexpr const char* kEpgPrograms =
    "CREATE TABLE IF NOT EXISTS epg_programs (channel_id TEXT NOT NULL, title TEXT NOT NULL, start_ts INTEGER NOT NULL, "
    "stop_ts INTEGER NOT NULL, description TEXT, PRIMARY KEY (channel_id, start_ts));";
constexpr const char* kEpgChannels =
    "CREATE TABLE IF NOT EXISTS epg_channels (id TEXT PRIMARY KEY NOT NULL, display_name TEXT NOT NULL DEFAULT '');";
constexpr const char* kEpgKept = "CREATE TABLE IF NOT EXISTS epg_kept_channels (id TEXT PRIMARY KEY NOT NULL);";

// The meta keys taken over from the account. A key not listed stays behind, so a new per-catalogue
// setting has to be added here to follow the copy.
constexpr const char* kMetaKeys[] = {"lastProvider", "lastUpdate", "catalog_retry_lists", "catalog_retry_count",
                                     "catalog_retry_after", "catalog_last_error", "catalog_manual_advised",
                                     "lastTooLargeLists", "epg_filtered", "epg_needs_resync", "epg_sync_status",
                                     "last_epg_sync", "epg_missing_links", "epg_sync_interrupted",
                                     "epg_auto_sync_paused_until"};

// Builds the complete copy in tmp and returns the counts read back from it. An error can leave a
// partial file there; the caller removes it.
Result<CatalogCopyCounts> copy_catalog_tables(const fs::path& account, const fs::path& tmp) {
    // A file left by an interrupted run could still hold rows, which would collide with the
    // inserts or upset the row counts below.
    if (auto r = remove_catalog_files(tmp); !r) return r.err();
    CatalogCopyCounts counts;
    {
        // The inner scope ends the connection and its lease before the file is synced.
        Conn c;
        c.lease = storage::HeldFileLease(tmp);
        if (sqlite3_open_v2(tmp.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            return fail(copy_error("open", c.db ? sqlite3_errmsg(c.db) : "out of memory"));
        sqlite3* db = c.db;
        // Set before BEGIN, because SQLite does not change the journal mode or the synchronous
        // level inside a transaction. DELETE mode keeps the content in the one file that is
        // renamed later, with no WAL beside it.
        ZOQ_TRY(exec_label(db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;", "pragmas"));
        ZOQ_TRY(exec_label(db, kTables, "tables"));
        const std::string guide = std::string(kEpgPrograms) + "\n" + kEpgChannels + "\n" + kEpgKept;
        ZOQ_TRY(exec_label(db, guide.c_str(), "guide tables"));
        ZOQ_TRY(exec_label(db, "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);", "meta"));
        {
            auto s = prepare_label(db, "ATTACH DATABASE ?1 AS account", "attach");
            if (!s) return s.err();
            s->bind_text(1, account.string());
            ZOQ_TRY(run_label(*s, "attach"));
        }
        // One transaction spans the whole copy. From the first read of the account it also holds a
        // steady view of that database, so the inserts and the counts compared afterwards see the
        // same rows.
        ZOQ_TRY(exec_label(db, "BEGIN DEFERRED", "begin"));
        // The names are fixed literals, which is why they can be formatted into the SQL. A table
        // the account lacks is skipped and stays empty in the copy.
        for (const char* t : {"movies", "series", "live", "categories", "epg_programs", "epg_channels", "epg_kept_channels"}) {
            auto exists = schema_table_exists(db, "account", t);
            if (!exists) return exists.err();
            if (!*exists) continue;
            auto theirs = schema_table_columns(db, "account", t);
            if (!theirs) return theirs.err();
            auto mine = schema_table_columns(db, "main", t);
            if (!mine) return mine.err();
            // Only columns known to both sides are copied, so an account table with an older
            // layout still works: if its series table has no sort_order, the new rows get the
            // default 0.
            auto shared = shared_column_list(*mine, *theirs);
            if (shared.empty()) continue;
            std::string cols;
            for (std::size_t i = 0; i < shared.size(); ++i) cols += (i ? ", " : "") + shared[i];
            // The same column list stands on both sides, so values are matched by name and not by
            // their position in the table.
            const std::string sql = fmt::format("INSERT INTO main.{} ({}) SELECT {} FROM account.{}", t, cols, cols, t);
            ZOQ_TRY(exec_label(db, sql.c_str(), t));
            auto a = schema_row_count(db, "main", t);
            if (!a) return a.err();
            auto b = schema_row_count(db, "account", t);
            if (!b) return b.err();
            // Compares the totals of both tables: with 1000 rows in the account and 980 in the
            // copy the whole run fails and the target is not replaced.
            if (*a != *b) return fail(fmt::format("Catalogue copy ({}): {} rows copied out of {}", t, *a, *b));
        }
        auto meta = schema_table_exists(db, "account", "meta");
        if (!meta) return meta.err();
        if (*meta) {
            // A key the account does not have selects no row, so nothing is written for it.
            for (const char* key : kMetaKeys) {
                auto s = prepare_label(db,
                                       "INSERT OR REPLACE INTO main.meta (key, value) SELECT key, value FROM account.meta "
                                       "WHERE key = ?1",
                                       "meta");
                if (!s) return s.err();
                s->bind_static_text(1, key);
                ZOQ_TRY(run_label(*s, "meta"));
            }
        }
        {
            // Written in the same transaction as the rows, so the mark exists only if the copy was
            // committed. It lets a later call recognise a finished copy of an empty account, which
            // row counts alone could not show.
            auto s = prepare_label(db, "INSERT OR REPLACE INTO main.meta (key, value) VALUES (?1, '1')", "mark");
            if (!s) return s.err();
            s->bind_static_text(1, "copied_from_account");
            ZOQ_TRY(run_label(*s, "mark"));
        }
        ZOQ_TRY(exec_label(db, "COMMIT", "commit"));
        // The indexes are created after the rows are in, so the bulk inserts do not have to
        // maintain them.
        if (auto r = storage::exec(db, catalog::create_indexes_sql().c_str()); !r)
            return fail("Failed to recreate indexes: " + r.error().message);
        const std::string script = std::string(kEpgPrograms) +
                                   "\nCREATE INDEX IF NOT EXISTS idx_epg_start ON epg_programs(start_ts);"
                                   "\nDROP INDEX IF EXISTS idx_epg_channel_start;"
                                   "\nCREATE INDEX IF NOT EXISTS idx_epg_channel_stop ON epg_programs(channel_id, stop_ts);\n" +
                                   kEpgChannels + "\n" + kEpgKept;
        ZOQ_TRY(exec_label(db, script.c_str(), "guide indexes"));
        // Must follow COMMIT: SQLite refuses to detach a database that still has an open
        // transaction.
        ZOQ_TRY(exec_label(db, "DETACH DATABASE account", "detach"));
        auto n = count_source_catalog(db, false);
        if (!n) return n.err();
        counts = *n;
        // Unlike sqlite3_close_v2 in the destructor, sqlite3_close reports SQLITE_BUSY while
        // statements are still open, so an incomplete close is noticed before the file is used.
        const int rc = sqlite3_close(db);
        // Keeps ~Conn from closing the handle a second time.
        c.db = nullptr;
        if (rc != SQLITE_OK) return fail(copy_error("close", sqlite3_errstr(rc)));
    }
    // Durable before it replaces anything.
    if (auto r = sync_path(tmp, false); !r) return fail(copy_error("sync", r.error()));
    return counts;
}

// Puts the finished copy under its final name. It expects tmp to be closed and synced already.
Status move_copy_into_place(const fs::path& account, const fs::path& tmp, const fs::path& target) {
    std::error_code ec;
    // The copy may have taken a while, so both ends are looked at again: a target marked for
    // deletion or an account file that is gone ends the run, as the rename would bring back a
    // deleted catalogue.
    if (storage::is_deletion_pending(target) || !fs::exists(account, ec)) {
        (void)remove_catalog_files(tmp);
        return fail(std::string(storage::kSourceCatalogDeleted));
    }
    // Side files of the old target must go before the rename; SQLite could otherwise replay the
    // old journal or WAL into the new database.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path p = target;
        p += suffix;
        if (!fs::exists(p, ec)) continue;
        if (!fs::remove(p, ec) && ec)
            return fail(core::sanitize_error_message("Catalogue copy (cleanup): " + ec.message()));
    }
    // tmp lies in the same folder as the target, so the rename replaces it in one step and a
    // reader opening the path finds either the old file or the new one. The folder sync that
    // follows makes the new name durable; its result is ignored because the replacement has
    // already happened.
    fs::rename(tmp, target, ec);
    if (ec) return fail(core::sanitize_error_message("Catalogue copy (rename): " + ec.message()));
    (void)sync_path(target.parent_path(), true);
    return {};
}

using C = CatalogCopyCounts;
// The JSON keys of the reply, in camel case where the fields use underscores. A new count needs an
// entry here to appear in the output.
constexpr core::JsonField<CatalogCopyCounts> kCopyCountFields[] = {
    {"movies", core::json_field<&C::movies>},
    {"series", core::json_field<&C::series>},
    {"live", core::json_field<&C::live>},
    {"categories", core::json_field<&C::categories>},
    {"epgPrograms", core::json_field<&C::epg_programs>},
    {"alreadyDone", core::json_field<&C::already_done>},
};

}  // namespace

Json CatalogCopyCounts::to_json() const { return core::json_object(*this, kCopyCountFields); }

// Can be called again after success: it then returns the counts of the existing file with
// already_done set and copies nothing.
Result<CatalogCopyCounts> copy_account_catalog(const fs::path& folder, const std::string& account_db_name,
                                               const std::string& source_db_name) {
    if (!storage::is_account_db_name(account_db_name)) return fail(storage::invalid_db_name_text(account_db_name));
    if (!storage::is_source_db_name(source_db_name)) return fail(storage::invalid_db_name_text(source_db_name));
    // Cuts 10 characters from the front and 3 from the end: a 49-character name leaves the 36
    // characters at positions 10 to 45. The name check above has to come first, since a shorter
    // name would break this arithmetic.
    const std::string uuid = account_db_name.substr(10, account_db_name.size() - 13);
    // rfind with position 0 tests for a prefix. The closing underscore makes the id match in full:
    // "ab" does not accept a name starting with "zoqcat_abc_".
    if (source_db_name.rfind("zoqcat_" + uuid + "_", 0) != 0)
        return fail("Catalogue copy: the source belongs to another space");
    auto target = storage::resolve_db_path(folder, source_db_name);
    if (!target) return target.err();
    std::error_code ec;
    if (fs::exists(*target, ec)) {
        Result<CatalogCopyCounts> counts = fail("");
        bool marked = false;
        {
            Conn c;
            c.lease = storage::HeldFileLease(*target);
            if (sqlite3_open_v2(target->c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
                return fail(core::sanitize_error_message(fmt::format("Catalogue copy (open source file): {}",
                                                               c.db ? sqlite3_errmsg(c.db) : "out of memory")));
            // Waits up to five seconds for a lock held by another connection before the counts
            // fail as busy.
            sqlite3_busy_timeout(c.db, 5000);
            counts = count_source_catalog(c.db, true);
            if (!counts) return counts.err();
            // A file without a meta table makes the prepare fail; that counts as unmarked and is
            // not an error.
            if (auto s = storage::Statement::prepare(c.db, "SELECT value FROM meta WHERE key = ?1")) {
                s->bind_static_text(1, "copied_from_account");
                marked = s->step() == storage::Step::Row;
            }
        }
        const auto& n = *counts;
        // Any row in the five counted tables is enough to keep the file: 0 films but 12 categories
        // returns here. Only a file with no such rows and no mark goes on to be replaced.
        if (n.movies + n.series + n.live + n.categories + n.epg_programs > 0 || marked) return counts;
        // An empty catalogue: it is replaced by the rename below once the copy
        // is durable, never deleted first.
    }
    const fs::path account = folder / account_db_name;
    // Checked before the copy because ATTACH uses the open flags of the main connection, which
    // include CREATE: a missing account would be attached as a new, empty database.
    if (!fs::exists(account, ec)) return fail("Catalogue copy: no account database");
    // The temporary name extends the target's full path, which keeps both in one folder as the
    // rename needs.
    fs::path tmp = *target;
    tmp += ".copy-tmp";
    auto counts = copy_catalog_tables(account, tmp);
    // The target has not been touched at this point, so removing the temporary files is the only
    // cleanup.
    if (!counts) {
        (void)remove_catalog_files(tmp);
        return counts.err();
    }
    if (auto m = move_copy_into_place(account, tmp, *target); !m) {
        // A failed rename leaves nothing behind either: the target is as it was.
        (void)remove_catalog_files(tmp);
        return m.err();
    }
    LOG_INFO("[CatalogCopy] Catalogue recopié dans le fichier de la source : {} films, {} séries, {} chaînes",
             counts->movies, counts->series, counts->live);
    return counts;
}

}  // namespace zoq::refresh
