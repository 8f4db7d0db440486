// Internal to the Xtream JSON readers: a validating JSON scanner that finds where one
// value ends without building it. Nesting is tracked on an explicit stack, so
// deep input cannot exhaust the call stack. It reports faults with the
// reader's own texts; the caller adds " at line L column C". Strings are
// skipped 16 bytes at a time with SSE2.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zoq::xtream_json::json_scan {

inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kExpectedListSep = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectSep = "expected `,` or `}`";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kNotAList = "an object that is not a list";

// One member of the top-level object of a scanned value: indices into the
// source's data. The key lies between its quotes, unescaped or not.
struct Member {
    std::size_t key_begin = 0;
    std::size_t key_end = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;  // one past the value's last byte
    bool key_escaped = false;    // the key holds a backslash escape
    bool value_escaped = false;  // the value is a string that holds one
};

struct ScanError {
    const char* message = nullptr;
    std::size_t pos = 0;  // index of the offending byte, or the text length at EOF
    bool eof = false;
};

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text is in memory.
struct MemorySource {
    const char* p;
    std::size_t n;
    const char* data() const { return p; }
    std::size_t size() const { return n; }
    bool more() { return false; }
};

// Scans values of a source that exposes data(), size() and more() (appends
// bytes, false at the end). Positions are indices into data(); data() may move
// when more() appends, so no pointer is kept across a call of more().
template <class Src>
class Scanner {
public:
    Scanner(Src& src, bool check_utf8) : s_(src), check_utf8_(check_utf8) {}

    [[gnu::always_inline]] bool have(std::size_t i) {
        while (i >= s_.size())
            if (!s_.more()) return false;
        return true;
    }

    [[gnu::always_inline]] std::size_t skip_ws(std::size_t i) {
        while (have(i) && is_ws(s_.data()[i])) ++i;
        return i;
    }

    // Validates one value that starts at i (white space already skipped). On
    // success `end` is one past its last byte.
    bool value(std::size_t i, std::size_t& end, ScanError& err) {
        stack_.clear();
        members_count_ = 0;
        depth_ = 0;
        for (;;) {
            // ---- a value is expected at i ----
            if (!have(i)) return fail(err, kEofValue, i, true);
            char c = s_.data()[i];
            switch (c) {
                case '{':
                case '[': {
                    // An empty container is a whole value; an object's first member starts with its key.
                    const bool list = c == '[';
                    i = skip_ws(i + 1);
                    if (!have(i)) return fail(err, list ? kEofList : kEofObject, i, true);
                    if (s_.data()[i] == (list ? ']' : '}')) {
                        ++i;
                        break;
                    }
                    stack_.push_back(c);
                    depth_ = std::max(depth_, stack_.size());
                    if (!list && !key_then_colon(i, err)) return false;
                    continue;
                }
                case '"':
                    escaped_ = false;
                    if (!string(i, err)) return false;
                    if (noting_ && stack_.size() == 1 && members_count_ > 0)
                        members_[members_count_ - 1].value_escaped = escaped_;
                    break;
                case 't':
                    if (!literal(i, "true", err)) return false;
                    break;
                case 'f':
                    if (!literal(i, "false", err)) return false;
                    break;
                case 'n':
                    if (!literal(i, "null", err)) return false;
                    break;
                default:
                    if (c == '-' || is_digit(c)) {
                        if (!number(i, err)) return false;
                        break;
                    }
                    return fail(err, kExpectedValue, i, false);
            }
            // ---- a value ended at i: close containers or go to the next member ----
            for (;;) {
                if (stack_.empty()) {
                    end = i;
                    return true;
                }
                // A member of the top-level object ends here.
                if (noting_ && stack_.size() == 1 && members_count_ > 0 && members_[members_count_ - 1].value_end == 0)
                    members_[members_count_ - 1].value_end = i;
                i = skip_ws(i);
                const bool in_list = stack_.back() == '[';
                if (!have(i)) return fail(err, in_list ? kEofList : kEofObject, i, true);
                char d = s_.data()[i];
                if (d == ',') {
                    i = skip_ws(i + 1);
                    if (in_list) {
                        if (have(i) && s_.data()[i] == ']') return fail(err, kTrailingComma, i, false);
                    } else {
                        if (!have(i)) return fail(err, kEofObject, i, true);
                        if (s_.data()[i] == '}') return fail(err, kTrailingComma, i, false);
                        if (!key_then_colon(i, err)) return false;
                    }
                    break;  // next value
                }
                if (d == (in_list ? ']' : '}')) {
                    stack_.pop_back();
                    ++i;
                    continue;
                }
                return fail(err, in_list ? kExpectedListSep : kExpectedObjectSep, i, false);
            }
        }
    }

