// The Unicode text rules the playlist import applies beyond the shared text
// helpers (core/text.hpp): White_Space trimming, the White_Space and control
// character tests, counting and cutting by scalar values, and the full
// Unicode lower-case mapping (ICU) of the id keys. Pure functions; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace zoq::m3u {

// Unicode White_Space (tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// Trims Unicode White_Space at both ends (or at the end) of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);
// Whether the text holds any White_Space or control character
// (U+0000 to U+001F, U+007F to U+009F).
bool has_space_or_control(std::string_view text);
bool has_control(std::string_view text);

// The first n scalar values of valid UTF-8 (all of it when shorter).
std::string_view truncate_chars(std::string_view text, std::size_t n);

// The prefix, ASCII case ignored.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// Full Unicode lower-case mapping (final sigma included); ASCII text takes a
// fast path with the same result.
std::string unicode_lower(std::string_view text);

}  // namespace zoq::m3u
