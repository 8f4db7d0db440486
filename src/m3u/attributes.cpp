// #EXTINF and #EXTM3U attributes, header values and percent decoding (see
// attributes.hpp). Works on UTF-8 text; the characters that matter here are
// all ASCII, so the scans go byte by byte.
#include "m3u/attributes.hpp"

#include "unicode/text.hpp"

namespace zoq::m3u {
namespace {

// Space, tab, line feed, form feed, carriage return (not the vertical tab).
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether a value may start or end with white space (ASCII or not): most
// values do not, and need no trimming.
bool maybe_spaced(std::string_view v) {
    // Deliberately broad: control characters and every non-ASCII byte count too, which costs at
    // most a trim that removes nothing.
    auto spacing = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x80; };
    return !v.empty() && (spacing(v.front()) || spacing(v.back()));
}

// Gives -1 for a character that is no hex digit, which percent_decode takes as "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Both views must point into text_, as only their distances from its start are kept. Offsets,
// unlike views, stay right when the object is copied or moved, even if a short string's bytes move
// with it.
void M3uAttributes::add(std::string_view name, std::string_view value) {
    // A line is at most 64 KiB, so its places fit in 32 bits.
    const auto name_at = static_cast<std::uint32_t>(name.data() - text_.data());
    for (std::size_t i = name_at; i < name_at + name.size(); ++i)
        if (text_[i] >= 'A' && text_[i] <= 'Z') text_[i] = static_cast<char>(text_[i] - 'A' + 'a');
    // An empty value may be a view of nothing.
    const auto value_at = static_cast<std::uint32_t>(value.empty() ? 0 : value.data() - text_.data());
    places_.push_back({name_at, static_cast<std::uint32_t>(name.size()), value_at,
                       static_cast<std::uint32_t>(value.size())});
}

// Stored names are lower case and the comparison is exact, so `name` must be lower case too. The
// result points into text_ and lasts only as long as this object's text. With "A=1 a=2", find("a")
// gives "2".
std::optional<std::string_view> M3uAttributes::find(std::string_view name) const {
    // Taking substr of a view, not of the string, avoids a copy and keeps the returned view from
    // pointing at a temporary.
    const std::string_view text = text_;
    for (auto it = places_.rbegin(); it != places_.rend(); ++it)
        if (it->name_size == name.size() && text.substr(it->name_at, it->name_size) == name)
            return text.substr(it->value_at, it->value_size);
    return std::nullopt;
}

PendingM3uEntry parse_extinf(std::string_view text) {
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    char quote = 0;
    char previous = ' ';
    std::size_t comma = std::string_view::npos;
    // Looks for the comma that ends the attributes, skipping those in quotes: in `-1 tvg-name="A,
    // B",News` the title is "News". A quote left open hides every later comma, so the whole text
    // is then read as attributes and the title stays empty.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"') {
            // A double quote opens anywhere, but an apostrophe only right after "=", so that one
            // inside a bare word, as in "it's", does not hide the comma.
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

M3uAttributes parse_attributes(std::string_view line_text) {
    M3uAttributes out;
    // The text is copied before parsing because add() records places relative to text_ and
    // lower-cases names there. Nothing may resize text_ while `text` views it.
    out.text_.assign(line_text);
    // At most one attribute per three bytes ("a=" and a space): the places
    // never move while they are added.
    out.places_.reserve((line_text.size() + 1) / 3);
    const std::string_view text = out.text_;  // names and values are read in the copy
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
            // An unclosed quote makes the value run to the end of the text.
            if (close == std::string_view::npos) close = n;
            value = text.substr(i, close - i);
            i = close < n ? close + 1 : n;
        } else {
            const std::size_t start = i;
            while (i < n && !is_ascii_space(text[i])) ++i;
            value = text.substr(start, i - start);
        }
        // Tested only after the value is consumed, so that in "=x y=1" the "x" is dropped with its
        // "=" and reading resumes at "y".
        if (name.empty()) continue;
        out.add(name, maybe_spaced(value) ? unicode::trim_unicode_space(value) : value);
    }
    return out;
}

// Unlike find(), this treats an attribute that is present but blank, such as `tvg-id=""`, as
// absent.
std::optional<std::string_view> attribute_value(const M3uAttributes& attributes, std::string_view name) {
    const std::optional<std::string_view> found = attributes.find(name);
    if (!found) return std::nullopt;
    std::string_view value = unicode::trim_unicode_space(*found);
    if (value.empty()) return std::nullopt;
    return value;
}

void parse_extm3u_header(std::string_view text, std::vector<std::string>& guide_urls) {
    const M3uAttributes attributes = parse_attributes(text);
    // This order decides which addresses are kept when there are more than kMaxGuideUrls. One
    // attribute may hold several, separated by commas.
    for (const char* name : {"url-tvg", "x-tvg-url", "tvg-url"}) {
        const std::optional<std::string_view> found = attributes.find(name);
        if (!found) continue;
        std::string_view rest = *found;
        while (true) {
            const std::size_t comma = rest.find(',');
            std::string_view piece = unicode::trim_unicode_space(rest.substr(0, comma));
            // The limit and the duplicate test cover what the list already held, so repeated calls
            // with the same list share one allowance.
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
    // Trimmed again because removing the quotes can expose inner spaces: `" Agent "` becomes
    // "Agent".
    v = unicode::trim_unicode_space(v);
    // The control test runs before the cut to kMaxNameChars, so a control character beyond the
    // limit still rejects the value.
    if (v.empty() || unicode::has_control(v)) return std::nullopt;
    return std::string(unicode::truncate_chars(v, kMaxNameChars));
}

std::string percent_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return core::to_valid_utf8(text);
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the "%". An incomplete or non-hex one is kept as
        // written: "100%" and "%zz" do not change.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                // Skipping both digits means decoded output is not decoded again: "%2541" becomes
                // "%41", not "A".
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    // UTF-8 is checked only after all bytes are joined, since one character may span several
    // escapes: "%C3%A9" gives the bytes C3 A9, a single "é".
    return core::to_valid_utf8(bytes);
}

bool is_http_url(std::string_view text) {
    return core::starts_with_ascii_ci(text, "http://") || core::starts_with_ascii_ci(text, "https://");
}

bool is_clean_http_url(std::string_view text) { return is_http_url(text) && !unicode::has_space_or_control(text); }

}  // namespace zoq::m3u
