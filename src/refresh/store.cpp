// The storage layer of the refresh, the report records and stop
// rules and the item fingerprints.
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/enum_texts.hpp"
#include "core/job_flags.hpp"
#include "core/json_fields.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "refresh/store.hpp"
#include "storage/activity_lock.hpp"
#include "storage/db_files.hpp"
#include "refresh/log_target.hpp"

namespace zoq::refresh {

// ---- stop rules ----

std::optional<RefreshStop> refresh_stop_state(std::uint64_t run_id) {
    // An abort names a highest run id: with 7 stored there, runs 5 and 7 stop while run 8 goes on.
    // This test comes first, so an aborted run reports Page even when a catalogue writer is active
    // too.
    if (run_id <= core::REFRESH_ABORT_UP_TO.load()) return RefreshStop::Page;
    if (storage::CATALOG_WRITERS.load() != 0) return RefreshStop::Busy;
    return std::nullopt;
}

// Returns the stop reason as soon as one is seen, or nothing once `limit` has passed. The state is
// read before the clock, so a limit of zero still gets one check.
std::optional<RefreshStop> watch_refresh_stop(std::uint64_t run_id, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto s = refresh_stop_state(run_id)) return s;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        // A wait is cut to one second, so the state is read again at least that often even if no
        // notification comes. A limit of 2500 ms with no wake-up waits about 1000, 1000 and 500
        // ms.
        if (left > std::chrono::milliseconds(1000)) left = std::chrono::milliseconds(1000);
        // The cast drops fractions, so 0.4 ms left would become 0 and the loop would spin until
        // the deadline. One millisecond is the floor.
        if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
        // Why the wait ended does not matter, because the next pass reads the stop state and the
        // clock again.
        core::REFRESH_ABORT_NOTIFY().wait_for(left);
    }
}

// ---- kinds and reports ----

namespace {
struct ListKindTexts {
    ListKind value;
    std::string_view table;        // the catalogue table of the list
    std::string_view search_name;  // the kind of its search rows
};
// table_of, search_name_of and list_kind_of_table all read these rows, so a new list kind needs a
// row here. The table names also go straight into SQL text in write_refresh_batch.
constexpr ListKindTexts kListKinds[] = {
    {ListKind::Movies, "movies", "movie"},
    {ListKind::Series, "series", "series"},
    {ListKind::Live, "live", "live"},
};

struct OutcomeTexts {
    ListOutcome value;
    std::string_view json;  // the report's word
    std::string_view log;   // the log line's word
};
constexpr OutcomeTexts kOutcomes[] = {
    {ListOutcome::NotRun, "not_run", "NotRun"},
    {ListOutcome::Applied, "applied", "Applied"},
    {ListOutcome::Unchanged, "unchanged", "Unchanged"},
    {ListOutcome::Kept, "kept", "Kept"},
    {ListOutcome::Failed, "failed", "Failed"},
};

constexpr core::JsonField<ListReport> kListReportFields[] = {
    {"list", core::json_field<&ListReport::list>},
    {"outcome", core::json_field_via<&ListReport::outcome, outcome_json>},
    {"added", core::json_field<&ListReport::added>},
    {"changed", core::json_field<&ListReport::changed>},
    {"moved", core::json_field<&ListReport::moved>},
    {"removed", core::json_field<&ListReport::removed>},
    {"newItems", core::json_field<&ListReport::new_items>},
    {"removalSkipped", core::json_field<&ListReport::removal_skipped>},
    {"skippedItems", core::json_field<&ListReport::skipped_items>},
};

// Uses the same field table as ListReport::to_json, so a list inside a run's report has the same
// shape as a list reported alone.
Json list_reports_json(const std::vector<ListReport>& lists) { return core::json_array(lists, kListReportFields); }

using R = RefreshReport;
constexpr core::JsonField<RefreshReport> kRefreshReportFields[] = {
    {"status", core::json_field<&R::status>},
    {"stopReason", core::json_field<&R::stop_reason>},
    {"retryAfterSec", core::json_field<&R::retry_after_sec>},
    {"lists", core::json_field_via<&R::lists, list_reports_json>},
    {"failedLists", core::json_field<&R::failed_lists>},
    {"progressRelinks", core::json_field_via<&R::progress_relinks, catalog::progress_relinks_json>},
    {"epgRelinked", core::json_field<&R::epg_relinked>},
    {"durationMs", core::json_field<&R::duration_ms>},
    {"bytesDownloaded", core::json_field<&R::bytes_downloaded>},
};

}  // namespace

