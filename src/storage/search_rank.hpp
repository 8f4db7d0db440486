#pragma once
// The ranking of the page's search index (`search_index`, FTS5) done in one
// pass in the back end: for a query of word prefixes, the best `limit` rows of
// each type by FTS5's bm25 score, equal scores in rowid order, exactly as a
// ranking query ordered by `rank` gives them, without scoring each match
// through FTS5's per-row function (a lookup of the row's length per match).
#include <sqlite3.h>

#include "core/result.hpp"
#include "storage/statement.hpp"

namespace zoq::storage {

/**
 * Registers the FTS5 auxiliary function `zoq_search_top(search_index, limit)`
 * on a page connection. Its query's MATCH expression must be
 * `normalized_name : NEAR("\uE000" w1* w2* ...) OR (content_type : series) OR (content_type : live) OR
 * (content_type : movie)`: the absent term, the words, then the three type terms. The query's own cursor
 * then opens none of the words (FTS5 stops opening a NEAR group's phrases at one that has no row) and
 * stands on a row of some type; the function walks each word itself. It gives a JSON array of rowids:
 * the best `limit` films (rows of neither type term), then series, then
 * channels, each best first. Only the index's own table is read: each word's
 * rows on every call, every row's length and type once per state of the index
 * (kept for every connection of the process until a write of the index's
 * rows, by any connection, commits).
 */
Result<void, DbError> install_search_rank(sqlite3* db);

}  // namespace zoq::storage
