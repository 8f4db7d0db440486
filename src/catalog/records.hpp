// The Xtream list formats: one record type per kind of list entry, the
// tolerant field readers that turn a panel's loosely typed JSON into them, and
// the bounded list readers that cut a whole list answer into entries (item
// caps, an entry size bound, a 1 % tolerance of unreadable entries, the object
// form and a markup prefix). Shared by the catalogue ingestion and refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace zoq {

// One JSON value as read, reduced to a scalar (arrays and objects read as null).
struct JsonScalar {
    struct Null {
        bool operator==(const Null&) const = default;
    };
    // Non-negative integer, negative integer, floating point: a number written
    // without fraction or exponent that fits its integer kind is an integer;
    // every other number (and -0) is floating point.
    using Value = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string>;
    Value value;

    JsonScalar() = default;
    explicit JsonScalar(Value v) : value(std::move(v)) {}

    bool is_null() const { return std::holds_alternative<Null>(value); }
    const std::string* text() const { return std::get_if<std::string>(&value); }
    bool operator==(const JsonScalar&) const = default;
};

// Per thread: set by read_loose_text_field when it drops an array or an
// object; never cleared by the readers. A caller that wants to know whether
// one record lost a field clears it, reads that record and takes it at once.
extern thread_local bool LOOSE_FIELD_DROPPED;

struct XtreamMovie {
    std::int64_t stream_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> stream_icon;
    std::optional<std::string> category_id;
    std::optional<JsonScalar> tmdb;
    std::optional<std::string> added;
    std::optional<std::string> rating;
    std::optional<std::string> container_extension;

    static Result<XtreamMovie> from_item_text(std::string_view text);
};

struct XtreamLive {
    std::int64_t stream_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> stream_icon;
    std::optional<std::string> category_id;
    std::optional<std::string> epg_channel_id;

    static Result<XtreamLive> from_item_text(std::string_view text);
};

struct XtreamCategory {
    JsonScalar category_id;
    std::string category_name;

    static Result<XtreamCategory> from_item_text(std::string_view text);
};

struct XtreamSeries {
    std::int64_t series_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> cover;
    std::optional<std::string> category_id;
    std::optional<JsonScalar> tmdb_id;  // also read from the key "tmdb"
    std::optional<std::string> last_modified;
    std::optional<std::string> rating;

    static Result<XtreamSeries> from_item_text(std::string_view text);
};

// The lenient integer conversion of identifiers and numeric fields: integers
// within the signed range, whole floats below 9e15 in magnitude, and texts
// holding either (trimmed of Unicode white space).
std::optional<std::int64_t> json_value_to_i64(const JsonScalar& value);

// The text a number gets when a text field holds a number: integers in
// decimal, floats in the shortest round-trip digits (8.0, 7.5, 1e+16).
std::string number_text(const JsonScalar& number);
std::string float_text(double value);

namespace parser_detail {
// An optional sign followed only by decimal digits, within the signed range.
std::optional<std::int64_t> parse_signed_digits(std::string_view text);
// A trimmed text read as a double in decimal or exponent notation.
std::optional<double> parse_float_text(std::string_view text);
}  // namespace parser_detail

// ---- bounded list readers ----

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
ListResult<XtreamLive> parse_live_list(std::string_view body);
ListResult<XtreamMovie> parse_movie_list(std::string_view body);
ListResult<XtreamSeries> parse_series_list(std::string_view body);
ListResult<XtreamCategory> parse_category_list(std::string_view body);

// The same readers for a caller that owns the body's buffer: `consumed` is
// called, between entries and every few MiB, with the offset up to which the
// body has been read and is no longer needed, so that its pages may be given
// back while the reader goes on.
using ConsumedHook = std::function<void(std::size_t offset)>;
ListResult<XtreamLive> parse_live_list(std::string_view body, const ConsumedHook& consumed);
ListResult<XtreamMovie> parse_movie_list(std::string_view body, const ConsumedHook& consumed);
ListResult<XtreamSeries> parse_series_list(std::string_view body, const ConsumedHook& consumed);
ListResult<XtreamCategory> parse_category_list(std::string_view body, const ConsumedHook& consumed);

// A byte stream positioned at the start of the JSON. read() fills up to
// `capacity` bytes and returns how many (0 at the end) or the stream's error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

// Reads a category list from a stream to its end, holding one entry's text at
// a time; no markup prefix is skipped here.
ListResult<XtreamCategory> read_category_list(ByteSource& source);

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
std::variant<RawListRead, ListError> for_each_raw_item(ByteSource& source, std::uint64_t cap,
                                                       const RawItemHook& on_item);

}  // namespace zoq
