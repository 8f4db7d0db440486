// The Unicode text rules every importer, the guide, the fusion index, the
// player and the update check share: UTF-8 decoding and repair, the one
// White_Space rule and the trims built on it, the control-character tests,
// cutting by scalar values, and full default lower-casing (ICU). Pure
// functions; no state. Calls core/text.hpp and ICU only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"  // is_valid_utf8

namespace zoq::unicode {

// One code point read from UTF-8 at `pos`; invalid or cut sequences give
// U+FFFD and advance by one byte. `pos` moves past what was read.
char32_t utf8_next(std::string_view text, std::size_t& pos, bool* valid = nullptr);
// The text with every invalid byte replaced by U+FFFD.
std::string utf8_repair(std::string_view text);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t cp);
// The same set as the body of a regular-expression class (RE2 and PCRE2
// syntax), for patterns whose own \s is ASCII only.
inline constexpr std::string_view kWhiteSpaceClassBody =
    "\\x{9}-\\x{D} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// The Unicode Alphabetic property.
bool is_unicode_alphabetic(char32_t cp);

// Trims characters with the White_Space property at both ends, or at the end
// only. An invalid byte is no white space, so trimming stops at it.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// Whether the text holds any White_Space or control character
// (U+0000 to U+001F, U+007F to U+009F). For valid UTF-8.
bool has_space_or_control(std::string_view text);
bool has_control(std::string_view text);

// The first n scalar values of valid UTF-8 (all of it when shorter).
std::string_view truncate_chars(std::string_view text, std::size_t n);

// The full default lower-case mapping (characters may expand, final sigma
// handled); ASCII text takes a fast path with the same result. Invalid UTF-8
// is repaired first (utf8_repair).
std::string unicode_lower(std::string_view text);

}  // namespace zoq::unicode
