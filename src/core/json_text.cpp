// JSON text of replies: pre-encoded replies (row sets written straight into
// text) and the string escaper every encoder of this program shares.
#include "core/json_text.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zoq::core {
namespace {

// Asks for huge pages over the whole pages of a large buffer that is not yet
// written: filling 100 MB then takes a few dozen page faults instead of
// tens of thousands. Only a request; where the system does not grant it
// nothing changes.
void prefer_huge_pages(void* data, std::size_t size) {
    constexpr std::size_t kHugePage = 2u << 20;
    if (size < 8 * kHugePage) return;
    auto first = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) / kHugePage * kHugePage;
    auto last = (reinterpret_cast<std::uintptr_t>(data) + size) / kHugePage * kHugePage;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

// An encoded reply rides in a binary value, which no command otherwise
// returns (JSON has no binary type), so a transport can tell it apart.
Json encoded_reply(std::string json_text) {
    std::vector<std::uint8_t> bytes;
    reserve_reply_bytes(bytes, json_text.size());
    bytes.insert(bytes.end(), json_text.begin(), json_text.end());
    return Json::binary(std::move(bytes));
}

Json encoded_reply(std::vector<std::uint8_t> json_bytes) { return Json::binary(std::move(json_bytes)); }
void reserve_reply_bytes(std::vector<std::uint8_t>& bytes, std::size_t size) {
    bytes.reserve(size);
    prefer_huge_pages(bytes.data(), bytes.capacity());
}

std::string reply_text(const Json& value) {
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 15]);
}

// Writes the UTF-8 sequence at s[i] as \u escapes (a surrogate pair above
// U+FFFF) and returns the index of its last byte. s is valid UTF-8.
std::size_t append_escaped_sequence(std::string& out, std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + length > s.size()) length = s.size() - i;
    std::uint32_t cp = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
    return i + length - 1;
}

template <bool kAsciiOnly>
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of plain bytes
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skip eight bytes at a time while none is a control byte, '"' or
        // '\\' (nor, for ASCII-only text, DEL or a byte above it).
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            std::uint64_t quote = w ^ (kOnes * '"');
            std::uint64_t slash = w ^ (kOnes * '\\');
            std::uint64_t del = w ^ (kOnes * 0x7F);
            std::uint64_t special = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                     ((slash - kOnes) & ~slash) |
                                     (kAsciiOnly ? w | ((del - kOnes) & ~del) : 0)) & kHigh;
            if (special) break;
            i += 8;
        }
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && !(kAsciiOnly && c >= 0x7F)) continue;
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c >= 0x80) i = append_escaped_sequence(out, s, i);
                else append_u_escape(out, c);
        }
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) { append_string<false>(out, s); }

void append_ascii_json_string(std::string& out, std::string_view s) { append_string<true>(out, s); }

}  // namespace zoq::core
