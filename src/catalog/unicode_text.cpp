// Unicode helpers on ICU (lower-casing) and PCRE2 (patterns); see the header.
#include "catalog/unicode_text.hpp"

// UTF-8 that may be broken is decoded, repaired, trimmed, lower-cased and matched here. All of it
// rests on utf8_next, which turns bad bytes into U+FFFD; utf8_repair rebuilds a text with it, and
// unicode_lower, replace and first_capture repair their input before ICU or PCRE2 sees it. find
// does not repair, since its offsets must fit the caller's own text. The width macro must come
// before pcre2.h, which picks the 8-bit functions by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
#include "core/text.hpp"

namespace zoq {

// pos must be below s.size(), as the first byte is read unchecked. The lead byte gives the length
// and the top bits, then each further byte adds six: E2 82 AC gives 0x2, 0x82, 0x20AC and moves
// pos by 3.
char32_t utf8_next(std::string_view s, std::size_t& pos, bool* valid) {
    auto bad = [&]() -> char32_t {
        // One byte only, so that a valid character right after a broken lead byte survives: E2 41
        // gives U+FFFD, then A.
        ++pos;
        if (valid) *valid = false;
        return 0xFFFD;
    };
    if (valid) *valid = true;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
        ++pos;
        return c;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return bad();
    }
    if (pos + len > s.size()) return bad();
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char d = static_cast<unsigned char>(s[pos + i]);
        if ((d & 0xC0) != 0x80) return bad();
        cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects what the lead byte lets through: overlong forms (E0 80 80), surrogates (ED A0 80)
    // and values above U+10FFFF (F4 90 80 80).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
    pos += len;
    return cp;
}

std::string utf8_repair(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) append_utf8(out, utf8_next(s, pos));
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_unicode_alphabetic(char32_t cp) { return u_isUAlphabetic(static_cast<UChar32>(cp)); }

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t p = begin;
        if (!is_unicode_white_space(utf8_next(s, p))) break;
        begin = p;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t p = start;
        char32_t cp = utf8_next(s, p);
        // With a stray continuation byte at the end, the step back can land on an earlier
        // character: for a, space, 0x80 it finds the space, but p is 2 and end is 3, so trimming
        // stops and the broken byte stays.
        if (p != end || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string valid = utf8_repair(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

UnicodeRegex::UnicodeRegex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (!code_) {
        // The patterns are constants of the program: a failure is a defect.
        std::fprintf(stderr, "regex does not compile: %.*s\n", static_cast<int>(pattern.size()), pattern.data());
        std::abort();
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

UnicodeRegex::~UnicodeRegex() { pcre2_code_free(code_); }

std::string UnicodeRegex::replace(std::string_view text, std::string_view replacement, bool global) const {
    std::string subject;
    if (!is_valid_utf8(text)) {
        subject = utf8_repair(text);
        text = subject;
    }
    // LITERAL keeps a $ in the replacement plain text, and OVERFLOW_LENGTH makes a too small
    // buffer report the size it needed, which the second attempt uses. The UTF check is skipped
    // since text is valid by now; the replacement must be valid as well.
    std::uint32_t options = PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    if (global) options |= PCRE2_SUBSTITUTE_GLOBAL;
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE out_len = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, nullptr,
                                  nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc >= 0) {
            out.resize(out_len);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(out_len + 1, '\0');
    }
    return std::string(text);
}

std::string UnicodeRegex::replace_all(std::string_view text, std::string_view replacement) const {
    return replace(text, replacement, true);
}

std::string UnicodeRegex::replace_first(std::string_view text, std::string_view replacement) const {
    return replace(text, replacement, false);
}

std::optional<std::string> UnicodeRegex::first_capture(std::string_view text, int group) const {
    std::string subject;
    if (!is_valid_utf8(text)) {
        subject = utf8_repair(text);
        text = subject;
    }
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    std::optional<std::string> out;
    // rc is one more than the highest group that matched, and negative on failure. For (a)|(b),
    // the subject a gives rc 2, so group 2 is not read; b gives rc 3 with group 1 unset.
    if (rc > group) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        if (ov[2 * group] != PCRE2_UNSET) out = std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
    }
    pcre2_match_data_free(md);
    return out;
}

bool UnicodeRegex::matches(std::string_view text) const {
    // Group 0 is the whole match, present whenever there is one (empty included).
    return first_capture(text, 0).has_value();
}

namespace {
// One match block per thread for find(), kept for the thread's life: the
// matcher keeps its work frames (20 KiB and more) in the block, and creating
// one per call made every call allocate and release them again.
struct ThreadMatchData {
    pcre2_match_data* md = pcre2_match_data_create(32, nullptr);  // groups beyond 31 are not reported
    ~ThreadMatchData() { pcre2_match_data_free(md); }
};
}  // namespace

// When this returns true, spans holds 32 entries however many groups the pattern has; otherwise it
// is empty.
bool UnicodeRegex::find(std::string_view text, std::size_t from, std::vector<Span>& spans) const {
    thread_local ThreadMatchData block;
    pcre2_match_data* md = block.md;
    // Starting at from, instead of cutting the text there, lets \b and lookbehind see the
    // characters before it.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_UTF_CHECK, md,
                         nullptr);
    spans.clear();
    if (rc > 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const std::uint32_t pairs = pcre2_get_ovector_count(md);
        for (std::uint32_t i = 0; i < pairs; ++i) {
            Span span;
            // The block is reused, so pairs from rc on may still hold offsets of an earlier match;
            // their spans stay npos.
            if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) span = {ov[2 * i], ov[2 * i + 1]};
            spans.push_back(span);
        }
    }
    return rc > 0;
}

}  // namespace zoq
