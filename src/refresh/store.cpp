// The storage layer of the refresh, the report records and stop
// rules and the item fingerprints.
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "refresh/store.hpp"
#include "storage/activity_lock.hpp"
#include "storage/db_files.hpp"

namespace zoq::refresh {

namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::catalog_refresh";
}

// ---- stop rules ----

std::optional<RefreshStop> refresh_stop_state(std::uint64_t run_id) {
    if (run_id <= REFRESH_ABORT_UP_TO.load()) return RefreshStop::Page;
    if (CATALOG_WRITERS.load() != 0) return RefreshStop::Busy;
    return std::nullopt;
}

std::optional<RefreshStop> watch_refresh_stop(std::uint64_t run_id, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto s = refresh_stop_state(run_id)) return s;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (left > std::chrono::milliseconds(1000)) left = std::chrono::milliseconds(1000);
        if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
        REFRESH_ABORT_NOTIFY().wait_for(left);
    }
}

// ---- kinds and reports ----

std::string_view table_of(ListKind kind) {
    switch (kind) {
        case ListKind::Movies: return "movies";
        case ListKind::Series: return "series";
        case ListKind::Live: return "live";
    }
    return "movies";
}
std::string_view search_name_of(ListKind kind) {
    switch (kind) {
        case ListKind::Movies: return "movie";
        case ListKind::Series: return "series";
        case ListKind::Live: return "live";
    }
    return "movie";
}

std::string_view outcome_json(ListOutcome o) {
    switch (o) {
        case ListOutcome::Applied: return "applied";
        case ListOutcome::Unchanged: return "unchanged";
        case ListOutcome::Kept: return "kept";
        case ListOutcome::Failed: return "failed";
        case ListOutcome::NotRun: return "not_run";
    }
    return "not_run";
}
std::string_view outcome_log(ListOutcome o) {
    switch (o) {
        case ListOutcome::Applied: return "Applied";
        case ListOutcome::Unchanged: return "Unchanged";
        case ListOutcome::Kept: return "Kept";
        case ListOutcome::Failed: return "Failed";
        case ListOutcome::NotRun: return "NotRun";
    }
    return "NotRun";
}

Json ListReport::to_json() const {
    Json j = Json::object();
    j["list"] = list;
    j["outcome"] = std::string(outcome_json(outcome));
    j["added"] = added;
    j["changed"] = changed;
    j["moved"] = moved;
    j["removed"] = removed;
    j["newItems"] = new_items;
    j["removalSkipped"] = removal_skipped;
    j["skippedItems"] = skipped_items;
    return j;
}

Json RefreshReport::to_json() const {
    Json j = Json::object();
    j["status"] = status;
    j["stopReason"] = stop_reason ? Json(*stop_reason) : Json(nullptr);
    j["retryAfterSec"] = retry_after_sec ? Json(*retry_after_sec) : Json(nullptr);
    Json ls = Json::array();
    for (const auto& l : lists) ls.push_back(l.to_json());
    j["lists"] = std::move(ls);
    j["failedLists"] = failed_lists;
    j["progressRelinks"] = progress_relinks_json(progress_relinks);
    j["epgRelinked"] = epg_relinked;
    j["durationMs"] = duration_ms;
    j["bytesDownloaded"] = bytes_downloaded;
    return j;
}

// ---- database errors ----

DbFault db_fault(sqlite3* db) {
    return DbFault{sqlite3_errcode(db) & 0xff, sqlite3_errmsg(db)};
}

ListApplyError step_error(std::string_view step, const DbFault& fault) {
    const int primary = fault.code & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ListApplyError::stop(RefreshStop::Busy);
    return ListApplyError::failed(fmt::format("{}: {}", step, fault.text));
}

Result<void, DbFault> exec_sql(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    DbFault f{rc & 0xff, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return f;
}

namespace {

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) bind_text(s, i, *v);
    else sqlite3_bind_null(s, i);
}
void bind_opt_int(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
    if (v) sqlite3_bind_int64(s, i, *v);
    else sqlite3_bind_null(s, i);
}
void bind_opt_real(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
}

Result<void, DbFault> run_stmt(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
        sqlite3_reset(s);
        return {};
    }
    DbFault f = db_fault(db);
    sqlite3_reset(s);
    return f;
}

Result<sqlite3_stmt*, DbFault> prep(CatalogDb& db, const std::string& sql) {
    auto s = db.prepare_cached(sql);
    if (!s) return db_fault(db.handle());
    return *s;
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
    t = trim(t);
    return parse_integer_text(std::optional<std::string>(std::string(t)));
}

