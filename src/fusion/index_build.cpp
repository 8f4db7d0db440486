// write_fusion_index and the per-source writers of titles and channels. Runs
// on one blocking-pool thread: the index connection and each source's
// read-only connection are used by that thread only. Calls the fusion rules,
// the catalogue connection helpers and storage's file checks.
#include "fusion/index_build.hpp"

#include <fmt/format.h>

#include <optional>

#include "unicode/text.hpp"
#include "core/log.hpp"
#include "fusion/rules.hpp"
#include "storage/db_files.hpp"
#include "storage/sqlite_pool.hpp"

namespace zoq {
namespace {

constexpr std::string_view kLogTarget = "zoqplayer_lib::fusion_index";

constexpr const char* kTitleUpsertSql =
    "INSERT INTO titles (kind, group_key, name, year, tmdb_id, icon, added, rating, offer_count)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)\n"
    "                 ON CONFLICT(kind, group_key) DO UPDATE SET\n"
    "                    offer_count = offer_count + 1,\n"
    "                    icon = COALESCE(icon, excluded.icon),\n"
    "                    year = COALESCE(year, excluded.year),\n"
    "                    tmdb_id = COALESCE(tmdb_id, excluded.tmdb_id),\n"
    "                    rating = COALESCE(rating, excluded.rating),\n"
    "                    added = MAX(COALESCE(added, 0), COALESCE(excluded.added, 0))\n"
    "                 RETURNING id";

constexpr const char* kOfferInsertSql =
    "INSERT OR IGNORE INTO offers (title_id, kind, source_id, source_rank, stream_id, name, quality, language, "
    "container_extension, category_key)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr const char* kChannelUpsertSql =
    "INSERT INTO channels (group_key, name, icon, epg_id, stream_count) VALUES (?1, ?2, ?3, ?4, 1)\n"
    "                 ON CONFLICT(group_key) DO UPDATE SET\n"
    "                    stream_count = stream_count + 1,\n"
    "                    icon = COALESCE(icon, excluded.icon),\n"
    "                    epg_id = COALESCE(epg_id, excluded.epg_id)\n"
    "                 RETURNING id";

constexpr const char* kStreamInsertSql =
    "INSERT OR IGNORE INTO channel_streams (channel_id, source_id, source_rank, stream_id, name, quality, "
    "category_key)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kCategoryInsertSql =
    "INSERT INTO categories (type, key, name, source_rank, sort_order, part_count) VALUES (?1, ?2, ?3, ?4, ?5, 1)\n"
    "                     ON CONFLICT(type, key) DO UPDATE SET part_count = part_count + 1";

constexpr const char* kCategoryPartInsertSql =
    "INSERT OR IGNORE INTO category_parts (type, key, source_id, category_id) VALUES (?1, ?2, ?3, ?4)";

// A statement prepared on a source connection, finalised with its scope.
class SourceQuery {
public:
    SourceQuery(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~SourceQuery() { sqlite3_finalize(stmt_); }
    SourceQuery(const SourceQuery&) = delete;
    SourceQuery& operator=(const SourceQuery&) = delete;
    explicit operator bool() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Column reads by declared type: a value stored under another type is absent.
std::optional<std::int64_t> opt_integer(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s, i);
}
std::optional<double> opt_real(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
    return sqlite3_column_double(s, i);
}
std::optional<std::string> opt_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
template <class T>
void bind_opt_text(sqlite3_stmt* s, int i, const std::optional<T>& v) {
    if (v) bind_text(s, i, *v);
    else sqlite3_bind_null(s, i);
}
void bind_opt_integer(sqlite3_stmt* s, int i, std::optional<std::int64_t> v) {
    if (v) sqlite3_bind_int64(s, i, *v);
    else sqlite3_bind_null(s, i);
}
void bind_opt_real(sqlite3_stmt* s, int i, std::optional<double> v) {
    if (v) sqlite3_bind_double(s, i, *v);
    else sqlite3_bind_null(s, i);
}

const std::string* category_key_of(const CategoryKeyMap& map, std::string_view type, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    auto it = map.find(std::pair<std::string_view, std::string_view>(type, *id));  // no copies per row
    return it == map.end() ? nullptr : &it->second;
}
void bind_category_key(sqlite3_stmt* s, int i, const std::string* key) {
    if (key) bind_text(s, i, *key);
    else sqlite3_bind_null(s, i);
}

// Runs an upsert ending in RETURNING id; the id, or the engine's text.
Result<std::int64_t> step_returning_id(sqlite3* db, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_ROW) return fail(engine_error_text(db));
    const std::int64_t id = sqlite3_column_int64(s, 0);
    // Stepping to the end completes the statement; a reset is not enough to see a late error.
    if (sqlite3_step(s) != SQLITE_DONE) return fail(engine_error_text(db));
    return id;
}

Status step_done(sqlite3* db, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) return fail(engine_error_text(db));
    return {};
}

// The category merge of one source: its categories into the index, and the map
// from its (type, id) pairs to their keys.
SourceOutcome merge_categories(IndexWriteContext& ctx, sqlite3* source, const IndexSource& which,
                               std::int64_t source_rank, CategoryKeyMap& map) {
    if (!column_exists(source, "categories", "id")) return SourceOutcome::done();
    const std::string sort = column_or_null(source, "categories", "sort_order");
    SourceQuery query(source, "SELECT id, name, type, COALESCE(" + sort + ", 0) FROM categories ORDER BY " + sort +
                                  ", rowid");
    if (!query) return SourceOutcome::unreadable();
    auto category = ctx.index.prepare_cached(kCategoryInsertSql);
    if (!category) return SourceOutcome::failed(fusion_error("write categories", category.error()));
    auto part = ctx.index.prepare_cached(kCategoryPartInsertSql);
    if (!part) return SourceOutcome::failed(fusion_error("write categories", part.error()));
    sqlite3_stmt* q = query.get();
    for (;;) {
        const int rc = sqlite3_step(q);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return SourceOutcome::unreadable();
        auto id = opt_text(q, 0);
        auto name = opt_text(q, 1);
        auto type = opt_text(q, 2);
        auto sort_order = opt_integer(q, 3);
        if (!id || !name || !type || !sort_order) return SourceOutcome::unreadable();
        if (ctx.count_row_and_poll()) return SourceOutcome::stopped();
        auto key = category_group_key(*name);
        if (!key) continue;

        sqlite3_stmt* c = *category;
        sqlite3_reset(c);
        bind_text(c, 1, *type);
        bind_text(c, 2, *key);
        bind_text(c, 3, *name);
        sqlite3_bind_int64(c, 4, source_rank);
        sqlite3_bind_int64(c, 5, *sort_order);
        if (Status st = step_done(ctx.index.handle(), c); !st)
            return SourceOutcome::failed(fusion_error("write categories", st.error()));
        sqlite3_stmt* p = *part;
        sqlite3_reset(p);
        bind_text(p, 1, *type);
        bind_text(p, 2, *key);
        bind_text(p, 3, which.id);
        bind_text(p, 4, *id);
        if (Status st = step_done(ctx.index.handle(), p); !st)
            return SourceOutcome::failed(fusion_error("write categories", st.error()));
        map.insert_or_assign({std::move(*type), std::move(*id)}, std::move(*key));
    }
    return SourceOutcome::done();
}

// Steps a writer's source query. A row whose id (column 0) and name read as
// integer and text is counted, the stop polled, and the row handed to
// `write(stream id, name)`; any other row makes the source unreadable.
template <class Write>
SourceOutcome each_source_row(IndexWriteContext& ctx, sqlite3_stmt* q, int name_column, Write write) {
    for (;;) {
        const int rc = sqlite3_step(q);
        if (rc == SQLITE_DONE) return SourceOutcome::done();
        if (rc != SQLITE_ROW) return SourceOutcome::unreadable();
        const auto stream_id = opt_integer(q, 0);
        const auto name = opt_text(q, name_column);
        if (!stream_id || !name) return SourceOutcome::unreadable();
        if (ctx.count_row_and_poll()) return SourceOutcome::stopped();
        if (SourceOutcome outcome = write(*stream_id, *name); !outcome.is_done()) return outcome;
    }
}

// "solo:<source id>:<stream id>": a group of its own.
std::string solo_key(const IndexSource& which, std::int64_t stream_id) {
    return fmt::format("solo:{}:{}", which.id, stream_id);
}

// Opens a source read-only inside a read transaction; none when it cannot be read.
std::optional<DbConnection> open_source(const fs::path& path) {
    DbOpenOptions options;
    options.read_only = true;
    auto conn = DbConnection::open(path, options);
    if (!conn) return std::nullopt;
    if (!conn->exec("BEGIN")) return std::nullopt;
    SourceQuery count(conn->handle(), "SELECT COUNT(*) FROM sqlite_master");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return std::nullopt;
    return std::move(conn).value();
}

SourceOutcome merge_source(IndexWriteContext& ctx, const fs::path& path, const IndexSource& which,
                           std::int64_t source_rank) {
    auto conn = open_source(path);
    if (!conn) return SourceOutcome::unreadable();
    sqlite3* source = conn->handle();
    CategoryKeyMap categories;
    SourceOutcome outcome = merge_categories(ctx, source, which, source_rank, categories);
    if (outcome.is_done()) outcome = write_source_titles(ctx, source, which, source_rank, "movie", categories);
    if (outcome.is_done()) outcome = write_source_titles(ctx, source, which, source_rank, "series", categories);
    if (outcome.is_done()) outcome = write_source_channels(ctx, source, which, source_rank, categories);
    return outcome;  // the connection closes here, ending its read transaction
}

bool file_metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec && fs::exists(path, ec) && !ec;
}

