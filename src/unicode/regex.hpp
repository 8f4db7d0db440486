// Regular expressions with Unicode classes and case folding (PCRE2 in UTF and
// UCP mode, JIT-compiled), for the name rules of the guide and the fusion
// index. Patterns are meant to be compiled once and shared read-only by all
// threads; every call takes its own match data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace zoq::unicode {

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

}  // namespace zoq::unicode
