#pragma once
// The searchable form of a catalogue name whose characters all lie between
// U+0000 and U+00FF (ASCII and the Latin-1 letters of most European names),
// for the page's search index: for such a name it is exactly the page's own
// search normalisation, so the page can have SQLite write the index rows of
// those names where the rows are, in place of reading every name out over
// the bridge and writing it back; it normalises the other names itself.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/statement.hpp"

namespace zoq::storage {

/** The searchable form of a UTF-8 text, or nothing when it holds a character above U+00FF (or is not UTF-8). */
std::optional<std::string> fold_name(std::string_view text);

/**
 * Registers the SQL function `zoq_search_fold(value)` on a page connection:
 * the searchable form of a TEXT value, NULL for any other value (NULL, a
 * number, a blob) and for a text holding a character above U+00FF.
 */
Result<void, DbError> install_search_functions(sqlite3* db);

}  // namespace zoq::storage
