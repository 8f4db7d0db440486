// Text helpers (see text.hpp).
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zoq::core {

// The offset is plain arithmetic and consults no locale. Bytes of 0x80 and above fall outside A-Z
// whether char is signed or not.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many bytes of b as a holds.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's storage, so nothing is copied. Text that is all white
// space ends as an empty view, and the empty() tests keep front() and back() off it.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The pieces point into the text behind s, which must outlive them.
std::vector<std::string_view> split_text(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = s.find(sep);
        // When no separator is left, at is npos and substr takes the whole rest, so the last piece
        // is stored before the return.
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        // A trailing separator leaves s empty, and the next pass still adds that empty piece: "a,"
        // gives {"a", ""}.
        s.remove_prefix(at + 1);
    }
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += '"' + texts[i] + '"';
    }
    return out + "]";
}

Utf8Char decode_utf8_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1, true};
    // The well-formed sequences of Unicode's table 3-7: the second byte's
    // range depends on the lead, which rules out overlong forms, surrogates
    // and values above U+10FFFF.
    std::size_t extra;
    // Bounds of the second byte only; four leads narrow them. E0 80 fails because 0x80 is below
    // 0xA0, so only the lead is consumed.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) extra = 1, cp = lead & 0x1F;
    else if (lead == 0xE0) extra = 2, lo = 0xA0, cp = lead & 0x0F;
    else if (lead >= 0xE1 && lead <= 0xEC) extra = 2, cp = lead & 0x0F;
    else if (lead == 0xED) extra = 2, hi = 0x9F, cp = lead & 0x0F;
    else if (lead >= 0xEE && lead <= 0xEF) extra = 2, cp = lead & 0x0F;
    else if (lead == 0xF0) extra = 3, lo = 0x90, cp = lead & 0x07;
    else if (lead >= 0xF1 && lead <= 0xF3) extra = 3, cp = lead & 0x07;
    else if (lead == 0xF4) extra = 3, hi = 0x8F, cp = lead & 0x07;
    else return {kReplacementChar, 1, false};
    // On failure k counts the bytes accepted so far. The offending byte is left out, so the caller
    // decodes it afresh: E2 82 41 gives length 2 and the 'A' survives.
    for (std::size_t k = 1; k <= extra; ++k) {
        if (i + k >= text.size()) return {kReplacementChar, k, false};
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {kReplacementChar, k, false};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, extra + 1, true};
}

namespace {
// How many ASCII bytes start at s[i], eight at a time: most text is plain ASCII.
std::size_t ascii_run(std::string_view s, std::size_t i) {
    const std::size_t start = i, n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        // memcpy reads the word at any alignment, and byte order is irrelevant since the mask
        // tests the top bit of each byte.
        std::memcpy(&w, s.data() + i, 8);
        // The byte loop below then finds exactly where the run ends within this word.
        if ((w & 0x8080808080808080ULL) != 0) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i - start;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    // Skipping the run inside the condition means decode_utf8_at gets an index within the text, at
    // a non-ASCII byte.
    while ((i += ascii_run(s, i)) < s.size()) {
        Utf8Char c = decode_utf8_at(s, i);
        if (!c.valid) return false;
        i += c.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    // Only a first estimate: one invalid byte becomes the three bytes of U+FFFD, so the output can
    // outgrow it.
    out.reserve(text.size());
    std::size_t i = 0;
    for (;;) {
        std::size_t run = ascii_run(text, i);
        out.append(text.data() + i, run);
        if ((i += run) >= text.size()) break;
        Utf8Char c = decode_utf8_at(text, i);
        if (c.valid) out.append(text.data() + i, c.length);
        else append_utf8(out, kReplacementChar);
        // The length is at least 1 even for an invalid sequence, so the loop always advances.
        i += c.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For U+FFFD the three bytes are EF BF BD.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // For U+1F600 the shifts give 0, 0x1F, 0x18 and 0, hence F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace zoq::core
