// Channel name normalisation: the fixed pattern set (compiled once, shared
// read-only) and the two character tables. Uses the shared Unicode helpers.
#include "guide/channel_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "unicode/regex.hpp"
#include "unicode/text.hpp"

namespace zoq::guide {

using unicode::UnicodeRegex;

namespace {

// Reduces channel names to keys that can be compared, and holds the character foldings that this
// takes. normalize_channel_name folds and lower-cases first, then hands ASCII text to a
// hand-written scanner and other text to the patterns. Both routes must give the same key for the
// same ASCII text, so a change to a prefix rule, number word or dropped tag has to be made in
// both. The pattern set is built on first use and then read without changes.
struct NumberWord {
    UnicodeRegex pattern;
    const char* digit;
};

struct EpgPatterns {
    // Lower-case letters suffice because the text has been lower-cased before it gets here.
    std::array<UnicodeRegex, 3> lang_prefix{
        UnicodeRegex{R"(^(?:[a-z]{2,3})\s*[:\|\-]\s*\.?\s*)"},
        UnicodeRegex{R"(^\[[a-z]{2,3}\]\s*)"},
        UnicodeRegex{R"(^\([a-z]{2,3}\)\s*)"},
    };
    NumberWord number_words[5]{
        {UnicodeRegex{R"((?i)\b(?:un|une)\b)"}, "1"},
        {UnicodeRegex{R"((?i)\bdeux\b)"}, "2"},
        {UnicodeRegex{R"((?i)\btrois\b)"}, "3"},
        {UnicodeRegex{R"((?i)\bquatre\b)"}, "4"},
        {UnicodeRegex{R"((?i)\bcinq\b)"}, "5"},
    };
    UnicodeRegex non_alnum_run{R"([^\p{L}\p{N}]+)"};
    UnicodeRegex quality_tags{
        R"((?i)\b(fhd|uhd|4k|8k|hd|sd|hevc|h264|h265|hq|vip|vod|1080p|720p|50fps|60fps|tv|local|ch|channel|network)\b)"};
    // Catches what an apostrophe leaves behind: "kid's" has become "kid s", and the key should be
    // "kid".
    UnicodeRegex lone_s{R"(\bs\b)"};
    UnicodeRegex space_run{R"(\s+)"};
    // Has no word boundary on purpose of matching a glued ending: normalize_channel_name turns
    // "Canal+" into "canalplus", which this cuts to "canal".
    UnicodeRegex trailing_plus{R"(plus$)"};
    UnicodeRegex geo_tag{R"(\|([A-Za-z]{2})\|)"};
};

const EpgPatterns& patterns() {
    static const EpgPatterns p;  // thread-safe one-time initialisation
    return p;
}

// Returns 0 for a character without a mapping, which map_chars reads as "keep it". The capitals Æ
// and Œ have no entry while their small forms do, so text should be lower-cased first for both
// cases to fold. The signs × (0xD7) and ÷ (0xF7) lie between the ranges and stay.
char fold_accent_char(char32_t cp) {
    if ((cp >= 0xC0 && cp <= 0xC5) || (cp >= 0xE0 && cp <= 0xE6)) return 'a';
    if (cp == 0xC7 || cp == 0xE7) return 'c';
    if (cp == 0xF0) return 'd';
    if ((cp >= 0xC8 && cp <= 0xCB) || (cp >= 0xE8 && cp <= 0xEB)) return 'e';
    if ((cp >= 0xCC && cp <= 0xCF) || (cp >= 0xEC && cp <= 0xEF)) return 'i';
    if (cp == 0xD1 || cp == 0xF1) return 'n';
    if ((cp >= 0xD2 && cp <= 0xD6) || (cp >= 0xF2 && cp <= 0xF6) || cp == 0x153) return 'o';
    if (cp == 0xDF) return 's';
    if ((cp >= 0xD9 && cp <= 0xDC) || (cp >= 0xF9 && cp <= 0xFC)) return 'u';
    if (cp == 0xDD || cp == 0xFD || cp == 0xFF) return 'y';
    return 0;
}

// Gives capitals, so callers that want lower-case keys must lower-case after this step, not before
// it.
char fold_superscript_char(char32_t cp) {
    struct Entry {
        char32_t from;
        char to;
    };
    static constexpr Entry kTable[] = {
        {0x1D2C, 'A'}, {0x1D2E, 'B'}, {0x1D30, 'D'}, {0x1D31, 'E'}, {0x1DA0, 'F'}, {0x1D33, 'G'}, {0x1D34, 'H'},
        {0x1D35, 'I'}, {0x1D36, 'J'}, {0x1D37, 'K'}, {0x1D38, 'L'}, {0x1D39, 'M'}, {0x1D3A, 'N'}, {0x1D3C, 'O'},
        {0x1D3E, 'P'}, {0x1D3F, 'R'}, {0x02E2, 'S'}, {0x1D40, 'T'}, {0x1D41, 'U'}, {0x2C7D, 'V'}, {0x1D42, 'W'},
    };
    for (const Entry& e : kTable)
        if (e.from == cp) return e.to;
    return 0;
}

// Maps each character through `fold` (0: unchanged). Invalid bytes stay as they are.
template <class Fold>
std::string map_chars(std::string_view text, Fold fold) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        std::size_t start = pos;
        bool valid = true;
        char32_t cp = unicode::utf8_next(text, pos, &valid);
        // An invalid sequence skips the fold, and the original bytes from start to pos are copied.
        // ASCII does not get this far, so an ASCII entry in a fold table would have no effect.
        char folded = valid ? fold(cp) : 0;
        if (folded)
            out.push_back(folded);
        else
            out.append(text.substr(start, pos - start));
    }
    return out;
}