std::string_view table_of(ListKind kind) { return core::enum_row(kListKinds, kind).table; }
std::string_view search_name_of(ListKind kind) { return core::enum_row(kListKinds, kind).search_name; }
std::optional<ListKind> list_kind_of_table(std::string_view table) {
    return core::enum_value(kListKinds, &ListKindTexts::table, table);
}

std::string_view outcome_json(ListOutcome o) { return core::enum_row(kOutcomes, o).json; }
std::string_view outcome_log(ListOutcome o) { return core::enum_row(kOutcomes, o).log; }

Json ListReport::to_json() const { return core::json_object(*this, kListReportFields); }

Json RefreshReport::to_json() const { return core::json_object(*this, kRefreshReportFields); }

// ---- database errors ----

DbFault db_fault(sqlite3* db) {
    // Must be called right after the failing call, since the next SQLite call on this connection
    // can replace both the code and the message. The mask keeps the primary code and drops the
    // extended part.
    return DbFault{sqlite3_errcode(db) & 0xff, sqlite3_errmsg(db)};
}

DbFault db_fault(const storage::DbError& error) { return DbFault{error.code & 0xff, error.message}; }

// Sorts a database fault into a stop or a failure. A lock held elsewhere ends the run as Busy, and
// other codes become a failure whose text begins with the step's name. The mask matters for
// extended codes: 517 (busy snapshot) & 0xff is 5, which is SQLITE_BUSY.
ListApplyError step_error(std::string_view step, const DbFault& fault) {
    const int primary = fault.code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ListApplyError::stop(RefreshStop::Busy);
    return ListApplyError::failed(fmt::format("{}: {}", step, fault.text));
}

ListApplyError step_error(std::string_view step, const storage::DbError& error) {
    return step_error(step, db_fault(error));
}

namespace {
// Runs a bound statement to its first row or its end, then resets it.
Result<void, DbFault> run_stmt(storage::Statement& s) {
    Result<void, DbFault> out;
    // The fault is taken before the reset, which could change the connection's error state. The
    // reset runs in both cases, so the cached statement is ready for its next use and holds no
    // lock.
    if (s.step() == storage::Step::Error) out = db_fault(s.error());
    s.reset();
    return out;
}

// The statement belongs to the connection's cache, so callers get a pointer and must reset it
// after use instead of destroying it.
Result<storage::Statement*, DbFault> prep(catalog::CatalogDb& db, const std::string& sql) {
    auto s = db.prepare_cached(sql);
    if (!s) return db_fault(db.handle());
    return *s;
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
    t = core::trim(t);
    return catalog::parse_integer_text(std::optional<std::string>(std::string(t)));
}

// An upsert updates the existing row in place, where INSERT OR REPLACE would delete it and lose
// columns not named here. `data` is set to NULL on both paths. The parameter order is tied to the
// binds in write_refresh_batch: ?8 is the container extension and ?9 the position.
const std::string kFilmsUpsert =
    "INSERT INTO movies (id, tmdb_id, name, icon, category_id, added, rating, container_extension, data, sort_order)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)\n"
    "                         ON CONFLICT(id) DO UPDATE SET tmdb_id = excluded.tmdb_id, name = excluded.name,\n"
    "                           icon = excluded.icon, category_id = excluded.category_id, added = excluded.added,\n"
    "                           rating = excluded.rating, container_extension = excluded.container_extension,\n"
    "                           data = NULL, sort_order = excluded.sort_order";
// There is no container extension here, so the position is ?8 and not ?9 as for films.
const std::string kSeriesUpsert =
    "INSERT INTO series (id, tmdb_id, name, icon, category_id, added, rating, data, sort_order)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8)\n"
    "                         ON CONFLICT(id) DO UPDATE SET tmdb_id = excluded.tmdb_id, name = excluded.name,\n"
    "                           icon = excluded.icon, category_id = excluded.category_id, added = excluded.added,\n"
    "                           rating = excluded.rating, data = NULL, sort_order = excluded.sort_order";
// Used when a channel's guide link must be made anew: it clears matched_epg_id and sets
// match_method from ?6.
const std::string kLiveUpsert =
    "INSERT INTO live (id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method, geo_hint, data, "
    "sort_order)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, NULL, ?8)\n"
    "                         ON CONFLICT(id) DO UPDATE SET name = excluded.name, icon = excluded.icon,\n"
    "                           category_id = excluded.category_id, epg_channel_id = excluded.epg_channel_id,\n"
    "                           matched_epg_id = NULL, match_method = excluded.match_method,\n"
    "                           geo_hint = excluded.geo_hint, data = NULL, sort_order = excluded.sort_order";
// Leaves matched_epg_id and match_method alone, so the channel keeps its guide link. It inserts
// nothing: for an id that is not in the table it changes no row, so a new channel has to go
// through kLiveUpsert.
const std::string kLiveUpdate =
    "UPDATE live SET name = ?2, icon = ?3, category_id = ?4, epg_channel_id = ?5,\n"
    "                           geo_hint = ?6, data = NULL, sort_order = ?7 WHERE id = ?1";

}  // namespace

