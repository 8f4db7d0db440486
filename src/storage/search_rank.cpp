#include "storage/search_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zoq::storage {
namespace {

// The index's columns: name, normalized_name, content_type, content_id.
constexpr int kColumns = 4;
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
 * type, in rowid order. Reading them took one walk of every size record and of
 * both type terms' rows per query, however few rows the words matched; they
 * change only with the index, so each connection keeps them for as long as
 * the committed file stays the one they were read from.
 */
struct RowFacts {
    std::vector<sqlite3_int64> rowids;
    std::vector<std::uint32_t> facts;  // the row's length in tokens << 2 | its type (0 film, 1 series, 2 channel)
    sqlite3_int64 row_count = -1;
    sqlite3_int64 token_count = -1;
    unsigned data_version = 0;
    bool kept = false;
};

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

// The candidates and the walks' gatherings, kept from one query to the next
// on each connection's thread: memory first touched costs a page fault per
// page, which for a few hundred thousand rows was most of a query's time.
struct Buffers {
    Candidates candidates;
    Narrowing narrowing;
};
thread_local Buffers buffers;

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
 * Walks each word's rows once: the first word's with their instances, each
 * further one's keeping the candidates it holds. Gives each word's number of
 * rows; the candidates end empty as soon as no row holds every word walked
 * (the words left are then not walked).
 */
int walk_words(const Fts5ExtensionApi* api, Fts5Context* fts, int words, Candidates& c, Narrowing& n,
               std::vector<sqlite3_int64>& rows_of) {
    rows_of.assign(static_cast<std::size_t>(words), 0);
    c.first.with_counts = true;
    if (int rc = walk_phrase(api, fts, 0, c.first); rc != SQLITE_OK) return rc;
    rows_of[0] = static_cast<sqlite3_int64>(c.first.rowids.size());
    c.kept.resize(c.first.rowids.size());
    for (std::size_t i = 0; i < c.kept.size(); ++i) c.kept[i] = i;
    c.counts.resize(static_cast<std::size_t>(words));
    c.counts[0] = c.first.counts;
    for (int w = 1; w < words && !c.kept.empty(); ++w) {
        n.first = &c.first;
        n.kept = &c.kept;
        n.at = 0;
        n.rows = 0;
        n.ordered = true;
        n.hit.clear();
        n.counts.clear();
        if (int rc = api->xQueryPhrase(fts, w, &n, narrow_row); rc != SQLITE_OK) return rc;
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
        c.counts[static_cast<std::size_t>(w)] = n.counts;
    }
    return SQLITE_OK;
}

/** Reads every row's length from the size records and its type from the two type terms' rows. */
int read_facts(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, int words, RowFacts& out) {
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
    for (const auto& [phrase, type] : {std::pair{words, 1U}, std::pair{words + 1, 2U}}) {
        if (rc = walk_phrase(api, fts, phrase, rows); rc != SQLITE_OK) return rc;
        std::size_t at = 0;
        for (const sqlite3_int64 rowid : rows.rowids) {
            if (!has(out.rowids, at, rowid)) return SQLITE_CORRUPT;
            if ((out.facts[at] & 3U) == 0) out.facts[at] |= type;
        }
    }
    return SQLITE_OK;
}

/**
 * The lengths and types the query scores with: the connection's kept ones
 * while the file is the one they were read from, else read again. They are
 * kept only when read outside a write transaction: rows written since its
 * start may yet be rolled back, which changes no data version.
 */
int facts_for(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, int words, sqlite3_int64 row_count,
              sqlite3_int64 token_count, RowFacts& kept, RowFacts& own, const RowFacts*& facts) {
    unsigned version = 0;
    const bool keepable = sqlite3_txn_state(db, "main") == SQLITE_TXN_READ &&
                          sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
    if (keepable && kept.kept && kept.data_version == version && kept.row_count == row_count &&
        kept.token_count == token_count) {
        facts = &kept;
        return SQLITE_OK;
    }
    RowFacts& into = keepable ? kept : own;
    into.kept = false;
    if (int rc = read_facts(api, fts, db, words, into); rc != SQLITE_OK) return rc;
    into.row_count = row_count;
    into.token_count = token_count;
    into.data_version = version;
    into.kept = keepable;
    facts = &into;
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
    const int words = phrases - 2;
    if (words < 1 || api->xColumnCount(fts) != kColumns) return SQLITE_MISUSE;
    sqlite3* db = sqlite3_context_db_handle(ctx);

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
    auto& buf = buffers;
    std::vector<sqlite3_int64> rows_of;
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

    auto* kept = static_cast<RowFacts*>(api->xUserData(fts));
    RowFacts own;
    const RowFacts* facts = nullptr;
    if (int rc = facts_for(api, fts, db, words, row_count, token_count, *kept, own, facts); rc != SQLITE_OK) return rc;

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

void drop_facts(void* facts) { delete static_cast<RowFacts*>(facts); }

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
    // Each connection has its own kept lengths and types, freed with the connection.
    auto* facts = new RowFacts;
    rc = api->xCreateFunction(api, "zoq_search_top", facts, search_top_function, drop_facts);
    if (rc != SQLITE_OK) {
        delete facts;  // FTS5 frees the data of a function it registered only
        return fail(rc, "code " + std::to_string(rc));
    }
    return {};
}

}  // namespace zoq::storage
