// The playlist attribute syntax and the entry classifier, as tables of cases:
// #EXTINF titles and attributes, header guide addresses, header values,
// percent decoding; kinds, the episode pattern, years, ids and category ids,
// volatile query keys, duplicates, skips and the per-stream options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "m3u/attributes.hpp"
#include "m3u/classifier.hpp"

namespace zoq::m3u {
namespace {

// ---- attributes ----

TEST(ExtinfParse, TitlesAndAttributes) {
    // The title starts after the first comma outside an attribute value. Quotes shield commas, so
    // 'a,b' stays whole, but an unquoted value or one whose quote never closes runs to the end of
    // the line and leaves the title empty. A closing quote ends the value at once, which is why
    // 'O'Brien' gives just O. Keys are lower-cased, and the last of two equal keys wins.
    struct Case {
        std::string text;
        std::string title;
        // Extra attributes in the result go unnoticed by this table; the checks after the loop
        // cover some that must be absent.
        std::vector<std::pair<std::string, std::string>> attrs;  // expected subset
    } cases[] = {
        {":-1 tvg-id='a,b' tvg-name='X, Y' group-title='G',Title, with comma", "Title, with comma",
         {{"tvg-id", "a,b"}, {"tvg-name", "X, Y"}, {"group-title", "G"}}},
        {":-1 group-title='A',It's a test", "It's a test", {{"group-title", "A"}}},
        {":-1 tvg-name=Foo\"bar,Title", "", {{"tvg-name", "Foo\"bar,Title"}}},
        {":-1 tvg-name=\"abc,Title", "", {{"tvg-name", "abc,Title"}}},
        {":-1 TVG-NAME='x',T", "T", {{"tvg-name", "x"}}},
        {":-1 tvg-name='a' tvg-name='b',T", "T", {{"tvg-name", "b"}}},
        {":-1 tvg-name='O'Brien',T", "T", {{"tvg-name", "O"}}},
        {" -1,Title", "Title", {}},
        {"::-1,Title", "Title", {}},
        {":-1 tvg-logo=,  Spaced  ", "Spaced", {{"tvg-logo", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PendingM3uEntry e = parse_extinf(c.text);
        EXPECT_TRUE(e.has_extinf);
        EXPECT_EQ(e.title, c.title);
        for (const auto& [k, v] : c.attrs) {
            // Asserted first because at() throws on a missing key.
            ASSERT_TRUE(e.attributes.count(k)) << k;
            EXPECT_EQ(e.attributes.at(k), v);
        }
    }
    EXPECT_TRUE(parse_attributes("tvg-name = 'x'").empty());
    EXPECT_EQ(parse_extinf("::-1,Title").attributes.count(":-1"), 0u);
    // The parser stores an empty value for this key, as the tvg-logo row above shows, but
    // attribute_value treats empty and blank values as absent.
    EXPECT_FALSE(attribute_value(parse_attributes("tvg-logo="), "tvg-logo"));
    EXPECT_FALSE(attribute_value(parse_attributes("tvg-logo='  '"), "tvg-logo"));
}

TEST(ExtM3uHeader, GuideAddressesFirstThreeDistinctClean) {
    std::vector<std::string> urls;
    // The list is added to across calls. This one yields two addresses: the repeated a/g.xml and
    // the ftp one are dropped.
    parse_extm3u_header(" url-tvg='http://a/g.xml,http://b/g.xml' x-tvg-url='http://a/g.xml' tvg-url='ftp://c/g.xml'",
                        urls);
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a/g.xml", "http://b/g.xml"}));
    parse_extm3u_header("url-tvg=\"http://c/x http://d/\"", urls);  // a space inside: dropped
    // With two addresses already held, c/1 takes the third and last place and c/2 is ignored.
    parse_extm3u_header("url-tvg=http://c/1,http://c/2", urls);
    EXPECT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[2], "http://c/1");

    std::vector<std::string> sized;
    const std::string base = "http://h/";
    // The filler brings the address to 8193 bytes, one over the limit; the next call uses exactly
    // 8192.
    parse_extm3u_header("url-tvg=" + base + std::string(8193 - base.size(), 'a'), sized);
    EXPECT_TRUE(sized.empty());
    parse_extm3u_header("url-tvg=" + base + std::string(8192 - base.size(), 'a'), sized);
    EXPECT_EQ(sized.size(), 1u);
}

TEST(HeaderValues, CleanPercentAndHttpTests) {
    EXPECT_EQ(clean_header_value("  \"Mozilla/5.0\"  "), "Mozilla/5.0");
    // Nothing is left once the quotes are stripped, which gives no value rather than an empty one.
    EXPECT_FALSE(clean_header_value("\"\"\""));
    // A control character inside the text rejects the whole value, whereas excess length below is
    // merely cut.
    EXPECT_FALSE(clean_header_value("a\tb"));
    EXPECT_EQ(clean_header_value(std::string(600, 'u'))->size(), 512u);
    // 512 scalars: 300 x, one é (2 bytes), 211 y.
    EXPECT_EQ(clean_header_value(std::string(300, 'x') + "\xC3\xA9" + std::string(300, 'y'))->size(), 513u);

    EXPECT_EQ(percent_decode("%41%42"), "AB");
    EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
    // A lone FF byte is not valid UTF-8, so it becomes the replacement character U+FFFD.
    EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
    // An incomplete or non-hex escape is kept as written.
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
    EXPECT_EQ(percent_decode("a+b"), "a+b");

    EXPECT_TRUE(is_http_url("HtTpS://x"));
    // A prefix test alone: an address with no host passes here and is turned down later by the
    // classifier.
    EXPECT_TRUE(is_http_url("http://"));
    EXPECT_FALSE(is_http_url("http:/x"));
    EXPECT_FALSE(is_http_url("https:"));
    EXPECT_FALSE(is_clean_http_url("http://h/\xC2\xA0x"));  // no-break space
    EXPECT_FALSE(is_clean_http_url("http://h/\xC2\x85x"));  // C1 control
}

// ---- ids ----

TEST(M3uIds, KeyIdsSeriesAndCategoryIds) {
    EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bull);
    // Fixed numbers pin the result, so a change to the hashing or to the range of ids shows up
    // here.
    EXPECT_EQ(m3u_key_id("abc"), 1930849880725323ull);
    EXPECT_EQ(m3u_category_id("movie", "Action"), "956936218366621");
    // Letter case does not matter, but the kind is part of the key, so a live and a movie category
    // of the same name stay apart.
    EXPECT_EQ(m3u_category_id("movie", "ACTION"), "956936218366621");
    EXPECT_NE(m3u_category_id("live", "Action"), m3u_category_id("movie", "Action"));
    // Full Unicode lower-casing: a capital sigma at the end of a word becomes
    // the final small sigma; a dotted capital I becomes i and a combining dot.
    EXPECT_EQ(m3u_series_id("\u039F\u0394\u039F\u03A3", "x"), m3u_series_id("\u03BF\u03B4\u03BF\u03C2", "x"));
    // Lower-casing looks at the position in the word: the capital sigma at the end equals the
    // final form, not the ordinary one.
    EXPECT_NE(m3u_series_id("\u039F\u0394\u039F\u03A3", "x"), m3u_series_id("\u03BF\u03B4\u03BF\u03C3", "x"));
    EXPECT_EQ(m3u_category_id("live", "\u0130"), m3u_category_id("live", "i\u0307"));
    EXPECT_EQ(m3u_series_id("Show", "Drama"), m3u_series_id("SHOW", "drama"));
}

TEST(M3uYears, LastPlausibleBracketedYear) {
    // 1899 and 2100 fall outside the accepted years, which leaves 2001 although it is not the last
    // bracket.
    EXPECT_EQ(find_title_year("(1899) A (2001) B (2100)"), 2001u);
    // The closing bracket must be of the same kind as the opening one.
    EXPECT_EQ(find_title_year("(1999]"), std::nullopt);
    EXPECT_EQ(find_title_year("(199)"), std::nullopt);
    EXPECT_EQ(find_title_year("Film [2019] (2020)"), 2020u);
}

TEST(M3uEpisodes, PatternForms) {
    // Some text must stand before the marker, and the separators between the two are trimmed:
    // "Show - S01E02" gives "Show". After S01E02 a dot may follow but not a letter. The 1x02 form
    // is narrower: it needs a small x and does not match with "(2019)" behind it. The accented
    // word is recognised in composed and in combining form.
    struct Case {
        std::string name;
        // No value means the name is not an episode, and the two numbers are then not compared.
        std::optional<std::string> series;
        std::uint32_t season = 0, episode = 0;
    } cases[] = {
        {"Show S01E02", "Show", 1, 2},
        {"Show - S01E02", "Show", 1, 2},
        {"Show.S01E02.720p", "Show", 1, 2},
        {"Show S01E02x", std::nullopt},
        {"Show 1x02", "Show", 1, 2},
        {"Show 1x02 (2019)", std::nullopt},
        {"Show 1X02", std::nullopt},
        {"Saison 2 Épisode 5", std::nullopt},
        {"Les Bleus Saison 2 Épisode 5", "Les Bleus", 2, 5},
        {"Les Bleus saison 2, episode 15", "Les Bleus", 2, 15},
        {"Serie (S3 Ep 12)", "Serie", 3, 12},
        {"Serie s03.e0012", "Serie", 3, 12},
        {"Serie S2 E\xCC\x81pisode 4", "Serie", 2, 4},  // E and a combining acute accent
        {"Serie S2 e\xCC\x81pisode 4", "Serie", 2, 4},
        {"Serie S2 \xC3\x89PISODE 4", "Serie", 2, 4},
        {"Show: S10E100 |", "Show", 10, 100},
        {"NoMarkerHere", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_episode(c.name);
        // Both sides must agree on presence, so the lines after the skip can read both values.
        ASSERT_EQ(found.has_value(), c.series.has_value());
        if (!found) continue;
        EXPECT_EQ(found->series_name, *c.series);
        EXPECT_EQ(found->season, c.season);
        EXPECT_EQ(found->episode, c.episode);
    }
}

// ---- the classifier ----

struct Load {
    // Carried from one add() to the next: this is how a later entry finds its id taken or is
    // recognised as a duplicate. Tests that need a clean count create a new Load.
    IdSet used, seen;
    M3uLoadStats stats;
    // No value means the entry was skipped, with the reason counted in stats. Without an extinf
    // text the entry has no title or attributes.
    std::optional<M3uEntry> add(const std::string& url, const std::string& extinf = "") {
        PendingM3uEntry pending;
        if (!extinf.empty()) pending = parse_extinf(extinf);
        return classify_m3u_entry(url, std::move(pending), used, seen, stats);
    }
};

TEST(M3uClassifier, KindsNamesAndYears) {
    // A live, movie or series folder in the path decides the kind before the title is considered,
    // so an episode marker under /movie/ stays a movie. Otherwise .ts is live whatever the title
    // says, while .m3u8 becomes a movie when the title has a year. The name is the title, then
    // tvg-name, then the decoded file name without its extension. The year is set for movies, not
    // for live entries.
    struct Case {
        std::string url, extinf;
        M3uEntryKind kind;
        std::string name;
        std::optional<std::uint32_t> year;
        std::optional<std::string> series;
    } cases[] = {
        {"http://h/x.m3u8", ":-1,News", M3uEntryKind::Live, "News", {}, {}},
        {"http://h/y.m3u8", ":-1,Film (2019)", M3uEntryKind::Movie, "Film (2019)", 2019u, {}},
        {"http://h/a.mkv", ":-1,Show S01E02", M3uEntryKind::Series, "Show S01E02", {}, "Show"},
        {"http://h/b.mp4", ":-1,Show 1x02 (2019)", M3uEntryKind::Movie, "Show 1x02 (2019)", 2019u, {}},
        {"http://h/c.ts", ":-1,Film (2019)", M3uEntryKind::Live, "Film (2019)", {}, {}},
        {"http://h/live/u/p/123.ts", ":-1,Film S01E01 (2019)", M3uEntryKind::Live, "Film S01E01 (2019)", {}, {}},
        {"http://h/movie/u/p/7.mkv", ":-1,Show S01E02", M3uEntryKind::Movie, "Show S01E02", {}, {}},
        {"http://h/series/u/p/9.mkv", ":-1,No marker", M3uEntryKind::Series, "No marker", {}, {}},
        {"http://h/d", ":-1 tvg-name='From tvg',", M3uEntryKind::Live, "From tvg", {}, {}},
        {"http://h/my file.ts", "", M3uEntryKind::Live, "my file", {}, {}},
        {"http://h/e.mp4", ":-1,Plain", M3uEntryKind::Movie, "Plain", {}, {}},
    };
    // One Load serves the whole table, so each row needs its own address or it would be skipped as
    // a duplicate.
    Load load;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.extinf);
        auto e = load.add(c.url, c.extinf);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->name, c.name);
        EXPECT_EQ(e->year, c.year);
        EXPECT_EQ(e->series_name, c.series);
    }
    Load spaced;
    auto e = spaced.add("http://h/my file.ts");
    ASSERT_TRUE(e);
    // The stored address has the space encoded, while the name taken from it keeps the plain
    // space.
    EXPECT_EQ(e->url, "http://h/my%20file.ts");
}

TEST(M3uClassifier, IdsFromPanelNumbersAndStreamKeys) {
    Load load;
    // A number at the end of a panel path is used as the id while it is free.
    EXPECT_EQ(load.add("http://h/live/u/p/123.ts")->id, 123u);
    // 123 is taken: the hashed id of the stream key.
    EXPECT_EQ(load.add("http://h2/live/u/p/123.ts")->id, m3u_key_id("h2/live/u/p/123.ts"));
    EXPECT_EQ(load.add("http://h/u/p/456")->id, 456u);
    // 456 went to the entry above, so this one gets the hashed id of its stream key, extension
    // included.
    EXPECT_EQ(load.add("http://h/u/p/456.mp4")->id, m3u_key_id("h/u/p/456.mp4"));
    // Zero is not accepted as a panel number.
    EXPECT_EQ(load.add("http://h/u/p/0")->id, m3u_key_id("h/u/p/0"));
    // The stream key drops scheme, user, fragment and the token, lower-cases the host but not the
    // path, and sorts the query: b=2, a=1 becomes a=1&b=2.
    EXPECT_EQ(load.add("http://User@Host:8080/Path/a.m3u8?b=2&token=zz&a=1#frag")->id,
              m3u_key_id("host:8080/Path/a.m3u8?a=1&b=2"));
    // Empty query parts vanish, and volatile names are recognised in any letter case.
    EXPECT_EQ(load.add("http://h/q.m3u8?b=2&&a=1&X-Amz-Date=1&TOKEN=v")->id, m3u_key_id("h/q.m3u8?a=1&b=2"));
    EXPECT_EQ(load.add("http://h/end.m3u8?")->id, m3u_key_id("h/end.m3u8"));
    // Falling back from a taken panel number to the hash is not counted as a collision.
    EXPECT_EQ(load.stats.skipped.id_collisions, 0u);

    // Two addresses that differ only in a volatile parameter share a stream key.
    Load tokens;
    const std::uint64_t first = tokens.add("http://h/a.m3u8?token=1")->id;
    // A taken hashed id moves on by one; at 2^53 it starts again from kHashedIdBase, so hashed ids
    // stay below that bound.
    EXPECT_EQ(tokens.add("http://h/a.m3u8?token=2")->id, first + 1 < (1ull << 53) ? first + 1 : kHashedIdBase);
    EXPECT_EQ(tokens.stats.skipped.id_collisions, 1u);
    // Together with the two above this makes 65 entries on one key: the first plus 64 steps to a
    // free id.
    for (int k = 3; k <= 65; ++k) ASSERT_TRUE(tokens.add("http://h/a.m3u8?token=" + std::to_string(k)));
    EXPECT_FALSE(tokens.add("http://h/a.m3u8?token=66"));  // the 66th sharing one key
    EXPECT_EQ(tokens.stats.skipped.ids_exhausted, 1u);
}

TEST(M3uClassifier, SkipsAndDuplicates) {
    Load load;
    ASSERT_TRUE(load.add("https://B@H/x#f"));
    // A duplicate of the line above: scheme, user, host case and fragment do not tell two entries
    // apart.
    EXPECT_FALSE(load.add("http://a@h/x"));
    EXPECT_EQ(load.stats.skipped.duplicates, 1u);
    auto upper = load.add("HTTP://H/a.ts");
    ASSERT_TRUE(upper);
    // The scheme is lower-cased in the stored address, but the host keeps its case; it is folded
    // only for comparison.
    EXPECT_EQ(upper->url, "http://H/a.ts");

    struct Skip {
        std::string url;
        // A pointer to member lets each row name the counter that must rise. The rtmp address with
        // a space in its host counts as unreadable, not as non_http, so readability is tested
        // first.
        std::uint64_t M3uLoadStats::Skipped::*counter;
    } skips[] = {
        {"rtmp://h/live", &M3uLoadStats::Skipped::non_http},
        {"garbage", &M3uLoadStats::Skipped::unreadable},
        {"rtmp://my host/x", &M3uLoadStats::Skipped::unreadable},
        {"http://my host/x", &M3uLoadStats::Skipped::unreadable},
        {"http://h/a\tb", &M3uLoadStats::Skipped::unreadable},
        {"http://h/a\xC2\xA0" "b", &M3uLoadStats::Skipped::unreadable},
        {"http://", &M3uLoadStats::Skipped::unreadable},
        {"http://user@/x", &M3uLoadStats::Skipped::unreadable},
        {"http://h/" + std::string(8193 - 9, 'a'), &M3uLoadStats::Skipped::unreadable},
    };
    for (const auto& s : skips) {
        SCOPED_TRACE(s.url);
        // A new Load for each row, so its counter starts at 0 and must be exactly 1 afterwards.
        Load fresh;
        EXPECT_FALSE(fresh.add(s.url));
        EXPECT_EQ(fresh.stats.skipped.*(s.counter), 1u);
    }
    Load sized;
    EXPECT_TRUE(sized.add("http://h/" + std::string(8192 - 9, 'a')));
}

TEST(M3uClassifier, OptionsGroupsLogosAndNumbers) {
    Load load;
    // What follows the first bar is split at "&" and percent-decoded, and the stored address ends
    // before the bar.
    auto e = load.add("http://h/a.ts|User-Agent=VLC%2F3.0&Referer=x", ":-1,A");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->user_agent, "VLC/3.0");
    EXPECT_EQ(e->referrer, "x");
    EXPECT_EQ(e->url, "http://h/a.ts");

