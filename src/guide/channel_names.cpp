// Channel name normalisation: the fixed pattern set (compiled once, shared
// read-only) and the two character tables. Uses the shared Unicode helpers.
#include "guide/channel_names.hpp"

#include <array>
#include <utility>

#include "catalog/unicode_text.hpp"

namespace zoq {
namespace {

struct NumberWord {
    UnicodeRegex pattern;
    const char* digit;
};

struct EpgPatterns {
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
    UnicodeRegex plural_mark{R"(\(s\))"};
    UnicodeRegex non_alnum_run{R"([^\p{L}\p{N}]+)"};
    UnicodeRegex quality_tags{
        R"((?i)\b(fhd|uhd|4k|8k|hd|sd|hevc|h264|h265|hq|vip|vod|1080p|720p|50fps|60fps|tv|local|ch|channel|network)\b)"};
    UnicodeRegex lone_s{R"(\bs\b)"};
    UnicodeRegex space_run{R"(\s+)"};
    UnicodeRegex trailing_plus{R"(plus$)"};
    UnicodeRegex geo_tag{R"(\|([A-Za-z]{2})\|)"};
};

const EpgPatterns& patterns() {
    static const EpgPatterns p;  // thread-safe one-time initialisation
    return p;
}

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
        char32_t cp = utf8_next(text, pos, &valid);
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

std::string normalize_channel_name(std::string_view text) {
    const EpgPatterns& p = patterns();
    std::string s = fold_superscript_capitals(utf8_repair(text));
    s = unicode_lower(s);
    s = replace_char(s, '+', "plus");
    s = replace_char(s, '&', "et");
    s = p.plural_mark.replace_all(s, "");
    s = fold_accents(s);
    for (const UnicodeRegex& prefix : p.lang_prefix) s = prefix.replace_first(s, "");
    for (const NumberWord& word : p.number_words) s = word.pattern.replace_all(s, word.digit);
    s = p.non_alnum_run.replace_all(s, " ");
    s = p.quality_tags.replace_all(s, " ");
    s = p.lone_s.replace_all(s, " ");
    s = p.space_run.replace_all(s, " ");
    return std::string(trim_unicode_space(s));
}

std::string strip_trailing_plus(std::string_view key) {
    std::string s = patterns().trailing_plus.replace_first(key, "");
    return std::string(trim_unicode_space(s));
}

std::optional<std::string> geo_tag_of_category(std::string_view category_name) {
    auto tag = patterns().geo_tag.first_capture(category_name, 1);
    if (!tag) return std::nullopt;
    for (char& c : *tag)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tag;
}

}  // namespace zoq
