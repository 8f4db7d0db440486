#include "shell/reply_parts.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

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

// An array of at least this many elements, all of them strings (or null)
// taken from at most kMaxTable distinct texts, and at most a quarter as many
// texts as elements, is given as indices into a table of its texts.
constexpr std::size_t kMinCoded = 32;
constexpr std::size_t kMaxTable = 1024;
// Longer strings are not looked for in the table (hashing them costs more
// than their cells do).
constexpr std::size_t kMaxCodedText = 64;

// Codes the arrays of repeated short strings of one part's value (a whole
// JSON text): each becomes an array of indices (null stays null), and its
// texts go to `codes` as [path,[texts]], the path being the keys and indices
// from the value to the array. The page parses one string cell per distinct
// text instead of one per element, and the light catalogue's category ids and
// container extensions stop being most of its strings. Returns false (value
// unchanged) when no array qualifies.
bool code_repeated_strings(std::string_view value, std::string& coded, std::string& codes) {
    struct Frame {
        bool object;
        bool expect_key;
        std::string_view key;     // an object's current member key, quoted
        std::size_t index = 0;    // an array's current element
        std::size_t content = 0;  // an array's text after its '['
    };
    std::vector<Frame> open;
    // The one array that may still be coded: the innermost open array, while
    // it holds only strings and nulls (an array holding a container is none).
    bool leaf = false;
    std::vector<std::int32_t> elements;  // -1: null
    std::vector<std::string_view> texts;
    std::unordered_map<std::string_view, std::int32_t> table;
    auto drop_leaf = [&] { leaf = false; };
    std::size_t copied = 0;
    const char* t = value.data();
    const std::size_t n = value.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        const std::uint8_t kind = kKinds[static_cast<unsigned char>(c)];
        if (kind == kQuote) {
            const std::size_t s = i;
            i = string_end(t, i + 1, n) + 1;
            if (open.empty()) continue;
            Frame& f = open.back();
            if (f.object) {
                if (f.expect_key) {
                    f.key = std::string_view(t + s, i - s);
                    f.expect_key = false;
                }
                continue;
            }
            if (!leaf) continue;
            const std::string_view text(t + s, i - s);
            if (text.size() > kMaxCodedText) {
                drop_leaf();
                continue;
            }
            auto [it, added] = table.try_emplace(text, static_cast<std::int32_t>(texts.size()));
            if (added) {
                if (texts.size() == kMaxTable) {
                    drop_leaf();
                    continue;
                }
                texts.push_back(text);
            }
            elements.push_back(it->second);
            continue;
        }
        if (kind == kOpen) {
            drop_leaf();
            open.push_back({c == '{', c == '{', {}, 0, i + 1});
            if (c == '[') {
                leaf = true;
                elements.clear();
                texts.clear();
                table.clear();
            }
        } else if (kind == kClose) {
            if (open.empty()) break;  // no JSON: its parse fails on the page as it is
            const Frame f = open.back();
            open.pop_back();
            if (leaf && elements.size() >= kMinCoded && texts.size() * 4 <= elements.size()) {
                if (codes.empty()) coded.reserve(value.size());
                // The text before the array's elements, then their indices.
                coded.append(t + copied, f.content - copied);
                copied = i;
                char digits[16];
                for (std::size_t k = 0; k < elements.size(); ++k) {
                    if (k) coded += ',';
                    const auto end = std::to_chars(digits, digits + sizeof digits, elements[k]).ptr;
                    coded.append(elements[k] < 0 ? "null"
                                                 : std::string_view(digits, static_cast<std::size_t>(end - digits)));
                }
                codes += codes.empty() ? "[[[" : ",[[";
                for (std::size_t k = 0; k < open.size(); ++k) {
                    if (k) codes += ',';
                    codes += open[k].object ? std::string(open[k].key) : std::to_string(open[k].index);
                }
                codes += "],[";
                for (std::size_t k = 0; k < texts.size(); ++k) {
                    if (k) codes += ',';
                    codes += texts[k];
                }
                codes += "]]";
            }
            drop_leaf();
        } else if (kind == kComma) {
            if (!open.empty() && open.back().object)
                open.back().expect_key = true;
            else if (!open.empty())
                ++open.back().index;
        } else if (c == 'n' && leaf && value.compare(i, 4, "null") == 0) {
            elements.push_back(-1);
            i += 4;
            continue;
        } else if (leaf && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            drop_leaf();  // a number, true or false
        }
        ++i;
    }
    if (codes.empty()) return false;
    coded.append(t + copied, n - copied);
    codes += ']';
    return true;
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
    const std::size_t value_at = out.size();
    for (std::size_t k = 0; k < start.size(); ++k) {
        out += start[k].object ? '{' : '[';
        if (start[k].object && k + 1 < start.size()) {
            out += start[k].key;
            out += ':';
        }
    }
    out.append(t + from, cut - from);
    for (std::size_t k = open_.size(); k-- > 0;) out += open_[k].object ? '}' : ']';
    std::string coded, codes;
    if (code_repeated_strings(std::string_view(out).substr(value_at), coded, codes)) {
        out.resize(value_at);
        out += coded;
        out += ',';
        out += codes;
    }
    out += ']';
    return out;
}

}  // namespace zoq::shell
