// The playlist catalogue load (see catalog_load.hpp). The catalogue indexes
// (the column tables' list) are dropped inside the transaction for the bulk
// insert (a rollback restores them) and rebuilt once after the commit, while
// a second connection copies the committed log into the file. Live,
// film and category rows go through row writers over the tables' schemas,
// prepared once and bound per entry; episodes go to the load's own staging
// table (a temporary one, kept in memory), folded into series rows by one
// statement. The line reader and
// classifier run on a thread of their own, a bounded queue of row batches
// ahead of the thread that writes (the load's caller, which owns the
// connection); the list's order, the ordinals and every outcome stay those
// of one thread reading and writing in turn.
#include "m3u/catalog_load.hpp"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "catalog/columns.hpp"
#include "unicode/text.hpp"

namespace zoq::m3u {

using catalog::Cell;

namespace {

// The staging table is a temporary one: with the catalogue connection's
// temporary store in memory, the episodes are never written to the file's
// write-ahead log, and dropping the table leaves no free pages in the file.
// It is still created and dropped inside the load's transaction, so a
// rollback removes it with the rest.
constexpr const char* kCreateStaging =
    "DROP TABLE IF EXISTS m3u_episodes_work;\n"
    "CREATE TEMP TABLE m3u_episodes_work (\n"
    "    series_id INTEGER NOT NULL,\n"
    "    series_name TEXT NOT NULL,\n"
    "    category_id TEXT,\n"
    "    icon TEXT,\n"
    "    id INTEGER NOT NULL,\n"
    "    title TEXT NOT NULL,\n"
    "    season INTEGER NOT NULL,\n"
    "    episode INTEGER NOT NULL,\n"
    "    container_extension TEXT,\n"
    "    data TEXT NOT NULL,\n"
    "    ord INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX m3u_episodes_work_by_series ON m3u_episodes_work (series_id, season, episode, ord);";

constexpr const char* kInsertEpisode =
    "INSERT INTO m3u_episodes_work (series_id, series_name, category_id, icon, id, title, season, episode, "
    "container_extension, data, ord) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// One series row per staged series. The scan goes through the staging
// index, so each series' episodes reach json_group_array ordered by season,
// episode and list position.
constexpr const char* kAggregateSeries =
    "INSERT OR REPLACE INTO series (id, tmdb_id, name, icon, category_id, added, rating, data, sort_order)\n"
    "SELECT series_id, NULL, MIN(series_name), MIN(icon), MIN(category_id), NULL, NULL,\n"
    "       json_object('source', 'm3u', 'episodes', json_group_array(json_object(\n"
    "           'id', id, 'title', title, 'season', season, 'episode_num', episode,\n"
    "           'container_extension', container_extension, 'data', json(data)))),\n"
    "       MIN(ord)\n"
    "FROM m3u_episodes_work INDEXED BY m3u_episodes_work_by_series\n"
    "GROUP BY series_id;";

// An accepted entry with what its row needs. The reading thread makes it
// (the data text, the category id, the series id); the writing thread binds
// it, cleaning a live channel's name and taking its guide hint on the way,
// which keeps the two threads' shares of the work close.
struct EntryRow {
    enum class Target { Live, Movie, Episode };
    M3uEntry entry;
    std::uint64_t ordinal = 0;
    Target target = Target::Live;
    std::string_view category;  // the id held by the load's category map, whose nodes never move
    std::string data;
    std::int64_t series_id = 0;  // Episode
};

Cell optional_text(const std::optional<std::string>& v) { return v ? Cell(std::string_view(*v)) : Cell{}; }

Cell entry_id(const EntryRow& r, std::int64_t) { return Cell(static_cast<std::int64_t>(r.entry.id)); }
Cell entry_name(const EntryRow& r, std::int64_t) { return Cell(std::string_view(r.entry.name)); }
Cell entry_logo(const EntryRow& r, std::int64_t) { return optional_text(r.entry.logo); }
Cell entry_category(const EntryRow& r, std::int64_t) { return Cell(r.category); }
Cell entry_extension(const EntryRow& r, std::int64_t) { return optional_text(r.entry.extension); }
Cell entry_data(const EntryRow& r, std::int64_t) { return Cell(std::string_view(r.data)); }

Cell live_name(const EntryRow& r, std::int64_t) { return Cell(catalog::clean_display_name(r.entry.name)); }
// The guide id: tvg-id, else tvg-name.
Cell live_guide_id(const EntryRow& r, std::int64_t) {
    return optional_text(r.entry.tvg_id ? r.entry.tvg_id : r.entry.tvg_name);
}
// Taken from tvg-name when there is one, else from the name, before cleaning.
Cell live_geo_hint(const EntryRow& r, std::int64_t) {
    const M3uEntry& e = r.entry;
    auto hint = catalog::geo_hint_from_name(e.tvg_name ? *e.tvg_name : e.name);
    return hint ? Cell(std::move(*hint)) : Cell{};
}
Cell live_sort(const EntryRow& r, std::int64_t position) {
    return Cell(live_sort_order(r.entry, static_cast<std::uint64_t>(position)));
}

// The guide's link columns (matched_epg_id, match_method) stay NULL.
constexpr catalog::ColumnFill<EntryRow> kLiveFills[] = {
    {"id", entry_id},
    {"name", live_name},
    {"icon", entry_logo},
    {"category_id", entry_category},
    {"epg_channel_id", live_guide_id},
    {"geo_hint", live_geo_hint},
    {"data", entry_data},
    {"sort_order", live_sort},
};

// A playlist gives no TMDB id, date added or rating.
constexpr catalog::ColumnFill<EntryRow> kMovieFills[] = {
    {"id", entry_id},
    {"name", entry_name},
    {"icon", entry_logo},
    {"category_id", entry_category},
    {"container_extension", entry_extension},
    {"data", entry_data},
    {"sort_order", catalog::list_position<EntryRow>},
};

using Category = M3uCategoryMap::Category;

Cell category_name(const Category& c, std::int64_t) {
    return Cell(c.name.empty() ? std::string_view("\xE2\x80\x94") : std::string_view(c.name));
}

constexpr catalog::ColumnFill<Category> kCategoryFills[] = {
    {"id", catalog::text_or_empty<&Category::id>},
    {"name", category_name},
    {"type", catalog::text_or_empty<&Category::kind>},
    {"sort_order", catalog::integer_of<&Category::sort_order>},
};

// One accepted entry made ready for its row, on the reading thread; counted
// in stats by kind.
EntryRow prepare_row(M3uEntry&& entry, std::uint64_t ordinal, M3uCategoryMap& categories, M3uLoadStats& stats) {
    EntryRow row;
    row.ordinal = ordinal;
    row.data = m3u_entry_data_json(entry);
    if (entry.kind == M3uEntryKind::Live) {
        row.target = EntryRow::Target::Live;
        row.category = categories.intern("live", entry.group);
        ++stats.written.live;
    } else if (entry.kind == M3uEntryKind::Series && entry.series_name) {
        row.target = EntryRow::Target::Episode;
        row.category = categories.intern("series", entry.group);
        row.series_id = static_cast<std::int64_t>(m3u_series_id(*entry.series_name, entry.group));
        ++stats.written.episodes;
    } else {
        row.target = EntryRow::Target::Movie;
        row.category = categories.intern("movie", entry.group);
        ++stats.written.movies;
    }
    row.entry = std::move(entry);
    return row;
}

struct RowStatements {
    catalog::RowWriter<EntryRow> live;
    catalog::RowWriter<EntryRow> movie;
    storage::Statement* episode = nullptr;  // owned by the connection's cache

