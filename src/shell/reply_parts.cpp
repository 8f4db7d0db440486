#include "shell/reply_parts.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace zoq::shell {
namespace {

enum : std::uint8_t { kOther, kQuote, kOpen, kClose, kComma };

constexpr std::array<std::uint8_t, 256> kKinds = [] {
    std::array<std::uint8_t, 256> k{};
    k['"'] = kQuote;
    k['{'] = k['['] = kOpen;
    k['}'] = k[']'] = kClose;
    k[','] = kComma;
    return k;
}();

// The closing quote of the string whose text starts at i, or n: the first
// quote not preceded by an odd run of backslashes.
std::size_t string_end(const char* t, std::size_t i, std::size_t n) {
    const std::size_t first = i;
    while (i < n) {
        const void* q = std::memchr(t + i, '"', n - i);
        if (!q) return n;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - t);
        std::size_t b = at;
        while (b > first && t[b - 1] == '\\') --b;
        if ((at - b) % 2 == 0) return at;
        i = at + 1;
    }
    return n;
}

}  // namespace

ReplyParts::ReplyParts(std::string_view text, std::size_t part_bytes)
    : text_(text), part_bytes_(part_bytes == 0 ? 1 : part_bytes) {}

std::string ReplyParts::next() {
    std::string part = ahead_ ? std::move(*ahead_) : cut();
    ahead_.reset();
    if (pos_ < text_.size()) ahead_ = cut();
    // A text that is no JSON ends with a part that is none (""), which has
    // no count to write.
    if (!part.empty()) part[1] = !ahead_ ? '0' : pos_ < text_.size() ? '2' : '1';
    return part;
}

std::string ReplyParts::cut() {
    const bool first = pos_ == 0;
    const std::vector<Level> start = open_;
    const std::size_t from = pos_, n = text_.size();
    const std::size_t want = from + part_bytes_;
    const char* t = text_.data();

    // Walks the text, keeping the open containers and their current keys,
    // up to the first comma at or past the part size that stands inside a
    // container (the cut), or to the end.
    std::size_t i = from, cut = n, after = n;
    bool broken = false;
    while (i < n) {
        const char c = t[i];
        const std::uint8_t kind = kKinds[static_cast<unsigned char>(c)];
        if (kind == kOther) {
            ++i;
            continue;
        }
        if (kind == kQuote) {
            const std::size_t s = i;
            const std::size_t close = string_end(t, i + 1, n);
            if (close >= n) {
                i = n;
                break;  // an unterminated string
            }
            i = close + 1;
            if (!open_.empty() && open_.back().expect_key) {
                open_.back().key.assign(t + s, i - s);
                open_.back().expect_key = false;
            }
            continue;
        }
        if (kind == kOpen) {
            open_.push_back({c == '{', c == '{', {}});
        } else if (kind == kClose) {
            if (open_.empty() || open_.back().object != (c == '}')) {
                broken = true;
                break;
            }
            open_.pop_back();
        } else if (!open_.empty()) {  // a comma
            if (open_.back().object) open_.back().expect_key = true;
            if (i >= want) {
                cut = i;
                after = i + 1;
                break;
            }
        }
        ++i;
    }
    // A text that does not nest (or ends inside a string or a container)
    // ends here with a part that is no JSON, so that the page's parse fails
    // as the whole text's would.
    if (broken || (cut == n && !open_.empty())) {
        pos_ = n;
        return std::string();
    }
    pos_ = after;

    std::size_t extra = 16 + 4 * (start.size() + open_.size());
    for (const Level& l : start) extra += 2 * l.key.size();
    std::string out;
    out.reserve(cut - from + extra);
    out += "[0,";
    if (first) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t k = 0; k + 1 < start.size(); ++k) {
            if (k) out += ',';
            if (start[k].object) out += start[k].key;
            else out += "null";
        }
        out += ']';
    }
    out += ',';
    for (std::size_t k = 0; k < start.size(); ++k) {
        out += start[k].object ? '{' : '[';
        if (start[k].object && k + 1 < start.size()) {
            out += start[k].key;
            out += ':';
        }
    }
    out.append(t + from, cut - from);
    for (std::size_t k = open_.size(); k-- > 0;) out += open_[k].object ? '}' : ']';
    out += ']';
    return out;
}

}  // namespace zoq::shell
