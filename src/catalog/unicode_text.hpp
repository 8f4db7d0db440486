// Unicode text helpers shared by the importers and the guide: UTF-8 decoding
// and repair, Unicode white-space trimming, full default lower-casing (ICU),
// and regular expressions with Unicode classes and case folding (PCRE2 in UTF
// and UCP mode, JIT-compiled). Patterns are meant to be compiled once and
// shared read-only by all threads; every call takes its own match data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file_ops.hpp"  // is_valid_utf8

struct pcre2_real_code_8;

namespace zoq {

// One code point read from UTF-8 at `pos`; invalid or cut sequences give
// U+FFFD and advance by one byte. `pos` moves past what was read.
char32_t utf8_next(std::string_view text, std::size_t& pos, bool* valid = nullptr);
// The text with every invalid byte replaced by U+FFFD.
std::string utf8_repair(std::string_view text);

bool is_unicode_white_space(char32_t cp);
// The Unicode Alphabetic property.
bool is_unicode_alphabetic(char32_t cp);
// Trims characters with the White_Space property at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The full default lower-case mapping (characters may expand, final sigma
// handled); invalid UTF-8 is repaired first.
std::string unicode_lower(std::string_view text);

// A compiled pattern (UTF + UCP: \b, \s, \w and \p{..} are Unicode-aware).
// Subjects must be valid UTF-8; an invalid one is matched after utf8_repair.
class UnicodeRegex {
public:
    explicit UnicodeRegex(std::string_view pattern);
    ~UnicodeRegex();
    UnicodeRegex(const UnicodeRegex&) = delete;
    UnicodeRegex& operator=(const UnicodeRegex&) = delete;

    // Every non-overlapping match, left to right, replaced by `replacement`
    // (taken literally).
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // The first match only.
    std::string replace_first(std::string_view text, std::string_view replacement) const;
    // Capture group `group` of the first match, when there is a match.
    std::optional<std::string> first_capture(std::string_view text, int group = 1) const;
    bool matches(std::string_view text) const;

    // The byte span of one capture group; npos for a group that took no part.
    struct Span {
        std::size_t begin = std::string_view::npos;
        std::size_t end = std::string_view::npos;
        bool matched() const { return begin != std::string_view::npos; }
    };
    // The first match at or after byte `from`: the whole match first, then
    // each group. The text must be valid UTF-8 and `from` a character start.
    bool find(std::string_view text, std::size_t from, std::vector<Span>& spans) const;

private:
    std::string replace(std::string_view text, std::string_view replacement, bool global) const;
    pcre2_real_code_8* code_ = nullptr;
};

}  // namespace zoq