    // Drops the bindings (borrowed texts) before their rows go away.
    void clear() {
        live.clear();
        movie.clear();
        episode->clear_bindings();
    }
};

// Writes one prepared entry as a live channel, a film or a staged episode.
std::optional<std::string> write_row(RowStatements& rows, const EntryRow& row) {
    const auto ord = static_cast<std::int64_t>(row.ordinal);
    std::optional<std::string> error;
    switch (row.target) {
        case EntryRow::Target::Live:
            if (Status st = rows.live.write(row, ord); !st) error = st.error();
            break;
        case EntryRow::Target::Movie:
            if (Status st = rows.movie.write(row, ord); !st) error = st.error();
            break;
        case EntryRow::Target::Episode: {
            // The texts are bound without a copy: the row outlives the step.
            const M3uEntry& entry = row.entry;
            storage::Statement& s = *rows.episode;
            s.bind_int64(1, row.series_id);
            s.bind_static_text(2, *entry.series_name);
            s.bind_static_text(3, row.category);
            s.bind_static_text_or_null(4, entry.logo);
            s.bind_int64(5, static_cast<std::int64_t>(entry.id));
            s.bind_static_text(6, entry.name);
            s.bind_int64(7, entry.season);
            s.bind_int64(8, entry.episode);
            s.bind_static_text_or_null(9, entry.extension);
            s.bind_static_text(10, row.data);
            s.bind_int64(11, ord);
            if (s.step() == storage::Step::Error) error = s.error().message;
            s.reset();
            break;
        }
    }
    if (error) return "Failed to write entry: " + *error;
    return std::nullopt;
}

// The prepared rows on their way from the reading thread to the writing one,
// in batches. The reader waits while kQueuedBatches are waiting, so that its
// lead, and the memory the rows hold, stay bounded.
class RowQueue {
public:
    using Batch = std::vector<EntryRow>;
    static constexpr std::size_t kBatchRows = 512;
    static constexpr std::size_t kQueuedBatches = 4;

