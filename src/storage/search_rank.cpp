#include "storage/search_rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zoq::storage {
namespace {

// The index's columns: name, normalized_name, content_type, content_id.
constexpr int kColumns = 4;
// The query's phrases: the absent term, the words, then the series, channel and film type terms.
constexpr int kFirstWord = 1;
constexpr int kTypeTerms = 3;
// The lengths of the rows, in tokens per column, as FTS5 keeps them.
constexpr const char* kScanSizes = "SELECT id, sz FROM main.search_index_docsize ORDER BY id";
constexpr const char* kSizeOf = "SELECT sz FROM main.search_index_docsize WHERE id = ?1";

/** The rows matching one phrase, in rowid order, with the phrase's instances in each. */
struct PhraseRows {
    std::vector<sqlite3_int64> rowids;
    std::vector<int> counts;
    bool with_counts = true;
    void clear() {
        rowids.clear();
        counts.clear();
    }
};

/**
 * What every query scores with beside its words' rows: each row's length and
 * type, in rowid order. Reading them takes one walk of every size record and
 * of both type terms' rows (35-80 ms at 330,000 rows), however few rows the
 * words match; they change only with the index's rows, so they are kept for
 * every connection of the process (below).
 */
struct RowFacts {
    std::vector<sqlite3_int64> rowids;
    std::vector<std::uint32_t> facts;  // the row's length in tokens << 2 | its type (0 film, 1 series, 2 channel)
};

/**
 * What tells one state of the index from another, whichever connection of
 * the process reads it: the file; the root page of the index's data table (a
 * new table put in the index's place has its own); FTS5's structure record,
 * which every committed write of the index's rows changes (its write counter
 * only grows); and the row and token counts. A write to any other table of
 * the file changes none of them, where the file's data version, kept per
 * connection, changed with every commit: a search after a write elsewhere
 * (a logo noted, a position saved), or on another of the pool's connections,
 * read every row's length and type again.
 */
struct IndexState {
    std::string file;
    sqlite3_int64 data_root = 0;
    std::string structure;
    sqlite3_int64 row_count = 0;
    sqlite3_int64 token_count = 0;
    bool operator==(const IndexState&) const = default;
};

/** The lengths and types of the last few states read, for every connection of the process. */
class KeptFacts {
public:
    std::shared_ptr<const RowFacts> find(const IndexState& state) {
        std::lock_guard lock(mutex_);
        for (const auto& [kept_state, facts] : kept_)
            if (kept_state == state) return facts;
        return nullptr;
    }

