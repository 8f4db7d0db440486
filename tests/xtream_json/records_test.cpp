// Xtream records read from one entry's text by the tolerant field readers:
// ids as numbers or texts, texts as numbers, arrays and objects where texts
// belong, repeated and missing keys.
#include <gtest/gtest.h>

#include "xtream_json/record_text.hpp"

namespace zoq::xtream_json {
namespace {

// The error text without its " at line L column C" place.
std::string without_place(const std::string& text) {
    // Searches from the end because a quoted provider value earlier in the message could itself
    // contain " at line ". A message with no place comes back unchanged.
    auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

TEST(XtreamMovieRecord, ReadsLooselyTypedFields) {
    // The two raw literals join into one JSON object. The id text " 42 " has spaces around its
    // digits and still reads as 42, and the nested value under num must not fail the record.
    auto m = record_from_item_text<catalog::XtreamMovie>(
        R"({"stream_id":" 42 ","name":7,"rating":7.5,"added":123,"category_id":12,"num":{"a":[1,{"b":2}]},)"
        R"("tmdb":"603","container_extension":"mkv","stream_icon":null})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->stream_id, 42);
    EXPECT_EQ(m->name, "7");
    EXPECT_EQ(m->rating, "7.5");
    EXPECT_EQ(m->added, "123");
    EXPECT_EQ(m->category_id, "12");
    EXPECT_EQ(m->container_extension, "mkv");
    EXPECT_FALSE(m->stream_icon.has_value());
    ASSERT_TRUE(m->tmdb.has_value());
    EXPECT_EQ(*m->tmdb->text(), "603");
}

// Integers keep their digits, while fractions and exponents are written in a normal form: 1e16
// becomes 1e+16, yet 0.00001 stays decimal. The case 18446744073709551615 is the largest unsigned
// 64-bit value; passing it through a double would round it to ...616.
TEST(XtreamMovieRecord, NumberTexts) {
    struct Case {
        const char* json_rating;
        const char* text;
    } cases[] = {
        {"8.0", "8.0"}, {"8", "8"}, {"true", "true"}, {"-12", "-12"}, {"1500.0", "1500.0"},
        {"0.001", "0.001"}, {"0.00001", "0.00001"}, {"1e16", "1e+16"}, {"1.5e-7", "1.5e-7"},
        {"2.5e20", "2.5e+20"}, {"-0", "-0.0"}, {"0.0", "0.0"}, {"18446744073709551615", "18446744073709551615"},
        {"\"\"", ""},
    };
    for (const auto& c : cases) {
        // stream_id is present in each entry because a record without it fails before the rating
        // can be compared.
        auto m = record_from_item_text<catalog::XtreamMovie>(std::string(R"({"stream_id":1,"rating":)") +
                                                             c.json_rating + "}");
        ASSERT_TRUE(m.ok()) << c.json_rating << ": " << m.error();
        EXPECT_EQ(m->rating, c.text) << c.json_rating;
    }
}

// Keys match by exact case, so STREAM_ID counts as missing. A repeated key is an error even when
// its first value was null, and broken JSON under a key such as x still fails the whole entry.
TEST(XtreamMovieRecord, IdAndFieldErrors) {
    struct Case {
        const char* entry;
        const char* error;  // without its place
    } cases[] = {
        {R"({"stream_id":1.5})", "Cannot parse stream_id: 1.5"},
        {R"({"stream_id":"abc"})", "Cannot parse stream_id: \"abc\""},
        {R"({"stream_id":null})", "stream_id must be String or Number"},
        {R"({"stream_id":true})", "stream_id must be String or Number"},
        {R"({"stream_id":[1]})", "stream_id must be String or Number"},
        {R"({})", "missing field `stream_id`"},
        {R"({"STREAM_ID":1})", "missing field `stream_id`"},
        {R"({"stream_id":1,"name":["a"]})", "expected a text, a number or null"},
        {R"({"stream_id":1,"name":null,"name":"x"})", "duplicate field `name`"},
        {R"({"stream_id":1,"x":{"a":}})", "expected value"},
        {R"({"stream_id":1} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto m = record_from_item_text<catalog::XtreamMovie>(c.entry);
        ASSERT_FALSE(m.ok()) << c.entry;
        EXPECT_EQ(without_place(m.error()), c.error) << c.entry;
        // The place is compared apart from the message, and only loosely: the entries hold no line
        // break, so the line is 1 while the column varies.
        EXPECT_NE(m.error().find(" at line 1 column "), std::string::npos) << m.error();
    }
}

TEST(XtreamMovieRecord, IdsAsTheyAre) {
    // The first pair fixes the element type, which lets the others be bare braces. An id written
    // as a fraction or exponent passes if its value is whole: 42.0 gives 42 and the text "1e3"
    // gives 1000, whereas 1.5 is refused above. Zero and negative ids are kept.
    for (auto [entry, id] : {std::pair{R"({"stream_id":42.0})", 42}, {R"({"stream_id":-5})", -5},
                             {R"({"stream_id":0})", 0}, {R"({"stream_id":"1e3"})", 1000}}) {
        auto m = record_from_item_text<catalog::XtreamMovie>(entry);
        ASSERT_TRUE(m.ok()) << entry << m.error();
        EXPECT_EQ(m->stream_id, id);
    }
}

// GCC 12's null check (UBSan) reports reads and writes of a thread-local
// defined in another file as accesses through a null pointer; they are sound.
__attribute__((no_sanitize("null"))) bool loose_field_dropped() { return LOOSE_FIELD_DROPPED; }
// Reads in this test report a dropped value through a thread-local flag, not through the result,
// so a caller has to clear it before the read it wants to observe.
__attribute__((no_sanitize("null"))) void clear_loose_field_dropped() { LOOSE_FIELD_DROPPED = false; }

// An array where a text belongs does not fail the record: the field is left empty and the flag is
// raised. Clearing first keeps a flag left by an earlier read on this thread from satisfying the
// check.
TEST(XtreamMovieRecord, LooseFieldDropsArraysAndSetsTheFlag) {
    clear_loose_field_dropped();
    auto m = record_from_item_text<catalog::XtreamMovie>(R"({"stream_id":1,"stream_icon":["a","b"]})");
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->stream_icon.has_value());
    EXPECT_TRUE(loose_field_dropped());
    // The second read must start from false, or the last check could not show that an ordinary
    // text leaves the flag alone.
    clear_loose_field_dropped();
    ASSERT_TRUE(record_from_item_text<catalog::XtreamMovie>(R"({"stream_id":1,"stream_icon":"x"})").ok());
    EXPECT_FALSE(loose_field_dropped());
}

// For a film, tmdb_id is ignored without an error, and a null tmdb reads the same as an absent
// one.
TEST(XtreamMovieRecord, FilmKnowsOnlyTmdb) {
    auto m = record_from_item_text<catalog::XtreamMovie>(R"({"stream_id":1,"tmdb_id":603})");
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->tmdb.has_value());
    auto n = record_from_item_text<catalog::XtreamMovie>(R"({"stream_id":1,"tmdb":null})");
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->tmdb.has_value());
}

// Both keys fill the one field tmdb_id, so an entry carrying both counts as a duplicate, reported
// under that name even though tmdb came first.
TEST(XtreamSeriesRecord, TmdbUnderEitherKeyButNotBoth) {
    auto s = record_from_item_text<catalog::XtreamSeries>(R"({"series_id":"9","tmdb":"1399","cover":"c"})");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->series_id, 9);
    ASSERT_TRUE(s->tmdb_id.has_value());
    EXPECT_EQ(*s->tmdb_id->text(), "1399");
    auto both = record_from_item_text<catalog::XtreamSeries>(R"({"series_id":9,"tmdb":1,"tmdb_id":2})");
    ASSERT_FALSE(both.ok());
    EXPECT_EQ(without_place(both.error()), "duplicate field `tmdb_id`");
    auto bad = record_from_item_text<catalog::XtreamSeries>(R"({"series_id":"x"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(without_place(bad.error()), "Cannot parse stream_id: \"x\"");
}

// The category_id key must be present, but its value may be null, and an object there also becomes
// null instead of failing as a stream id would. The name is optional: null and absent both give an
// empty text.
TEST(XtreamCategoryRecord, NullIdsAndNames) {
    auto c = record_from_item_text<catalog::XtreamCategory>(R"({"category_id":null,"category_name":null})");
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c->category_id.is_null());
    EXPECT_EQ(c->category_name, "");
    auto no_name = record_from_item_text<catalog::XtreamCategory>(R"({"category_id":"5"})");
    ASSERT_TRUE(no_name.ok());
    EXPECT_EQ(no_name->category_name, "");
    auto no_id = record_from_item_text<catalog::XtreamCategory>(R"({"category_name":"Films"})");
    ASSERT_FALSE(no_id.ok());
    EXPECT_EQ(without_place(no_id.error()), "missing field `category_id`");
    auto obj_id = record_from_item_text<catalog::XtreamCategory>(R"({"category_id":{"x":1},"category_name":"n"})");
    ASSERT_TRUE(obj_id.ok());
    EXPECT_TRUE(obj_id->category_id.is_null());
}

}  // namespace
}  // namespace zoq::xtream_json
