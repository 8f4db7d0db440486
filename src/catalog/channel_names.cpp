// Channel name helpers shared by the Xtream writer and the playlist import:
// the display-name cleaner and the two-letter guide hint. RE2 patterns are
// compiled once on first use and shared read-only by all threads.
#include "catalog/channel_names.hpp"

#include <re2/re2.h>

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

}  // namespace

std::string clean_display_name(std::string_view name) {
    const NamePatterns& p = patterns();
    std::string s(name);
    // Each pattern needs its delimiter; most names hold few of them, and a
    // pattern skipped for want of its delimiter would have changed nothing.
    const bool bar = s.find('|') != std::string::npos;
    if (bar) RE2::GlobalReplace(&s, p.bars, " ");
    if (s.find('[') != std::string::npos) RE2::GlobalReplace(&s, p.brackets, " ");
    if (s.find('(') != std::string::npos) RE2::GlobalReplace(&s, p.parens, " ");
    if (bar) RE2::Replace(&s, p.leading_tag, "");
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
    for (const RE2* re : {&p.hint_bars, &p.hint_brackets, &p.hint_leading}) {
        if (RE2::PartialMatch(name, *re, &hint)) {
            for (char& c : hint)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return hint;
        }
    }
    return std::nullopt;
}

}  // namespace zoq::catalog
