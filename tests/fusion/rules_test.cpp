// The grouping rules as tables of names and what they give: titles read with
// and without protection of the ambiguous tag words, category keys and
// channel keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fusion/rules.hpp"

namespace zoq::fusion {
namespace {

// Each test feeds literal names to the functions of fusion/rules.hpp and compares the results with
// expected text, where a null pointer stands for an absent value. The title table runs a row under
// both settings of the protect flag when it says Both, so the two readings must agree; the other
// two values pin a row to one setting. The later tests call the tag parser, the capitals check and
// the word splitter directly, then the keys for categories and channels. The tests share no state,
// so their order does not matter.
enum Protect { Both, ProtectOnly, ChannelOnly };

struct TitleCase {
    const char* title;
    Protect protect;
    // Compared without want(), so a title that leaves no words is written "" here and not nullptr.
    const char* key;
    const char* country;  // nullptr: none
    const char* quality;
    const char* language;
    int year;  // 0: none
};

// An absent optional becomes the same "(none)" that want() gives for a null pointer, so one
// EXPECT_EQ checks both presence and text, and a present but empty string still differs from an
// absent one.
std::string opt(const std::optional<std::string_view>& v) { return v ? std::string(*v) : "(none)"; }
std::string opt(const std::optional<std::string>& v) { return v ? *v : "(none)"; }
std::string want(const char* v) { return v ? v : "(none)"; }

TEST(NormalizeTitle, ReadsTheNamesProvidersWrite) {
    // Neighbouring rows differ in one detail that decides the result. "DE:" in capitals gives
    // country de, while "De:" stays in the key. "[FR]" in front gives country and language, at the
    // end only the language. 2010 in brackets is a year, 1080 a quality, and 1899 remains a word.
    const TitleCase cases[] = {
        {"[FR] Le Film (2019) - FHD", Both, "le film", "fr", "FHD", "VF", 2019},
        {"Inception (2010) [MULTI] 1080p", Both, "inception", nullptr, "FHD", "MULTI", 2010},
        {"Film - VOSTFR - 720p", Both, "film", nullptr, "HD", "VOSTFR", 0},
        {"Star Wars: Episode IV", Both, "star wars episode iv", nullptr, nullptr, nullptr, 0},
        {"NETFLIX: Title", Both, "netflix title", nullptr, nullptr, nullptr, 0},
        {"Spider-Man: No Way Home", Both, "spider man no way home", nullptr, nullptr, nullptr, 0},
        {"FR: TF1 HD", Both, "tf1", "fr", "HD", nullptr, 0},
        {"FR | TF1 ᴴᴰ", Both, "tf1", "fr", "HD", nullptr, 0},
        {"DE: Das Boot", Both, "das boot", "de", nullptr, nullptr, 0},
        {"De: Das Boot", Both, "de das boot", nullptr, nullptr, nullptr, 0},
        {"[DE] Title", Both, "de title", nullptr, nullptr, nullptr, 0},
        {"[FR] Title", Both, "title", "fr", nullptr, "VF", 0},
        {"[EN] Title", Both, "title", "en", nullptr, "VO", 0},
        {"X [FR]", Both, "x", nullptr, nullptr, "VF", 0},
        {"XX | Channel", ChannelOnly, "channel", "xx", nullptr, nullptr, 0},
        {"XX | Channel", ProtectOnly, "xx channel", nullptr, nullptr, nullptr, 0},
        {"Le Film French", ChannelOnly, "le film", nullptr, nullptr, "VF", 0},
        {"Le Film French", ProtectOnly, "le film french", nullptr, nullptr, nullptr, 0},
        {"EN - The Movie VO", ChannelOnly, "the movie", "en", nullptr, "VO", 0},
        {"EN - The Movie VO", ProtectOnly, "the movie vo", "en", nullptr, nullptr, 0},
        {"Vice - French Connection", Both, "vice french connection", nullptr, nullptr, nullptr, 0},
        {"Title 2019", Both, "title 2019", nullptr, nullptr, nullptr, 0},
        {"Titre - 2019", Both, "titre", nullptr, nullptr, nullptr, 2019},
        {"Movie (1899)", Both, "movie 1899", nullptr, nullptr, nullptr, 0},
        {"Movie (1080)", Both, "movie", nullptr, "FHD", nullptr, 0},
        {"The Office (US)", Both, "the office us", nullptr, nullptr, nullptr, 0},
        {"FR: HD", Both, "hd", "fr", nullptr, nullptr, 0},
        {"[HD]", Both, "", nullptr, "HD", nullptr, 0},
        {"4K", Both, "4k", nullptr, nullptr, nullptr, 0},
        {"", Both, "", nullptr, nullptr, nullptr, 0},
        {"The Movie [VOSTFR][FR]", Both, "the movie", nullptr, nullptr, "VOSTFR", 0},
        {"Les Évadés (1994)", Both, "les evades", nullptr, nullptr, nullptr, 1994},
        // Either order of the groups gives the better quality.
        {"Show [HD] [4K]", Both, "show", nullptr, "4K", nullptr, 0},
        {"Show [4K] [HD]", Both, "show", nullptr, "4K", nullptr, 0},
        {"--- !!!", Both, "", nullptr, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        for (bool protect : {true, false}) {
            // A ProtectOnly row runs just with protect true and a ChannelOnly row just with false:
            // "XX | Channel" gives country xx without protection, but the key "xx channel" with
            // it.
            if ((c.protect == ProtectOnly && !protect) || (c.protect == ChannelOnly && protect)) continue;
            const NormalizedTitle t = normalize_title(c.title, protect);
            SCOPED_TRACE(std::string(c.title) + (protect ? " (protected)" : " (channel)"));
            EXPECT_EQ(t.key, c.key);
            EXPECT_EQ(opt(t.country), want(c.country));
            EXPECT_EQ(opt(t.quality), want(c.quality));
            EXPECT_EQ(opt(t.language), want(c.language));
            EXPECT_EQ(t.year ? int(*t.year) : 0, c.year);
        }
    }
}

TEST(ReleaseTags, BestLabelWinsAndYearsOnlyWhereAllowed) {
    // One object gathers the tags of several calls: after hd, 2160p and sd it still holds 4K, so a
    // lower label coming later does not replace a better one.
    ReleaseTags tags;
    EXPECT_TRUE(parse_release_tags(tags, "hd", true));
    EXPECT_TRUE(parse_release_tags(tags, "2160p", true));
    EXPECT_TRUE(parse_release_tags(tags, "sd", true));
    EXPECT_EQ(opt(tags.quality), "4K");
    EXPECT_TRUE(parse_release_tags(tags, "1999", true));
    EXPECT_TRUE(parse_release_tags(tags, "2001", true));
    EXPECT_EQ(*tags.year, 2001);  // a later year replaces an earlier one
    ReleaseTags no_year;
    // With years not allowed, 2001 is refused and must leave the year unset.
    EXPECT_FALSE(parse_release_tags(no_year, "2001", false));
    EXPECT_FALSE(no_year.year);
    EXPECT_TRUE(parse_release_tags(no_year, "1080", true));  // outside the years: a quality alias
    EXPECT_EQ(opt(no_year.quality), "FHD");
    EXPECT_TRUE(parse_release_tags(no_year, "x265", true));  // a tag that records nothing
    EXPECT_FALSE(parse_release_tags(no_year, "us", true));
    EXPECT_EQ(tag_rank(TagTable::Language, "VOSTFR"), 1u);
    EXPECT_EQ(tag_rank(TagTable::Quality, "8K"), 4u);
}

TEST(CapitalisedWord, NeedsALetterAndNoLowerCase) {
    const std::string text = "FR Fr fr 4K 720 ÉTÉ";
    EXPECT_TRUE(has_capitalised_word(text, 0, text.size(), "fr"));
    // Starting at byte 2 leaves out the "FR" at bytes 0 and 1.
    EXPECT_FALSE(has_capitalised_word(text, 2, text.size(), "fr"));  // «Fr» and «fr» only
    EXPECT_TRUE(has_capitalised_word(text, 0, text.size(), "4k"));
    EXPECT_FALSE(has_capitalised_word(text, 0, text.size(), "720"));
    // Matching must fold accented capitals too; folding ASCII alone would miss this word.
    EXPECT_TRUE(has_capitalised_word(text, 0, text.size(), "été"));
}

TEST(NormalizeWords, FoldsCaseAccentsAndSuperscripts) {
    EXPECT_EQ(normalize_words("Les Évadés: ÇA ᴴᴰ"), (std::vector<std::string>{"les", "evades", "ca", "hd"}));
    EXPECT_EQ(normalize_words("ΟΔΟΣ"), (std::vector<std::string>{"οδος"}));  // final sigma
    // The underscore separates words as the hyphen does, and runs of separators give no empty
    // words.
    EXPECT_EQ(normalize_words("--a__b--"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(normalize_words(" -- ").empty());
}

TEST(CategoryGroupKey, MergesNamesThatMeanTheSame) {
    // The country stays part of the key, so "FR| Action" and plain "Action" are separate groups. A
    // tag is dropped beside other words, as in "Films (VF)", but "[HD]" alone keeps "hd" as its
    // key. A name without words has no key.
    const std::pair<const char*, const char*> cases[] = {
        {"FR| Action", "fr:action"}, {"FR - Action", "fr:action"}, {"Action", "action"},
        {"[HD]", "hd"},              {"VOD - Films 2019", "films 2019"}, {"Films (VF)", "films"},
        {"4K UHD", "4k"},            {"Comédie", "comedie"},         {"", nullptr},
        {"---", nullptr},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(opt(category_group_key(name)), want(key));
    }
}

TEST(ChannelGroupKey, JoinsTheSameChannelAcrossProviders) {
    struct Case {
        const char* name;
        std::optional<std::string_view> epg;
        // Two letters, after trimming and in either case, override the other sources of a country:
        // "DE: ZDF" with "AT" gives at. "b" and "BEL" do not qualify, so "TF1" takes fr from the
        // end of "TF1.fr".
        std::optional<std::string_view> geo;
        // Made of the guide id in lower case, the country or "-", the title words and, when there
        // is one, the language. Quality is left out, which lets "FR: TF1 HD" and "TF1 FHD" meet in
        // one key. A blank or absent guide id, or a name with no title words, gives no key.
        const char* key;
    };
    const Case cases[] = {
        {"FR: TF1 HD", "TF1.fr", std::nullopt, "epg:tf1.fr:fr:tf1"},
        {"TF1 FHD", "tf1.fr", std::nullopt, "epg:tf1.fr:fr:tf1"},
        {"TF1 VOSTFR", "TF1.fr", "BE", "epg:tf1.fr:be:tf1:VOSTFR"},
        {"TF1", "TF1.fr", "b", "epg:tf1.fr:fr:tf1"},
        {"TF1", "TF1.fr", "BEL", "epg:tf1.fr:fr:tf1"},
        {"TF1", "TF1.fr", " Uk ", "epg:tf1.fr:uk:tf1"},
        {"DE: ZDF", "ZDF.de", "AT", "epg:zdf.de:at:zdf"},
        {"BBC One", "bbc1", std::nullopt, "epg:bbc1:-:bbc one"},
        {"RTL", "RTL.d3", std::nullopt, "epg:rtl.d3:-:rtl"},
        {"TF1", "   ", std::nullopt, nullptr},
        {"TF1", std::nullopt, std::nullopt, nullptr},
        {"[HD]", "TF1.fr", std::nullopt, nullptr},
        {"TF1", " TF1.FR ", std::nullopt, "epg:tf1.fr:fr:tf1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.epg.value_or("(none)")));
        EXPECT_EQ(opt(channel_group_key(c.name, c.epg, c.geo)), want(c.key));
    }
}

}  // namespace
}  // namespace zoq::fusion
