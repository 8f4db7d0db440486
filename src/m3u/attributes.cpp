// #EXTINF and #EXTM3U attributes, header values and percent decoding (see
// attributes.hpp). Works on UTF-8 text; the characters that matter here are
// all ASCII, so the scans go byte by byte.
#include "m3u/attributes.hpp"

#include "unicode/text.hpp"

namespace zoq::m3u {
namespace {

// Space, tab, line feed, form feed, carriage return (not the vertical tab).
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Names up to this count are found by scanning; beyond it, through the index.
constexpr std::size_t kScannedNames = 8;

void M3uAttributes::set(std::string name, std::string value) {
    if (index_.empty()) {
        for (auto& item : items_)
            if (item.first == name) {
                item.second = std::move(value);
                return;
            }
        if (items_.size() < kScannedNames) {
            items_.emplace_back(std::move(name), std::move(value));
            return;
        }
        for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    }
    auto [it, added] = index_.try_emplace(name, items_.size());
    if (!added) {
        items_[it->second].second = std::move(value);
        return;
    }
    items_.emplace_back(std::move(name), std::move(value));
}

const std::string* M3uAttributes::find(std::string_view name) const {
    if (!index_.empty()) {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    for (const auto& item : items_)
        if (item.first == name) return &item.second;
    return nullptr;
}

const std::string& M3uAttributes::at(std::string_view name) const {
    static const std::string kNone;
    const std::string* v = find(name);
    return v ? *v : kNone;
}

PendingM3uEntry parse_extinf(std::string_view text) {
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    char quote = 0;
    char previous = ' ';
    std::size_t comma = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"') {
            quote = '"';
        } else if (c == '\'' && previous == '=') {
            quote = '\'';
        } else if (c == ',') {
            comma = i;
            break;
        }
        previous = c;
    }
    PendingM3uEntry entry;
    entry.has_extinf = true;
    if (comma == std::string_view::npos) {
        entry.attributes = parse_attributes(text);
    } else {
        entry.attributes = parse_attributes(text.substr(0, comma));
        entry.title = std::string(unicode::trim_unicode_space(text.substr(comma + 1)));
    }
    return entry;
}

M3uAttributes parse_attributes(std::string_view text) {
    M3uAttributes out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        while (i < n && is_ascii_space(text[i])) ++i;
        if (i >= n) break;
        const std::size_t name_start = i;
        while (i < n && !is_ascii_space(text[i]) && text[i] != '=') ++i;
        if (i >= n || text[i] != '=') continue;  // a word without "=": passed over
        std::string_view name = text.substr(name_start, i - name_start);
        ++i;  // the "="
        std::string_view value;
        if (i < n && (text[i] == '"' || text[i] == '\'')) {
            const char quote = text[i++];
            std::size_t close = text.find(quote, i);
            if (close == std::string_view::npos) close = n;
            value = text.substr(i, close - i);
            i = close < n ? close + 1 : n;
        } else {
            const std::size_t start = i;
            while (i < n && !is_ascii_space(text[i])) ++i;
            value = text.substr(start, i - start);
        }
        if (name.empty()) continue;
        out.set(core::lower_ascii(name), std::string(unicode::trim_unicode_space(value)));
    }
    return out;
}

std::optional<std::string_view> attribute_value(const M3uAttributes& attributes, std::string_view name) {
    const std::string* found = attributes.find(name);
    if (!found) return std::nullopt;
    std::string_view value = unicode::trim_unicode_space(*found);
    if (value.empty()) return std::nullopt;
    return value;
}

void parse_extm3u_header(std::string_view text, std::vector<std::string>& guide_urls) {
    const M3uAttributes attributes = parse_attributes(text);
    for (const char* name : {"url-tvg", "x-tvg-url", "tvg-url"}) {
        const std::string* found = attributes.find(name);
        if (!found) continue;
        std::string_view rest = *found;
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view piece = unicode::trim_unicode_space(rest.substr(0, comma));
            bool keep = guide_urls.size() < kMaxGuideUrls && is_http_url(piece) &&
                        !unicode::has_space_or_control(piece) && piece.size() <= kMaxUrlBytes;
            for (const auto& known : guide_urls)
                if (keep && known == piece) keep = false;
            if (keep) guide_urls.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

std::optional<std::string> clean_header_value(std::string_view text) {
    std::string_view v = unicode::trim_unicode_space(text);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    v = unicode::trim_unicode_space(v);
    if (v.empty() || unicode::has_control(v)) return std::nullopt;
    return std::string(unicode::truncate_chars(v, kMaxNameChars));
}

std::string percent_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return core::to_valid_utf8(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return core::to_valid_utf8(bytes);
}

bool is_http_url(std::string_view text) {
    return core::starts_with_ascii_ci(text, "http://") || core::starts_with_ascii_ci(text, "https://");
}

bool is_clean_http_url(std::string_view text) { return is_http_url(text) && !unicode::has_space_or_control(text); }

}  // namespace zoq::m3u