// The build proper; the caller deletes the temporary file on every result but "built".
Result<FusionIndexStatus> build_into(const fs::path& folder, const fs::path& tmp, const std::vector<IndexSource>& sources,
                                     const std::function<bool()>& stop_requested) {
    DbOpenOptions options;
    options.create = true;
    auto opened = DbConnection::open(tmp, options);
    if (!opened) return fail(fusion_error("open", opened.error().message));
    CatalogDb index(std::move(opened).value());
    if (Status st = index.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000;");
        !st)
        return fail(fusion_error("pragmas", st.error()));
    if (Status st = index.exec(kFusionSchemaSql); !st) return fail(fusion_error("schema", st.error()));
    auto tx = CatalogTransaction::begin(index.handle(), "BEGIN DEFERRED");
    if (!tx) return fail(fusion_error("begin", tx.error()));

    IndexWriteContext ctx{index, stop_requested};
    FusionIndexStatus status = empty_fusion_status(kStatusBuilt);
    for (std::size_t rank = 0; rank < sources.size(); ++rank) {
        const IndexSource& which = sources[rank];
        const fs::path path = folder / which.file;
        if (!file_metadata_readable(path) || is_deletion_pending(path)) {
            status.missing_sources.push_back(which.id);
            continue;
        }
        if (Status st = index.exec("SAVEPOINT source"); !st) return fail(fusion_error("savepoint", st.error()));
        const SourceOutcome outcome = merge_source(ctx, path, which, static_cast<std::int64_t>(rank));
        switch (outcome.kind) {
            case SourceOutcome::Kind::Done:
                if (Status st = index.exec("RELEASE source"); !st) return fail(fusion_error("savepoint", st.error()));
                break;
            case SourceOutcome::Kind::Unreadable:
                if (Status st = index.exec("ROLLBACK TO source; RELEASE source"); !st)
                    return fail(fusion_error("savepoint", st.error()));
                LOG_WARN("[FusionIndex] Une source illisible est laissée hors de l'index");
                status.failed_sources.push_back(which.id);
                break;
            case SourceOutcome::Kind::Stopped: return stopped_fusion_status();
            case SourceOutcome::Kind::Failed: return fail(outcome.error);
        }
    }

    {
        Json ids = Json::array();
        for (const auto& source : sources) ids.push_back(source.id);
        auto meta = index.prepare_cached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
        if (!meta) return fail(fusion_error("meta", meta.error()));
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"version", "2"}, {"sources", ids.dump()}}) {
            sqlite3_reset(*meta);
            bind_text(*meta, 1, key);
            bind_text(*meta, 2, value);
            if (Status st = step_done(index.handle(), *meta); !st) return fail(fusion_error("meta", st.error()));
        }
    }
    if (Status st = commit_transaction(std::move(tx).value()); !st) return fail(fusion_error("commit", st.error()));
    if (stop_requested()) return stopped_fusion_status();
    if (Status st = index.exec(kFusionIndexesSql); !st) return fail(fusion_error("indexes", st.error()));
    status.titles = count_index_rows(index.handle(), "titles");
    status.offers = count_index_rows(index.handle(), "offers");
    status.channels = count_index_rows(index.handle(), "channels");
    status.streams = count_index_rows(index.handle(), "channel_streams");
    status.categories = count_index_rows(index.handle(), "categories");
    if (Status st = index.close(); !st) return fail(fusion_error("close", st.error()));
    return status;
}

}  // namespace