    void keep(IndexState state, std::shared_ptr<const RowFacts> facts) {
        std::lock_guard lock(mutex_);
        // One state per file, the files searched last first.
        std::erase_if(kept_, [&](const auto& k) { return k.first.file == state.file; });
        kept_.insert(kept_.begin(), {std::move(state), std::move(facts)});
        if (kept_.size() > kFiles) kept_.resize(kFiles);
    }

private:
    static constexpr std::size_t kFiles = 2;  // 4 MB each at 330,000 rows
    std::mutex mutex_;
    std::vector<std::pair<IndexState, std::shared_ptr<const RowFacts>>> kept_;
};

KeptFacts& kept_facts() {
    static KeptFacts kept;
    return kept;
}

constexpr const char* kState =
    "SELECT (SELECT rootpage FROM main.sqlite_schema WHERE type = 'table' AND name = 'search_index_data'), block "
    "FROM main.search_index_data WHERE id = 10";

/**
 * The rows that hold every word walked so far, in rowid order, with each
 * walked word's instances in each. The first word's rows are the first
 * candidates; each further word's walk keeps the candidates it holds and
 * reads its instances there only: the instances of a row that lacks some
 * word are never needed.
 */
struct Candidates {
    PhraseRows first;                      // the first word's rows and instances
    std::vector<std::size_t> kept;         // the positions in `first` of the rows holding every walked word
    std::vector<std::vector<int>> counts;  // counts[w][i]: word w's instances in the row at kept[i]
};

/** What a further word's walk gathers: its number of rows, and its instances in the candidates. */
struct Narrowing {
    const PhraseRows* first = nullptr;
    const std::vector<std::size_t>* kept = nullptr;
    std::size_t at = 0;  // the first candidate not below the rows walked so far
    sqlite3_int64 rows = 0;
    sqlite3_int64 last = 0;
    bool ordered = true;
    std::vector<std::size_t> hit;  // positions in `kept` of the candidates holding the word
    std::vector<int> counts;       // the word's instances in each of them
};

// The candidates and the walks' gatherings, kept from one query to the next:
// memory first touched costs a page fault per page, which for a few hundred
// thousand rows was most of a query's time.
struct Buffers {
    Candidates candidates;
    Narrowing narrowing;
    std::vector<sqlite3_int64> rows_of;  // each word's number of rows
};

/**
 * The buffers of the queries, lent to whichever thread runs one. The page's
 * calls take turns on the task pool's threads (six of them in the page
 * bench), so buffers kept per thread were fresh memory on each thread's first
 * large query: about 1,900 page faults and 25-40 ms for 270,000 rows. The
 * last buffers given back are lent first; a query running beside another
 * gets buffers of its own, and at most two are kept (8-10 MB each at 300,000
 * rows).
 */
class LentBuffers {
public:
    LentBuffers() {
        std::lock_guard lock(kept_mutex);
        buffers_ = kept_count > 0 ? std::move(kept[--kept_count]) : std::make_unique<Buffers>();
    }
    ~LentBuffers() {
        std::lock_guard lock(kept_mutex);
        if (kept_count < kept.size()) kept[kept_count++] = std::move(buffers_);
    }
    LentBuffers(const LentBuffers&) = delete;
    LentBuffers& operator=(const LentBuffers&) = delete;
    Buffers& operator*() const { return *buffers_; }

private:
    static inline std::mutex kept_mutex;
    static inline std::array<std::unique_ptr<Buffers>, 2> kept;  // the last given back on top
    static inline std::size_t kept_count = 0;
    std::unique_ptr<Buffers> buffers_;
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
    auto* rows = static_cast<PhraseRows*>(user);
    rows->rowids.push_back(api->xRowid(fts));
    if (!rows->with_counts) return SQLITE_OK;
    int n = 0;
    const int rc = api->xInstCount(fts, &n);
    rows->counts.push_back(n);
    return rc;
}

int walk_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, PhraseRows& rows) {
    rows.clear();
    const int rc = api->xQueryPhrase(fts, phrase, &rows, collect_row);
    if (rc != SQLITE_OK) return rc;
    // FTS5 gives the rows in ascending rowid order; a query of another order would break the merges below.
    if (!std::is_sorted(rows.rowids.begin(), rows.rowids.end())) return SQLITE_ERROR;
    return SQLITE_OK;
}

