// The search index's fold of names of ASCII and Latin-1 characters: against
// the page's own search normalisation, through tables of what that
// normalisation does to each such character (the page's unit tests check the
// same tables against it), and as the SQL function of a page connection
// through zoq-harness.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness_client.hpp"
#include "storage/search_fold.hpp"
#include "storage_fixtures.hpp"

using nlohmann::json;
using zoq::storage::fold_name;
using namespace zoq::test;

namespace {

// For characters 0x01 to 0x7F, what the page's normalisation does to the
// character between two letters: k kept, l lower-cased, s white space, r removed.
// The same text stands in ui/src/search/searchIndex.test.ts.
constexpr std::string_view kAsciiClasses =
    "rrrrrrrrsssssrrrrrrrrrrrrrrrrrrsrrrrrrrrrrrrrrrkkkkkkkkkkrrrrrrrllllllllllllllllllllllllllrrrrrrkkkkkkkkkkkkkkkkkk"
    "kkkkkkkkrrrrr";

TEST(SearchFold, EachAsciiCharacterAsThePageNormalises) {
    ASSERT_EQ(kAsciiClasses.size(), 127u);
    for (int c = 1; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        std::string expected;
        switch (kAsciiClasses[c - 1]) {
            case 'k':
                expected = std::string("a") + ch + "b";
                break;
            case 'l':
                expected = std::string("a") + static_cast<char>(ch - 'A' + 'a') + "b";
                break;
            case 's':
                expected = "a b";
                break;
            default:
                expected = "ab";
                break;
        }
        EXPECT_EQ(fold_name(std::string("a") + ch + "b"), expected) << "character " << c;
    }
}

// What the page's normalisation makes of each character from U+0080 to U+00FF
// between two letters, the letters left out (" " for white space). The same
// text stands in ui/src/search/searchIndex.test.ts.
const char* const kLatin1Forms =
    R"(["","","","","","","","","","","","","","","","","","","","","","","","","","","","","","","",""," ","","","","","","",""," ","","a","","","",""," ","","","2","3"," ","μ","",""," ","1","o","","14","12","34","","a","a","a","a","a","a","ae","c","e","e","e","e","i","i","i","i","d","n","o","o","o","o","o","","o","u","u","u","u","y","th","ss","a","a","a","a","a","a","ae","c","e","e","e","e","i","i","i","i","d","n","o","o","o","o","o","","o","u","u","u","u","y","th","y"])";

TEST(SearchFold, EachLatin1CharacterAsThePageNormalises) {
    const auto forms = json::parse(kLatin1Forms);
    ASSERT_EQ(forms.size(), 128u);
    for (int c = 0x80; c < 0x100; ++c) {
        const std::string utf8{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        const std::string form = forms[c - 0x80].get<std::string>();
        const std::string expected = form == " " ? "a b" : "a" + form + "b";
        EXPECT_EQ(fold_name("a" + utf8 + "b"), expected) << "character " << c;
    }
}

TEST(SearchFold, RunsEndsAndOtherCharacters) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Film 12 (1987)", "film 12 1987"},
        {"  Spider-Man:\tNo  Way \r\n", "spiderman no way"},
        {"Fast & Furious 7", "fast furious 7"},
        {"a - b", "a b"},
        {"!!!", ""},
        {" \t ", ""},
        {"", ""},
        {std::string("a\0b", 3), "ab"},
        {"S\xc3\xa9rie Noire", "serie noire"},
        {"Cha\xc3\xaene 1", "chaine 1"},
        {"Stra\xc3\x9f"
         "e",
         "strasse"},
        {"\xc3\x86on \xc2\xa8 Flux \xc2\xbd", "aeon flux 12"},
        {"\xc2\xb5m", "\xce\xbcm"},
        // A character above U+00FF, a combining mark, and bytes that are not UTF-8 of U+0080 to U+00FF.
        {"\xc5\x93uvre", std::nullopt},
        {"e\xcc\x81", std::nullopt},
        {"\x80", std::nullopt},
        {"a\xc3", std::nullopt},
        {"\xc3\x28", std::nullopt},
        {"\xc1\x81", std::nullopt},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(fold_name(text), folded) << text;
}

TEST(SearchFold, IsASqlFunctionOfThePageConnections) {
    TempDir dir;
    Harness h(dir.path());
    const std::string key = "sqlite:" + kAccountDb;
    ASSERT_TRUE(h.call("zoq_db_load", {{"db", key}}).ok);
    auto r =
        h.call("zoq_db_select", {{"db", key},
                                 {"query",
                                  "SELECT zoq_search_fold(?) AS a, zoq_search_fold(?) AS b, zoq_search_fold(12) AS c,"
                                  " zoq_search_fold(NULL) AS d, zoq_search_fold(x'41') AS e"},
                                 {"values", json::array({"Le Fabuleux  Destin!", "\u0152dipe"})}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::parse(R"([{"a":"le fabuleux destin","b":null,"c":null,"d":null,"e":null}])"));
}

}  // namespace