SourceOutcome write_source_titles(IndexWriteContext& ctx, sqlite3* source, const IndexSource& which,
                                  std::int64_t source_rank, std::string_view kind, const CategoryKeyMap& categories) {
    const bool films = kind == "movie";
    const std::string table = films ? "movies" : "series";
    const std::string_view kind_text = films ? "movie" : "series";
    if (!column_exists(source, table, "id")) return SourceOutcome::done();
    const std::string sql =
        fmt::format("SELECT id, {}, name, {}, {}, {}, {}, {} FROM {} ORDER BY {}, id",
                    column_or_null(source, table, "tmdb_id"), column_or_null(source, table, "icon"),
                    column_or_null(source, table, "category_id"), column_or_null(source, table, "added"),
                    column_or_null(source, table, "rating"),
                    films ? column_or_null(source, table, "container_extension") : std::string("NULL"), table,
                    column_or_null(source, table, "sort_order"));
    SourceQuery query(source, sql);
    if (!query) return SourceOutcome::unreadable();
    auto title = ctx.index.prepare_cached(kTitleUpsertSql);
    if (!title) return SourceOutcome::failed(fusion_error("write titles", title.error()));
    auto offer = ctx.index.prepare_cached(kOfferInsertSql);
    if (!offer) return SourceOutcome::failed(fusion_error("write offers", offer.error()));
    sqlite3* index = ctx.index.handle();
    sqlite3_stmt* q = query.get();
    return each_source_row(ctx, q, 2, [&](std::int64_t stream_id, const std::string& name) {
        const auto tmdb_id = opt_integer(q, 1);
        const auto icon = opt_text(q, 3);
        const auto category_id = opt_text(q, 4);
        const auto added = opt_integer(q, 5);
        const auto rating = opt_real(q, 6);
        const auto container_extension = opt_text(q, 7);

        const NormalizedTitle read = normalize_title(name, true);
        const std::optional<std::int64_t> tmdb = tmdb_id && *tmdb_id > 0 ? tmdb_id : std::nullopt;
        const std::string group_key = tmdb ? fmt::format("tmdb:{}", *tmdb) : solo_key(which, stream_id);

        sqlite3_stmt* t = *title;
        sqlite3_reset(t);
        bind_text(t, 1, kind_text);
        bind_text(t, 2, group_key);
        bind_text(t, 3, name);
        bind_opt_integer(t, 4, read.year ? std::optional<std::int64_t>(*read.year) : std::nullopt);
        bind_opt_integer(t, 5, tmdb);
        bind_opt_text(t, 6, icon);
        bind_opt_integer(t, 7, added);
        bind_opt_real(t, 8, rating);
        auto title_id = step_returning_id(index, t);
        if (!title_id) return SourceOutcome::failed(fusion_error("write titles", title_id.error()));

        sqlite3_stmt* o = *offer;
        sqlite3_reset(o);
        sqlite3_bind_int64(o, 1, *title_id);
        bind_text(o, 2, kind_text);
        bind_text(o, 3, which.id);
        sqlite3_bind_int64(o, 4, source_rank);
        sqlite3_bind_int64(o, 5, stream_id);
        bind_text(o, 6, name);
        bind_opt_text(o, 7, read.quality);
        bind_opt_text(o, 8, read.language);
        bind_opt_text(o, 9, container_extension);
        bind_category_key(o, 10, category_key_of(categories, kind_text, category_id));
        if (Status st = step_done(index, o); !st) return SourceOutcome::failed(fusion_error("write offers", st.error()));
        return SourceOutcome::done();
    });
}

