// Channel name helpers shared by the Xtream writer and the playlist import:
// the display-name cleaner and the two-letter guide hint. RE2 patterns are
// compiled once on first use and shared read-only by all threads; the common
// ones are matched by hand on valid UTF-8 text of one line.
#include "catalog/channel_names.hpp"

#include <re2/re2.h>

#include <optional>
#include <string>

#include "unicode/text.hpp"

namespace zoq::catalog {
namespace {

// Unicode white space as a class (RE2's \s is ASCII only).
std::string ws() { return "[" + std::string(unicode::kWhiteSpaceClassBody) + "]"; }

struct NamePatterns {
    RE2 bars{"\\|[^|]{1,10}\\|"};
    RE2 brackets{"\\[[^\\]]{1,10}\\]"};
    RE2 parens{"\\([^)]{1,10}\\)"};
    RE2 leading_tag{"^[A-Za-z]{2,3}" + ws() + "*\\|" + ws() + "*"};
    RE2 spaces{ws() + "+"};
    RE2 hint_bars{"\\|([A-Za-z]{2})\\|"};
    RE2 hint_brackets{"\\[([A-Za-z]{2})\\]"};
    RE2 hint_leading{"^([A-Za-z]{2})" + ws() + "*\\|"};
};

const NamePatterns& patterns() {
    static const NamePatterns p;
    return p;
}

// Whether the white-space pattern could change the text: a run of two, or any
// white space other than a plain space (non-ASCII bytes are left to the pattern).
bool needs_space_collapse(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 || (c >= '\t' && c <= '\r')) return true;
        if (c == ' ' && i + 1 < s.size() && s[i + 1] == ' ') return true;
    }
    return false;
}

// Whether the matches by hand below apply: text of one line in valid UTF-8.
bool by_hand(std::string_view name) { return name.find('\n') == std::string_view::npos && core::is_valid_utf8(name); }

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The position after the white space (Unicode's) that starts at pos.
std::size_t skip_white_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!unicode::is_unicode_white_space(unicode::utf8_next(s, next))) break;
        pos = next;
    }
    return pos;
}

// The patterns most names meet, matched by hand on valid UTF-8 text of one
// line: the same matches as the patterns', without RE2's set-up of each call,
// which was most of the writing of a channel row.

// `bars` replaced by one space everywhere: a bar, one to ten characters
// other than a bar, a bar; the search goes on after each replacement.
std::string replace_bars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t open = s.find('|', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = s.find('|', open + 1);
        if (close == std::string_view::npos) break;
        std::size_t characters = 0;  // the lead bytes between the two bars
        for (std::size_t k = open + 1; k < close; ++k)
            characters += (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80;
        if (characters >= 1 && characters <= 10) {
            out.append(s.substr(i, open - i));
            out += ' ';
            i = close + 1;
        } else {
            out.append(s.substr(i, close - i));  // the closing bar may open the next match
            i = close;
        }
    }
    out.append(s.substr(i));
    return out;
}

// The length of the `leading_tag` match at the start (two or three ASCII
// letters, white space, a bar, white space), 0 for none.
std::size_t leading_tag_length(std::string_view s) {
    std::size_t letters = 0;
    while (letters < s.size() && letters < 4 && ascii_letter(s[letters])) ++letters;
    if (letters < 2 || letters > 3) return 0;  // a fourth letter is neither white space nor a bar
    const std::size_t bar = skip_white_space(s, letters);
    if (bar >= s.size() || s[bar] != '|') return 0;
    return skip_white_space(s, bar + 1);
}

// The two letters of the first `open` letter letter `close` in the text.
std::optional<std::string> enclosed_pair(std::string_view s, char open, char close) {
    for (std::size_t i = s.find(open); i != std::string_view::npos && i + 3 < s.size(); i = s.find(open, i + 1))
        if (ascii_letter(s[i + 1]) && ascii_letter(s[i + 2]) && s[i + 3] == close) return std::string(s.substr(i + 1, 2));
    return std::nullopt;
}

}  // namespace

std::string clean_display_name(std::string_view name) {
    const NamePatterns& p = patterns();
    const bool hand = by_hand(name);
    // Each pattern needs its delimiter; most names hold few of them, and a
    // pattern skipped for want of its delimiter would have changed nothing.
    const bool bar = name.find('|') != std::string_view::npos;
    std::string s = bar && hand ? replace_bars(name) : std::string(name);
    if (bar && !hand) RE2::GlobalReplace(&s, p.bars, " ");
    if (s.find('[') != std::string::npos) RE2::GlobalReplace(&s, p.brackets, " ");
    if (s.find('(') != std::string::npos) RE2::GlobalReplace(&s, p.parens, " ");
    if (bar && hand) s.erase(0, leading_tag_length(s));
    if (bar && !hand) RE2::Replace(&s, p.leading_tag, "");
    if (needs_space_collapse(s)) RE2::GlobalReplace(&s, p.spaces, " ");
    std::string_view cleaned = unicode::trim_unicode_space(s);
    if (cleaned.empty()) return std::string(unicode::trim_unicode_space(name));
    return std::string(cleaned);
}

std::optional<std::string> geo_hint_from_name(std::string_view name) {
    const NamePatterns& p = patterns();
    std::string hint;
    const bool bar = name.find('|') != std::string_view::npos;
    const bool bracket = name.find('[') != std::string_view::npos;
    if (!bar && !bracket) return std::nullopt;  // every hint pattern needs one of them
    auto lower = [](std::string pair) {
        for (char& c : pair)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return pair;
    };
    if (by_hand(name)) {
        if (auto pair = enclosed_pair(name, '|', '|')) return lower(std::move(*pair));
        if (auto pair = enclosed_pair(name, '[', ']')) return lower(std::move(*pair));
        if (name.size() >= 2 && ascii_letter(name[0]) && ascii_letter(name[1])) {
            // `hint_leading`: the two letters, white space, a bar.
            const std::size_t bar = skip_white_space(name, 2);
            if (bar < name.size() && name[bar] == '|') return lower(std::string(name.substr(0, 2)));
        }
        return std::nullopt;
    }
    for (const RE2* re : {&p.hint_bars, &p.hint_brackets, &p.hint_leading}) {
        if (RE2::PartialMatch(name, *re, &hint)) {
            return lower(std::move(hint));
        }
    }
    return std::nullopt;
}

}  // namespace zoq::catalog
