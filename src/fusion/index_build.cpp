// write_fusion_index and the per-source writers of titles and channels. Runs
// on one blocking-pool thread, which alone uses the index connection; the
// films, series and channels of a source are read (and their names read into
// keys) by a thread of their own, which alone steps that query while it runs.
// Calls the fusion rules, the catalogue connection helpers and storage's file
// checks.
#include "fusion/index_build.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "unicode/text.hpp"
#include "core/log.hpp"
#include "fusion/rules.hpp"
#include "storage/db_files.hpp"
#include "storage/sqlite_pool.hpp"
#include "storage/statement.hpp"
#include "fusion/log_target.hpp"

namespace zoq::fusion {

using storage::Statement;

namespace {


// A merged row is written by the insert the first time its key is met and
// by the merge for every later offer or stream: the merge keeps the values
// already there, fills the absent ones and counts one more offer or stream.
constexpr const char* kTitleInsertSql =
    "INSERT INTO titles (kind, group_key, name, year, tmdb_id, icon, added, rating, offer_count)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1)";

constexpr const char* kTitleMergeSql =
    "UPDATE titles SET\n"
    "                    offer_count = offer_count + 1,\n"
    "                    icon = COALESCE(icon, ?2),\n"
    "                    year = COALESCE(year, ?3),\n"
    "                    tmdb_id = COALESCE(tmdb_id, ?4),\n"
    "                    rating = COALESCE(rating, ?5),\n"
    "                    added = MAX(COALESCE(added, 0), COALESCE(?6, 0))\n"
    "                 WHERE id = ?1";

constexpr const char* kOfferInsertSql =
    "INSERT OR IGNORE INTO offers (title_id, kind, source_id, source_rank, stream_id, name, quality, language, "
    "container_extension, category_key)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

constexpr const char* kChannelInsertSql =
    "INSERT INTO channels (group_key, name, icon, epg_id, stream_count) VALUES (?1, ?2, ?3, ?4, 1)";

constexpr const char* kChannelMergeSql =
    "UPDATE channels SET\n"
    "                    stream_count = stream_count + 1,\n"
    "                    icon = COALESCE(icon, ?2),\n"
    "                    epg_id = COALESCE(epg_id, ?3)\n"
    "                 WHERE id = ?1";

constexpr const char* kStreamInsertSql =
    "INSERT OR IGNORE INTO channel_streams (channel_id, source_id, source_rank, stream_id, name, quality, "
    "category_key)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kCategoryInsertSql =
    "INSERT INTO categories (type, key, name, source_rank, sort_order, part_count) VALUES (?1, ?2, ?3, ?4, ?5, 1)\n"
    "                     ON CONFLICT(type, key) DO UPDATE SET part_count = part_count + 1";

constexpr const char* kCategoryPartInsertSql =
    "INSERT OR IGNORE INTO category_parts (type, key, source_id, category_id) VALUES (?1, ?2, ?3, ?4)";

// A query on a source connection, or an empty statement when it cannot be
// prepared (the source is then unreadable).
Statement source_query(sqlite3* db, const std::string& sql) {
    auto st = Statement::prepare(db, sql);
    return st ? std::move(st).value() : Statement();
}

// Column reads by declared type: a value stored under another type is absent.
std::optional<std::int64_t> opt_integer(const Statement& s, int i) {
    if (s.column_type(i) != storage::ColumnType::Integer) return std::nullopt;
    return s.column_int64(i);
}
std::optional<double> opt_real(const Statement& s, int i) {
    const storage::ColumnType type = s.column_type(i);
    if (type != storage::ColumnType::Integer && type != storage::ColumnType::Real) return std::nullopt;
    return s.column_double(i);
}
std::optional<std::string> opt_text(const Statement& s, int i) {
    if (s.column_type(i) != storage::ColumnType::Text) return std::nullopt;
    return s.column_string(i);
}

const std::string* category_key_of(const CategoryKeyMap& map, std::string_view type, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    auto it = map.find(std::pair<std::string_view, std::string_view>(type, *id));  // no copies per row
    return it == map.end() ? nullptr : &it->second;
}
void bind_category_key(Statement& s, int i, const std::string* key) {
    if (key) s.bind_text(i, *key);
    else s.bind_null(i);
}

Status step_done(Statement& s) {
    if (s.step() != storage::Step::Done) return fail(s.error().message);
    return {};
}

// One index statement a source's rows are written through, and the step its
// errors name.
struct IndexWrite {
    const char* sql;
    std::string_view step;
};

// A source's read query and the index statements its rows are written
// through, in the order they were asked for; `stop` holds the source's
// outcome when one of them cannot be prepared.
struct SourceWriter {
    static constexpr std::size_t kMaxWrites = 3;
    Statement query;
    std::array<Statement*, kMaxWrites> writes{};
    std::optional<SourceOutcome> stop;
};

SourceWriter prepare_writer(IndexWriteContext& ctx, sqlite3* source, const std::string& sql,
                            std::initializer_list<IndexWrite> writes) {
    SourceWriter w;
    w.query = source_query(source, sql);
    if (!w.query) {
        w.stop = SourceOutcome::unreadable();
        return w;
    }
    std::size_t slot = 0;
    for (const IndexWrite& write : writes) {
        auto stmt = ctx.index.prepare_cached(write.sql);
        if (!stmt) {
            w.stop = SourceOutcome::failed(fusion_error(write.step, stmt.error()));
            return w;
        }
        w.writes.at(slot++) = *stmt;
    }
    return w;
}

// Rewinds a statement, binds its values from ?1 and runs it.
template <class... Values>
Status run_with(Statement& s, const Values&... values) {
    s.reset();
    s.bind_values(1, values...);
    return step_done(s);
}

// The id of the merged row of `key`: the row met before is merged through
// `merge` (its id, then `merge_values`), a new key is written by `insert`
// (`insert_values`) and remembered with the id the engine gave it. The
// engine's text on failure.
template <class... MergeValues, class... InsertValues>
Result<std::int64_t> merged_row_id(IndexWriteContext& ctx, MergedRowIds& ids, const std::string& key, Statement& merge,
                                   const std::tuple<MergeValues...>& merge_values, Statement& insert,
                                   const std::tuple<InsertValues...>& insert_values) {
    if (auto known = ids.by_key.find(key); known != ids.by_key.end()) {
        const std::int64_t id = known->second;
        Status st = std::apply([&](const auto&... v) { return run_with(merge, id, v...); }, merge_values);
        if (!st) return st.err();
        return id;
    }
    Status st = std::apply([&](const auto&... v) { return run_with(insert, v...); }, insert_values);
    if (!st) return st.err();
    const std::int64_t id = sqlite3_last_insert_rowid(ctx.index.handle());
    ids.by_key.emplace(key, id);
    ids.last = std::max(ids.last, id);
    return id;
}

// Rewinds an insert, binds its values from ?1 and the category key (or null)
// after them, and runs it.
template <class... Values>
Status insert_with_category(Statement& s, const std::string* category_key, const Values&... values) {
    s.reset();
    bind_category_key(s, s.bind_values(1, values...), category_key);
    return step_done(s);
}

// The category merge of one source: its categories into the index, and the map
// from its (type, id) pairs to their keys.
SourceOutcome merge_categories(IndexWriteContext& ctx, sqlite3* source, const core::IndexSource& which,
                               std::int64_t source_rank, CategoryKeyMap& map) {
    if (!column_exists(source, "categories", "id")) return SourceOutcome::done();
    const std::string sort = column_or_null(source, "categories", "sort_order");
    SourceWriter w = prepare_writer(
        ctx, source, "SELECT id, name, type, COALESCE(" + sort + ", 0) FROM categories ORDER BY " + sort + ", rowid",
        {{kCategoryInsertSql, "write categories"}, {kCategoryPartInsertSql, "write categories"}});
    if (w.stop) return *w.stop;
    Statement& q = w.query;
    for (;;) {
        const storage::Step step = q.step();
        if (step == storage::Step::Done) break;
        if (step == storage::Step::Error) return SourceOutcome::unreadable();
        auto id = opt_text(q, 0);
        auto name = opt_text(q, 1);
        auto type = opt_text(q, 2);
        auto sort_order = opt_integer(q, 3);
        if (!id || !name || !type || !sort_order) return SourceOutcome::unreadable();
        if (ctx.count_row_and_poll()) return SourceOutcome::stopped();
        auto key = category_group_key(*name);
        if (!key) continue;

        Statement& c = *w.writes[0];
        c.reset();
        c.bind_text(1, *type);
        c.bind_text(2, *key);
        c.bind_text(3, *name);
        c.bind_int64(4, source_rank);
        c.bind_int64(5, *sort_order);
        if (Status st = step_done(c); !st) return SourceOutcome::failed(fusion_error("write categories", st.error()));
        Statement& p = *w.writes[1];
        p.reset();
        p.bind_text(1, *type);
        p.bind_text(2, *key);
        p.bind_text(3, which.id);
        p.bind_text(4, *id);
        if (Status st = step_done(p); !st) return SourceOutcome::failed(fusion_error("write categories", st.error()));
        map.insert_or_assign({std::move(*type), std::move(*id)}, std::move(*key));
    }
    return SourceOutcome::done();
}

// The rows of a source query, read by a thread of its own while the build
// writes the rows before them: the source's reading, the name rules and the
// merge keys run beside the index writes. A row whose id (column 0) and name
// read as integer and text becomes `read(query, stream id, name)`; any other
// row, or a failed step, ends the rows with the source unreadable. The rows
// come in the query's order, in batches, a few batches ahead of the writer at
// most. The query is stepped by the reading thread only, until it ends: the
// destructor stops it and waits for it.
template <class Row>
class SourceRowFeed {
public:
    template <class Read>
    SourceRowFeed(Statement& query, int name_column, Read read) {
        thread_ = std::thread([this, &query, name_column, read] {
            try {
                run(query, name_column, read);
            } catch (...) {
                finish(false, std::current_exception());  // thrown again to the writer
            }
        });
    }
    ~SourceRowFeed() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    SourceRowFeed(const SourceRowFeed&) = delete;
    SourceRowFeed& operator=(const SourceRowFeed&) = delete;