    // At i: an object key (after white space). Leaves i after the colon and
    // the white space that follows it.
    [[gnu::always_inline]] bool key_then_colon(std::size_t& i, ScanError& err) {
        if (s_.data()[i] != '"') return fail(err, kKeyMustBeString, i, false);
        const std::size_t key_begin = i + 1;
        escaped_ = false;
        if (!string(i, err)) return false;
        const std::size_t key_end = i - 1;
        i = skip_ws(i);
        if (!have(i)) return fail(err, kEofObject, i, true);
        if (s_.data()[i] != ':') return fail(err, kExpectedColon, i, false);
        i = skip_ws(i + 1);
        if (noting_ && stack_.size() == 1) {
            if (members_count_ == members_.size()) members_.resize(members_.size() * 2 + 16);
            members_[members_count_++] = Member{key_begin, key_end, i, 0, escaped_, false};
        }
        return true;
    }

    // When on, value() notes the members of a top-level object (members())
    // and the deepest nesting it met (depth()), for a reader that takes the
    // entry from them instead of parsing it again.
    void note_members(bool on) { noting_ = on; }
    // Whether strings are checked for UTF-8, for a reader that learns it late.
    void check_utf8(bool on) { check_utf8_ = on; }
    std::span<const Member> members() const { return {members_.data(), members_count_}; }
    std::size_t depth() const { return depth_; }

    // At i: the opening quote. Leaves i one past the closing quote.
    [[gnu::always_inline]] bool string(std::size_t& i, ScanError& err) {
        ++i;
        for (;;) {
            // Skip plain bytes 16 at a time: stop at a quote, a backslash, a
            // control character, or (when checking UTF-8) any byte above 0x7F.
            while (i + 16 <= s_.size()) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
                __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
                __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
                __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
                int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), ctrl));
                if (check_utf8_) mask |= _mm_movemask_epi8(v);
                if (mask == 0) {
                    i += 16;
                    continue;
                }
                i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            if (!have(i)) return fail(err, kEofString, i, true);
            const unsigned char c = static_cast<unsigned char>(s_.data()[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c == '\\') {
                if (!escape(i, err)) return false;
                continue;
            }
            if (c < 0x20) return fail(err, kControlChar, i, false);
            if (c >= 0x80 && check_utf8_) {
                if (!utf8_sequence(i, err)) return false;
                continue;
            }
            ++i;
        }
    }

    // At i: the first byte of a literal (word) or of a number. Leave i one
    // past the token; the indexed walk uses them to check a token whose
    // bounds it already knows.
    bool literal(std::size_t& i, std::string_view word, ScanError& err) {
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (!have(i + k)) return fail(err, kEofValue, i + k, true);
            if (s_.data()[i + k] != word[k]) return fail(err, kExpectedIdent, i + k, false);
        }
        i += word.size();
        return true;
    }

    bool number(std::size_t& i, ScanError& err) {
        const std::size_t start = i;
        bool big = false;
        if (s_.data()[i] == '-') {
            ++i;
            if (!have(i)) return fail(err, kEofValue, i, true);
        }
        if (s_.data()[i] == '0') {
            ++i;
            if (have(i) && is_digit(s_.data()[i])) return fail(err, kInvalidNumber, i, false);
        } else if (is_digit(s_.data()[i])) {
            std::size_t digits_from = i;
            while (have(i) && is_digit(s_.data()[i])) ++i;
            big = i - digits_from > 300;
        } else {
            return fail(err, kInvalidNumber, i, false);
        }
        if (have(i) && s_.data()[i] == '.') {
            ++i;
            if (!have(i)) return fail(err, kEofValue, i, true);
            if (!is_digit(s_.data()[i])) return fail(err, kInvalidNumber, i, false);
            while (have(i) && is_digit(s_.data()[i])) ++i;
        }
        if (have(i) && (s_.data()[i] == 'e' || s_.data()[i] == 'E')) {
            big = true;
            ++i;
            if (have(i) && (s_.data()[i] == '+' || s_.data()[i] == '-')) ++i;
            if (!have(i)) return fail(err, kEofValue, i, true);
            if (!is_digit(s_.data()[i])) return fail(err, kInvalidNumber, i, false);
            while (have(i) && is_digit(s_.data()[i])) ++i;
        }
        if (big) {
            // Only an exponent or a very long integer part can leave the range
            // of a double; underflow to zero is accepted, overflow is not.
            std::string digits(s_.data() + start, i - start);
            if (std::isinf(std::strtod(digits.c_str(), nullptr)))
                return fail(err, kNumberOutOfRange, start, false);
        }
        return true;
    }

