// JSON text of replies: pre-encoded replies (row sets written straight into
// text) and the string escaper every encoder of this program shares.
#include "core/json_text.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zoq {

// An encoded reply rides in a binary value, which no command otherwise
// returns (JSON has no binary type), so a transport can tell it apart.
Json encoded_reply(std::string json_text) {
    std::vector<std::uint8_t> bytes(json_text.size());
    std::memcpy(bytes.data(), json_text.data(), json_text.size());
    return Json::binary(std::move(bytes));
}

Json encoded_reply(std::vector<std::uint8_t> json_bytes) { return Json::binary(std::move(json_bytes)); }

std::string reply_text(const Json& value) {
    if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of plain bytes
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Skip eight bytes at a time while none is a control byte, '"' or '\\'.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            std::uint64_t quote = w ^ (kOnes * '"');
            std::uint64_t slash = w ^ (kOnes * '\\');
            std::uint64_t special = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                     ((slash - kOnes) & ~slash)) & kHigh;
            if (special) break;
            i += 8;
        }
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace zoq
