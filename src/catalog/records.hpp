// The Xtream records: one record type per kind of list entry, as the readers
// of xtream_json/ take them from a panel's loosely typed JSON, and their value
// conversions (the texts of numbers, the lenient integer reading). Shared by
// the catalogue's tables and writers, the ingestion and the refresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zoq::catalog {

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

struct XtreamMovie {
    std::int64_t stream_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> stream_icon;
    std::optional<std::string> category_id;
    std::optional<JsonScalar> tmdb;
    std::optional<std::string> added;
    std::optional<std::string> rating;
    std::optional<std::string> container_extension;
};

struct XtreamLive {
    std::int64_t stream_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> stream_icon;
    std::optional<std::string> category_id;
    std::optional<std::string> epg_channel_id;
};

struct XtreamCategory {
    JsonScalar category_id;
    std::string category_name;
};

struct XtreamSeries {
    std::int64_t series_id = 0;
    std::optional<std::string> name;
    std::optional<std::string> cover;
    std::optional<std::string> category_id;
    std::optional<JsonScalar> tmdb_id;  // also read from the key "tmdb"
    std::optional<std::string> last_modified;
    std::optional<std::string> rating;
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

}  // namespace zoq::catalog