// ---- opening ----

StepResult<catalog::CatalogDb> open_source_catalog(const fs::path& path) {
    // Tested before the open, so that a source marked for deletion gets no new connection from
    // here.
    if (storage::is_deletion_pending(path)) return ListApplyError::failed(std::string(storage::kSourceCatalogDeleted));
    auto db = catalog::open_catalog_db(path);
    if (!db) return ListApplyError::failed(db.error());
    catalog::CatalogDb conn = std::move(db).value();
    // A negative cache_size counts KiB, so this is about 8 MB. With the busy timeout a statement
    // waits up to five seconds for a lock before it fails as busy, which step_error then turns
    // into a stop. Creating `meta` here lets read_meta and write_meta prepare their statements on
    // a catalogue that lacks the table.
    if (auto r = storage::exec(conn.handle(),
                      "PRAGMA cache_size = -8000;\n         PRAGMA busy_timeout = 5000;\n         "
                      "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);");
        !r)
        return step_error("pragmas", r.error());
    return conn;
}

// ---- notes ----

Result<std::optional<std::string>, DbFault> read_meta(catalog::CatalogDb& db, std::string_view key) {
    // A missing key and a stored NULL both give an empty optional. Only a database fault is an
    // error.
    auto prepared = prep(db, "SELECT value FROM meta WHERE key = ?1");
    if (!prepared) return prepared.error();
    storage::Statement& s = **prepared;
    s.bind_text(1, key);
    const storage::Step step = s.step();
    std::optional<std::string> out;
    if (step == storage::Step::Row) {
        if (!s.column_is_null(0)) out = s.column_string(0);
    } else if (step == storage::Step::Error) {
        DbFault f = db_fault(s.error());
        // Reset on this path as well: a cached statement left in mid-step could fail at its next
        // bind. The fault is copied first.
        s.reset();
        return f;
    }
    s.reset();
    return out;
}