/** The sum of the varints of a size record: the row's length in tokens over all its columns. */
bool row_length(const void* blob, int bytes, int& length) {
    const auto* p = static_cast<const unsigned char*>(blob);
    long long total = 0;
    int at = 0;
    while (at < bytes) {
        std::uint64_t v = 0;
        int i = 0;
        for (; i < 8 && at + i < bytes; ++i) {
            v = (v << 7) | (p[at + i] & 0x7F);
            if (!(p[at + i] & 0x80)) break;
        }
        if (i == 8) {
            if (at + 8 >= bytes) return false;
            v = (v << 8) | p[at + 8];
        } else if (at + i >= bytes) {
            return false;
        }
        at += i + 1;
        total += static_cast<long long>(v);
    }
    if (total > (1LL << 29)) return false;
    length = static_cast<int>(total);
    return true;
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

int length_of(Statement& one, sqlite3_int64 rowid, int& length) {
    sqlite3_reset(one.get());
    sqlite3_bind_int64(one.get(), 1, rowid);
    const int rc = sqlite3_step(one.get());
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    return row_length(sqlite3_column_blob(one.get(), 0), sqlite3_column_bytes(one.get(), 0), length) ? SQLITE_OK
                                                                                                     : SQLITE_CORRUPT;
}

/** Moves `at` to the first of the ascending `rowids` not below `rowid`, in steps that double, then halve. */
void seek(const std::vector<sqlite3_int64>& rowids, std::size_t& at, sqlite3_int64 rowid) {
    if (at >= rowids.size() || rowids[at] >= rowid) return;
    std::size_t step = 1;
    std::size_t low = at;  // rowids[low] < rowid
    while (low + step < rowids.size() && rowids[low + step] < rowid) {
        low += step;
        step *= 2;
    }
    const std::size_t high = std::min(rowids.size(), low + step + 1);
    at = static_cast<std::size_t>(std::lower_bound(rowids.begin() + static_cast<std::ptrdiff_t>(low) + 1,
                                                   rowids.begin() + static_cast<std::ptrdiff_t>(high), rowid) -
                                  rowids.begin());
}

bool has(const std::vector<sqlite3_int64>& rowids, std::size_t& at, sqlite3_int64 rowid) {
    seek(rowids, at, rowid);
    return at < rowids.size() && rowids[at] == rowid;
}

int narrow_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
    auto* n = static_cast<Narrowing*>(user);
    const sqlite3_int64 rowid = api->xRowid(fts);
    if (n->rows > 0 && rowid <= n->last) n->ordered = false;
    n->last = rowid;
    ++n->rows;
    const auto& kept = *n->kept;
    const auto& rowids = n->first->rowids;
    // The candidates are few or many against the word's rows: a step at a time, then by halves past a long gap.
    while (n->at < kept.size() && rowids[kept[n->at]] < rowid) {
        const std::size_t far = n->at + 8;
        if (far < kept.size() && rowids[kept[far]] < rowid) {
            n->at = static_cast<std::size_t>(
                std::lower_bound(kept.begin() + static_cast<std::ptrdiff_t>(far), kept.end(), rowid,
                                 [&](std::size_t i, sqlite3_int64 r) { return rowids[i] < r; }) -
                kept.begin());
            break;
        }
        ++n->at;
    }
    if (n->at >= kept.size() || rowids[kept[n->at]] != rowid) return SQLITE_OK;
    int count = 0;
    const int rc = api->xInstCount(fts, &count);
    n->hit.push_back(n->at);
    n->counts.push_back(count);
    return rc;
}

/**
 * Walks each word's rows once (word w is the query's phrase kFirstWord + w):
 * the first word's with their instances, each further one's keeping the
 * candidates it holds. Gives each word's number of rows; the candidates end
 * empty as soon as no row holds every word walked (the words left are then
 * not walked).
 */
int walk_words(const Fts5ExtensionApi* api, Fts5Context* fts, int words, Candidates& c, Narrowing& n,
               std::vector<sqlite3_int64>& rows_of) {
    rows_of.assign(static_cast<std::size_t>(words), 0);
    c.first.with_counts = true;
    if (int rc = walk_phrase(api, fts, kFirstWord, c.first); rc != SQLITE_OK) return rc;
    rows_of[0] = static_cast<sqlite3_int64>(c.first.rowids.size());
    c.kept.resize(c.first.rowids.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) c.kept[i] = i;
    c.counts.resize(static_cast<std::size_t>(words));
    c.counts[0].swap(c.first.counts);  // the walk of the next query refills the other buffer
    for (int w = 1; w < words && !c.kept.empty(); ++w) {
        n.first = &c.first;
        n.kept = &c.kept;
        n.at = 0;
        n.rows = 0;
        n.ordered = true;
        n.hit.clear();
        n.counts.clear();
        if (int rc = api->xQueryPhrase(fts, kFirstWord + w, &n, narrow_row); rc != SQLITE_OK) return rc;
        if (!n.ordered) return SQLITE_ERROR;  // the merges rely on FTS5's ascending rowid order
        rows_of[static_cast<std::size_t>(w)] = n.rows;
        // Only the candidates this word holds stay, with the instances of the words walked before.
        for (int v = 0; v < w; ++v) {
            auto& counts = c.counts[static_cast<std::size_t>(v)];
            for (std::size_t i = 0; i < n.hit.size(); ++i) counts[i] = counts[n.hit[i]];
            counts.resize(n.hit.size());
        }
        for (std::size_t i = 0; i < n.hit.size(); ++i) c.kept[i] = c.kept[n.hit[i]];
        c.kept.resize(n.hit.size());
        c.counts[static_cast<std::size_t>(w)].swap(n.counts);
    }
    return SQLITE_OK;
}

