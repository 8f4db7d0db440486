// The Xtream catalogue writer: one BEGIN IMMEDIATE transaction over the six
// lists behind the guards that keep stored rows when a list is empty or
// degraded, then the indexes (beside a second connection copying the
// committed log into the file) and the WAL checkpoint; the lastProvider note
// and the one-value queries. Calls the catalogue tables (catalog/columns) and
// the catalogue connection.
#include "xtream/catalog_writer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "catalog/columns.hpp"
#include "core/log.hpp"
#include "xtream/ingest_notes.hpp"
#include "storage/db_files.hpp"
#include "xtream/log_target.hpp"

namespace zoq::xtream {

std::int64_t count_rows(catalog::CatalogDb& db, std::string_view table) {
    auto n = catalog::query_integer(db, "SELECT COUNT(*) FROM " + std::string(table));
    return n ? *n : -1;
}

void record_last_provider(catalog::CatalogDb& db, std::string_view db_name, std::string_view provider) {
    if (!storage::is_source_db_name(db_name)) return;
    if (Status st = db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);"); !st) {
        LOG_WARN("[Ingestion] Adresse de la source non notée : {}", st.error());
        return;
    }
    auto stmt = db.prepare_cached("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
    if (!stmt) {
        LOG_WARN("[Ingestion] Adresse de la source non notée : {}", stmt.error());
        return;
    }
    storage::Statement& s = **stmt;
    s.bind_static_text(1, "lastProvider");
    s.bind_text(2, provider);
    if (s.step() != storage::Step::Done) LOG_WARN("[Ingestion] Adresse de la source non notée : {}", s.error().message);
    s.reset();
    s.clear_bindings();
}

namespace {
// One stream kind: its table and its note for an empty list on an empty table.
// A table with a tmdb_id column has the TMDB guard.
template <class Record>
struct StreamKind {
    const catalog::CatalogTable<Record>& table;
    std::string_view empty_absent_note;

    std::string_view name() const { return table.name; }  // also the failed-endpoint name
    const catalog::Column<Record>* tmdb_column() const { return catalog::find_column(table, "tmdb_id"); }
    std::string table_exists_sql() const { return fmt::format("SELECT EXISTS(SELECT 1 FROM {})", name()); }
    std::string tmdb_count_sql() const {
        return fmt::format("SELECT COUNT(*) FROM {} WHERE tmdb_id IS NOT NULL AND tmdb_id > 0", name());
    }
    std::string delete_sql() const { return fmt::format("DELETE FROM {}", name()); }