    // The next batch into `batch`; false once every row was handed over, and
    // then readable() says whether the query ended cleanly.
    bool next(std::vector<Row>& batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
        if (ready_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        batch = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return true;
    }
    bool readable() const {
        std::lock_guard lock(mutex_);
        return readable_;
    }

private:
    static constexpr std::size_t kBatchRows = 256;
    static constexpr std::size_t kBatchesAhead = 8;

    template <class Read>
    void run(Statement& q, int name_column, const Read& read) {
        std::vector<Row> batch;
        batch.reserve(kBatchRows);
        for (;;) {
            const storage::Step step = q.step();
            if (step == storage::Step::Row) {
                const auto stream_id = opt_integer(q, 0);
                auto name = opt_text(q, name_column);
                if (stream_id && name) {
                    batch.push_back(read(q, *stream_id, std::move(*name)));
                    if (batch.size() < kBatchRows) continue;
                    if (!hand_over(batch)) return;
                    continue;
                }
            }
            const bool done = step == storage::Step::Done;
            if (!batch.empty() && !hand_over(batch)) return;
            finish(done, nullptr);
            return;
        }
    }

    // False when the writer no longer wants rows.
    bool hand_over(std::vector<Row>& batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_.size() < kBatchesAhead || cancelled_; });
        if (cancelled_) return false;
        ready_.push_back(std::move(batch));
        batch = {};
        batch.reserve(kBatchRows);
        changed_.notify_all();
        return true;
    }

