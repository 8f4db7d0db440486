#pragma once
// The searchable form of a catalogue name made of ASCII characters alone,
// for the page's search index: letters lower-cased, digits kept, each run of
// white space (tab, line feed, vertical tab, form feed, carriage return,
// space) turned into one space, every other character removed, the ends
// trimmed. For such a name it is exactly the page's own search
// normalisation, so the page can have SQLite write the index rows of those
// names where the rows are, in place of reading every name out over the
// bridge and writing it back; it folds the other names itself.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/statement.hpp"

namespace zoq::storage {

/** The folded form, or nothing when `text` holds a byte above 0x7F. */
std::optional<std::string> fold_ascii_name(std::string_view text);

/**
 * Registers the SQL function `zoq_search_fold_ascii(value)` on a page
 * connection: the folded form of a TEXT value of ASCII characters alone, NULL
 * for any other value (NULL, a number, a blob, a text with another character).
 */
Result<void, DbError> install_search_functions(sqlite3* db);

}  // namespace zoq::storage