/** Reads every row's length from the size records and its type from the series and channel terms' rows. */
int read_facts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, int series_term, RowFacts& out) {
    out.rowids.clear();
    out.facts.clear();
    Statement scan(db, kScanSizes);
    if (scan.rc() != SQLITE_OK) return scan.rc();
    int rc;
    while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
        int length = 0;
        if (!row_length(sqlite3_column_blob(scan.get(), 1), sqlite3_column_bytes(scan.get(), 1), length))
            return SQLITE_CORRUPT;
        out.rowids.push_back(sqlite3_column_int64(scan.get(), 0));
        out.facts.push_back(static_cast<std::uint32_t>(length) << 2);
    }
    if (rc != SQLITE_DONE) return rc;
    // A series or a channel by its type term, a film otherwise (the index holds no fourth type).
    PhraseRows rows;
    rows.with_counts = false;
    for (const auto& [phrase, type] : {std::pair{series_term, 1U}, std::pair{series_term + 1, 2U}}) {
        if (rc = walk_phrase(api, fts, phrase, rows); rc != SQLITE_OK) return rc;
        std::size_t at = 0;
        for (const sqlite3_int64 rowid : rows.rowids) {
            if (!has(out.rowids, at, rowid)) return SQLITE_CORRUPT;
            if ((out.facts[at] & 3U) == 0) out.facts[at] |= type;
        }
    }
    return SQLITE_OK;
}

/** The state of the index as this connection reads it now. */
int read_state(sqlite3* db, sqlite3_int64 row_count, sqlite3_int64 token_count, IndexState& out) {
    Statement st(db, kState);
    if (st.rc() != SQLITE_OK) return st.rc();
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    const char* file = sqlite3_db_filename(db, "main");
    out.file = file ? file : "";
    out.data_root = sqlite3_column_int64(st.get(), 0);
    const auto* block = static_cast<const char*>(sqlite3_column_blob(st.get(), 1));
    out.structure.assign(block ? block : "", static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)));
    out.row_count = row_count;
    out.token_count = token_count;
    return SQLITE_OK;
}

/**
 * The lengths and types the query scores with: those kept for the state of
 * the index this connection reads, else read again. They are kept only when
 * read outside a write transaction (rows written since its start may yet be
 * rolled back) and from a file (every in-memory database has the same name).
 */
int facts_for(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, int series_term, sqlite3_int64 row_count,
              sqlite3_int64 token_count, std::shared_ptr<const RowFacts>& facts) {
    IndexState state;
    bool keepable = sqlite3_txn_state(db, "main") == SQLITE_TXN_READ;
    if (keepable) {
        if (int rc = read_state(db, row_count, token_count, state); rc != SQLITE_OK) return rc;
        keepable = !state.file.empty();
    }
    if (keepable && (facts = kept_facts().find(state))) return SQLITE_OK;
    auto read = std::make_shared<RowFacts>();
    if (int rc = read_facts(api, fts, db, series_term, *read); rc != SQLITE_OK) return rc;
    if (keepable) kept_facts().keep(std::move(state), read);
    facts = std::move(read);
    return SQLITE_OK;
}

struct Ranked {
    double rank;
    sqlite3_int64 rowid;
    bool operator<(const Ranked& o) const { return rank < o.rank || (rank == o.rank && rowid < o.rowid); }
};