    // false once the writer has given up.
    bool push(Batch&& batch) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queued_.size() < kQueuedBatches || abandoned_; });
        if (abandoned_) return false;
        queued_.push_back(std::move(batch));
        ready_.notify_one();
        return true;
    }
    // The next batch; nothing once the reader has finished and every batch is taken.
    std::optional<Batch> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queued_.empty() || finished_; });
        if (queued_.empty()) return std::nullopt;
        Batch batch = std::move(queued_.front());
        queued_.pop_front();
        room_.notify_one();
        return batch;
    }
    // A batch the writer is done with goes back to the reader, which empties
    // and fills it again: the rows' texts are then freed by the thread that
    // made them, whose allocator cache takes them back.
    void give_back(Batch&& batch) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!abandoned_) spent_.push_back(std::move(batch));
    }
    // An empty batch for the reader: a spent one, else a new one.
    Batch take_spent() {
        Batch batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!spent_.empty()) {
                batch = std::move(spent_.front());
                spent_.pop_front();
            }
        }
        batch.clear();
        batch.reserve(kBatchRows);  // the rows' texts do not move while bound
        return batch;
    }
    // The reader's end.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        ready_.notify_all();
    }
    // The writer's end: the reader's next push fails, what waits is dropped.
    void abandon() {
        std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
        queued_.clear();
        spent_.clear();
        room_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Batch> queued_, spent_;
    bool finished_ = false;
    bool abandoned_ = false;
};

// The line reader and classifier on a thread of their own, handing prepared
// rows to the queue while the load's thread writes them. What the reading
// gives (its statistics, or its error, or the exception it ended with) is
// read after join().
class RowReader {
public:
    RowReader(std::unique_ptr<ByteStream> stream, const std::function<bool()>& stop, M3uCategoryMap& categories,
              RowQueue& queue)
        : queue_(queue) {
        thread_ = std::thread([this, stream = std::move(stream), &stop, &categories]() mutable {
            try {
                read_all(std::move(stream), stop, categories);
            } catch (...) {
                fault_ = std::current_exception();
            }
            queue_.finish();
        });
    }
    // A writer that ends early (a failed row, an exception) lets the reader go first.
    ~RowReader() {
        if (thread_.joinable()) {
            queue_.abandon();
            thread_.join();
        }
    }
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Waits for the reading's end; an exception it ended with is thrown here.
    Result<M3uLoadStats> join() {
        thread_.join();
        if (fault_) std::rethrow_exception(fault_);
        return std::move(read_);
    }

private:
    void read_all(std::unique_ptr<ByteStream> stream, const std::function<bool()>& stop,
                  M3uCategoryMap& categories) {
        std::uint64_t ordinal = 0;
        RowQueue::Batch batch = queue_.take_spent();
        ReadContext context;
        context.ordinal = &ordinal;
        context.stop = stop;
        context.write = [&](M3uEntry&& entry, std::uint64_t ord, M3uLoadStats& stats) -> std::optional<std::string> {
            batch.push_back(prepare_row(std::move(entry), ord, categories, stats));
            if (batch.size() < RowQueue::kBatchRows) return std::nullopt;
            if (!queue_.push(std::move(batch))) return std::string("row writer stopped");  // its own error stands
            batch = queue_.take_spent();
            return std::nullopt;
        };
        read_ = read_m3u_lines(std::move(stream), context);
        if (read_ && !context.write_failure && !batch.empty()) queue_.push(std::move(batch));
    }

