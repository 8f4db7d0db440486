// Time values and channel name keys: tables of input and expected output.
#include <gtest/gtest.h>

#include <random>

#include "guide/channel_names.hpp"
#include "guide/xmltv_time.hpp"

namespace zoq::guide {
namespace {

// Checks guide timestamps and channel name keys against fixed tables, then against random input.
// Each time row goes through parse_xmltv_time, and its error column decides whether the seconds or
// the exact error text is compared. Name rows go through normalize_channel_name, whose output is
// also fed to strip_trailing_plus. The last test joins random fragments, lower-cases them and
// requires the hand-written and the regex form of the tail step to agree. The tests share no
// state, so their order does not matter.
struct TimeCase {
    const char* text;
    // Unix seconds in UTC; rows that expect an error carry an unread 0 here.
    std::int64_t seconds;
    const char* error;  // nullptr: success
};

TEST(XmltvTime, ReadsTimesOffsetsAndRefusesBadFields) {
    // An offset is subtracted: noon at +0100 is 1704110400 - 3600 = 1704106800, and at -0530 it is
    // 1704110400 + 19800 = 1704130200. Without an offset the time is UTC, and an offset counts
    // only after a space, so a glued or tab-separated "+0100" is ignored. Second 60 is accepted
    // and equals the next midnight, while minute 60 is refused. The last row has both a bad date
    // and a bad offset, and the date is the one reported.
    const TimeCase cases[] = {
        {"20240101120000 +0100", 1704106800, nullptr},
        {"20240101120000", 1704110400, nullptr},
        {"202401011200", 1704110400, nullptr},
        {"20240101120000 -0530", 1704130200, nullptr},
        {"  20240101120000 +0100  ", 1704106800, nullptr},
        {"20240101120000  +0100", 1704106800, nullptr},
        {"19700101000000", 0, nullptr},
        {"00000101000000", -62167219200, nullptr},
        {"20240229000000", 1709164800, nullptr},
        {"20000229000000", 951782400, nullptr},
        {"20230229000000", 0, "Invalid date in '20230229000000'"},
        {"19000229000000", 0, "Invalid date in '19000229000000'"},
        {"20240101235960", 1704153600, nullptr},
        {"20240102000000", 1704153600, nullptr},
        {"20240101236000", 0, "Invalid time in '20240101236000'"},
        {"20241301000000", 0, "Invalid date in '20241301000000'"},
        {"20240100000000", 0, "Invalid date in '20240100000000'"},
        {"2024010112 +0100", 0, "Invalid timestamp: '2024010112'"},
        {"2024-01-01T12:00:00", 0, "Invalid month in '2024-01-01T12:00:00'"},
        {"202401011200ab", 0, "Invalid second in '202401011200ab'"},
        {"2024010112005", 1704110400, nullptr},
        {"20240101120000+0100", 1704110400, nullptr},
        {"20240101120000\t+0100", 1704110400, nullptr},
        {"20240101120000 Z", 0, "Invalid timezone offset: 'Z'"},
        {"20240101120000 +01", 0, "Invalid offset minutes in '+01'"},
        {"20240101120000 +1500", 0, "Invalid timezone offset: '+1500'"},
        {"20240101120000 +1460", 0, "Invalid timezone offset: '+1460'"},
        {"20240101120000 +1400", 1704110400 - 14 * 3600, nullptr},
        {"20240101120000 -0000", 1704110400, nullptr},
        {"20240101120000 +0100 CET", 1704106800, nullptr},
        {"", 0, "Empty timestamp"},
        {" \t ", 0, "Empty timestamp"},
        {"2024é101120000", 0, "Invalid timestamp: '2024é101120000'"},
        {"20240230000000 +9999", 0, "Invalid date in '20240230000000 +9999'"},
    };
    for (const TimeCase& c : cases) {
        auto r = parse_xmltv_time(c.text);
        // The ok state is asserted before the result is opened, since reading the value of a
        // failed result, or the error of a good one, would be invalid.
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, c.seconds) << c.text;
        }
    }
}

TEST(XmltvTime, DaysFromCivilAcrossEras) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    // One more than 11016, the day behind the 951782400 of the 20000229 row above, so the leap day
    // of 2000 is counted.
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    // Times 86400 this gives -62167219200, the value the year 0 row of the time table expects.
    EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
}

struct NameCase {
    const char* in;
    const char* out;
};