    void finish(bool readable, std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            readable_ = readable;
            error_ = std::move(error);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<Row>> ready_;
    bool ended_ = false, readable_ = false, cancelled_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: started once everything above exists
};

// Writes the rows of a source query through index statements: prepares the
// query, then the statements, then hands each row that `read` made of it on
// the feed's thread to `write(writer, row)`, in order, each one counted and
// the stop polled before it is written.
template <class Row, class Read, class Write>
SourceOutcome write_source_rows(IndexWriteContext& ctx, sqlite3* source, const std::string& sql,
                                std::initializer_list<IndexWrite> writes, int name_column, Read read, Write write) {
    SourceWriter w = prepare_writer(ctx, source, sql, writes);
    if (w.stop) return *w.stop;
    SourceRowFeed<Row> feed(w.query, name_column, std::move(read));
    std::vector<Row> batch;
    while (feed.next(batch)) {
        for (const Row& row : batch) {
            if (ctx.count_row_and_poll()) return SourceOutcome::stopped();
            if (SourceOutcome outcome = write(w, row); !outcome.is_done()) return outcome;
        }
    }
    return feed.readable() ? SourceOutcome::done() : SourceOutcome::unreadable();
}

// "solo:<source id>:<stream id>": a group of its own.
std::string solo_key(const core::IndexSource& which, std::int64_t stream_id) {
    return fmt::format("solo:{}:{}", which.id, stream_id);
}

// A source film or series as its offer will be written: its columns, what its
// name says and its title's merge key.
struct TitleRow {
    std::int64_t stream_id = 0;
    std::string name;
    std::optional<std::int64_t> tmdb;  // positive TMDB ids only
    std::optional<std::string> icon;
    const std::string* category_key = nullptr;  // into the source's category map
    std::optional<std::int64_t> added;
    std::optional<double> rating;
    std::optional<std::string> container_extension;
    std::optional<std::uint16_t> year;
    std::optional<std::string_view> quality;
    std::optional<std::string_view> language;
    std::string group_key;
};

// A source live channel as its stream will be written, with its channel's merge key.
struct ChannelRow {
    std::int64_t stream_id = 0;
    std::string name;
    std::optional<std::string> icon;
    const std::string* category_key = nullptr;
    std::optional<std::string> epg_id;
    std::optional<std::string_view> quality;
    std::string group_key;
};

// Opens a source read-only inside a read transaction; none when it cannot be read.
std::optional<storage::DbConnection> open_source(const fs::path& path) {
    storage::DbOpenOptions options;
    options.read_only = true;
    auto conn = storage::DbConnection::open(path, options);
    if (!conn) return std::nullopt;
    if (!conn->exec("BEGIN")) return std::nullopt;
    {
        Statement count = source_query(conn->handle(), "SELECT COUNT(*) FROM sqlite_master");
        if (!count || count.step() != storage::Step::Row) return std::nullopt;
    }  // BEGIN's read transaction outlives the statement
    return std::move(conn).value();
}

SourceOutcome merge_source(IndexWriteContext& ctx, const fs::path& path, const core::IndexSource& which,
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
Result<FusionIndexStatus> build_into(const fs::path& folder, const fs::path& tmp,
                                     const std::vector<core::IndexSource>& sources,
                                     const std::function<bool()>& stop_requested) {
    storage::DbOpenOptions options;
    options.create = true;
    auto opened = storage::DbConnection::open(tmp, options);
    if (!opened) return fail(fusion_error("open", opened.error().message));
    catalog::CatalogDb index(std::move(opened).value());
    if (Status st = index.exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8000;");
        !st)
        return fail(fusion_error("pragmas", st.error()));
    if (Status st = index.exec(kFusionSchemaSql); !st) return fail(fusion_error("schema", st.error()));
    auto tx = catalog::CatalogTransaction::begin(index.handle(), "BEGIN DEFERRED");
    if (!tx) return fail(fusion_error("begin", tx.error()));

    IndexWriteContext ctx{index, stop_requested};
    FusionIndexStatus status = empty_fusion_status(kStatusBuilt);
    for (std::size_t rank = 0; rank < sources.size(); ++rank) {
        const core::IndexSource& which = sources[rank];
        const fs::path path = folder / which.file;
        if (!file_metadata_readable(path) || storage::is_deletion_pending(path)) {
            status.missing_sources.push_back(which.id);
            continue;
        }
        if (Status st = index.exec("SAVEPOINT source"); !st) return fail(fusion_error("savepoint", st.error()));
        const std::int64_t marks[] = {ctx.films.last, ctx.series.last, ctx.channels.last};
        const SourceOutcome outcome = merge_source(ctx, path, which, static_cast<std::int64_t>(rank));
        switch (outcome.kind) {
            case SourceOutcome::Kind::Done:
                if (Status st = index.exec("RELEASE source"); !st) return fail(fusion_error("savepoint", st.error()));
                break;
            case SourceOutcome::Kind::Unreadable:
                if (Status st = index.exec("ROLLBACK TO source; RELEASE source"); !st)
                    return fail(fusion_error("savepoint", st.error()));
                ctx.films.forget_after(marks[0]);
                ctx.series.forget_after(marks[1]);
                ctx.channels.forget_after(marks[2]);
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
            Statement& m = **meta;
            m.reset();
            m.bind_text(1, key);
            m.bind_text(2, value);
            if (Status st = step_done(m); !st) return fail(fusion_error("meta", st.error()));
        }
    }
    if (Status st = catalog::commit_transaction(std::move(tx).value()); !st)
        return fail(fusion_error("commit", st.error()));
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

SourceOutcome write_source_titles(IndexWriteContext& ctx, sqlite3* source, const core::IndexSource& which,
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
    MergedRowIds& ids = films ? ctx.films : ctx.series;
    return write_source_rows<TitleRow>(
        ctx, source, sql,
        {{kTitleMergeSql, "write titles"}, {kTitleInsertSql, "write titles"}, {kOfferInsertSql, "write offers"}}, 2,
        [&which, &categories, kind_text](const Statement& q, std::int64_t stream_id, std::string name) {
            TitleRow row;
            row.stream_id = stream_id;
            const auto tmdb_id = opt_integer(q, 1);
            row.icon = opt_text(q, 3);
            row.category_key = category_key_of(categories, kind_text, opt_text(q, 4));
            row.added = opt_integer(q, 5);
            row.rating = opt_real(q, 6);
            row.container_extension = opt_text(q, 7);
            const NormalizedTitle read = normalize_title(name, true);
            row.year = read.year;
            row.quality = read.quality;
            row.language = read.language;
            if (tmdb_id && *tmdb_id > 0) row.tmdb = tmdb_id;
            row.group_key = row.tmdb ? fmt::format("tmdb:{}", *row.tmdb) : solo_key(which, stream_id);
            row.name = std::move(name);
            return row;
        },
        [&](SourceWriter& w, const TitleRow& row) {
            auto title_id = merged_row_id(
                ctx, ids, row.group_key, *w.writes[0], std::tie(row.icon, row.year, row.tmdb, row.rating, row.added),
                *w.writes[1],
                std::tie(kind_text, row.group_key, row.name, row.year, row.tmdb, row.icon, row.added, row.rating));
            if (!title_id) return SourceOutcome::failed(fusion_error("write titles", title_id.error()));
            if (Status st = insert_with_category(*w.writes[2], row.category_key, *title_id, kind_text, which.id,
                                                 source_rank, row.stream_id, row.name, row.quality, row.language,
                                                 row.container_extension);
                !st)
                return SourceOutcome::failed(fusion_error("write offers", st.error()));
            return SourceOutcome::done();
        });
}

SourceOutcome write_source_channels(IndexWriteContext& ctx, sqlite3* source, const core::IndexSource& which,
                                    std::int64_t source_rank, const CategoryKeyMap& categories) {
    if (!column_exists(source, "live", "id")) return SourceOutcome::done();
    const std::string sql = fmt::format(
        "SELECT id, name, {}, {}, {}, {} FROM live ORDER BY {}, id", column_or_null(source, "live", "icon"),
        column_or_null(source, "live", "category_id"), column_or_null(source, "live", "epg_channel_id"),
        column_or_null(source, "live", "geo_hint"), column_or_null(source, "live", "sort_order"));
    return write_source_rows<ChannelRow>(
        ctx, source, sql,
        {{kChannelMergeSql, "write channels"}, {kChannelInsertSql, "write channels"}, {kStreamInsertSql, "write channels"}},
        1,
        [&which, &categories](const Statement& q, std::int64_t stream_id, std::string name) {
            ChannelRow row;
            row.stream_id = stream_id;
            row.icon = opt_text(q, 2);
            row.category_key = category_key_of(categories, "live", opt_text(q, 3));
            row.epg_id = opt_text(q, 4);
            if (row.epg_id && unicode::trim_unicode_space(*row.epg_id).empty())
                row.epg_id.reset();  // stored unchanged when usable
            const auto geo_hint = opt_text(q, 5);
            auto group_key = channel_group_key(name, row.epg_id, geo_hint);
            row.group_key = group_key ? std::move(*group_key) : solo_key(which, stream_id);
            row.quality = normalize_title(name, false).quality;
            row.name = std::move(name);
            return row;
        },
        [&](SourceWriter& w, const ChannelRow& row) {
            auto channel_id = merged_row_id(ctx, ctx.channels, row.group_key, *w.writes[0],
                                            std::tie(row.icon, row.epg_id), *w.writes[1],
                                            std::tie(row.group_key, row.name, row.icon, row.epg_id));
            if (!channel_id) return SourceOutcome::failed(fusion_error("write channels", channel_id.error()));
            if (Status st = insert_with_category(*w.writes[2], row.category_key, *channel_id, which.id, source_rank,
                                                 row.stream_id, row.name, row.quality);
                !st)
                return SourceOutcome::failed(fusion_error("write channels", st.error()));
            return SourceOutcome::done();
        });
}

Result<FusionIndexStatus> write_fusion_index(const fs::path& folder, const std::string& index_name,
                                             const std::vector<core::IndexSource>& sources,
                                             const std::function<bool()>& stop_requested) {
    if (Status st = check_fusion_sources(index_name, sources); !st) return st.err();
    const fs::path tmp = build_tmp_path(folder / index_name);
    remove_db_and_companions(tmp);
    // The connections and the transaction end inside build_into, before the files go.
    Result<FusionIndexStatus> result = build_into(folder, tmp, sources, stop_requested);
    if (!result || result->status != kStatusBuilt) remove_db_and_companions(tmp);
    return result;
}

}  // namespace zoq::fusion