const std::string kFilmsUpsert =
    "INSERT INTO movies (id, tmdb_id, name, icon, category_id, added, rating, container_extension, data, sort_order)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)\n"
    "                         ON CONFLICT(id) DO UPDATE SET tmdb_id = excluded.tmdb_id, name = excluded.name,\n"
    "                           icon = excluded.icon, category_id = excluded.category_id, added = excluded.added,\n"
    "                           rating = excluded.rating, container_extension = excluded.container_extension,\n"
    "                           data = NULL, sort_order = excluded.sort_order";
const std::string kSeriesUpsert =
    "INSERT INTO series (id, tmdb_id, name, icon, category_id, added, rating, data, sort_order)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8)\n"
    "                         ON CONFLICT(id) DO UPDATE SET tmdb_id = excluded.tmdb_id, name = excluded.name,\n"
    "                           icon = excluded.icon, category_id = excluded.category_id, added = excluded.added,\n"
    "                           rating = excluded.rating, data = NULL, sort_order = excluded.sort_order";
const std::string kLiveUpsert =
    "INSERT INTO live (id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method, geo_hint, data, "
    "sort_order)\n"
    "                         VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, NULL, ?8)\n"
    "                         ON CONFLICT(id) DO UPDATE SET name = excluded.name, icon = excluded.icon,\n"
    "                           category_id = excluded.category_id, epg_channel_id = excluded.epg_channel_id,\n"
    "                           matched_epg_id = NULL, match_method = excluded.match_method,\n"
    "                           geo_hint = excluded.geo_hint, data = NULL, sort_order = excluded.sort_order";
const std::string kLiveUpdate =
    "UPDATE live SET name = ?2, icon = ?3, category_id = ?4, epg_channel_id = ?5,\n"
    "                           geo_hint = ?6, data = NULL, sort_order = ?7 WHERE id = ?1";

}  // namespace

// ---- opening ----

StepResult<CatalogDb> open_source_catalog(const fs::path& path) {
    if (is_deletion_pending(path)) return ListApplyError::failed(std::string(kSourceCatalogDeleted));
    auto db = open_catalog_db(path);
    if (!db) return ListApplyError::failed(db.error());
    CatalogDb conn = std::move(db).value();
    if (auto r = exec_sql(conn.handle(),
                          "PRAGMA cache_size = -8000;\n         PRAGMA busy_timeout = 5000;\n         "
                          "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);");
        !r)
        return step_error("pragmas", r.error());
    return conn;
}

// ---- notes ----

Result<std::optional<std::string>, DbFault> read_meta(CatalogDb& db, std::string_view key) {
    auto s = prep(db, "SELECT value FROM meta WHERE key = ?1");
    if (!s) return s.error();
    bind_text(*s, 1, key);
    const int rc = sqlite3_step(*s);
    std::optional<std::string> out;
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(*s, 0) != SQLITE_NULL)
            out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(*s, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(*s, 0)));
    } else if (rc != SQLITE_DONE) {
        DbFault f = db_fault(db.handle());
        sqlite3_reset(*s);
        return f;
    }
    sqlite3_reset(*s);
    return out;
}

