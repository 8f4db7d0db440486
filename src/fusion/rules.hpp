// The grouping rules of the fusion index (fusion_rules): provider names of
// films, series, categories and live channels read into plain lower-case
// grouping words plus what their decorations say (country, quality, language,
// year), and the category and channel merge keys built on them. Pure
// functions; the only shared state is four patterns compiled once. Calls the
// guide's letter foldings and the catalogue's Unicode helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoq::fusion {

// Labels of the two tag tables, best first.
enum class TagTable { Quality, Language };

struct ReleaseTags {
    std::optional<std::string_view> quality;   // "4K", "FHD", "HD", "SD"
    std::optional<std::string_view> language;  // "MULTI", "VOSTFR", "VF", "VO"
    std::optional<std::uint16_t> year;         // 1900 to 2099
};

struct NormalizedTitle {
    std::string key;                     // grouping words joined by single spaces; may be empty
    std::optional<std::string> country;  // two lower-case letters from a leading tag
    std::optional<std::string_view> quality;
    std::optional<std::string_view> language;
    std::optional<std::uint16_t> year;
};

// Lower-case, accent-folded words of a text, in order.
std::vector<std::string> normalize_words(std::string_view text);

// True when the word is a release tag; what it says is merged into the tags
// (a better-ranked label replaces a worse one, a later year an earlier one).
bool parse_release_tags(ReleaseTags& tags, std::string_view word, bool allow_year);

// Position 0 to 3 of a label in its table; 4 for a label it does not hold.
std::size_t tag_rank(TagTable table, std::string_view label);

// Whether text[start, end) holds a run of letters and numbers that lower-cases
// to exactly the word, has a letter and no lower-case character.
bool has_capitalised_word(std::string_view text, std::size_t start, std::size_t end, std::string_view word);

// Reads a name. protect_ambiguous: true for film, series and category names,
// false for live channel names (ambiguous tag words then count at the end of a
// name, and capitalised two-letter codes behind a bar count as a country).
NormalizedTitle normalize_title(std::string_view title, bool protect_ambiguous);

// The merge key of a category name ("fr:action", "films"); none when the name
// holds no word.
std::optional<std::string> category_group_key(std::string_view name);

// The merge key of a live channel ("epg:tf1.fr:fr:tf1"); none without a usable
// guide id or without grouping words.
std::optional<std::string> channel_group_key(std::string_view name, std::optional<std::string_view> epg_id,
                                             std::optional<std::string_view> geo_hint);

}  // namespace zoq::fusion