Result<void, DbFault> write_meta(catalog::CatalogDb& db, std::string_view key, std::string_view value) {
    auto prepared = prep(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
    if (!prepared) return prepared.error();
    storage::Statement& s = **prepared;
    s.bind_text(1, key);
    s.bind_text(2, value);
    return run_stmt(s);
}

// Adds one to a number kept as text: "41" becomes "42", and a missing or unreadable value starts
// at 1. The read and the write are two statements, so they form one step only inside a
// transaction, as in write_refresh_batch.
Result<void, DbFault> bump_meta_counter(catalog::CatalogDb& db, std::string_view key) {
    auto cur = read_meta(db, key);
    if (!cur) return cur.error();
    std::int64_t next = 1;
    if (*cur) {
        if (auto v = parse_i64(**cur)) next = *v + 1;
    }
    return write_meta(db, key, std::to_string(next));
}

// Records which rows the search index has yet to take in. `search_pending` holds either the word
// "all" or an object of id lists by search name, such as {"movie":[5,9],"live":[3]}. Call it
// inside the transaction that changes the rows, so that the rows and this note are committed or
// undone together.
Result<void, DbFault> note_search_changes(catalog::CatalogDb& db, ListKind kind, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto cur = read_meta(db, "search_pending");
    if (!cur) return cur.error();
    std::string value;
    // Once the note says "all" it stays so here, since single ids would add nothing to it.
    if (*cur && **cur == "all") {
        value = "all";
    } else {
        nlohmann::json obj = nlohmann::json::object();
        if (*cur) {
            // With exceptions turned off, text that is not JSON gives a discarded value, which is
            // not an object and so fails the test below.
            auto parsed = nlohmann::json::parse(**cur, nullptr, false);
            bool good = parsed.is_object();
            if (good)
                for (auto& [k, v] : parsed.items()) {
                    if (!v.is_array()) { good = false; break; }
                    for (auto& e : v)
                        if (!e.is_number_integer()) { good = false; break; }
                }
            if (good) obj = std::move(parsed);
        }
        // The limit counts the ids of all kinds together, and an id noted twice counts twice. If
        // the limit were 100, 98 held ids and 3 new ones would make 101, and the note would become
        // "all".
        std::size_t count = 0;
        for (auto& [k, v] : obj.items()) count += v.size();
        if (count + ids.size() <= kBatchChanges) {
            auto& arr = obj[std::string(search_name_of(kind))];
            // Indexing a key that is not there yet creates a null member, which has to become an
            // array before ids are added.
            if (!arr.is_array()) arr = nlohmann::json::array();
            for (auto id : ids) arr.push_back(id);
            value = obj.dump();
        } else {
            value = "all";
        }
    }
    // These writes depend on the caller's transaction: if a later one fails, its rollback also
    // takes back the earlier ones.
    if (auto r = write_meta(db, "search_pending", value); !r) return r;
    if (auto r = write_meta(db, "search_dirty", "1"); !r) return r;
    return bump_meta_counter(db, "search_seq");
}

// ---- provider check ----

StepResult<std::monostate> check_refresh_provider(catalog::CatalogDb& db, const std::string& provider) {
    // A catalogue without a noted provider passes, as there is nothing to compare with. Otherwise
    // the texts must be equal byte for byte, and a difference is a stop, not a failure.
    auto note = read_meta(db, "lastProvider");
    if (!note) return step_error("read provider", note.error());
    if (!*note) return std::monostate{};
    if (**note == provider) return std::monostate{};
    return ListApplyError::stop(RefreshStop::ProviderChanged);
}

// The same check for a caller that has only the path: it opens its own connection, so an open
// error can come back as well as the check's answer.
StepResult<std::monostate> verify_refresh_provider(const fs::path& path, const std::string& provider) {
    auto db = open_source_catalog(path);
    if (!db) return db.error();
    return check_refresh_provider(*db, provider);
}

// ---- batches ----

StepResult<std::monostate> write_refresh_batch(ChangeQueue& queue, catalog::CatalogDb& db, const StopTest& stop) {
    // Writes the queued changes and their notes in one transaction, so that either the whole batch
    // lands or none of it. An empty queue returns at once, without testing for a stop or raising a
    // counter.
    if (queue.changes.empty()) return std::monostate{};
    // The stop is tested only here, before the transaction; a batch once begun runs through to its
    // commit or a failure. On a stop the queue is left as it was.
    if (auto s = stop()) return ListApplyError::stop(*s);
    const auto began = std::chrono::steady_clock::now();
    sqlite3* h = db.handle();
    // A deferred transaction takes the write lock at its first write, so a lock held elsewhere
    // shows up as an error of the first change, not of this line.
    if (auto r = storage::exec(h, "BEGIN DEFERRED"); !r) return step_error("begin", r.error());
    auto rollback = [&](const ListApplyError& e) -> StepResult<std::monostate> {
        // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
        // Autocommit being off shows that a transaction is still open. The error `e` was built
        // before this, so the rollback cannot overwrite its text.
        if (!sqlite3_get_autocommit(h)) (void)storage::exec(h, "ROLLBACK");
        return e;
    };
    // Drops the page's cached details of a series (it fetches them again);
    // a failure leaves them as they are.
    auto drop_series_cache = [&](std::int64_t id) {
        if (auto c = db.prepare_cached("DELETE FROM xtream_series_cache WHERE series_id = ?1")) {
            (*c)->bind_int64(1, id);
            (void)(*c)->step();
            (*c)->reset();
        }
    };
    const std::string table(table_of(queue.kind));
    for (const auto& change : queue.changes) {
        Result<void, DbFault> r;
        if (auto* up = std::get_if<UpsertChange>(&change)) {
            const RefreshRow& row = up->row;
            if (queue.kind == ListKind::Movies || queue.kind == ListKind::Series) {
                // Films and series share their columns; a film also keeps its container extension.
                const bool film = queue.kind == ListKind::Movies;
                auto p = prep(db, film ? kFilmsUpsert : kSeriesUpsert);
                if (!p) return rollback(step_error("write batch", p.error()));
                storage::Statement& s = **p;
                // bind_values gives back the next free index. The seven values take 1 to 7; a film
                // then puts its extension at 8 and its position at 9, while a series puts its
                // position at 8.
                int next =
                    s.bind_values(1, row.id, row.tmdb_id, row.name, row.icon, row.category_id, row.added, row.rating);
                if (film) next = s.bind_values(next, row.container_extension);
                s.bind_values(next, up->position);
                r = run_stmt(s);
            } else {
                // A relinked channel also waits for the guide's next link ("__pending").
                auto p = prep(db, up->relink ? kLiveUpsert : kLiveUpdate);
                if (!p) return rollback(step_error("write batch", p.error()));
                storage::Statement& s = **p;
                // Five values take 1 to 5. With a relink the pending mark is 6, geo_hint 7 and the
                // position 8; without it they are 6 and 7, matching ?6 and ?7 of kLiveUpdate.
                int next = s.bind_values(1, row.id, row.name, row.icon, row.category_id, row.epg_channel_id);
                if (up->relink) next = s.bind_values(next, std::string_view("__pending"));
                s.bind_values(next, row.geo_hint, up->position);
                r = run_stmt(s);
            }
        } else if (auto* mv = std::get_if<MoveChange>(&change)) {
            // A table name cannot be a bound parameter, so it is formatted into the text. It comes
            // from kListKinds, never from the provider's data.
            auto p = prep(db, fmt::format("UPDATE {} SET sort_order = ?2 WHERE id = ?1", table));
            if (!p) return rollback(step_error("write batch", p.error()));
            storage::Statement& s = **p;
            s.bind_int64(1, mv->id);
            s.bind_int64(2, mv->position);
            r = run_stmt(s);
        } else {
            const auto& del = std::get<DeleteChange>(change);
            auto p = prep(db, fmt::format("DELETE FROM {} WHERE id = ?1", table));
            if (!p) return rollback(step_error("write batch", p.error()));
            storage::Statement& s = **p;
            s.bind_int64(1, del.id);
            r = run_stmt(s);
            if (r && queue.kind == ListKind::Series) drop_series_cache(del.id);
        }
        if (!r) return rollback(step_error("write batch", r.error()));
    }
    // Raised once for each batch, however many changes it holds, and inside the transaction, so a
    // batch that is rolled back leaves the counter as it was.
    if (auto r = bump_meta_counter(db, "catalog_changes_seq"); !r) return rollback(step_error("note changes", r.error()));
    if (auto r = note_search_changes(db, queue.kind, queue.search_ids); !r)
        return rollback(step_error("note search", r.error()));
    for (auto id : queue.series_cache_ids) drop_series_cache(id);
    const auto committing = std::chrono::steady_clock::now();
    // A commit that fails as busy leaves the transaction open, so it too goes through the
    // rollback.
    if (auto r = storage::exec(h, "COMMIT"); !r) return rollback(step_error("commit", r.error()));
    // The commit's share is mostly the automatic checkpoint that it runs.
    LOG_DEBUG(
        "[CatalogRefresh] {}: batch of {} changes, statements {} ms, commit {} ms", table, queue.changes.size(),
        std::chrono::duration_cast<std::chrono::milliseconds>(committing - began).count(),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - committing).count());
    // Emptied only after the commit. On the error paths above the queue still holds its changes.
    queue.changes.clear();
    queue.search_ids.clear();
    queue.series_cache_ids.clear();
    // No transaction is open during this pause, so other connections can get the write lock
    // between two batches.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return std::monostate{};
}

