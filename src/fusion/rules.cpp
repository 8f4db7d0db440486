// The fusion grouping rules: tag tables, the four patterns (compiled once,
// shared read-only by every build thread), the title reader and the category
// and channel keys. Word tests are whole-word comparisons against the fixed
// lists; the patterns only cut the text.
#include "fusion/rules.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "unicode/regex.hpp"
#include "unicode/text.hpp"
#include "core/text.hpp"
#include "guide/channel_names.hpp"

namespace zoq::fusion {
namespace {

// Turns provider names into lower-case grouping words and reads country, quality, language and
// year from their decorations. normalize_title works in a fixed order: bracketed groups, a leading
// prefix, separated parts at the end, then single words at the end. A group of words is tried on a
// copy of the tags, which replaces the real tags when the whole group passes. category_group_key
// and channel_group_key build merge keys from the result, the first guarding ambiguous words and
// the second not. Quality and language labels are views of the constant tables, so they outlive
// the calls.
struct TagLabel {
    std::string_view label;
    std::array<std::string_view, 7> aliases;  // unused places are empty
};

// Row order is the rank: a lower index is a better label, and tag_rank returns that index. Aliases
// must be lower-case because they are compared with words from normalize_words.
constexpr std::array<TagLabel, 4> QUALITY_TAGS = {{
    {"4K", {"4k", "uhd", "2160p", "8k"}},
    {"FHD", {"fhd", "1080p", "1080"}},
    {"HD", {"hd", "720p", "720"}},
    {"SD", {"sd", "480p", "576p"}},
}};

constexpr std::array<TagLabel, 4> LANGUAGE_TAGS = {{
    {"MULTI", {"multi", "multisub", "multi sub"}},
    {"VOSTFR", {"vostfr", "vost", "stfr", "subfr"}},
    {"VF", {"vf", "vff", "vfq", "vfi", "truefrench", "french", "fr"}},
    {"VO", {"vo", "en", "eng", "english"}},
}};

constexpr std::array<std::string_view, 16> OTHER_RELEASE_WORDS = {
    "dv",   "hdr",   "hdr10", "10bit", "web",  "webdl", "webrip", "bluray",
    "remux", "hevc", "h264",  "h265",  "x264", "x265",  "vip",    "new"};

constexpr std::array<std::string_view, 24> COUNTRY_CODES = {"fr", "be", "ch", "ca", "qc", "lu", "mc", "en",
                                                            "uk", "gb", "us", "ie", "au", "de", "at", "es",
                                                            "it", "pt", "nl", "pl", "tr", "ar", "ma", "dz"};

// Tag words that can also belong to a real title. Under protect_ambiguous they stop the stripping
// at the end of a name; in a prefix they need a bar or capitals. Bracketed groups ignore this
// list.
constexpr std::array<std::string_view, 13> AMBIGUOUS_TAG_WORDS = {
    "en", "fr", "vo", "dv", "8k", "eng", "vip", "web", "new", "720", "1080", "french", "english"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

const std::array<TagLabel, 4>& table_of(TagTable table) {
    return table == TagTable::Quality ? QUALITY_TAGS : LANGUAGE_TAGS;
}

// The label whose aliases hold the word, if any.
std::optional<std::string_view> alias_label(const std::array<TagLabel, 4>& table, std::string_view word) {
    for (const auto& entry : table)
        for (std::string_view alias : entry.aliases)
            if (!alias.empty() && alias == word) return entry.label;
    return std::nullopt;
}

// Keeps the better label whatever the order of arrival: with HD (rank 2) held, FHD (rank 1)
// replaces it, and a later SD (rank 3) changes nothing.
void merge_label(TagTable table, std::optional<std::string_view>& field, std::string_view label) {
    if (!field || tag_rank(table, label) < tag_rank(table, *field)) field = label;
}

struct Patterns {
    // The closing bracket need not match the opening one, and the group ends at the first closer:
    // in "[a (b) c]" the inner text is "a (b".
    unicode::UnicodeRegex bracket{R"([\[\(\{]([^\]\)\}]*)[\]\)\}])"};
    // Several leading segments form one match, so they are accepted or refused together. A dash
    // needs white space on both sides, which keeps "X-Men" whole.
    unicode::UnicodeRegex prefix{R"(^\s*(?:\|?\s*[\p{L}\p{N} ]{1,12}?\s*[\|:]|[\p{L}\p{N}]{1,6}\s+-\s+)+\s*)"};
    unicode::UnicodeRegex suffix{R"(\s+[\-\|]\s+([^\-\|]+)$)"};
    unicode::UnicodeRegex non_alnum{R"([^\p{L}\p{N}]+)"};
};

const Patterns& patterns() {
    static const Patterns compiled;  // once per process, thread-safe initialisation
    return compiled;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_letter_or_number(char32_t cp) {
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool two_ascii_letters(std::string_view text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return text.size() == 2 && letter(text[0]) && letter(text[1]);
}

std::string join_words(const std::vector<std::string>& words, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

bool only_white_space(std::string_view text) { return unicode::trim_unicode_space(text).empty(); }

}  // namespace

std::vector<std::string> normalize_words(std::string_view text) {
    std::vector<std::string> words;
    if (is_ascii(text)) {
        // Neither folding changes ASCII, and on ASCII the letter-or-number
        // class is [A-Za-z0-9]: the same words without the Unicode machinery.
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && !is_ascii_alnum(text[i])) ++i;
            std::size_t start = i;
            while (i < text.size() && is_ascii_alnum(text[i])) ++i;
            if (i > start) words.push_back(core::lower_ascii(text.substr(start, i - start)));
        }
        return words;
    }
    // Superscripts fold to capitals, so that step must come before lower-casing; accents fold
    // last. "Été ᴴᴰ" becomes "Été HD", "été hd", then "ete hd".
    const std::string folded =
        guide::fold_accents(unicode::unicode_lower(guide::fold_superscript_capitals(unicode::utf8_repair(text))));
    const unicode::UnicodeRegex& separators = patterns().non_alnum;
    std::vector<unicode::UnicodeRegex::Span> spans;
    std::size_t pos = 0;
    while (pos <= folded.size() && separators.find(folded, pos, spans)) {
        if (spans[0].begin > pos) words.push_back(folded.substr(pos, spans[0].begin - pos));
        pos = spans[0].end;
    }
    if (pos < folded.size()) words.push_back(folded.substr(pos));
    return words;
}

std::size_t tag_rank(TagTable table, std::string_view label) {
    const auto& entries = table_of(table);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].label == label) return i;
    return entries.size();
}

bool parse_release_tags(ReleaseTags& tags, std::string_view word, bool allow_year) {
    // The year test comes first, but its range lets "1080" fall through to FHD. Callers pass false
    // for prefixes and loose trailing words, so "Blade Runner 2049" keeps its number while
    // "(2049)" becomes the year.
    if (allow_year && word.size() == 4 && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int year = (word[0] - '0') * 1000 + (word[1] - '0') * 100 + (word[2] - '0') * 10 + (word[3] - '0');
        if (year >= 1900 && year <= 2099) {
            tags.year = static_cast<std::uint16_t>(year);
            return true;
        }
    }
    if (auto label = alias_label(QUALITY_TAGS, word)) {
        merge_label(TagTable::Quality, tags.quality, *label);
        return true;
    }
    if (auto label = alias_label(LANGUAGE_TAGS, word)) {
        merge_label(TagTable::Language, tags.language, *label);
        return true;
    }
    return listed(OTHER_RELEASE_WORDS, word);
}

bool has_capitalised_word(std::string_view text, std::size_t start, std::size_t end, std::string_view word) {
    end = std::min(end, text.size());
    std::size_t pos = start;
    while (pos < end) {
        std::size_t next = pos;
        if (!is_letter_or_number(unicode::utf8_next(text, next))) {
            pos = next;
            continue;
        }
        const std::size_t run_start = pos;
        bool letter = false, lower = false;
        while (pos < end) {
            next = pos;
            const auto cp = static_cast<UChar32>(unicode::utf8_next(text, next));
            if (!is_letter_or_number(cp)) break;
            letter |= (U_GET_GC_MASK(cp) & U_GC_L_MASK) != 0;
            lower |= u_islower(cp) != 0;
            pos = next;
        }
        // "4K" passes for "4k", as digits do not count as lower-case; "720" fails because it has
        // no letter.
        if (letter && !lower && unicode::unicode_lower(text.substr(run_start, pos - run_start)) == word) return true;
    }
    return false;
}

// Each step may shorten the working text w before the next one reads it. Brackets go first so that
// a tag group in front cannot hide a prefix: "[HD] FR | Alien" leaves blanks and "FR | Alien" for
// the prefix pattern, which is anchored at the start.
NormalizedTitle normalize_title(std::string_view title, bool protect_ambiguous) {
    const Patterns& p = patterns();
    const std::string s = guide::fold_superscript_capitals(unicode::utf8_repair(title));
    ReleaseTags tags;
    std::optional<std::string> country;
    std::string w;
    std::vector<unicode::UnicodeRegex::Span> spans;

    // Bracketed groups: tag groups leave the text, other groups lose their brackets.
    std::size_t previous_end = 0;
    while (previous_end <= s.size() && p.bracket.find(s, previous_end, spans)) {
        const std::size_t match_start = spans[0].begin;
        w.append(s, previous_end, match_start - previous_end);
        // Stands in for the bracket so that the words around it do not join: "Alien(1979)Uncut"
        // becomes "Alien Uncut".
        w += ' ';
        const std::string_view inner = std::string_view(s).substr(spans[1].begin, spans[1].end - spans[1].begin);
        const auto words = normalize_words(inner);
        // Words merge into a copy so that a mixed group leaves no trace: in "(HD remake)" the
        // first word passes, the second fails, and both stay as text with tags unchanged.
        ReleaseTags copy = tags;
        bool tag_group = !words.empty();
        for (const auto& word : words)
            if (!parse_release_tags(copy, word, true)) {
                tag_group = false;
                break;
            }
        if (tag_group) {
            tags = copy;
            // The code must stand alone in its bracket with nothing but white space before it.
            // "[FR] Alien" then gives both the language VF and the country fr.
            if (!country && words.size() == 1 && words[0].size() == 2 && listed(COUNTRY_CODES, words[0]) &&
                only_white_space(std::string_view(s).substr(0, match_start)))
                country = words[0];
        } else {
            w.append(inner);
            w += ' ';
        }
        previous_end = spans[0].end;
    }
    w.append(s, std::min(previous_end, s.size()), std::string::npos);

    // Leading tags ("FR | ", "VOD - ", "NETFLIX: " is refused).
    if (p.prefix.find(w, 0, spans)) {
        const std::size_t ps = spans[0].begin, pe = spans[0].end;
        const std::string_view prefix_text = std::string_view(w).substr(ps, pe - ps);
        const auto prefix_words = normalize_words(prefix_text);
        const auto rest_words = normalize_words(std::string_view(w).substr(pe));
        const bool piped = prefix_text.find('|') != std::string_view::npos;
        // Without a bar, or for protected names, an unknown word refuses the whole prefix, so
        // "NETFLIX: Dark" keeps both words in its key.
        const bool strict = !piped || protect_ambiguous;
        ReleaseTags copy = tags;
        std::optional<std::string> candidate;
        bool accepted = true;
        for (const auto& word : prefix_words) {
            const bool capitalised = has_capitalised_word(w, ps, pe, word);
            // Countries are tested before tags, so "FR | Alien" yields the country fr and no
            // language, although "fr" is also an alias of VF. The first code wins.
            if ((piped || capitalised) && listed(COUNTRY_CODES, word)) {
                if (!candidate) candidate = word;
                continue;
            }
            if (!listed(AMBIGUOUS_TAG_WORDS, word) && parse_release_tags(copy, word, false)) continue;
            // Ambiguous tags need a bar or capitals here: "NEW: Alien" loses its prefix, "new:
            // Alien" keeps it.
            if ((piped || capitalised) && parse_release_tags(copy, word, false)) continue;
            if (word == "vod") continue;
            if (strict) {
                accepted = false;
                break;
            }
            // Reached for channel names with a bar: "RO | News" gives the country ro although that
            // code is not in the list.
            if (two_ascii_letters(word) && capitalised) {
                if (!candidate) candidate = word;
                continue;
            }
            accepted = false;
            break;
        }
        // A prefix stays when no word follows it, so "4K:" still gives the key "4k". A country
        // found here replaces one from a bracket.
        if (accepted && !rest_words.empty()) {
            tags = copy;
            if (candidate) country = candidate;
            w.erase(0, pe);
        }
    }

    // Trailing separated tag parts (" - VOSTFR - 720p"), last first.
    while (p.suffix.find(w, 0, spans)) {
        const auto words = normalize_words(std::string_view(w).substr(spans[1].begin, spans[1].end - spans[1].begin));
        if (words.empty()) break;
        if (protect_ambiguous &&
            std::any_of(words.begin(), words.end(), [](const std::string& x) { return listed(AMBIGUOUS_TAG_WORDS, x); }))
            break;
        ReleaseTags copy = tags;
        if (!std::all_of(words.begin(), words.end(), [&](const std::string& x) { return parse_release_tags(copy, x, true); }))
            break;
        tags = copy;
        w.erase(spans[0].begin);
    }

    // Trailing tag words; the first word always stays.
    const auto words = normalize_words(w);
    std::size_t kept = words.size();
    // Words drop from the end until one is not a tag: the channel "TF1 FHD FR" gives the key "tf1"
    // with FHD and VF.
    while (kept >= 2) {
        const std::string& last = words[kept - 1];
        if (protect_ambiguous && listed(AMBIGUOUS_TAG_WORDS, last)) break;
        ReleaseTags copy = tags;
        if (!parse_release_tags(copy, last, false)) break;
        tags = copy;
        --kept;
    }

    NormalizedTitle out;
    out.key = join_words(words, kept);
    out.country = std::move(country);
    out.quality = tags.quality;
    out.language = tags.language;
    out.year = tags.year;
    return out;
}

std::optional<std::string> category_group_key(std::string_view name) {
    const NormalizedTitle title = normalize_title(name, true);
    if (!title.key.empty()) return title.country ? *title.country + ":" + title.key : title.key;
    // A name made of tags alone, such as "[HD]", has lost its whole text by now, so its plain
    // words become the key: "hd".
    const auto words = normalize_words(name);
    if (words.empty()) return std::nullopt;
    return join_words(words, words.size());
}

// Channels merge when guide id, country, words and language agree. Quality and year stay out of
// the key, so "TF1 HD" and "TF1 FHD" with the same id and hint share one.
std::optional<std::string> channel_group_key(std::string_view name, std::optional<std::string_view> epg_id,
                                             std::optional<std::string_view> geo_hint) {
    if (!epg_id) return std::nullopt;
    const std::string_view guide_id = unicode::trim_unicode_space(*epg_id);
    if (guide_id.empty()) return std::nullopt;
    const NormalizedTitle title = normalize_title(name, false);
    if (title.key.empty()) return std::nullopt;
    std::string label = title.key;
    if (title.language) (label += ':') += *title.language;

    // The hint outranks the name, and the name outranks the ending of the guide id. A hint that is
    // not two ASCII letters is passed over.
    auto country_of_key = [&]() -> std::string {
        if (geo_hint) {
            const std::string_view hint = unicode::trim_unicode_space(*geo_hint);
            if (two_ascii_letters(hint)) return core::lower_ascii(hint);
        }
        if (title.country) return *title.country;
        const std::size_t dot = guide_id.rfind('.');
        if (dot != std::string_view::npos && two_ascii_letters(guide_id.substr(dot + 1)))
            return core::lower_ascii(guide_id.substr(dot + 1));
        return std::string(1, '-');
    };

    std::string key = "epg:";
    key += unicode::unicode_lower(guide_id);
    (key += ':') += country_of_key();
    (key += ':') += label;
    return key;
}

}  // namespace zoq::fusion
