// The Unicode text rules (see the header). Decoding of valid text comes from
// core/text.hpp; the Alphabetic property and the lower-case mapping from ICU
// (its root locale).
#include "unicode/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace zoq::unicode {

// Needs `pos` below the size, since the lead byte is read unchecked. `valid` lets a caller tell a
// real U+FFFD in the text from a decoding error.
char32_t utf8_next(std::string_view s, std::size_t& pos, bool* valid) {
    auto bad = [&]() -> char32_t {
        // Skipping one byte, not the whole sequence, keeps what follows a broken one: E2 82 41
        // gives U+FFFD twice, then 'A'.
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
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to bad(), as do
    // stray continuation bytes and F5 upwards.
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
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone can't rule these out: E0 80 80 is overlong (0, below 0x800), ED A0 80 is
    // a surrogate and F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
    pos += len;
    return cp;
}

std::string utf8_repair(std::string_view s) {
    if (core::is_valid_utf8(s)) return std::string(s);
    std::string out;
    // Only a first guess: each invalid byte grows to the three bytes of U+FFFD, so the string may
    // still reallocate.
    out.reserve(s.size() + 8);
    std::size_t pos = 0;
    while (pos < s.size()) core::append_utf8(out, utf8_next(s, pos));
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
        // Decodes on a copy, so that `begin` stays in front of the first character to keep.
        std::size_t p = begin;
        if (!is_unicode_white_space(utf8_next(s, p))) break;
        begin = p;
    }
    return trim_unicode_space_end(s.substr(begin));
}

std::string_view trim_unicode_space_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t p = start;
        char32_t cp = utf8_next(s, p);
        // The decoded character must end exactly at `end`. In 20 80 the step back lands on the
        // space, but decoding stops at 1, not 2, so the stray byte and the space before it are
        // kept.
        if (p != end || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

namespace {
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

bool has_space_or_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // Up to 0x20 every ASCII byte is a control or the space, so only DEL needs its own
            // test.
            if (b <= 0x20 || b == 0x7F) return true;
            ++i;
            continue;
        }
        const core::Utf8Char c = core::decode_utf8_at(text, i);
        if (is_unicode_white_space(c.code_point) || is_control(c.code_point)) return true;
        i += c.length;
    }
    return false;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const core::Utf8Char c = core::decode_utf8_at(text, i);
        // Unlike has_space_or_control, a plain space passes here, while tab and line feed count as
        // controls.
        if (is_control(c.code_point)) return true;
        i += c.length;
    }
    return false;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;  // never more scalars than bytes
    std::size_t i = 0;
    // With n = 2, "é€a" (6 bytes) moves `i` to 2, then 5, so the cut never splits a character.
    for (std::size_t count = 0; count < n && i < text.size(); ++count) i += core::decode_utf8_at(text, i).length;
    return text.substr(0, i);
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
    // The root locale keeps the result independent of the system's language; Turkish rules would
    // turn 'I' into a dotless ı and disagree with the ASCII path.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zoq::unicode
