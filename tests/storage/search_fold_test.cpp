// The search index's fold of ASCII names: against the page's own search
// normalisation, through a table of what that normalisation does to each
// ASCII character (the page's unit tests check the same table against it),
// and as the SQL function of a page connection through zoq-harness.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness_client.hpp"
#include "storage/search_fold.hpp"
#include "storage_fixtures.hpp"

using nlohmann::json;
using zoq::storage::fold_ascii_name;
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
        EXPECT_EQ(fold_ascii_name(std::string("a") + ch + "b"), expected) << "character " << c;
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
        {"S\xc3\xa9rie", std::nullopt},
        {"Cha\xc3\xaene 1", std::nullopt},
        {"\x80", std::nullopt},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(fold_ascii_name(text), folded) << text;
}

TEST(SearchFold, IsASqlFunctionOfThePageConnections) {
    TempDir dir;
    Harness h(dir.path());
    const std::string key = "sqlite:" + kAccountDb;
    ASSERT_TRUE(h.call("zoq_db_load", {{"db", key}}).ok);
    auto r =
        h.call("zoq_db_select",
               {{"db", key},
                {"query",
                 "SELECT zoq_search_fold_ascii(?) AS a, zoq_search_fold_ascii(?) AS b, zoq_search_fold_ascii(12) AS c,"
                 " zoq_search_fold_ascii(NULL) AS d, zoq_search_fold_ascii(x'41') AS e"},
                {"values", json::array({"Le Fabuleux  Destin!", "Chaîne 1"})}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::parse(R"([{"a":"le fabuleux destin","b":null,"c":null,"d":null,"e":null}])"));
}

}  // namespace
