// The playlist catalogue load (see catalog_load.hpp). Indexes are dropped
// inside the transaction for the bulk insert (a rollback restores them) and
// rebuilt once after the commit; the row statements are prepared once and
// bound per entry.
#include "m3u/catalog_load.hpp"

#include <cmath>
#include <optional>

#include "m3u/unicode_text.hpp"

namespace zoq::m3u {
namespace {

constexpr const char* kDropIndexes =
    "DROP INDEX IF EXISTS idx_movies_tmdb;\n"
    "DROP INDEX IF EXISTS idx_movies_category;\n"
    "DROP INDEX IF EXISTS idx_movies_added;\n"
    "DROP INDEX IF EXISTS idx_series_tmdb;\n"
    "DROP INDEX IF EXISTS idx_series_category;\n"
    "DROP INDEX IF EXISTS idx_live_category;";

constexpr const char* kCreateStaging =
    "DROP TABLE IF EXISTS m3u_episodes_work;\n"
    "CREATE TABLE m3u_episodes_work (\n"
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

constexpr const char* kInsertLive =
    "INSERT OR REPLACE INTO live (id, name, icon, category_id, epg_channel_id, matched_epg_id, match_method, "
    "geo_hint, data, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6, ?7, ?8)";
constexpr const char* kInsertMovie =
    "INSERT OR REPLACE INTO movies (id, tmdb_id, name, icon, category_id, added, rating, container_extension, "
    "data, sort_order) VALUES (?1, NULL, ?2, ?3, ?4, NULL, NULL, ?5, ?6, ?7)";
constexpr const char* kInsertEpisode =
    "INSERT INTO m3u_episodes_work (series_id, series_name, category_id, icon, id, title, season, episode, "
    "container_extension, data, ord) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* kInsertCategory =
    "INSERT OR REPLACE INTO categories (id, name, type, sort_order) VALUES (?1, ?2, ?3, ?4)";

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

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}
void bind_opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) bind_text(s, i, *v);
    else sqlite3_bind_null(s, i);
}

// Steps a bound statement; the engine's text on failure.
std::optional<std::string> step(sqlite3* db, sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    std::optional<std::string> error;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) error = engine_error_text(db);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return error;
}

struct RowStatements {
    sqlite3_stmt* live = nullptr;
    sqlite3_stmt* movie = nullptr;
    sqlite3_stmt* episode = nullptr;
};

// Writes one classified entry as a live channel, a film or a staged episode.
std::optional<std::string> write_entry(sqlite3* db, const RowStatements& rows, M3uCategoryMap& categories,
                                       const M3uEntry& entry, std::uint64_t ordinal, M3uLoadStats& stats) {
    const std::string data = m3u_entry_data_json(entry);
    const auto id = static_cast<std::int64_t>(entry.id);
    const auto ord = static_cast<std::int64_t>(ordinal);
    std::optional<std::string> error;
    if (entry.kind == M3uEntryKind::Live) {
        const std::string& category = categories.intern("live", entry.group);
        ++stats.live;
        const std::string name = clean_display_name(entry.name);
        const std::optional<std::string>& guide_id = entry.tvg_id ? entry.tvg_id : entry.tvg_name;
        const auto geo = geo_hint_from_name(entry.tvg_name ? *entry.tvg_name : entry.name);
        sqlite3_stmt* s = rows.live;
        sqlite3_bind_int64(s, 1, id);
        bind_text(s, 2, name);
        bind_opt_text(s, 3, entry.logo);
        bind_text(s, 4, category);
        bind_opt_text(s, 5, guide_id);
        bind_opt_text(s, 6, geo);
        bind_text(s, 7, data);
        sqlite3_bind_int64(s, 8, live_sort_order(entry, ordinal));
        error = step(db, s);
    } else if (entry.kind == M3uEntryKind::Series && entry.series_name) {
        const std::string& category = categories.intern("series", entry.group);
        ++stats.episodes;
        sqlite3_stmt* s = rows.episode;
        sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(m3u_series_id(*entry.series_name, entry.group)));
        bind_text(s, 2, *entry.series_name);
        bind_text(s, 3, category);
        bind_opt_text(s, 4, entry.logo);
        sqlite3_bind_int64(s, 5, id);
        bind_text(s, 6, entry.name);
        sqlite3_bind_int64(s, 7, entry.season);
        sqlite3_bind_int64(s, 8, entry.episode);
        bind_opt_text(s, 9, entry.extension);
        bind_text(s, 10, data);
        sqlite3_bind_int64(s, 11, ord);
        error = step(db, s);
    } else {
        const std::string& category = categories.intern("movie", entry.group);
        ++stats.movies;
        sqlite3_stmt* s = rows.movie;
        sqlite3_bind_int64(s, 1, id);
        bind_text(s, 2, entry.name);
        bind_opt_text(s, 3, entry.logo);
        bind_text(s, 4, category);
        bind_opt_text(s, 5, entry.extension);
        bind_text(s, 6, data);
        sqlite3_bind_int64(s, 7, ord);
        error = step(db, s);
    }
    if (error) return "Failed to write entry: " + *error;
    return std::nullopt;
}