std::string replace_char(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from)
            out.append(to);
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace

std::string fold_accents(std::string_view text) { return map_chars(text, fold_accent_char); }

std::string fold_superscript_capitals(std::string_view text) { return map_chars(text, fold_superscript_char); }

namespace channel_name_detail {

// The order matters: prefixes need their colon, bar or bracket, so they go before punctuation is
// blanked. Tags and the lone "s" go after it, when punctuation no longer separates them, and the
// gaps they leave are collapsed last.
std::string normalize_tail_regex(std::string_view text) {
    const EpgPatterns& p = patterns();
    std::string s(text);
    for (const UnicodeRegex& prefix : p.lang_prefix) s = prefix.replace_first(s, "");
    for (const NumberWord& word : p.number_words) s = word.pattern.replace_all(s, word.digit);
    s = p.non_alnum_run.replace_all(s, " ");
    s = p.quality_tags.replace_all(s, " ");
    s = p.lone_s.replace_all(s, " ");
    s = p.space_run.replace_all(s, " ");
    return std::string(unicode::trim_unicode_space(s));
}

namespace {

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_alnum(char c) { return ascii_lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The underscore counts as part of a word, as it does for \b in the patterns. So "france_deux"
// keeps "deux", and the underscore turns into a space later.
bool ascii_word(char c) { return ascii_alnum(c) || c == '_'; }
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::size_t skip_spaces(std::string_view s, std::size_t i) {
    while (i < s.size() && ascii_space(s[i])) ++i;
    return i;
}

// The three language prefixes, each tried once in order on what the one
// before left.
std::string_view strip_prefixes_ascii(std::string_view s) {
    for (std::size_t len : {3u, 2u}) {
        if (s.size() < len) continue;
        bool letters = true;
        for (std::size_t i = 0; i < len; ++i) letters = letters && ascii_lower(s[i]);
        if (!letters) continue;
        std::size_t j = skip_spaces(s, len);
        // Letters alone are not a prefix: "bbc one" has no separator after "bbc" and stays whole,
        // while "fr: .tf1" is cut to "tf1".
        if (j < s.size() && (s[j] == ':' || s[j] == '|' || s[j] == '-')) {
            j = skip_spaces(s, j + 1);
            if (j < s.size() && s[j] == '.') ++j;
            s.remove_prefix(skip_spaces(s, j));
            break;
        }
    }
    // Runs on what the first prefix left, so "fr: [vo] tf1" loses both and becomes "tf1".
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}}) {
        if (s.empty() || s[0] != open) continue;
        for (std::size_t len : {3u, 2u}) {
            // The length test must come first, as it keeps the read of s[len + 1] inside the text.
            if (s.size() < len + 2 || s[len + 1] != close) continue;
            bool letters = true;
            for (std::size_t i = 1; i <= len; ++i) letters = letters && ascii_lower(s[i]);
            if (!letters) continue;
            s.remove_prefix(skip_spaces(s, len + 2));
            break;
        }
    }
    return s;
}

