// Provider values quoted in the readers' errors: decoded, redacted, cut and
// quoted again, wherever a reader quotes one (a list that is a text, an entry
// that is a text, a stream id that is not a number).
#include <gtest/gtest.h>

#include "xtream_json/list_readers.hpp"
#include "xtream_json/quoted_values.hpp"
#include "xtream_json/record_text.hpp"

namespace zoq::xtream_json {
namespace {

// Gives the error text of a list that fails to parse. A list that parses yields "(read)", so an
// unexpected success shows up as a plain text mismatch.
std::string list_error(std::string_view body) {
    auto parsed = parse_movie_list(body);
    const ListError* e = std::get_if<ListError>(&parsed);
    return e ? e->text() : "(read)";
}

TEST(QuotedValues, ProviderTextsAreRedactedAndCut) {
    struct Case {
        const char* name;
        std::string token;
        std::string shown;
    } cases[] = {
        {"query", R"("denied: /player_api.php?username=U&password=P&action=get_vod_streams")",
         R"("denied: /player_api.php?username=***&password=***&action=get_vod_streams")"},
        {"escaped", R"("x?pass\u0077ord\u003dP\u0026y=1 /live/u/p/1.ts")", R"("x?password=***&y=1 /live/***/***/1.ts")"},
        {"short", R"("plain \"quoted\"")", R"("plain \"quoted\"")"},
        {"long", "\"" + std::string(200, 'a') + "\"", "\"" + std::string(80, 'a') + "\u2026\""},
        {"wide", "\"" + std::string(100, 'x').replace(79, 1, "\u00e9") + "\"",
         "\"" + std::string(79, 'x') + "\u00e9\u2026\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_provider_json_string(c.token), c.shown) << c.name;
}

TEST(QuotedValues, ReaderErrorsQuoteOnlyRedactedValues) {
    // Column 70 is the closing quote of the body as received (68 characters and two quotes), so
    // redaction does not shift the reported place.
    EXPECT_EQ(list_error(R"("denied: /player_api.php?username=U&password=P&action=get_vod_streams")"),
              R"(unreadable list: invalid type: string "denied: /player_api.php?username=***&password=***&action=get_vod_streams", expected a list at line 1 column 70)");
    auto entry = record_from_item_text<catalog::XtreamMovie>(R"("http://h/get.php?username=U&password=P")");
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error(),
              R"(invalid type: string "http://h/get.php?username=***&password=***", expected an object at line 1 column 1)");
    auto id = record_from_item_text<catalog::XtreamMovie>(R"({"stream_id": "x?password=P"})");
    ASSERT_FALSE(id.ok());
    // rfind with position 0 tests for a prefix, which leaves the place after the quoted value
    // unchecked.
    EXPECT_EQ(id.error().rfind(R"(Cannot parse stream_id: "x?password=***")", 0), 0u) << id.error();
}

}  // namespace
}  // namespace zoq::xtream_json