// ---- column values ----

std::string_view value_text(sqlite3_value* v) {
    // The text call must come before the byte count, because it may convert the value and so
    // change its length. The view points into SQLite's memory and lasts only as long as the value
    // stays unchanged. NULL gives an empty view.
    const unsigned char* t = sqlite3_value_text(v);
    if (!t) return {};
    return {reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// Reads a column by its stored type, whatever type it was declared with. NULL and blobs give
// nothing.
std::optional<std::int64_t> value_as_integer(sqlite3_value* v) {
    switch (static_cast<storage::ColumnType>(sqlite3_value_type(v))) {
        case storage::ColumnType::Integer: return sqlite3_value_int64(v);
        case storage::ColumnType::Real: {
            const double d = sqlite3_value_double(v);
            if (std::isnan(d)) return 0;
            // Casting a double outside the range of int64 is undefined, so large values are pinned
            // to the ends first. The literal rounds to 2^63, one above the largest int64, hence
            // the test with >=. Inside the range the cast cuts towards zero: 7.9 gives 7 and -7.9
            // gives -7.
            if (d >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
        case storage::ColumnType::Text: return parse_i64(value_text(v));
        default: return std::nullopt;
    }
}

std::optional<std::string> value_as_text(sqlite3_value* v) {
    switch (static_cast<storage::ColumnType>(sqlite3_value_type(v))) {
        case storage::ColumnType::Integer: return std::to_string(sqlite3_value_int64(v));
        case storage::ColumnType::Real: return catalog::float_text(sqlite3_value_double(v));
        case storage::ColumnType::Text: return std::string(value_text(v));
        default: return std::nullopt;
    }
}

std::optional<double> value_as_real(sqlite3_value* v) {
    switch (static_cast<storage::ColumnType>(sqlite3_value_type(v))) {
        case storage::ColumnType::Integer: return static_cast<double>(sqlite3_value_int64(v));
        case storage::ColumnType::Real: return sqlite3_value_double(v);
        case storage::ColumnType::Text: return catalog::parse_rating(std::string(value_text(v)));
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> column_as_integer(const storage::Statement& stmt, int col) {
    return value_as_integer(sqlite3_column_value(stmt.handle(), col));
}
std::optional<std::string> column_as_text(const storage::Statement& stmt, int col) {
    return value_as_text(sqlite3_column_value(stmt.handle(), col));
}

// ---- fingerprints: SipHash-1-3, key 0 ----

namespace {
// `b` must lie between 1 and 63, since a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 with a zero key over bytes given in pieces: the value of the
// whole of them, hashed as they come, without gathering them first.
class SipStream {
public:
    // Adds eight bytes without changing how many are left over. With fill_ at 3, the low five
    // bytes of `v` complete the waiting block and its high three become the new tail. The branch
    // for 0 is needed because the second shift would then be by 64.
    void u64(std::uint64_t v) {
        if (fill_ == 0) {
            block(v);
        } else {
            block(tail_ | (v << (8 * fill_)));
            tail_ = v >> (64 - 8 * fill_);
        }
        length_ += 8;
    }
    void byte(unsigned char c) {
        tail_ |= static_cast<std::uint64_t>(c) << (8 * fill_);
        ++length_;
        if (++fill_ == 8) {
            block(tail_);
            tail_ = 0;
            fill_ = 0;
        }
    }
    void bytes(std::string_view t) {
        const char* p = t.data();
        std::size_t n = t.size();
        for (; n >= 8; n -= 8, p += 8) {
            std::uint64_t m;
            // Copying avoids an unaligned read and takes the bytes in the machine's own order,
            // which agrees with byte() and tail_ on little-endian machines.
            std::memcpy(&m, p, 8);
            u64(m);
        }
        if (n == 0) return;
        std::uint64_t rest = 0;  // the last bytes, fewer than a word
        std::memcpy(&rest, p, n);
        length_ += n;
        // With 5 bytes waiting and 6 more to add, the sum is 11: three of them complete the block,
        // and the other three stay as the tail with fill_ at 3.
        const unsigned fill = fill_ + static_cast<unsigned>(n);
        if (fill < 8) {
            tail_ |= rest << (8 * fill_);
            fill_ = fill;
            return;
        }
        block(tail_ | (rest << (8 * fill_)));  // fill_ > 0 here
        tail_ = rest >> (64 - 8 * fill_);
        fill_ = fill - 8;
    }
    std::uint64_t finish() {
        // The top byte carries the length modulo 256, so 258 bytes put a 2 there. The tail has at
        // most seven bytes and never reaches it.
        const std::uint64_t b = (length_ << 56) | tail_;
        v3_ ^= b;
        // One round for a block and three at the end make this the 1-3 variant. The state is
        // changed on the way, so a stream gives its value once and takes no more bytes afterwards.
        round();
        v0_ ^= b;
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void block(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                  v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;  // the bytes after the last whole word, little-endian
    unsigned fill_ = 0;       // how many
    std::uint64_t length_ = 0;
};

// The fields of a fingerprint as bytes: a text followed by 0xFF, a number as
// 8 little-endian bytes, an optional value as the flag 1 and the value, or 0.
struct Enc {
    SipStream h;
    void text(std::string_view t) {
        h.bytes(t);
        // 0xFF does not occur in valid UTF-8, so it marks where a text ends: "ab" then "c" hashes
        // other bytes than "a" then "bc".
        h.byte(0xFF);
    }
    void u64(std::uint64_t v) { h.u64(v); }
    void opt_int(const std::optional<std::int64_t>& v) {
        // The flag keeps an absent value apart from a zero: absent is the word 0 alone, while a
        // present 0 is the word 1 and then 0. The same holds for an absent and an empty text in
        // opt_text.
        u64(v ? 1 : 0);
        if (v) u64(static_cast<std::uint64_t>(*v));
    }
    void opt_text(const std::optional<std::string_view>& v) {
        u64(v ? 1 : 0);
        if (v) text(*v);
    }
    void opt_real(const std::optional<double>& v) {
        u64(v ? 1 : 0);
        if (v) {
            std::uint64_t bits;
            // The bits are hashed, not the numeric value, so 0.0 and -0.0 give different
            // fingerprints although they compare equal.
            std::memcpy(&bits, &*v, 8);
            u64(bits);
        }
    }
};
}  // namespace

// Hashes the bare text with no end mark, so its value is not interchangeable with name_fingerprint
// of the same text.
std::uint64_t siphash13(std::string_view in) {
    SipStream h;
    h.bytes(in);
    return h.finish();
}

RowView view_of(const RefreshRow& r) {
    RowView v;
    copy_row_fields(r, v);
    return v;
}

// Gives one hash for the whole row, one for the name and one for the fields that matter to
// linking. Values can be compared only if both were made with the same fields in the same order,
// so a change here makes earlier values useless.
RowPrints fingerprints(ListKind kind, const RowView& r) {
    RowPrints out;
    {
        // The id and the position in the list are not part of it, so an item that only moved keeps
        // its row fingerprint.
        Enc e;
        e.opt_int(r.tmdb_id);
        e.text(r.name);
        e.opt_text(r.icon);
        e.opt_text(r.category_id);
        e.opt_int(r.added);
        e.opt_real(r.rating);
        e.opt_text(r.container_extension);
        e.opt_text(r.epg_channel_id);
        e.opt_text(r.geo_hint);
        out.row = e.h.finish();
    }
    out.name = name_fingerprint(r.name);
    // Films get the constant 0, so their link value never differs. For a series it depends on
    // `added` alone, and for a channel on name, category, guide id and geo_hint; a new icon alone
    // leaves a channel's value the same.
    if (kind == ListKind::Movies) {
        out.link = 0;
    } else {
        Enc e;
        if (kind == ListKind::Series) {
            e.opt_int(r.added);
        } else {
            e.text(r.name);
            e.opt_text(r.category_id);
            e.opt_text(r.epg_channel_id);
            e.opt_text(r.geo_hint);
        }
        out.link = e.h.finish();
    }
    return out;
}

// The row hash does not depend on the kind, so any kind would do; Movies spares the work of the
// link hash.
std::uint64_t row_fingerprint(const RefreshRow& r) { return fingerprints(ListKind::Movies, view_of(r)).row; }

std::uint64_t name_fingerprint(std::string_view name) {
    Enc e;
    e.text(name);
    return e.h.finish();
}

std::uint64_t link_fingerprint(ListKind kind, const RefreshRow& r) { return fingerprints(kind, view_of(r)).link; }

}  // namespace zoq::refresh