// Every whole-word occurrence of one of `words` (tried in order) by `digit`.
std::string replace_words_ascii(std::string_view s, std::initializer_list<std::string_view> words, char digit) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        bool replaced = false;
        if (i == 0 || !ascii_word(s[i - 1])) {
            for (std::string_view w : words) {
                // Both ends must be word boundaries. In "une" the word "un" matches but is
                // followed by a letter, so the loop goes on to "une". Near the end of the text
                // compare sees a shorter piece, which does not match.
                if (s.compare(i, w.size(), w) == 0 && (i + w.size() == s.size() || !ascii_word(s[i + w.size()]))) {
                    out.push_back(digit);
                    i += w.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out.push_back(s[i++]);
    }
    return out;
}

// Must hold the same words as the quality_tags pattern, plus the "s" of lone_s; otherwise the two
// routes give different keys.
bool is_dropped_word(std::string_view w) {
    static constexpr std::string_view kTags[] = {"fhd", "uhd", "4k", "8k", "hd", "sd", "hevc", "h264", "h265",
                                                 "hq", "vip", "vod", "1080p", "720p", "50fps", "60fps", "tv",
                                                 "local", "ch", "channel", "network", "s"};
    for (std::string_view t : kTags)
        if (w == t) return true;
    return false;
}

}  // namespace

// The same steps for an ASCII text without the regular expressions: after
// punctuation becomes spaces the text is lower-case words, so a quality tag
// or a lone "s" is a whole word to drop.
std::string normalize_tail_ascii(std::string_view text) {
    std::string s(strip_prefixes_ascii(text));
    s = replace_words_ascii(s, {"un", "une"}, '1');
    s = replace_words_ascii(s, {"deux"}, '2');
    s = replace_words_ascii(s, {"trois"}, '3');
    s = replace_words_ascii(s, {"quatre"}, '4');
    s = replace_words_ascii(s, {"cinq"}, '5');
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !ascii_alnum(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && ascii_alnum(s[i])) ++i;
        std::string_view word(s.data() + start, i - start);
        if (word.empty() || is_dropped_word(word)) continue;
        // A space goes in just before a second or later kept word, so the key needs no trimming:
        // "tf1 hd" gives "tf1".
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return out;
}

}  // namespace channel_name_detail

// For example, "FR| Canal+ ᴴᴰ" becomes "fr| canal+ hd", then "fr| canalplus hd"; the tail steps
// drop the prefix and the tag and leave "canalplus".
std::string normalize_channel_name(std::string_view text) {
    std::string s = fold_superscript_capitals(unicode::utf8_repair(text));
    s = unicode::unicode_lower(s);
    // Must come before the tail steps, which would blank the sign and make "canal+" equal to
    // "canal".
    s = replace_char(s, '+', "plus");
    s = replace_char(s, '&', "et");
    // "(s)" is a literal: removed left to right without a pattern.
    for (std::size_t at = s.find("(s)"); at != std::string::npos; at = s.find("(s)", at)) s.erase(at, 3);
    s = fold_accents(s);
    // Tested after the foldings, so a French name whose accents have been folded can still take
    // the ASCII route.
    const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? channel_name_detail::normalize_tail_ascii(s) : channel_name_detail::normalize_tail_regex(s);
}

// The trim matters for "canal plus", which is left as "canal " after the cut. A key that is just
// "plus" becomes empty.
std::string strip_trailing_plus(std::string_view key) {
    std::string s = patterns().trailing_plus.replace_first(key, "");
    return std::string(unicode::trim_unicode_space(s));
}

std::optional<std::string> geo_tag_of_category(std::string_view category_name) {
    auto tag = patterns().geo_tag.first_capture(category_name, 1);
    if (!tag) return std::nullopt;
    for (char& c : *tag)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tag;
}

}  // namespace zoq::guide
