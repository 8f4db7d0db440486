// Unicode text rules of the playlist import (see unicode_text.hpp). Decoding
// comes from the shared helpers; the lower-case mapping goes through ICU's
// root locale.
#include "m3u/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace zoq::m3u {
namespace {

// The scalar that ends at text[end-1] of valid UTF-8, and where it starts.
std::size_t decode_before(std::string_view text, std::size_t end, char32_t* out) {
    // Continuation bytes look like 10xxxxxx, so the walk goes back until a lead byte or four bytes
    // in total. For the bytes E2 82 AC with end = 3, start moves from 2 to 0. The caller must pass
    // end > 0, or end - 1 would wrap around.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    *out = decode_utf8_at(text, start).code_point;
    return start;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Walks forward over leading spaces, then leaves the tail to trim_unicode_end. The result is a
// view into the caller's buffer, and blank text gives an empty view.
std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Utf8Char c = decode_utf8_at(text, start);
        if (!is_unicode_space(c.code_point)) break;
        start += c.length;
    }
    return trim_unicode_end(text.substr(start));
}

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t end = text.size();
    char32_t c;
    while (end > 0) {
        // The end moves only after the whole scalar before it proved to be a space, so the cut
        // never falls inside a multi-byte character.
        std::size_t at = decode_before(text, end, &c);
        if (!is_unicode_space(c)) break;
        end = at;
    }
    return text.substr(0, end);
}

bool has_space_or_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // ASCII is settled without decoding: up to 0x20 covers the low controls and the space,
            // and 0x7F is DEL.
            if (b <= 0x20 || b == 0x7F) return true;
            ++i;
            continue;
        }
        const Utf8Char c = decode_utf8_at(text, i);
        if (is_unicode_space(c.code_point) || is_control(c.code_point)) return true;
        i += c.length;
    }
    return false;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8_at(text, i);
        if (is_control(c.code_point)) return true;
        i += c.length;
    }
    return false;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;  // never more scalars than bytes
    std::size_t i = 0;
    // Each round advances by a full encoded length, so the cut lands on a character boundary: "éa"
    // is three bytes, and n = 1 keeps the first two.
    for (std::size_t count = 0; count < n && i < text.size(); ++count) i += decode_utf8_at(text, i).length;
    return text.substr(0, i);
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return lower_ascii(text);
    // ICU maps case on UTF-16, hence the conversion there and back. The root locale keeps the
    // result independent of the device language; Turkish rules would turn "I" into a dotless i,
    // and keys would differ between devices.
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zoq::m3u