    // The records that would store a TMDB id, read as the column reads them.
    std::uint64_t new_tmdb_count(const std::vector<Record>& list) const {
        const catalog::Column<Record>* column = tmdb_column();
        return static_cast<std::uint64_t>(std::count_if(list.begin(), list.end(), [column](const Record& r) {
            return !std::holds_alternative<std::monostate>(column->read(r, 0));
        }));
    }
};

const StreamKind<catalog::XtreamMovie> kMoviesKind{catalog::movies_table(),
                                          "✓ movies vide et aucun en base : pas de films chez ce fournisseur"};
const StreamKind<catalog::XtreamSeries> kSeriesKind{catalog::series_table(),
                                           "✓ series vide et aucun en base : pas de séries chez ce fournisseur"};
const StreamKind<catalog::XtreamLive> kLiveKind{catalog::live_table(),
                                       "✓ live vide et aucun en base : pas de chaînes chez ce fournisseur"};

struct WriteContext {
    catalog::CatalogDb& db;
    std::vector<std::string>& logs;
    std::vector<std::string>& failed;
    void note(const std::string& message) { note_write_log(logs, message); }
    void mark(std::string marker) { failed.push_back(std::move(marker)); }
    bool failed_name(std::string_view name) const {
        return std::find(failed.begin(), failed.end(), name) != failed.end();
    }
};

// Whether a list came back empty while its table holds nothing either (the
// provider has nothing of that kind). A failed check is the run's error: read
// as "absent" it would let an empty answer through, read as "present" it
// would hide the failure.
template <class Record>
Result<bool> kind_absent(WriteContext& ctx, const StreamKind<Record>& kind, bool list_empty) {
    if (!list_empty || ctx.failed_name(kind.name())) return false;
    auto exists = catalog::query_exists(ctx.db, kind.table_exists_sql());
    if (!exists) return fail(fmt::format("Failed to check stored {}: {}", kind.name(), exists.error()));
    return !*exists;
}

// Replaces one stream table, or keeps it behind a guard. Returns whether it
// was replaced; `written` gets the rows written.
template <class Record, class Insert>
Result<bool> write_stream_kind(WriteContext& ctx, const StreamKind<Record>& kind, const std::vector<Record>& list,
                               bool absent, Insert insert, std::uint64_t& written) {
    if (list.empty()) {
        if (absent) {
            ctx.note(std::string(kind.empty_absent_note));
        } else {
            ctx.note(fmt::format("⛔ GUARD: {} vide → données existantes conservées", kind.name()));
            ctx.mark(std::string(kind.name()) + "_guarded");
        }
        return false;
    }
    if (kind.tmdb_column()) {
        // A failed count must not read as 0: that would switch the guard off.
        auto stored = catalog::query_integer(ctx.db, kind.tmdb_count_sql());
        if (!stored) return fail(fmt::format("Failed to count stored TMDB ids of {}: {}", kind.name(), stored.error()));
        const std::int64_t old_count = *stored;
        const std::uint64_t new_count = kind.new_tmdb_count(list);
        const std::int64_t threshold = old_count / 2;
        if (old_count > 0 && static_cast<std::int64_t>(new_count) < threshold) {
            ctx.note(fmt::format("⛔ GUARD TMDB: {} dégradé ({} → {} TMDB IDs, seuil {}), données conservées",
                                 kind.name(), old_count, new_count, threshold));
            ctx.mark(std::string(kind.name()) + "_tmdb_guarded");
            return false;
        }
        ctx.note(fmt::format("✓ TMDB quality OK: {} {} → {} TMDB IDs", kind.name(), old_count, new_count));
    }
    for (const std::string& drop : catalog::drop_index_sql(kind.name())) (void)ctx.db.exec(drop.c_str());
    if (Status st = ctx.db.exec(kind.delete_sql().c_str()); !st)
        return fail(fmt::format("Failed to clear {}: {}", kind.name(), st.error()));
    auto rows = insert(ctx.db, list);
    if (!rows) return rows.err();
    written = *rows;
    return true;
}

// Decides one category type; true when its list is to be inserted.
Result<bool> replace_categories_of_type(WriteContext& ctx, std::size_t list_len, bool kind_replaced,
                                        bool kind_is_absent, const char* type, std::string_view label) {
    if (list_len > 0 && kind_replaced) {
        auto stmt = ctx.db.prepare_cached("DELETE FROM categories WHERE type = ?1");
        if (!stmt) return fail(fmt::format("Failed to clear {}: {}", label, stmt.error()));
        storage::Statement& s = **stmt;
        s.bind_static_text(1, type);
        const bool done = s.step() == storage::Step::Done;
        std::string error = done ? std::string() : s.error().message;
        s.reset();
        if (!done) return fail(fmt::format("Failed to clear {}: {}", label, error));
        return true;
    }
    if (list_len > 0) {
        ctx.note(fmt::format("⛔ GUARD: {} gardées avec leurs éléments", label));
        return false;
    }
    if (kind_is_absent) {
        auto stored = catalog::query_exists(ctx.db, "SELECT EXISTS(SELECT 1 FROM categories WHERE type = ?1)", {type});
        if (!stored) return fail(fmt::format("Failed to check stored {}: {}", label, stored.error()));
        if (!*stored) {
            ctx.note(fmt::format("✓ {} vide : type absent chez ce fournisseur", label));
            return false;
        }
    }
    ctx.note(fmt::format("⛔ GUARD: {} vide → conservé", label));
    ctx.mark(std::string(label) + "_guarded");
    return false;
}

}  // namespace

Result<CatalogWriteCounts> write_xtream_catalog(catalog::CatalogDb& db, const CatalogLists& lists,
                                                std::vector<std::string>& failed_endpoints,
                                                std::vector<std::string>& logs) {
    auto tx = catalog::CatalogTransaction::begin(db.handle(), "BEGIN IMMEDIATE");
    if (!tx) return fail("Transaction start failed: " + tx.error());
    WriteContext ctx{db, logs, failed_endpoints};
    CatalogWriteCounts counts;

    auto movies_absent_r = kind_absent(ctx, kMoviesKind, lists.movies.empty());
    if (!movies_absent_r) return movies_absent_r.err();
    auto series_absent_r = kind_absent(ctx, kSeriesKind, lists.series.empty());
    if (!series_absent_r) return series_absent_r.err();
    auto live_absent_r = kind_absent(ctx, kLiveKind, lists.live.empty());
    if (!live_absent_r) return live_absent_r.err();
    const bool movies_absent = *movies_absent_r, series_absent = *series_absent_r, live_absent = *live_absent_r;

    auto movies = write_stream_kind(ctx, kMoviesKind, lists.movies, movies_absent, catalog::insert_movies,
                                    counts.movies_written);
    if (!movies) return movies.err();
    counts.movies_replaced = *movies;
    auto series = write_stream_kind(ctx, kSeriesKind, lists.series, series_absent, catalog::insert_series,
                                    counts.series_written);
    if (!series) return series.err();
    auto live = write_stream_kind(ctx, kLiveKind, lists.live, live_absent, catalog::insert_live, counts.live_written);
    if (!live) return live.err();

    struct CategoryType {
        const std::vector<catalog::XtreamCategory>* list;
        bool replaced;
        bool absent;
        const char* type;
        std::string_view label;
    };
    const CategoryType types[] = {
        {&lists.vod_categories, *movies, movies_absent, "movie", "vod_categories"},
        {&lists.series_categories, *series, series_absent, "series", "series_categories"},
        {&lists.live_categories, *live, live_absent, "live", "live_categories"},
    };
    static const std::vector<catalog::XtreamCategory> kNone;
    const std::vector<catalog::XtreamCategory>* to_insert[3] = {&kNone, &kNone, &kNone};
    for (int k = 0; k < 3; ++k) {
        const CategoryType& t = types[k];
        auto insert = replace_categories_of_type(ctx, t.list->size(), t.replaced, t.absent, t.type, t.label);
        if (!insert) return insert.err();
        if (*insert) to_insert[k] = t.list;
    }
    auto categories = catalog::insert_categories(db, *to_insert[0], *to_insert[1], *to_insert[2]);
    if (!categories) return categories.err();
    counts.categories_written = *categories;

    const std::string diag = fmt::format("[DIAG] Avant commit: {} movies, {} series, {} live en DB",
                                         count_rows(db, "movies"), count_rows(db, "series"), count_rows(db, "live"));
    LOG_DEBUG("[Ingestion] {}", diag);
    logs.push_back(diag);

    if (Status st = catalog::commit_then_index(db, std::move(*tx), counts.after_commit_errors); !st)
        return fail("Transaction commit failed: " + st.error());
    // The new catalogue is committed: a failed index build or checkpoint can
    // leave it slower to read, never undo it, so both are reported, not fatal.
    if (Status st = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !st)
        counts.after_commit_errors.push_back("WAL checkpoint failed: " + st.error());
    return counts;
}

}  // namespace zoq::xtream