    RowQueue& queue_;
    Result<M3uLoadStats> read_ = fail(std::string());
    std::exception_ptr fault_;
    std::thread thread_;
};

// The load's writing, inside the open transaction; the caller commits. Nothing when the list gave no entry (the caller rolls back).
Result<std::optional<M3uLoadStats>> fill_catalog(catalog::CatalogDb& db, std::unique_ptr<ByteStream> reader,
                                                 const std::function<bool()>& stop) {
    for (const catalog::TableSchema& table : catalog::catalog_schemas())
        for (const std::string& drop : catalog::drop_index_sql(table.name))
            if (Status st = db.exec(drop.c_str()); !st) return fail("Failed to drop indexes: " + st.error());
    for (std::string_view table : {catalog::movies_table().name, catalog::series_table().name,
                                   catalog::live_table().name, catalog::categories_table().name}) {
        const std::string sql = "DELETE FROM " + std::string(table);
        if (Status st = db.exec(sql.c_str()); !st)
            return fail("Failed to clear " + std::string(table) + ": " + st.error());
    }
    if (Status st = db.exec(kCreateStaging); !st) return fail("Failed to create episode staging: " + st.error());

    static const catalog::TableSchema live_schema = catalog::schema_of(catalog::live_table());
    static const catalog::TableSchema movie_schema = catalog::schema_of(catalog::movies_table());
    auto live = catalog::RowWriter<EntryRow>::prepare(db, live_schema, kLiveFills);
    if (!live) return fail("Failed to prepare live statement: " + live.error());
    auto movie = catalog::RowWriter<EntryRow>::prepare(db, movie_schema, kMovieFills);
    if (!movie) return fail("Failed to prepare movie statement: " + movie.error());
    auto episode = db.prepare_cached(kInsertEpisode);
    if (!episode) return fail("Failed to prepare episode statement: " + episode.error());
    RowStatements rows{std::move(live).value(), std::move(movie).value(), *episode};

    // The reading thread interns the categories while it runs; this one
    // writes them once it has joined.
    M3uCategoryMap categories;
    RowQueue queue;
    std::optional<std::string> write_failure;
    Result<M3uLoadStats> read = fail(std::string());
    {
        RowReader reading(std::move(reader), stop, categories, queue);
        while (auto batch = queue.pop()) {
            for (const EntryRow& row : *batch)
                if ((write_failure = write_row(rows, row))) break;
            rows.clear();  // the bound texts were the batch's
            if (write_failure) {
                queue.abandon();
                break;
            }
            queue.give_back(std::move(*batch));
        }
        read = reading.join();
    }
    // A failed row stopped the reading: whatever the reader met after it never
    // came to pass in the list's order.
    if (write_failure) return fail(*write_failure);
    if (!read) return fail("M3U read error: " + read.error());
    M3uLoadStats stats = std::move(read).value();
    if (stats.stopped || (stop && stop())) return fail(std::string(kLoadCancelled));
    if (stats.entries == 0) {
        stats.written = {};
        stats.committed = false;
        return std::optional<M3uLoadStats>(std::move(stats));  // marked empty by entries == 0
    }

    if (Status st = db.exec(kAggregateSeries); !st) return fail("Failed to write series: " + st.error());
    stats.written.series = static_cast<std::uint64_t>(sqlite3_changes64(db.handle()));
    if (Status st = db.exec("DROP TABLE m3u_episodes_work;"); !st)
        return fail("Failed to drop episode staging: " + st.error());
    auto written = write_m3u_categories(db, categories);
    if (!written) return written.err();
    stats.written.categories = *written;
    if (stop && stop()) return fail(std::string(kLoadCancelled));
    return std::optional<M3uLoadStats>(std::move(stats));
}

}  // namespace

