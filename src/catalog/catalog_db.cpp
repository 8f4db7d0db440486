// The catalogue tables: opening a catalogue for writing (storage layer's
// DbConnection, schema upgrades), the indexes, the transaction helper and the
// insert loops that turn Xtream records into rows. Row failures go to
// standard error, outside the logger, as "[catalog_parser] ..." lines.
#include "catalog/catalog_db.hpp"
#include "catalog/field_readers.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "storage/schema_upgrade.hpp"
#include "core/redact.hpp"

namespace zoq {

// ---- row builders ----

std::optional<std::int64_t> positive_tmdb_id(const JsonScalar& value) {
    std::optional<std::int64_t> id;
    if (auto* u = std::get_if<std::uint64_t>(&value.value)) {
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) id = static_cast<std::int64_t>(*u);
    } else if (auto* i = std::get_if<std::int64_t>(&value.value)) {
        id = *i;
    } else if (auto* s = std::get_if<std::string>(&value.value)) {
        id = parser_detail::parse_signed_digits(parser_detail::trim_unicode(*s));
    }
    if (id && *id > 0) return id;
    return std::nullopt;
}

std::optional<std::int64_t> parse_integer_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parser_detail::parse_signed_digits(parser_detail::trim_unicode(*text));
}

std::optional<double> parse_rating(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parser_detail::parse_float_text(parser_detail::trim_unicode(*text));
}

MovieRow movie_row_from_xtream(const XtreamMovie& m) {
    MovieRow r;
    r.id = m.stream_id;
    if (m.tmdb) r.tmdb_id = positive_tmdb_id(*m.tmdb);
    r.name = m.name.value_or(std::string());
    r.icon = m.stream_icon;
    r.category_id = m.category_id;
    r.added = parse_integer_text(m.added);
    r.rating = parse_rating(m.rating);
    r.container_extension = m.container_extension;
    return r;
}

SeriesRow series_row_from_xtream(const XtreamSeries& s) {
    SeriesRow r;
    r.id = s.series_id;
    if (s.tmdb_id) r.tmdb_id = positive_tmdb_id(*s.tmdb_id);
    r.name = s.name.value_or(std::string());
    r.icon = s.cover;
    r.category_id = s.category_id;
    r.added = parse_integer_text(s.last_modified);
    r.rating = parse_rating(s.rating);
    return r;
}

LiveRow live_row_from_xtream(const XtreamLive& l) {
    LiveRow r;
    r.id = l.stream_id;
    const std::string received = l.name.value_or(std::string());
    r.name = clean_display_name(received);
    r.icon = l.stream_icon;
    r.category_id = l.category_id;
    r.epg_channel_id = l.epg_channel_id;
    r.geo_hint = geo_hint_from_name(received);
    return r;
}

std::string category_id_text(const JsonScalar& id) {
    if (auto* s = id.text()) return *s;
    if (id.is_null() || std::holds_alternative<bool>(id.value)) return std::string();
    return number_text(id);
}

// ---- the connection ----

std::string engine_error_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

CatalogDb::~CatalogDb() { finalize_all(); }