Result<void, DbFault> write_meta(CatalogDb& db, std::string_view key, std::string_view value) {
    auto s = prep(db, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
    if (!s) return s.error();
    bind_text(*s, 1, key);
    bind_text(*s, 2, value);
    return run_stmt(db.handle(), *s);
}

Result<void, DbFault> bump_meta_counter(CatalogDb& db, std::string_view key) {
    auto cur = read_meta(db, key);
    if (!cur) return cur.error();
    std::int64_t next = 1;
    if (*cur) {
        if (auto v = parse_i64(**cur)) next = *v + 1;
    }
    return write_meta(db, key, std::to_string(next));
}

Result<void, DbFault> note_search_changes(CatalogDb& db, ListKind kind, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return {};
    auto cur = read_meta(db, "search_pending");
    if (!cur) return cur.error();
    std::string value;
    if (*cur && **cur == "all") {
        value = "all";
    } else {
        nlohmann::json obj = nlohmann::json::object();
        if (*cur) {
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
        std::size_t count = 0;
        for (auto& [k, v] : obj.items()) count += v.size();
        if (count + ids.size() <= kBatchChanges) {
            auto& arr = obj[std::string(search_name_of(kind))];
            if (!arr.is_array()) arr = nlohmann::json::array();
            for (auto id : ids) arr.push_back(id);
            value = obj.dump();
        } else {
            value = "all";
        }
    }
    if (auto r = write_meta(db, "search_pending", value); !r) return r;
    if (auto r = write_meta(db, "search_dirty", "1"); !r) return r;
    return bump_meta_counter(db, "search_seq");
}

// ---- provider check ----

StepResult<std::monostate> check_refresh_provider(CatalogDb& db, const std::string& provider) {
    auto note = read_meta(db, "lastProvider");
    if (!note) return step_error("read provider", note.error());
    if (!*note) return std::monostate{};
    if (**note == provider) return std::monostate{};
    return ListApplyError::stop(RefreshStop::ProviderChanged);
}

StepResult<std::monostate> verify_refresh_provider(const fs::path& path, const std::string& provider) {
    auto db = open_source_catalog(path);
    if (!db) return db.error();
    return check_refresh_provider(*db, provider);
}

// ---- batches ----

StepResult<std::monostate> write_refresh_batch(ChangeQueue& queue, CatalogDb& db, const StopTest& stop) {
    if (queue.changes.empty()) return std::monostate{};
    if (auto s = stop()) return ListApplyError::stop(*s);
    sqlite3* h = db.handle();
    if (auto r = exec_sql(h, "BEGIN DEFERRED"); !r) return step_error("begin", r.error());
    auto rollback = [&](const ListApplyError& e) -> StepResult<std::monostate> {
        if (!sqlite3_get_autocommit(h)) (void)exec_sql(h, "ROLLBACK");
        return e;
    };
    const std::string table(table_of(queue.kind));
    for (const auto& change : queue.changes) {
        Result<void, DbFault> r;
        if (auto* up = std::get_if<UpsertChange>(&change)) {
            const RefreshRow& row = up->row;
            if (queue.kind == ListKind::Movies) {
                auto s = prep(db, kFilmsUpsert);
                if (!s) return rollback(step_error("write batch", s.error()));
                sqlite3_bind_int64(*s, 1, row.id);
                bind_opt_int(*s, 2, row.tmdb_id);
                bind_text(*s, 3, row.name);
                bind_opt_text(*s, 4, row.icon);
                bind_opt_text(*s, 5, row.category_id);
                bind_opt_int(*s, 6, row.added);
                bind_opt_real(*s, 7, row.rating);
                bind_opt_text(*s, 8, row.container_extension);
                sqlite3_bind_int64(*s, 9, up->position);
                r = run_stmt(h, *s);
            } else if (queue.kind == ListKind::Series) {
                auto s = prep(db, kSeriesUpsert);
                if (!s) return rollback(step_error("write batch", s.error()));
                sqlite3_bind_int64(*s, 1, row.id);
                bind_opt_int(*s, 2, row.tmdb_id);
                bind_text(*s, 3, row.name);
                bind_opt_text(*s, 4, row.icon);
                bind_opt_text(*s, 5, row.category_id);
                bind_opt_int(*s, 6, row.added);
                bind_opt_real(*s, 7, row.rating);
                sqlite3_bind_int64(*s, 8, up->position);
                r = run_stmt(h, *s);
            } else if (up->relink) {
                auto s = prep(db, kLiveUpsert);
                if (!s) return rollback(step_error("write batch", s.error()));
                sqlite3_bind_int64(*s, 1, row.id);
                bind_text(*s, 2, row.name);
                bind_opt_text(*s, 3, row.icon);
                bind_opt_text(*s, 4, row.category_id);
                bind_opt_text(*s, 5, row.epg_channel_id);
                bind_text(*s, 6, "__pending");
                bind_opt_text(*s, 7, row.geo_hint);
                sqlite3_bind_int64(*s, 8, up->position);
                r = run_stmt(h, *s);
            } else {
                auto s = prep(db, kLiveUpdate);
                if (!s) return rollback(step_error("write batch", s.error()));
                sqlite3_bind_int64(*s, 1, row.id);
                bind_text(*s, 2, row.name);
                bind_opt_text(*s, 3, row.icon);
                bind_opt_text(*s, 4, row.category_id);
                bind_opt_text(*s, 5, row.epg_channel_id);
                bind_opt_text(*s, 6, row.geo_hint);
                sqlite3_bind_int64(*s, 7, up->position);
                r = run_stmt(h, *s);
            }
        } else if (auto* mv = std::get_if<MoveChange>(&change)) {
            auto s = prep(db, fmt::format("UPDATE {} SET sort_order = ?2 WHERE id = ?1", table));
            if (!s) return rollback(step_error("write batch", s.error()));
            sqlite3_bind_int64(*s, 1, mv->id);
            sqlite3_bind_int64(*s, 2, mv->position);
            r = run_stmt(h, *s);
        } else {
            const auto& del = std::get<DeleteChange>(change);
            auto s = prep(db, fmt::format("DELETE FROM {} WHERE id = ?1", table));
            if (!s) return rollback(step_error("write batch", s.error()));
            sqlite3_bind_int64(*s, 1, del.id);
            r = run_stmt(h, *s);
            if (r && queue.kind == ListKind::Series) {
                auto c = db.prepare_cached("DELETE FROM xtream_series_cache WHERE series_id = ?1");
                if (c) {
                    sqlite3_bind_int64(*c, 1, del.id);
                    sqlite3_step(*c);
                    sqlite3_reset(*c);
                }
            }
        }
        if (!r) return rollback(step_error("write batch", r.error()));
    }
    if (auto r = bump_meta_counter(db, "catalog_changes_seq"); !r) return rollback(step_error("note changes", r.error()));
    if (auto r = note_search_changes(db, queue.kind, queue.search_ids); !r)
        return rollback(step_error("note search", r.error()));
    if (!queue.series_cache_ids.empty()) {
        auto c = db.prepare_cached("DELETE FROM xtream_series_cache WHERE series_id = ?1");
        if (c)
            for (auto id : queue.series_cache_ids) {
                sqlite3_bind_int64(*c, 1, id);
                sqlite3_step(*c);
                sqlite3_reset(*c);
            }
    }
    if (auto r = exec_sql(h, "COMMIT"); !r) return rollback(step_error("commit", r.error()));
    queue.changes.clear();
    queue.search_ids.clear();
    queue.series_cache_ids.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return std::monostate{};
}

// ---- column values ----

std::optional<std::int64_t> column_as_integer(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt, col);
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(stmt, col);
            if (std::isnan(d)) return 0;
            if (d >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
            if (d <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(d);
        }
        case SQLITE_TEXT: {
            std::string_view t(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
            return parse_i64(t);
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> column_as_text(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt, col));
        case SQLITE_FLOAT: return float_text(sqlite3_column_double(stmt, col));
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        default: return std::nullopt;
    }
}

std::optional<double> column_as_real(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(stmt, col));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, col);
        case SQLITE_TEXT: {
            std::string t(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
            return parse_rating(t);
        }
        default: return std::nullopt;
    }
}