private:
    bool fail(ScanError& err, const char* message, std::size_t pos, bool eof) {
        err = ScanError{message, pos, eof};
        return false;
    }

    int hex_at(std::size_t i) {
        char c = s_.data()[i];
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // At i: a backslash; "\uXXXX" at i+1 when u is true. Reads four hex digits.
    bool hex4(std::size_t& i, unsigned& out, ScanError& err) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (!have(i)) return fail(err, kEofString, i, true);
            int h = hex_at(i);
            if (h < 0) return fail(err, kInvalidEscape, i, false);
            out = out * 16 + static_cast<unsigned>(h);
            ++i;
        }
        return true;
    }

    bool escape(std::size_t& i, ScanError& err) {
        escaped_ = true;
        ++i;
        if (!have(i)) return fail(err, kEofString, i, true);
        char e = s_.data()[i];
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                ++i;
                return true;
            case 'u': {
                ++i;
                unsigned cp = 0;
                if (!hex4(i, cp, err)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(err, kLoneSurrogate, i, false);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A leading surrogate must be followed by an escaped trailing one.
                    if (!have(i)) return fail(err, kEofString, i, true);
                    if (s_.data()[i] != '\\') return fail(err, kEndOfHexEscape, i, false);
                    if (!have(i + 1)) return fail(err, kEofString, i + 1, true);
                    if (s_.data()[i + 1] != 'u') return fail(err, kEndOfHexEscape, i + 1, false);
                    i += 2;
                    unsigned low = 0;
                    if (!hex4(i, low, err)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail(err, kLoneSurrogate, i, false);
                }
                return true;
            }
            default:
                return fail(err, kInvalidEscape, i, false);
        }
    }

    bool utf8_sequence(std::size_t& i, ScanError& err) {
        const unsigned char lead = static_cast<unsigned char>(s_.data()[i]);
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) extra = 1;
        else if (lead == 0xE0) { extra = 2; lo = 0xA0; }
        else if (lead >= 0xE1 && lead <= 0xEC) extra = 2;
        else if (lead == 0xED) { extra = 2; hi = 0x9F; }
        else if (lead >= 0xEE && lead <= 0xEF) extra = 2;
        else if (lead == 0xF0) { extra = 3; lo = 0x90; }
        else if (lead >= 0xF1 && lead <= 0xF3) extra = 3;
        else if (lead == 0xF4) { extra = 3; hi = 0x8F; }
        else return fail(err, kInvalidCodePoint, i, false);
        for (int k = 1; k <= extra; ++k) {
            if (!have(i + k)) return fail(err, kInvalidCodePoint, i, false);
            unsigned char c = static_cast<unsigned char>(s_.data()[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                return fail(err, kInvalidCodePoint, i, false);
        }
        i += static_cast<std::size_t>(extra) + 1;
        return true;
    }

    Src& s_;
    bool check_utf8_;
    std::vector<char> stack_;
    bool noting_ = false;
    std::vector<Member> members_;  // the first members_count_ are the value's
    std::size_t members_count_ = 0;
    bool escaped_ = false;  // the last string scanned held an escape
    std::size_t depth_ = 0;
};

// " at line L column C" for a fault at err.pos of `text`: L counts from 1,
// C is the 1-based column of the offending byte, or the length of the last
// line at the end of the text (so an empty text gives line 1 column 0).
std::string place_text(std::string_view text, const ScanError& err);
std::string place_text(std::uint64_t line, std::uint64_t column);

// Writes a text as a compact JSON string (quotes and escapes).
std::string json_quote(std::string_view text);

}  // namespace zoq::xtream_json::json_scan