    PendingM3uEntry pending;
    pending.referrer = "from-vlcopt";
    pending.user_agent = "ua-vlcopt";
    // The last Referer decodes to a control character. The entry then keeps the value it had
    // before, not the earlier "ok".
    auto f = classify_m3u_entry("http://h/b.ts|Referer=ok&Referer=a%01b", pending, load.used, load.seen, load.stats);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->referrer, "from-vlcopt");
    EXPECT_EQ(f->user_agent, "ua-vlcopt");
    // A second bar belongs to the value.
    EXPECT_EQ(load.add("http://h/c.ts|User-Agent=A|B")->user_agent, "A|B");
    // With no earlier value to keep, a bad one leaves the field empty.
    EXPECT_EQ(load.add("http://h/c2.ts|Referer=a%01b")->referrer, std::nullopt);

    EXPECT_EQ(load.add("http://h/d.ts", ":-1," + std::string(600, 't'))->name.size(), 512u);
    EXPECT_EQ(load.add("http://h/e.ts", ":-1 group-title='" + std::string(300, 'g') + "',x")->group.size(), 256u);

    PendingM3uEntry grouped = parse_extinf(":-1 group-title='  ',x");
    grouped.group = "From EXTGRP";
    // A blank group-title counts as missing, so the group set separately is used.
    EXPECT_EQ(classify_m3u_entry("http://h/f.ts", grouped, load.used, load.seen, load.stats)->group, "From EXTGRP");

    // A tvg-logo that is present but not http ends the search; the logo attribute is tried only
    // when tvg-logo is empty, as the next line shows.
    EXPECT_EQ(load.add("http://h/g.ts", ":-1 tvg-logo='ftp://h/l.png' logo='http://h/l.png',x")->logo, std::nullopt);
    EXPECT_EQ(load.add("http://h/h.ts", ":-1 tvg-logo='' logo='http://h/l.png',x")->logo, "http://h/l.png");

    // A decimal comma reads as a point, so "12,5" is 12.5. Negative, non-finite and hexadecimal
    // texts give no number, while a leading blank or plus sign is accepted.
    struct Number {
        std::string text;
        std::optional<double> value;
    } numbers[] = {{"12,5", 12.5}, {"-3", {}}, {"abc", {}}, {"inf", {}}, {"NaN", {}}, {"1e2", 100.0},
                   {"+4", 4.0},    {".5", 0.5}, {"5.", 5.0}, {"0x10", {}}, {" 7", 7.0}};
    // Makes each address different; a repeated one would be skipped and leave no entry to read.
    int k = 0;
    for (const auto& n : numbers) {
        SCOPED_TRACE(n.text);
        auto entry = load.add("http://h/n" + std::to_string(k++) + ".ts", ":-1 tvg-chno='" + n.text + "',x");
        EXPECT_EQ(entry->channel_number, n.value);
    }
    EXPECT_EQ(load.add("http://h/tv.ts", ":-1 tvg-id='abc.fr',x")->tvg_id, "abc.fr");
}

}  // namespace
}  // namespace zoq::m3u
