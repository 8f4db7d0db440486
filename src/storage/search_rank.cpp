#include "storage/search_rank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

/** The length of each of `rowids` (ascending): one walk over the size records when they are dense, else one lookup each. */
int lengths_of(sqlite3* db, const std::vector<sqlite3_int64>& rowids, Statement& one, std::vector<int>& lengths) {
    lengths.resize(rowids.size());
    if (rowids.empty()) return SQLITE_OK;
    const auto span = static_cast<std::uint64_t>(rowids.back() - rowids.front()) + 1;
    if (rowids.size() * 16 < span) {
        for (std::size_t i = 0; i < rowids.size(); ++i)
            if (int rc = length_of(one, rowids[i], lengths[i]); rc != SQLITE_OK) return rc;
        return SQLITE_OK;
    }
    Statement scan(db, kScanSizes);
    if (scan.rc() != SQLITE_OK) return scan.rc();
    sqlite3_bind_int64(scan.get(), 1, rowids.front());
    for (std::size_t i = 0; i < rowids.size(); ++i) {
        for (;;) {
            const int rc = sqlite3_step(scan.get());
            if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
            const sqlite3_int64 id = sqlite3_column_int64(scan.get(), 0);
            if (id < rowids[i]) continue;
            if (id > rowids[i]) return SQLITE_CORRUPT;
            if (!row_length(sqlite3_column_blob(scan.get(), 1), sqlite3_column_bytes(scan.get(), 1), lengths[i]))
                return SQLITE_CORRUPT;
            break;
        }
    }
    return SQLITE_OK;
}

struct Ranked {
    double rank;
    sqlite3_int64 rowid;
    bool operator<(const Ranked& o) const { return rank < o.rank || (rank == o.rank && rowid < o.rowid); }
};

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

    // The rows matching every word, with each word's instances in them (row-major, `words` a row).
    std::vector<double> idf(static_cast<std::size_t>(words));
    std::vector<sqlite3_int64> rows;
    std::vector<int> counts;
    for (int w = 0; w < words; ++w) {
        PhraseRows found;
        if (int rc = walk_phrase(api, fts, w, found); rc != SQLITE_OK) return rc;
        const auto hits = static_cast<sqlite3_int64>(found.rowids.size());
        double x = std::log((row_count - hits + 0.5) / (hits + 0.5));
        if (x <= 0.0) x = 1e-6;
        idf[static_cast<std::size_t>(w)] = x;
        if (w == 0) {
            rows = std::move(found.rowids);
            counts = std::move(found.counts);
            continue;
        }
        std::vector<sqlite3_int64> kept;
        std::vector<int> kept_counts;
        std::size_t j = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            while (j < found.rowids.size() && found.rowids[j] < rows[i]) ++j;
            if (j == found.rowids.size()) break;
            if (found.rowids[j] != rows[i]) continue;
            kept.push_back(rows[i]);
            kept_counts.insert(kept_counts.end(), counts.begin() + static_cast<std::ptrdiff_t>(i) * w,
                               counts.begin() + static_cast<std::ptrdiff_t>(i + 1) * w);
            kept_counts.push_back(found.counts[j]);
        }
        rows = std::move(kept);
        counts = std::move(kept_counts);
    }

    std::vector<int> lengths;
    if (int rc = lengths_of(db, rows, one, lengths); rc != SQLITE_OK) return rc;

    // The type of each row: a series or a channel by its type term, a film otherwise (the index holds no fourth type).
    PhraseRows series;
    PhraseRows live;
    series.with_counts = live.with_counts = false;
    if (int rc = walk_phrase(api, fts, words, series); rc != SQLITE_OK) return rc;
    if (int rc = walk_phrase(api, fts, words + 1, live); rc != SQLITE_OK) return rc;

    // bm25 of each row, operation for operation as FTS5 computes it, so that equal scores stay equal.
    const double k1 = 1.2;
    const double b = 0.75;
    std::vector<Ranked> ranked[3];
    std::size_t s = 0;
    std::size_t l = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double D = static_cast<double>(lengths[i]);
        double score = 0.0;
        for (int w = 0; w < words; ++w) {
            const double f = static_cast<double>(counts[i * static_cast<std::size_t>(words) + static_cast<std::size_t>(w)]);
            score += idf[static_cast<std::size_t>(w)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
        }
        while (s < series.rowids.size() && series.rowids[s] < rows[i]) ++s;
        while (l < live.rowids.size() && live.rowids[l] < rows[i]) ++l;
        const int type = (s < series.rowids.size() && series.rowids[s] == rows[i]) ? 1
                         : (l < live.rowids.size() && live.rowids[l] == rows[i]) ? 2
                                                                                  : 0;
        ranked[type].push_back({-1.0 * score, rows[i]});
    }

    out = "[";
    bool first = true;
    for (auto& list : ranked) {
        const auto keep = static_cast<std::size_t>(std::max<sqlite3_int64>(0, limit));
        if (list.size() > keep) {
            std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
            list.resize(keep);
        }
        std::sort(list.begin(), list.end());
        for (const auto& r : list) {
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