SourceOutcome write_source_channels(IndexWriteContext& ctx, sqlite3* source, const IndexSource& which,
                                    std::int64_t source_rank, const CategoryKeyMap& categories) {
    if (!column_exists(source, "live", "id")) return SourceOutcome::done();
    const std::string sql = fmt::format(
        "SELECT id, name, {}, {}, {}, {} FROM live ORDER BY {}, id", column_or_null(source, "live", "icon"),
        column_or_null(source, "live", "category_id"), column_or_null(source, "live", "epg_channel_id"),
        column_or_null(source, "live", "geo_hint"), column_or_null(source, "live", "sort_order"));
    SourceQuery query(source, sql);
    if (!query) return SourceOutcome::unreadable();
    auto channel = ctx.index.prepare_cached(kChannelUpsertSql);
    if (!channel) return SourceOutcome::failed(fusion_error("write channels", channel.error()));
    auto stream = ctx.index.prepare_cached(kStreamInsertSql);
    if (!stream) return SourceOutcome::failed(fusion_error("write channels", stream.error()));
    sqlite3* index = ctx.index.handle();
    sqlite3_stmt* q = query.get();
    return each_source_row(ctx, q, 1, [&](std::int64_t stream_id, const std::string& name) {
        const auto icon = opt_text(q, 2);
        const auto category_id = opt_text(q, 3);
        auto epg_id = opt_text(q, 4);
        if (epg_id && trim_unicode_space(*epg_id).empty()) epg_id.reset();  // stored unchanged when usable
        const auto geo_hint = opt_text(q, 5);

        auto group_key = channel_group_key(name, epg_id, geo_hint);
        if (!group_key) group_key = solo_key(which, stream_id);

        sqlite3_stmt* c = *channel;
        sqlite3_reset(c);
        bind_text(c, 1, *group_key);
        bind_text(c, 2, name);
        bind_opt_text(c, 3, icon);
        bind_opt_text(c, 4, epg_id);
        auto channel_id = step_returning_id(index, c);
        if (!channel_id) return SourceOutcome::failed(fusion_error("write channels", channel_id.error()));

        const NormalizedTitle read = normalize_title(name, false);
        sqlite3_stmt* s = *stream;
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, *channel_id);
        bind_text(s, 2, which.id);
        sqlite3_bind_int64(s, 3, source_rank);
        sqlite3_bind_int64(s, 4, stream_id);
        bind_text(s, 5, name);
        bind_opt_text(s, 6, read.quality);
        bind_category_key(s, 7, category_key_of(categories, "live", category_id));
        if (Status st = step_done(index, s); !st) return SourceOutcome::failed(fusion_error("write channels", st.error()));
        return SourceOutcome::done();
    });
}

Result<FusionIndexStatus> write_fusion_index(const fs::path& folder, const std::string& index_name,
                                             const std::vector<IndexSource>& sources,
                                             const std::function<bool()>& stop_requested) {
    if (Status st = check_fusion_sources(index_name, sources); !st) return st.err();
    const fs::path tmp = build_tmp_path(folder / index_name);
    remove_db_and_companions(tmp);
    // The connections and the transaction end inside build_into, before the files go.
    Result<FusionIndexStatus> result = build_into(folder, tmp, sources, stop_requested);
    if (!result || result->status != kStatusBuilt) remove_db_and_companions(tmp);
    return result;
}

}  // namespace zoq
