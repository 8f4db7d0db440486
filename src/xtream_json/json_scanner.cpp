// Error places and value descriptions of the validating JSON scanner.
#include "xtream_json/field_readers.hpp"
#include "xtream_json/json_scanner.hpp"
#include "xtream_json/quoted_values.hpp"
#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zoq::xtream_json {
namespace json_scan {

std::string place_text(std::uint64_t line, std::uint64_t column) {
    return fmt::format(" at line {} column {}", line, column);
}

std::string place_text(std::string_view text, const ScanError& err) {
    // The clamp keeps the loop below inside the text when the position lies past its end.
    const std::size_t pos = std::min(err.pos, text.size());
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    // Stops before pos, so a fault on a newline byte itself is still placed on the line that
    // newline ends.
    for (std::size_t i = 0; i < pos; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // For `{`, a newline, two spaces and `x`, a fault at index 4 has line_start 2 and gives column
    // 4 - 2 + 1 = 3.
    std::uint64_t column = pos - line_start + (err.eof ? 0 : 1);
    return place_text(line, column);
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    core::append_json_string(out, text);
    return out;
}

}  // namespace json_scan

namespace parser_detail {

std::string describe_value_found(std::string_view v) {
    if (v.empty()) return "nothing";
    // The first byte alone picks the description, so v must begin at the value itself: leading
    // white space would land in the number branch. The empty check above must come first, as
    // front() needs a byte.
    switch (v.front()) {
        case 'n': return "null";
        case 't': return "boolean `true`";
        case 'f': return "boolean `false`";
        case '"': return "string " + quote_provider_json_string(v);  // provider data: redacted and cut
        case '[': return "sequence";
        case '{': return "map";
        default: {
            catalog::JsonScalar n = scalar_from_number_token(v);
            if (std::holds_alternative<double>(n.value)) return "floating point `" + catalog::number_text(n) + "`";
            return "integer `" + catalog::number_text(n) + "`";
        }
    }
}

}  // namespace parser_detail
}  // namespace zoq::xtream_json
