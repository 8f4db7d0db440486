#include "storage/search_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zoq::storage {
namespace {

// The index's columns: name, normalized_name, content_type, content_id.
constexpr int kColumns = 4;
// The lengths of the rows, in tokens per column, as FTS5 keeps them.
constexpr const char* kScanSizes = "SELECT id, sz FROM main.search_index_docsize WHERE id >= ?1 ORDER BY id";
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

// The rows of the type terms and of the words after the first, kept from one
// query to the next on each connection's thread: memory first touched costs
// a page fault per page, which for a few hundred thousand rows was most of a
// query's time.
struct Buffers {
    PhraseRows series;
    PhraseRows live;
    std::vector<PhraseRows> words;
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

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
    ++*static_cast<sqlite3_int64*>(user);
    return SQLITE_OK;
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

/**
 * The lengths of rows asked for in ascending rowid order: when they are dense,
 * one walk over the size records beside the rows; else one lookup each.
 */
class Lengths {
public:
    Lengths(sqlite3* db, Statement& one, bool dense) : db_(db), one_(one), dense_(dense) {}

    int of(sqlite3_int64 rowid, int& length) {
        if (!dense_) return length_of(one_, rowid, length);
        if (!scan_) {
            scan_ = std::make_unique<Statement>(db_, kScanSizes);
            if (scan_->rc() != SQLITE_OK) return scan_->rc();
            sqlite3_bind_int64(scan_->get(), 1, rowid);
        }
        for (;;) {
            const int rc = sqlite3_step(scan_->get());
            if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
            const sqlite3_int64 id = sqlite3_column_int64(scan_->get(), 0);
            if (id < rowid) continue;
            if (id > rowid) return SQLITE_CORRUPT;
            return row_length(sqlite3_column_blob(scan_->get(), 1), sqlite3_column_bytes(scan_->get(), 1), length)
                       ? SQLITE_OK
                       : SQLITE_CORRUPT;
        }
    }

private:
    sqlite3* db_;
    Statement& one_;
    bool dense_;
    std::unique_ptr<Statement> scan_;
};

struct Ranked {
    double rank;
    sqlite3_int64 rowid;
    bool operator<(const Ranked& o) const { return rank < o.rank || (rank == o.rank && rowid < o.rowid); }
};

/** What the walk of the first word's rows scores each of its rows with, and the best rows of each type so far. */
struct Scoring {
    std::vector<PhraseRows>* others;  // the other words' rows
    std::vector<std::size_t> at;      // where each of them stands
    const PhraseRows* series;
    const PhraseRows* live;
    std::size_t s = 0;
    std::size_t l = 0;
    Lengths* lengths;
    const std::vector<double>* idf;
    double avgdl;
    std::size_t limit;
    std::vector<Ranked> best[3];  // each a heap, the worst kept row on top
};

bool advance(const std::vector<sqlite3_int64>& rowids, std::size_t& at, sqlite3_int64 rowid) {
    while (at < rowids.size() && rowids[at] < rowid) ++at;
    return at < rowids.size() && rowids[at] == rowid;
}

int score_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
    auto& sc = *static_cast<Scoring*>(user);
    const sqlite3_int64 rowid = api->xRowid(fts);
    for (std::size_t k = 0; k < sc.others->size(); ++k)
        if (!advance((*sc.others)[k].rowids, sc.at[k], rowid)) return SQLITE_OK;
    int n = 0;
    if (int rc = api->xInstCount(fts, &n); rc != SQLITE_OK) return rc;
    int length = 0;
    if (int rc = sc.lengths->of(rowid, length); rc != SQLITE_OK) return rc;

    // bm25 of the row, operation for operation as FTS5 computes it (the words in the query's order), so that
    // equal scores stay equal.
    const double k1 = 1.2;
    const double b = 0.75;
    const double D = static_cast<double>(length);
    double score = 0.0;
    for (std::size_t w = 0; w < sc.idf->size(); ++w) {
        const double f = static_cast<double>(w == 0 ? n : (*sc.others)[w - 1].counts[sc.at[w - 1]]);
        score += (*sc.idf)[w] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / sc.avgdl)));
    }
    // A series or a channel by its type term, a film otherwise (the index holds no fourth type).
    const int type = advance(sc.series->rowids, sc.s, rowid) ? 1 : advance(sc.live->rowids, sc.l, rowid) ? 2 : 0;
    auto& best = sc.best[type];
    const Ranked r{-1.0 * score, rowid};
    if (best.size() < sc.limit) {
        best.push_back(r);
        std::push_heap(best.begin(), best.end());
    } else if (!best.empty() && r < best.front()) {
        std::pop_heap(best.begin(), best.end());
        best.back() = r;
        std::push_heap(best.begin(), best.end());
    }
    return SQLITE_OK;
}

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
    Statement one(db, kSizeOf);
    if (one.rc() != SQLITE_OK) return one.rc();
    int own = 0;
    int check = 0;
    if (int rc = api->xColumnSize(fts, -1, &own); rc != SQLITE_OK) return rc;
    if (int rc = length_of(one, api->xRowid(fts), check); rc != SQLITE_OK) return rc;
    if (own != check) return SQLITE_MISUSE;

    // What bm25 computes once per query: the mean row length and each word's inverse document frequency.
    sqlite3_int64 row_count = 0;
    sqlite3_int64 token_count = 0;
    if (int rc = api->xRowCount(fts, &row_count); rc != SQLITE_OK) return rc;
    if (int rc = api->xColumnTotalSize(fts, -1, &token_count); rc != SQLITE_OK) return rc;
    const double avgdl = static_cast<double>(token_count) / static_cast<double>(row_count);

    auto& buf = buffers;
    buf.series.with_counts = buf.live.with_counts = false;
    if (int rc = walk_phrase(api, fts, words, buf.series); rc != SQLITE_OK) return rc;
    if (int rc = walk_phrase(api, fts, words + 1, buf.live); rc != SQLITE_OK) return rc;
    buf.words.resize(static_cast<std::size_t>(words - 1));
    std::vector<double> idf(static_cast<std::size_t>(words));
    sqlite3_int64 first_hits = 0;
    if (int rc = api->xQueryPhrase(fts, 0, &first_hits, count_row); rc != SQLITE_OK) return rc;
    idf[0] = inverse_frequency(row_count, first_hits);
    for (int w = 1; w < words; ++w) {
        auto& rows = buf.words[static_cast<std::size_t>(w - 1)];
        if (int rc = walk_phrase(api, fts, w, rows); rc != SQLITE_OK) return rc;
        idf[static_cast<std::size_t>(w)] = inverse_frequency(row_count, static_cast<sqlite3_int64>(rows.rowids.size()));
    }

    // One walk of the first word's rows scores each row matching every word, keeping the best of each type.
    Lengths lengths(db, one, first_hits * 16 >= row_count);
    Scoring sc{&buf.words, std::vector<std::size_t>(buf.words.size(), 0), &buf.series, &buf.live, 0, 0, &lengths,
               &idf, avgdl, static_cast<std::size_t>(std::max<sqlite3_int64>(0, limit)), {}};
    for (auto& best : sc.best) best.reserve(std::min<std::size_t>(sc.limit, 4096) + 1);
    if (first_hits > 0)
        if (int rc = api->xQueryPhrase(fts, 0, &sc, score_row); rc != SQLITE_OK) return rc;

    out = "[";
    bool first = true;
    for (auto& best : sc.best) {
        std::sort_heap(best.begin(), best.end());
        for (const auto& r : best) {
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