// ---- fingerprints: SipHash-1-3, key 0 ----

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

struct Enc {
    std::string& b;
    void text(std::string_view t) {
        b.append(t);
        b.push_back(static_cast<char>(0xFF));
    }
    void u64(std::uint64_t v) {
        char x[8];
        for (int i = 0; i < 8; ++i) x[i] = static_cast<char>((v >> (8 * i)) & 0xff);
        b.append(x, 8);
    }
    void opt_int(const std::optional<std::int64_t>& v) {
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
            std::memcpy(&bits, &*v, 8);
            u64(bits);
        }
    }
};
std::string& enc_buffer() {
    thread_local std::string b;
    b.clear();
    return b;
}
std::optional<std::string_view> sv(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}
}  // namespace

std::uint64_t siphash13(std::string_view in) {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    const std::size_t len = in.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t k = 0; i + k < len; ++k) b |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    v3 ^= b;
    sipround(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    sipround(v0, v1, v2, v3);
    sipround(v0, v1, v2, v3);
    sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

RowView view_of(const RefreshRow& r) {
    RowView v;
    v.id = r.id;
    v.tmdb_id = r.tmdb_id;
    v.added = r.added;
    v.rating = r.rating;
    v.name = r.name;
    v.icon = sv(r.icon);
    v.category_id = sv(r.category_id);
    v.container_extension = sv(r.container_extension);
    v.epg_channel_id = sv(r.epg_channel_id);
    v.geo_hint = sv(r.geo_hint);
    v.lossy = r.lossy;
    return v;
}

RowPrints fingerprints(ListKind kind, const RowView& r) {
    RowPrints out;
    {
        Enc e{enc_buffer()};
        e.opt_int(r.tmdb_id);
        e.text(r.name);
        e.opt_text(r.icon);
        e.opt_text(r.category_id);
        e.opt_int(r.added);
        e.opt_real(r.rating);
        e.opt_text(r.container_extension);
        e.opt_text(r.epg_channel_id);
        e.opt_text(r.geo_hint);
        out.row = siphash13(e.b);
    }
    out.name = name_fingerprint(r.name);
    if (kind == ListKind::Movies) {
        out.link = 0;
    } else {
        Enc e{enc_buffer()};
        if (kind == ListKind::Series) {
            e.opt_int(r.added);
        } else {
            e.text(r.name);
            e.opt_text(r.category_id);
            e.opt_text(r.epg_channel_id);
            e.opt_text(r.geo_hint);
        }
        out.link = siphash13(e.b);
    }
    return out;
}

std::uint64_t row_fingerprint(const RefreshRow& r) { return fingerprints(ListKind::Movies, view_of(r)).row; }

std::uint64_t name_fingerprint(std::string_view name) {
    Enc e{enc_buffer()};
    e.text(name);
    return siphash13(e.b);
}

std::uint64_t link_fingerprint(ListKind kind, const RefreshRow& r) { return fingerprints(kind, view_of(r)).link; }

}  // namespace zoq::refresh
