// The bounded list readers of a panel's JSON answers, the interface the
// Xtream ingestion and the refresh read their lists through: a whole list
// answer cut into records (item caps, an entry size bound, a 1 % tolerance of
// unreadable entries, the object form and a markup prefix), the category list
// read from a stream, and the raw entries of a streamed list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/records.hpp"
#include "core/byte_source.hpp"

namespace zoq::xtream_json {

template <class T>
struct ParsedList {
    std::vector<T> items;      // in the order of their entries in the text
    std::uint64_t unreadable = 0;  // entries skipped
};

struct ListError {
    enum class Kind { UnreadableList, TooManyUnreadable, TooManyItems };
    Kind kind = Kind::UnreadableList;
    std::string detail;        // UnreadableList: the JSON reader's text with its place
    std::uint64_t skipped = 0;  // TooManyUnreadable
    std::uint64_t total = 0;    // TooManyUnreadable
    std::uint64_t limit = 0;    // TooManyItems

    // "unreadable list: {}", "{} unreadable items of {}", "more than {} items".
    std::string text() const;
};

template <class T>
using ListResult = std::variant<ParsedList<T>, ListError>;

// Item caps of the readers.
inline constexpr std::uint64_t kLiveListCap = 200'000;
inline constexpr std::uint64_t kMovieListCap = 500'000;
inline constexpr std::uint64_t kSeriesListCap = 200'000;
inline constexpr std::uint64_t kCategoryListCap = 50'000;
// An entry is read only when its text is 1 to this many bytes and starts with "{".
inline constexpr std::size_t kMaxEntryBytes = 1'048'576;
// The markup prefix search looks at this many leading bytes.
inline constexpr std::size_t kMarkupWindow = 65'536;

// Offset at which the JSON of a body starts behind a markup warning; 0 means
// the whole body is read (no markup, or a real web page).
std::size_t skip_leading_markup(std::string_view body);

// Whole list answers held in memory; a markup prefix is skipped first.
ListResult<catalog::XtreamLive> parse_live_list(std::string_view body);
ListResult<catalog::XtreamMovie> parse_movie_list(std::string_view body);
ListResult<catalog::XtreamSeries> parse_series_list(std::string_view body);
ListResult<catalog::XtreamCategory> parse_category_list(std::string_view body);

// The same readers for a caller that owns the body's buffer: `consumed` is
// called, between entries and every few MiB, with the offset up to which the
// body has been read and is no longer needed, so that its pages may be given
// back while the reader goes on.
using ConsumedHook = std::function<void(std::size_t offset)>;
ListResult<catalog::XtreamLive> parse_live_list(std::string_view body, const ConsumedHook& consumed);
ListResult<catalog::XtreamMovie> parse_movie_list(std::string_view body, const ConsumedHook& consumed);
ListResult<catalog::XtreamSeries> parse_series_list(std::string_view body, const ConsumedHook& consumed);
ListResult<catalog::XtreamCategory> parse_category_list(std::string_view body, const ConsumedHook& consumed);

// Reads a category list from a stream to its end, holding one entry's text at
// a time; no markup prefix is skipped here.
ListResult<catalog::XtreamCategory> read_category_list(core::ByteSource& source);

// Streams a list (array, or object with 1 to 19 digit keys) from a stream to
// its end, holding one entry's text at a time, and hands every entry to
// on_item with its position: its raw JSON text, or nothing when the entry is
// refused (empty, over kMaxEntryBytes, not starting with "{"). No markup
// prefix is skipped and no unreadable ratio is applied here. When on_item
// answers false the read ends at once with `stopped` set. An entry at
// position `cap` fails with TooManyItems. Strings are not checked for UTF-8
// here: the source checks its bytes (the refresh's list reader does).
struct RawListRead {
    std::uint64_t items = 0;
    bool stopped = false;
};
using RawItemHook = std::function<bool(std::uint64_t position, const std::optional<std::string_view>& raw)>;
std::variant<RawListRead, ListError> for_each_raw_item(core::ByteSource& source, std::uint64_t cap,
                                                       const RawItemHook& on_item);

// Walks a whole list text held in memory (array, or object with 1 to 19 digit
// keys; no markup prefix is skipped) with the fast readers of the parse_*_list
// functions, and hands every entry to on_record with its position, its raw
// JSON text (nothing when the entry is refused, as for for_each_raw_item) and
// its record (null when the entry is refused or is not a readable record).
// The text must be valid UTF-8 (the caller checks it; strings are not checked
// here). LOOSE_FIELD_DROPPED is cleared before each record is read, so that
// it tells of that record. No unreadable ratio is applied. When on_record answers false the walk
// ends at once with `stopped` set; an entry at position `cap` fails with
// TooManyItems. `consumed` is called as for the parse_*_list functions.
template <class R>
using RecordHook = std::function<bool(std::uint64_t position, const std::optional<std::string_view>& raw, const R* record)>;
std::variant<RawListRead, ListError> for_each_list_record(std::string_view text, std::uint64_t cap,
                                                          const RecordHook<catalog::XtreamMovie>& on_record,
                                                          const ConsumedHook& consumed);
std::variant<RawListRead, ListError> for_each_list_record(std::string_view text, std::uint64_t cap,
                                                          const RecordHook<catalog::XtreamSeries>& on_record,
                                                          const ConsumedHook& consumed);
std::variant<RawListRead, ListError> for_each_list_record(std::string_view text, std::uint64_t cap,
                                                          const RecordHook<catalog::XtreamLive>& on_record,
                                                          const ConsumedHook& consumed);

}  // namespace zoq::xtream_json