std::int64_t live_sort_order(const M3uEntry& entry, std::uint64_t ordinal) {
    constexpr std::int64_t kTop = (std::int64_t{1} << 50) - 1;
    if (entry.channel_number) {
        const double scaled = std::round(*entry.channel_number * 1000.0);  // halves away from zero
        if (scaled >= static_cast<double>(kTop)) return kTop;
        return static_cast<std::int64_t>(scaled);
    }
    return (std::int64_t{1} << 50) + static_cast<std::int64_t>(ordinal);
}

const std::string& M3uCategoryMap::intern(std::string_view kind, std::string_view group) {
    if (last_ && last_kind_ == kind && last_group_ == group) return last_->id;
    std::string key(kind);
    key += '\0';
    key += unicode::unicode_lower(group);
    auto it = map_.find(key);
    if (it == map_.end()) {
        Category c{std::string(kind), m3u_category_id(kind, group), std::string(group),
                   static_cast<std::int64_t>(map_.size())};
        it = map_.emplace(std::move(key), std::move(c)).first;
    }
    last_kind_ = kind;
    last_group_ = group;
    last_ = &it->second;  // element addresses stay valid across rehashing
    return last_->id;
}

Result<std::uint64_t> write_m3u_categories(catalog::CatalogDb& db, const M3uCategoryMap& map) {
    static const catalog::TableSchema schema = catalog::schema_of(catalog::categories_table());
    auto writer = catalog::RowWriter<Category>::prepare(db, schema, kCategoryFills);
    if (!writer) return fail("Failed to prepare categories statement: " + writer.error());
    std::uint64_t written = 0;
    for (const auto& [key, c] : map.entries()) {
        if (Status st = writer->write(c, c.sort_order); !st) return fail("Failed to write category: " + st.error());
        ++written;
    }
    writer->clear();
    return written;
}

Result<M3uLoadResult> load_m3u_into_catalog(catalog::CatalogDb& db, std::unique_ptr<ByteStream> reader,
                                            const std::function<bool()>& stop) {
    Result<M3uLoadResult> outcome = fail("");
    {
        auto tx = catalog::CatalogTransaction::begin(db.handle(), "BEGIN IMMEDIATE");
        if (!tx) {
            outcome = fail("Transaction start failed: " + tx.error());
        } else {
            auto filled = fill_catalog(db, std::move(reader), stop);
            if (!filled) {
                outcome = filled.err();  // the transaction rolls back as it goes
            } else if ((*filled)->entries == 0) {
                outcome = M3uLoadResult{std::move(**filled), {}};  // rolled back: the old catalogue stays
            } else {
                std::vector<std::string> index_errors;
                if (Status st = catalog::commit_then_index(db, std::move(tx).value(), index_errors); !st) {
                    outcome = fail("Commit failed: " + st.error());
                } else {
                    M3uLoadResult result{std::move(**filled), std::move(index_errors)};
                    result.stats.committed = true;
                    outcome = std::move(result);
                }
            }
        }
    }
    // Last, on every path: truncate the write-ahead log.
    if (Status st = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !st && outcome.ok() && outcome->stats.committed)
        outcome->after_commit_errors.push_back("Failed to checkpoint: " + st.error());
    return outcome;
}

Result<M3uLoadResult> load_m3u_blocking(const M3uLoadJob& job) {
    auto db = catalog::open_catalog_db(job.db_path);
    if (!db) return db.err();
    auto reader = open_list_reader(job.list_path, job.stop);
    if (!reader) {
        std::error_code ec;
        if (job.is_local && !std::filesystem::is_regular_file(job.list_path, ec))
            return fail(std::string("local list missing"));
        return reader.err();
    }
    return load_m3u_into_catalog(*db, std::move(reader).value(), job.stop);
}

}  // namespace zoq::m3u