double inverse_frequency(sqlite3_int64 row_count, sqlite3_int64 hits) {
    double idf = std::log((row_count - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    return idf;
}

int search_top(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, sqlite3_int64 limit,
               std::string& out) {
    const int phrases = api->xPhraseCount(fts);
    const int words = phrases - kFirstWord - kTypeTerms;
    if (words < 1 || api->xColumnCount(fts) != kColumns) return SQLITE_MISUSE;
    sqlite3* db = sqlite3_context_db_handle(ctx);

    // The first phrase is the term no row holds (a query of the old form, its first phrase a word, is refused).
    {
        PhraseRows absent;
        absent.with_counts = false;
        if (int rc = walk_phrase(api, fts, 0, absent); rc != SQLITE_OK) return rc;
        if (!absent.rowids.empty()) return SQLITE_MISUSE;
    }

    // The size records read are those of this table: the current row's length as FTS5 gives it.
    {
        Statement one(db, kSizeOf);
        if (one.rc() != SQLITE_OK) return one.rc();
        int own = 0;
        int check = 0;
        if (int rc = api->xColumnSize(fts, -1, &own); rc != SQLITE_OK) return rc;
        if (int rc = length_of(one, api->xRowid(fts), check); rc != SQLITE_OK) return rc;
        if (own != check) return SQLITE_MISUSE;
    }
    out = "[]";
    if (limit <= 0) return SQLITE_OK;

    // Each word's rows walked once; the rows holding them all, with each word's instances there.
    const LentBuffers lent;
    auto& buf = *lent;
    auto& rows_of = buf.rows_of;
    if (int rc = walk_words(api, fts, words, buf.candidates, buf.narrowing, rows_of); rc != SQLITE_OK) return rc;
    const auto& cand = buf.candidates;
    if (cand.kept.empty()) return SQLITE_OK;

    // What bm25 computes once per query: the mean row length and each word's inverse document frequency.
    sqlite3_int64 row_count = 0;
    sqlite3_int64 token_count = 0;
    if (int rc = api->xRowCount(fts, &row_count); rc != SQLITE_OK) return rc;
    if (int rc = api->xColumnTotalSize(fts, -1, &token_count); rc != SQLITE_OK) return rc;
    const double avgdl = static_cast<double>(token_count) / static_cast<double>(row_count);
    std::vector<double> idf(static_cast<std::size_t>(words));
    for (std::size_t w = 0; w < idf.size(); ++w) idf[w] = inverse_frequency(row_count, rows_of[w]);

    std::shared_ptr<const RowFacts> facts;
    if (int rc = facts_for(api, fts, db, kFirstWord + words, row_count, token_count, facts); rc != SQLITE_OK) return rc;

    // Every row holding all the words, in rowid order, scored and kept among the best of its type.
    const auto want = static_cast<std::size_t>(limit);
    std::vector<Ranked> best[3];  // each a heap, the worst kept row on top
    for (auto& b : best) b.reserve(std::min<std::size_t>(want, 4096) + 1);
    std::size_t fact_at = 0;
    const double k1 = 1.2;
    const double b = 0.75;
    for (std::size_t i = 0; i < cand.kept.size(); ++i) {
        const sqlite3_int64 rowid = cand.first.rowids[cand.kept[i]];
        if (!has(facts->rowids, fact_at, rowid)) return SQLITE_CORRUPT;
        const std::uint32_t fact = facts->facts[fact_at];
        // bm25 of the row, operation for operation as FTS5 computes it (the words in the query's order), so that
        // equal scores stay equal.
        const double D = static_cast<double>(fact >> 2);
        double score = 0.0;
        for (std::size_t w = 0; w < idf.size(); ++w) {
            const double f = static_cast<double>(cand.counts[w][i]);
            score += idf[w] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
        }
        auto& heap = best[fact & 3U];
        const Ranked r{-1.0 * score, rowid};
        if (heap.size() < want) {
            heap.push_back(r);
            std::push_heap(heap.begin(), heap.end());
        } else if (r < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = r;
            std::push_heap(heap.begin(), heap.end());
        }
    }

    out = "[";
    bool first = true;
    for (auto& heap : best) {
        std::sort_heap(heap.begin(), heap.end());
        for (const auto& r : heap) {
            if (!first) out += ',';
            first = false;
            out += std::to_string(r.rowid);
        }
    }
    out += ']';
    return SQLITE_OK;
}

void search_top_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                         sqlite3_value** argv) {
    if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_INTEGER) {
        sqlite3_result_error(ctx, "zoq_search_top: an integer limit is expected", -1);
        return;
    }
    std::string out;
    int rc = SQLITE_OK;
    try {
        rc = search_top(api, fts, ctx, sqlite3_value_int64(argv[0]), out);
    } catch (const std::bad_alloc&) {
        rc = SQLITE_NOMEM;
    }
    if (rc == SQLITE_MISUSE) {
        sqlite3_result_error(ctx, "zoq_search_top: not a query of the search index in its expected form", -1);
        return;
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Result<void, DbError> install_search_rank(sqlite3* db) {
    auto fail = [](int rc, const std::string& what) {
        return DbError{DbError::Kind::Configuration, rc, "SQLite search ranking not installed (" + what + ")"};
    };
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(rc, "no FTS5");
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW || api == nullptr || api->iVersion < 2) return fail(rc, "no FTS5 interface");
    rc = api->xCreateFunction(api, "zoq_search_top", nullptr, search_top_function, nullptr);
    if (rc != SQLITE_OK) return fail(rc, "code " + std::to_string(rc));
    return {};
}

}  // namespace zoq::storage
