// The shared text helpers: ASCII case, trimming and splitting, and UTF-8
// validation and lossy decoding by maximal invalid subparts.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace {

// Only A to Z fold. Bytes from 0x80 up must come through unchanged, or accented letters inside a
// header value would be damaged.
TEST(Text, AsciiCaseAndTrim) {
    EXPECT_EQ(zoq::core::lower_ascii("Content-TYPE: \xC3\x89t\xC3\xA9"),
              "content-type: \xC3\x89t\xC3\xA9");  // UTF-8 kept
    EXPECT_TRUE(zoq::core::iequals("CharSet", "charset"));
    EXPECT_FALSE(zoq::core::iequals("charset", "charse"));
    // The second bytes, 0x89 and 0xA9, differ by just the 0x20 bit that separates ASCII cases, so
    // a fold that set that bit on every byte would call these two letters equal.
    EXPECT_FALSE(zoq::core::iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
    EXPECT_TRUE(zoq::core::starts_with_ascii_ci("#extinf:-1,News", "#EXTINF"));
    // A text shorter than the prefix never matches, even when all of its characters agree.
    EXPECT_FALSE(zoq::core::starts_with_ascii_ci("#EXT", "#EXTINF"));
    EXPECT_EQ(zoq::core::trim(" \t\r\n\f utf-8 \r\n"), "utf-8");
    EXPECT_EQ(zoq::core::trim("\vutf-8"), "\vutf-8");  // not white space in the WHATWG set
    EXPECT_EQ(zoq::core::trim(" \t "), "");
}

TEST(Text, SplitKeepsEveryPieceEmptyOnesIncluded) {
    using V = std::vector<std::string_view>;
    const struct {
        const char* text;
        V pieces;
    } cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {",a,", {"", "a", ""}},
        {"", {""}},
        {",", {"", ""}},
        {"no separator", {"no separator"}},
    };
    // n separators give n + 1 pieces, so "," gives two empty ones and the empty text gives one,
    // never zero.
    for (const auto& c : cases) EXPECT_EQ(zoq::core::split_text(c.text, ','), c.pieces) << c.text;
}

TEST(Text, Utf8ValidityAndLossyDecoding) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // A replacement stands for the longest run that could still begin a valid character. F0 9F 98
    // is such a run and gives one; E0 cannot be followed by 80, so E0 80 80 gives three.
    const std::vector<Case> cases = {
        {"plain ascii, longer than one word", true, "plain ascii, longer than one word"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                    // U+10FFFF
        {"\xC0\x80", false, fffd + fffd},                                   // overlong
        {"\xE0\x80\x80", false, fffd + fffd + fffd},                        // overlong, three bytes
        {"\xED\xA0\x80", false, fffd + fffd + fffd},                        // a surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},             // above U+10FFFF
        {"ab\xF0\x9F\x98", false, "ab" + fffd},                             // truncated: one subpart
        {"\xF0\x9F\x98" "x", false, fffd + "x"},
        {"\x80x", false, fffd + "x"},                                       // lone continuation
        {"12345678\xFF", false, "12345678" + fffd},                         // after a word of ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zoq::core::is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(zoq::core::to_valid_utf8(c.bytes), c.lossy) << c.bytes;
    }
    // The position is a byte offset: 1 skips the "x", and the length of 3 is in bytes too, so
    // adding it gives the next character's offset.
    zoq::core::Utf8Char euro = zoq::core::decode_utf8_at("x\xE2\x82\xAC", 1);
    EXPECT_TRUE(euro.valid);
    EXPECT_EQ(euro.code_point, U'\u20AC');
    EXPECT_EQ(euro.length, 3u);
    std::string out;
    // One code point for each encoded length, from one byte to four.
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) zoq::core::append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