TEST(ChannelNames, NormalisedKeys) {
    // Words are replaced or dropped only when they stand alone: "France Deux" gives "france 2" but
    // "Unet" stays, and "France TV" loses its last word but "TV5MONDE" does not. A plus sign turns
    // into letters joined to the word before it. Names made up of nothing but such dropped words
    // give an empty key, which callers have to expect.
    const NameCase cases[] = {
        {"FR: TF1 ᴴᴰ", "tf1"},
        {"[FR] BFM TV", "bfm"},
        {"(UK) BBC One", "bbc one"},
        {"UK | BBC One", "bbc one"},
        {"UK - BBC One", "bbc one"},
        {"RTL-TVI", "tvi"},
        {"Canal+ Sport", "canalplus sport"},
        {"Canal+", "canalplus"},
        {"Arte & Cie", "arte et cie"},
        {"France Deux", "france 2"},
        {"Chaîne Une", "chaine 1"},
        {"Unet", "unet"},
        {"deuxième", "deuxieme"},
        {"Séries(s)", "series"},
        {"Rock'n'roll's", "rock n roll"},
        {"tf1.fr", "tf1 fr"},
        {"TF1HD", "tf1hd"},
        {"TV5MONDE", "tv5monde"},
        {"France TV", "france"},
        {"ᶠᴴᴰ", ""},
        {"HD", ""},
        {"tv", ""},
        {"", ""},
        {"+++ HD", "plusplusplus"},
        {"ΟΔΟΣ", "οδος"},  // final sigma through the full lower-case mapping
        {"İstanbul", "i stanbul"},  // expands to i + U+0307, a mark, not a letter
        {"bad\xff" "byte", "bad byte"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(normalize_channel_name(c.in), c.out) << c.in;
}

TEST(ChannelNames, TrailingPlusAndFolds) {
    // The sign has already become "canalplus" here, so the ending is removed from a joined word;
    // two lines down it is a separate word and its space goes too.
    EXPECT_EQ(strip_trailing_plus(normalize_channel_name("Canal+")), "canal");
    EXPECT_EQ(strip_trailing_plus("plus"), "");
    EXPECT_EQ(strip_trailing_plus("rmc sport plus"), "rmc sport");
    EXPECT_EQ(strip_trailing_plus("m6"), "m6");

    // Folding an accented capital also lower-cases it, yet capitals such as Æ and Ð pass through
    // unchanged.
    EXPECT_EQ(fold_accents("ÀÉÎÕÜ"), "aeiou");
    EXPECT_EQ(fold_accents("Æ"), "Æ");
    EXPECT_EQ(fold_accents("straße"), "strase");
    // One letter in, one letter out: æ gives a and œ gives o, not two letters.
    EXPECT_EQ(fold_accents("æœðÿÑç"), "aodync");
    EXPECT_EQ(fold_accents("ÐØÞ×÷øþŒĀ"), "ÐØÞ×÷øþŒĀ");
    EXPECT_EQ(fold_superscript_capitals("ᴿᴬᵂ"), "RAW");
    EXPECT_EQ(fold_superscript_capitals("ᶜ"), "ᶜ");
    // The result is in capitals even for the small raised f and s; C and Q are absent from this
    // set, and the raised c above stays as it was.
    EXPECT_EQ(fold_superscript_capitals("ᴬᴮᴰᴱᶠᴳᴴᴵᴶᴷᴸᴹᴺᴼᴾᴿˢᵀᵁⱽᵂ"), "ABDEFGHIJKLMNOPRSTUVW");
    EXPECT_EQ(fold_superscript_capitals("ᴭᴻ"), "ᴭᴻ");

    EXPECT_EQ(geo_tag_of_category("|BE| Général"), "be");
    EXPECT_FALSE(geo_tag_of_category("Général").has_value());
}

}  // namespace
}  // namespace zoq::guide

namespace zoq::guide {
namespace {

// The hand-written ASCII steps against the patterns, on random names built
// from the fragments that the patterns care about.
TEST(ChannelNames, AsciiStepsAgreeWithThePatterns) {
    // Fragments are joined without a separator, so "un" followed by "e" makes the number word
    // "une", and "fr" followed by ":" makes a country prefix.
    static const char* kParts[] = {"fr", "uk", "abc", "abcd", ":", "|", "-", ".", " ", "  ", "\t", "[", "]", "(",
                                   ")", "un", "une", "deux", "trois", "quatre", "cinq", "hd", "tv", "s", "_", "4k",
                                   "1080p", "x", "tf1", "plus", "'", "et", "e", "channel", "0", "sd", "fhd", "\v",
                                   "h264", "local", "ch", "Z", "a"};
    // The fixed seed repeats the same names on each run, so a mismatch can be reproduced.
    std::mt19937 rng(11);
    for (int n = 0; n < 100000; ++n) {
        std::string s;
        const int parts = 1 + rng() % 8;
        for (int i = 0; i < parts; ++i) s += kParts[rng() % (sizeof kParts / sizeof *kParts)];
        // Both forms are given lower-case text; "Z" is the one fragment this changes.
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        ASSERT_EQ(channel_name_detail::normalize_tail_ascii(s), channel_name_detail::normalize_tail_regex(s))
            << "'" << s << "'";
    }
}

}  // namespace
}  // namespace zoq::guide
