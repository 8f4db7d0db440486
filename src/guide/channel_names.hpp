// The matching keys of channel names and guide channel ids, and the two
// letter foldings shared with the fusion index. All pure functions on UTF-8
// text; they never fail. The contracts of fold_accents and
// fold_superscript_capitals are shared with other subsystems and fixed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoq::guide {

// Accented Latin-1 letters (either case), the sharp s, the eth and the small
// ligatures ae and oe to one plain lower-case ASCII letter each; every other
// character unchanged. As many characters out as in.
std::string fold_accents(std::string_view text);

// The 21 modifier (superscript) capitals that providers use for quality tags
// (U+1D34 ᴴ, U+1D30 ᴰ ...) to plain ASCII capitals; everything else unchanged.
std::string fold_superscript_capitals(std::string_view text);

// The matching key: superscripts folded, lower-cased, "+" -> "plus",
// "&" -> "et", "(s)" removed, accents folded, one language prefix removed,
// French number words to digits, punctuation to spaces, quality tags and a
// lone "s" removed, spaces collapsed and trimmed. Empty when nothing is left.
std::string normalize_channel_name(std::string_view text);

// A key without its final "plus" (also when glued to the word before), trimmed.
std::string strip_trailing_plus(std::string_view key);

// The two-letter country tag between vertical bars of a category name
// ("|BE| Général" -> "be"), lower-cased.
std::optional<std::string> geo_tag_of_category(std::string_view category_name);

// The steps after the accent folding, by the patterns and, for ASCII text,
// by hand; the two agree on every ASCII text. Exposed for the tests.
namespace channel_name_detail {
std::string normalize_tail_regex(std::string_view text);
std::string normalize_tail_ascii(std::string_view text);
}  // namespace channel_name_detail

}  // namespace zoq::guide