// Steps 2 to 13 of the load, inside the open transaction; the caller
// commits. Nothing when the list gave no entry (the caller rolls back).
Result<std::optional<M3uLoadStats>> fill_catalog(CatalogDb& db, std::unique_ptr<ByteStream> reader,
                                                 const std::function<bool()>& stop) {
    if (Status st = db.exec(kDropIndexes); !st) return fail("Failed to drop indexes: " + st.error());
    for (const char* table : {"movies", "series", "live", "categories"}) {
        const std::string sql = std::string("DELETE FROM ") + table;
        if (Status st = db.exec(sql.c_str()); !st) return fail(std::string("Failed to clear ") + table + ": " + st.error());
    }
    if (Status st = db.exec(kCreateStaging); !st) return fail("Failed to create episode staging: " + st.error());

    M3uCategoryMap categories;
    RowStatements rows;
    auto live = db.prepare_cached(kInsertLive);
    if (!live) return fail("Failed to prepare live statement: " + live.error());
    rows.live = *live;
    auto movie = db.prepare_cached(kInsertMovie);
    if (!movie) return fail("Failed to prepare movie statement: " + movie.error());
    rows.movie = *movie;
    auto episode = db.prepare_cached(kInsertEpisode);
    if (!episode) return fail("Failed to prepare episode statement: " + episode.error());
    rows.episode = *episode;

    std::uint64_t ordinal = 0;
    ReadContext context;
    context.ordinal = &ordinal;
    context.stop = stop;
    sqlite3* handle = db.handle();
    context.write = [&](const M3uEntry& entry, std::uint64_t ord, M3uLoadStats& stats) {
        return write_entry(handle, rows, categories, entry, ord, stats);
    };
    auto read = read_m3u_lines(std::move(reader), context);
    if (!read) return fail("M3U read error: " + read.error());
    M3uLoadStats stats = std::move(read).value();
    if (context.write_failure) return fail(*context.write_failure);
    if (stats.stopped || (stop && stop())) return fail(std::string(kLoadCancelled));
    if (stats.entries == 0) {
        stats.live = stats.movies = stats.series = stats.episodes = stats.categories = 0;
        stats.committed = false;
        return std::optional<M3uLoadStats>(std::move(stats));  // marked empty by entries == 0
    }

    if (Status st = db.exec(kAggregateSeries); !st) return fail("Failed to write series: " + st.error());
    stats.series = static_cast<std::uint64_t>(sqlite3_changes64(handle));
    if (Status st = db.exec("DROP TABLE m3u_episodes_work;"); !st)
        return fail("Failed to drop episode staging: " + st.error());
    auto written = write_m3u_categories(db, categories);
    if (!written) return written.err();
    stats.categories = *written;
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
    key += unicode_lower(group);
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

Result<std::uint64_t> write_m3u_categories(CatalogDb& db, const M3uCategoryMap& map) {
    auto stmt = db.prepare_cached(kInsertCategory);
    if (!stmt) return fail("Failed to prepare categories statement: " + stmt.error());
    sqlite3_stmt* s = *stmt;
    std::uint64_t written = 0;
    for (const auto& [key, c] : map.entries()) {
        bind_text(s, 1, c.id);
        bind_text(s, 2, c.name.empty() ? std::string_view("\xE2\x80\x94") : std::string_view(c.name));
        bind_text(s, 3, c.kind);
        sqlite3_bind_int64(s, 4, c.sort_order);
        if (auto error = step(db.handle(), s)) return fail("Failed to write category: " + *error);
        ++written;
    }
    return written;
}

Result<M3uLoadResult> load_m3u_into_catalog(CatalogDb& db, std::unique_ptr<ByteStream> reader,
                                            const std::function<bool()>& stop) {
    Result<M3uLoadResult> outcome = fail("");
    {
        auto tx = CatalogTransaction::begin(db.handle(), "BEGIN IMMEDIATE");
        if (!tx) {
            outcome = fail("Transaction start failed: " + tx.error());
        } else {
            auto filled = fill_catalog(db, std::move(reader), stop);
            if (!filled) {
                outcome = filled.err();  // the transaction rolls back as it goes
            } else if ((*filled)->entries == 0) {
                outcome = M3uLoadResult{std::move(**filled), {}};  // rolled back: the old catalogue stays
            } else if (Status st = commit_transaction(std::move(tx).value()); !st) {
                outcome = fail("Commit failed: " + st.error());
            } else {
                M3uLoadResult result{std::move(**filled), {}};
                if (Status idx = create_catalog_indexes(db); !idx) result.after_commit_errors.push_back(idx.error());
                result.stats.committed = true;
                outcome = std::move(result);
            }
        }
    }
    // Last, on every path: truncate the write-ahead log.
    if (Status st = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !st && outcome.ok() && outcome->stats.committed)
        outcome->after_commit_errors.push_back("Failed to checkpoint: " + st.error());
    return outcome;
}

Result<M3uLoadResult> load_m3u_blocking(const M3uLoadJob& job) {
    auto db = open_catalog_db(job.db_path);
    if (!db) return db.err();
    auto reader = open_list_reader(job.list_path);
    if (!reader) {
        std::error_code ec;
        if (job.is_local && !std::filesystem::is_regular_file(job.list_path, ec))
            return fail(std::string("local list missing"));
        return reader.err();
    }
    return load_m3u_into_catalog(*db, std::move(reader).value(), job.stop);
}

}  // namespace zoq::m3u
