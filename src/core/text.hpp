// Text helpers shared by every layer: ASCII case handling, trimming and
// splitting for protocol words, header names, labels, file extensions and
// lists of pieces, and UTF-8 validation, decoding and encoding. Pure
// functions; call nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zoq::core {

// ---- ASCII ----

// Only A-Z change; every other byte, UTF-8 included, stays as it is.
char lower_ascii(char c);
std::string lower_ascii(std::string_view s);
// Equal when equal after lower_ascii.
bool iequals(std::string_view a, std::string_view b);
// Whether the text starts with the prefix, ASCII case ignored.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
// Without the leading and trailing ASCII white space (space, tab, LF, FF, CR:
// the WHATWG set, which also covers HTTP's optional white space).
std::string_view trim(std::string_view s);

// The pieces of s between the separators, empty ones included (the caller
// drops those it does not want): "a,,b" -> {"a", "", "b"}, "" -> {""}.
std::vector<std::string_view> split_text(std::string_view s, char sep);

// The texts as they read in a log line, each in double quotes and unescaped:
// {"a", "b"} -> ["a", "b"].
std::string quoted_list(const std::vector<std::string>& texts);

// ---- UTF-8 ----

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character decoded at text[i] (i < text.size()). An invalid sequence
// gives valid = false and the length of its maximal invalid subpart (at least
// 1), the unit that becomes one U+FFFD in a lossy decoding.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t i);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The text with every maximal invalid subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zoq::core
