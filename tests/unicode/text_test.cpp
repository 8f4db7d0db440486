// The shared Unicode text rules: the White_Space set (as a test and as a
// pattern class) against ICU's property, the trims at both ends or the end
// only, the control-character tests, cutting by scalar values, and full
// lower-casing.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "core/text.hpp"
#include "unicode/text.hpp"

namespace zoq::unicode {
namespace {

TEST(UnicodeWhiteSpace, IsTheWhiteSpacePropertyAsTestAndAsPatternClass) {
    const RE2 space_class("[" + std::string(kWhiteSpaceClassBody) + "]");
    ASSERT_TRUE(space_class.ok()) << space_class.error();
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const bool expected = u_isUWhiteSpace(static_cast<UChar32>(cp));
        ASSERT_EQ(is_unicode_white_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
        // The class is checked on every character that could be mistaken for
        // one of its members, and on a sample of the rest.
        if (cp < 0x3100 || cp % 97 == 0) {
            std::string one;
            core::append_utf8(one, cp);
            ASSERT_EQ(RE2::FullMatch(one, space_class), expected) << std::hex << static_cast<unsigned>(cp);
        }
    }
}

TEST(UnicodeWhiteSpace, TrimsAtBothEndsOrAtTheEnd) {
    struct Case {
        std::string text;
        std::string both;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"  a b  ", "a b", "  a b"},
        {"\t\n\v\f\r ", "", ""},
        {"\xC2\x85\xC2\xA0" "x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x", "\xC2\x85\xC2\xA0" "x"},
        {"\xE2\x80\xA8" "x\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x", "\xE2\x80\xA8" "x"},
        // Not White_Space: zero width space, Mongolian vowel separator, BOM.
        {"\xE2\x80\x8B" "x\xE1\xA0\x8E", "\xE2\x80\x8B" "x\xE1\xA0\x8E", "\xE2\x80\x8B" "x\xE1\xA0\x8E"},
        {"\xEF\xBB\xBF" "x ", "\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},
        // An invalid byte is no white space: trimming stops at it.
        {" \xFF ", "\xFF", " \xFF"},
        {" \x80" "a", "\x80" "a", " \x80" "a"},
        {"a\xE2\x80", "a\xE2\x80", "a\xE2\x80"},            // a cut character
        {"a\x80\xC2\xA0", "a\x80", "a\x80"},                // a stray byte before a whole space
        {"a\xC2\xA0\x80", "a\xC2\xA0\x80", "a\xC2\xA0\x80"},  // a whole space before a stray byte
        {"\xC0\xA0" "a", "\xC0\xA0" "a", "\xC0\xA0" "a"},    // an overlong space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_space(c.text), c.both) << c.text;
        EXPECT_EQ(trim_unicode_space_end(c.text), c.end) << c.text;
    }
}

TEST(UnicodeText, ControlCharactersAndCutsByScalarValues) {
    struct Case {
        std::string text;
        bool space_or_control;
        bool control;
    };
    const std::vector<Case> cases = {
        {"http://h/a.m3u", false, false},
        {"a b", true, false},
        {"a\xC2\xA0" "b", true, false},
        {"a\tb", true, true},
        {"a\x7F", true, true},
        {"a\xC2\x9F", true, true},  // U+009F, the last C1 control
        {"a\xC2\xA1", false, false},
        {"\xE3\x80\x80", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_space_or_control(c.text), c.space_or_control) << c.text;
        EXPECT_EQ(has_control(c.text), c.control) << c.text;
    }
    EXPECT_EQ(truncate_chars("abc", 5), "abc");
    EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
    EXPECT_EQ(truncate_chars("\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80!", 4), "\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");  // never half a character
}

TEST(UnicodeText, FullLowerCasing) {
    struct Case {
        std::string text;
        std::string lower;
    };
    const std::vector<Case> cases = {
        {"News HD", "news hd"},
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                      // ÉTÉ
        {"\xC4\xB0", "i\xCC\x87"},                                        // İ expands to i + U+0307
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                    // capital sharp s
        {"\xFF" "A", "\xEF\xBF\xBD" "a"},                                // repaired first
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace zoq::unicode
