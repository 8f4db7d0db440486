// Text rules of the playlist import (see unicode_text.hpp). The lower-case
// mapping goes through ICU's root locale; everything else is small and local.
#include "m3u/unicode_text.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cstdint>
#include <cstring>

namespace zoq::m3u {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
// Follows the well-formed table of Unicode 3.9 (no overlongs, no surrogates).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, char32_t* out) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t left = s.size() - i;
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) {
        if (left >= 2 && cont(i + 1)) {
            *out = (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
            return 2;
        }
        return 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        if (cont(i + 1, lo, hi) && cont(i + 2)) {
            *out = (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            return 3;
        }
        return 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        if (cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3)) {
            *out = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                   (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
            return 4;
        }
        return 0;
    }
    return 0;
}

// Bytes of the maximal invalid subpart at s[i] (at least 1).
std::size_t invalid_subpart_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t n = 1;
    for (std::size_t k = 0; k < need; ++k) {
        std::size_t at = i + 1 + k;
        if (at >= s.size()) break;
        unsigned v = b(at);
        if (k == 0 ? (v < lo || v > hi) : (v < 0x80 || v > 0xBF)) break;
        ++n;
    }
    return n;
}

// Decodes the scalar at s[i] of valid UTF-8 and its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t* out) {
    std::size_t n = valid_sequence_length(s, i, out);
    if (n == 0) {
        *out = 0xFFFD;
        return 1;
    }
    return n;
}

// The scalar that ends at s[end-1] of valid UTF-8, and where it starts.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t* out) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    decode_at(s, start, out);
    return start;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    char32_t c;
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = valid_sequence_length(bytes, i, &c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::size_t i = 0;
    char32_t c;
    // Fast path: most lines are valid; copy them in one go.
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = valid_sequence_length(bytes, i, &c);
        if (n == 0) break;
        i += n;
    }
    if (i == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        std::size_t n = valid_sequence_length(bytes, i, &c);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_subpart_length(bytes, i);
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0, end = text.size();
    char32_t c;
    while (start < end) {
        std::size_t n = decode_at(text, start, &c);
        if (!is_unicode_space(c)) break;
        start += n;
    }
    while (end > start) {
        std::size_t at = decode_before(text, end, &c);
        if (!is_unicode_space(c)) break;
        end = at;
    }
    return text.substr(start, end - start);
}

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t end = text.size();
    char32_t c;
    while (end > 0) {
        std::size_t at = decode_before(text, end, &c);
        if (!is_unicode_space(c)) break;
        end = at;
    }
    return text.substr(0, end);
}

bool has_space_or_control(std::string_view text) {
    char32_t c;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b <= 0x20 || b == 0x7F) return true;
            ++i;
            continue;
        }
        i += decode_at(text, i, &c);
        if (is_unicode_space(c) || is_control(c)) return true;
    }
    return false;
}

bool has_control(std::string_view text) {
    char32_t c;
    for (std::size_t i = 0; i < text.size();) {
        i += decode_at(text, i, &c);
        if (is_control(c)) return true;
    }
    return false;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;  // never more scalars than bytes
    std::size_t i = 0;
    char32_t c;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) i += decode_at(text, i, &c);
    return text.substr(0, i);
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
}

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii_lower(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace zoq::m3u