CatalogDb::CatalogDb(CatalogDb&& other) noexcept
    : conn_(std::move(other.conn_)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

CatalogDb& CatalogDb::operator=(CatalogDb&& other) noexcept {
    if (this != &other) {
        finalize_all();
        conn_ = std::move(other.conn_);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

void CatalogDb::finalize_all() {
    for (auto& entry : cache_) sqlite3_finalize(entry.second);
    cache_.clear();
}

Result<sqlite3_stmt*> CatalogDb::prepare_cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(handle(), sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(engine_error_text(handle()));
    if (!stmt) return fail("not a statement");
    cache_.emplace(sql, stmt);
    return stmt;
}

Status CatalogDb::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(handle(), sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string text = message ? message : engine_error_text(handle());
    sqlite3_free(message);
    return fail(std::move(text));
}

namespace {

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA cache_size = 10000;\n"
    "PRAGMA temp_store = MEMORY;";

constexpr const char* kCoreTables =
    "CREATE TABLE IF NOT EXISTS movies (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    tmdb_id INTEGER,\n"
    "    name TEXT NOT NULL,\n"
    "    icon TEXT,\n"
    "    category_id TEXT,\n"
    "    added INTEGER,\n"
    "    rating REAL,\n"
    "    container_extension TEXT,\n"
    "    data TEXT,\n"
    "    sort_order INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS series (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    tmdb_id INTEGER,\n"
    "    name TEXT NOT NULL,\n"
    "    icon TEXT,\n"
    "    category_id TEXT,\n"
    "    added INTEGER,\n"
    "    rating REAL,\n"
    "    data TEXT,\n"
    "    sort_order INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS live (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    name TEXT NOT NULL,\n"
    "    icon TEXT,\n"
    "    category_id TEXT,\n"
    "    epg_channel_id TEXT,\n"
    "    matched_epg_id TEXT,\n"
    "    match_method TEXT,\n"
    "    geo_hint TEXT,\n"
    "    data TEXT,\n"
    "    sort_order INTEGER DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS categories (\n"
    "    id TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    type TEXT NOT NULL,\n"
    "    sort_order INTEGER DEFAULT 0,\n"
    "    PRIMARY KEY (type, id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS m3u_tmdb_links (\n"
    "    kind TEXT NOT NULL,\n"
    "    id INTEGER NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    tmdb_id INTEGER NOT NULL,\n"
    "    checked_at INTEGER NOT NULL,\n"
    "    PRIMARY KEY (kind, id)\n"
    ");";

constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_movies_tmdb ON movies(tmdb_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_movies_category ON movies(category_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_movies_added ON movies(added);\n"
    "CREATE INDEX IF NOT EXISTS idx_series_tmdb ON series(tmdb_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_series_category ON series(category_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_live_category ON live(category_id);";

}  // namespace

Result<CatalogDb> open_catalog_db(const std::filesystem::path& path) {
    // The data folder may not exist yet on a first run; a folder that cannot
    // be made shows up as the open's own failure below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    DbOpenOptions options;
    options.create = true;
    options.busy_timeout_ms = 5000;
    options.foreign_keys = false;
    auto conn = DbConnection::open(path, options);
    if (!conn) return fail(sanitize_error_message("Failed to open database: " + conn.error().message));
    CatalogDb db(std::move(conn).value());
    if (Status st = db.exec(kPragmas); !st) return fail("Failed to set pragmas: " + st.error());
    if (Status st = db.exec(kCoreTables); !st) return fail("Failed to ensure core tables: " + st.error());
    apply_column_upgrades(db.handle(), CATALOG_COLUMN_UPGRADES);
    if (auto up = upgrade_categories_key(db.handle()); !up) {
        std::string line = "[catalog_parser] categories key upgrade postponed: " + up.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return db;
}

Status create_catalog_indexes(CatalogDb& db) {
    if (Status st = db.exec(kIndexes); !st) return fail("Failed to recreate indexes: " + st.error());
    return {};
}

// ---- transactions ----

Result<CatalogTransaction> CatalogTransaction::begin(sqlite3* db, const char* begin) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, begin, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : engine_error_text(db);
        sqlite3_free(message);
        return fail(std::move(text));
    }
    CatalogTransaction tx(db);
    tx.open_ = true;
    return tx;
}

CatalogTransaction::CatalogTransaction(CatalogTransaction&& other) noexcept
    : db_(other.db_), open_(other.open_) {
    other.open_ = false;
}

CatalogTransaction::~CatalogTransaction() {
    if (open_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status commit_transaction(CatalogTransaction&& tx) {
    CatalogTransaction owned(std::move(tx));
    char* message = nullptr;
    int rc = sqlite3_exec(owned.db_, "COMMIT", nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
        owned.open_ = false;
        return {};
    }
    std::string text = message ? message : engine_error_text(owned.db_);
    sqlite3_free(message);
    return fail(std::move(text));  // the destructor rolls back
}

// ---- insert loops ----

namespace {

void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    else sqlite3_bind_null(s, i);
}
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
void bind_int(sqlite3_stmt* s, int i, const std::optional<std::int64_t>& v) {
    if (v) sqlite3_bind_int64(s, i, *v);
    else sqlite3_bind_null(s, i);
}
void bind_real(sqlite3_stmt* s, int i, const std::optional<double>& v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
}

// Steps a bound statement; the engine's message on failure. Leaves it reset.
std::optional<std::string> run_bound(sqlite3* db, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    std::optional<std::string> error;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) error = engine_error_text(db);
    sqlite3_reset(s);
    return error;
}

void row_failure_line(std::string_view what, std::string_view id_name, std::int64_t id, const std::string& error) {
    std::string line = fmt::format("[catalog_parser] {} failed for {} {}: {}\n", what, id_name, id, error);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

constexpr const char* kInsertMovie =
    "INSERT OR REPLACE INTO movies (id, tmdb_id, name, icon, category_id, added, rating, container_extension, "
    "data, sort_order)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)";
constexpr const char* kInsertSeries =
    "INSERT OR REPLACE INTO series (id, tmdb_id, name, icon, category_id, added, rating, data, sort_order)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, NULL, ?)";
constexpr const char* kInsertLive =
    "INSERT OR REPLACE INTO live (id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method, "
    "geo_hint, data, sort_order)\nVALUES (?, ?, ?, ?, ?, NULL, NULL, ?, NULL, ?)";
constexpr const char* kInsertCategory =
    "INSERT OR REPLACE INTO categories (id, name, type, sort_order) VALUES (?, ?, ?, ?)";

}  // namespace

namespace {

// The insert loop of one title list: build makes each item's row, bind binds
// its columns (texts are bound without a copy, so the row lives until the step
// has run); a row that fails is reported on standard error and skipped.
template <class Item, class Build, class Bind>
Result<std::uint64_t> insert_rows(CatalogDb& db, const char* sql, const char* list, const char* function,
                                  const char* key, const std::vector<Item>& items, Build build, Bind bind) {
    auto stmt = db.prepare_cached(sql);
    if (!stmt) return fail(std::string("Failed to prepare ") + list + " statement: " + stmt.error());
    sqlite3_stmt* s = *stmt;
    std::uint64_t written = 0;
    std::int64_t sort_order = 0;
    for (const auto& item : items) {
        const auto row = build(item);
        bind(s, row, sort_order++);
        if (auto error = run_bound(db.handle(), s)) row_failure_line(function, key, row.id, *error);
        else ++written;
    }
    sqlite3_clear_bindings(s);
    return written;
}

}  // namespace

Result<std::uint64_t> insert_movies(CatalogDb& db, const std::vector<XtreamMovie>& movies) {
    return insert_rows(db, kInsertMovie, "movies", "insert_movies", "stream_id", movies,
                       movie_row_from_xtream,
                       [](sqlite3_stmt* s, const MovieRow& row, std::int64_t sort_order) {
                           sqlite3_bind_int64(s, 1, row.id);
                           bind_int(s, 2, row.tmdb_id);
                           bind_text(s, 3, row.name);
                           bind_text(s, 4, row.icon);
                           bind_text(s, 5, row.category_id);
                           bind_int(s, 6, row.added);
                           bind_real(s, 7, row.rating);
                           bind_text(s, 8, row.container_extension);
                           sqlite3_bind_int64(s, 9, sort_order);
                       });
}

Result<std::uint64_t> insert_series(CatalogDb& db, const std::vector<XtreamSeries>& series) {
    return insert_rows(db, kInsertSeries, "series", "insert_series", "series_id", series,
                       series_row_from_xtream,
                       [](sqlite3_stmt* s, const SeriesRow& row, std::int64_t sort_order) {
                           sqlite3_bind_int64(s, 1, row.id);
                           bind_int(s, 2, row.tmdb_id);
                           bind_text(s, 3, row.name);
                           bind_text(s, 4, row.icon);
                           bind_text(s, 5, row.category_id);
                           bind_int(s, 6, row.added);
                           bind_real(s, 7, row.rating);
                           sqlite3_bind_int64(s, 8, sort_order);
                       });
}

Result<std::uint64_t> insert_live(CatalogDb& db, const std::vector<XtreamLive>& live) {
    return insert_rows(db, kInsertLive, "live", "insert_live", "stream_id", live,
                       live_row_from_xtream,
                       [](sqlite3_stmt* s, const LiveRow& row, std::int64_t sort_order) {
                           sqlite3_bind_int64(s, 1, row.id);
                           bind_text(s, 2, row.name);
                           bind_text(s, 3, row.icon);
                           bind_text(s, 4, row.category_id);
                           bind_text(s, 5, row.epg_channel_id);
                           bind_text(s, 6, row.geo_hint);
                           sqlite3_bind_int64(s, 7, sort_order);
                       });
}

Result<std::uint64_t> insert_categories(CatalogDb& db, const std::vector<XtreamCategory>& movie_categories,
                                        const std::vector<XtreamCategory>& series_categories,
                                        const std::vector<XtreamCategory>& live_categories) {
    auto stmt = db.prepare_cached(kInsertCategory);
    if (!stmt) return fail("Failed to prepare categories statement: " + stmt.error());
    sqlite3_stmt* s = *stmt;
    struct TypedList {
        const std::vector<XtreamCategory>* list;
        const char* type;
    };
    const TypedList lists[] = {{&movie_categories, "movie"}, {&series_categories, "series"}, {&live_categories, "live"}};
    std::uint64_t written = 0;
    for (const auto& typed : lists) {
        std::int64_t sort_order = 0;
        for (const auto& category : *typed.list) {
            const std::string id = category_id_text(category.category_id);
            bind_text(s, 1, id);
            bind_text(s, 2, category.category_name);
            sqlite3_bind_text(s, 3, typed.type, -1, SQLITE_STATIC);
            sqlite3_bind_int64(s, 4, sort_order++);
            if (!run_bound(db.handle(), s)) ++written;
        }
    }
    sqlite3_clear_bindings(s);
    return written;
}

}  // namespace zoq
