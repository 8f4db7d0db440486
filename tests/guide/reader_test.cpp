// The XMLTV reader end to end on real catalogue files: window and text rules,
// failures that keep the old guide, gzip members, slips, caps, real guides.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "guide/sync_run.hpp"
#include "guide/xmltv_time.hpp"
#include "guide_fixtures.hpp"

namespace zoq::guide {
namespace {

using test::kNow;
using test::programme_xml;

// A function-local static is built on first use, whatever the order in which globals are
// initialised. It outlives each test, so a test that counts lines clears it first.
std::vector<std::string>& captured_logs() {
    static std::vector<std::string> lines;
    return lines;
}
std::mutex g_log_mutex;
// The sink handed to core::log. It builds its own string from the view, so a stored line stays
// valid after the call returns.
void capture(std::string_view line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    captured_logs().emplace_back(line);
}

// Each test gets its own directory with one database and one guide file. read() runs the whole
// pass on bytes given in memory, and value() and has_staging() then look at what the pass left in
// the database. A second read() in the same test overwrites the guide file but keeps the database,
// so a failed read can be tried on top of an older guide.
class GuideReader : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.path() / test::kGuideDbName;
        file_ = dir_.path() / "guide.xml";
        // The abort flag is shared by the whole process, so one left set by an earlier test would
        // end the reads here with the abort error.
        core::EPG_ABORT_REQUESTED.store(false);
    }
    // `now` places the window: a programme stays when it stops after now - 3600 and starts before
    // now + 604800. The size passed is that of the file as stored, so for a gzip guide it is the
    // compressed size.
    Result<XmltvParseCounts> read(const std::string& bytes, std::int64_t now = kNow, core::App* app = nullptr) {
        test::write_bytes(file_, bytes);
        return parse_epg_file_blocking(app, file_, db_, bytes.size(), XmltvReadOptions{now});
    }
    std::string value(const std::string& sql) { return test::sql_value(db_, sql); }
    // Looks in the schema and not at rows, so an empty staging table left behind counts too.
    bool has_staging() { return value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'epg_programs_staging'") != "0"; }

    test::TempDir dir_;
    std::filesystem::path db_, file_;
};

TEST_F(GuideReader, KeepsProgrammesInsideTheWindowWithTheTextRules) {
    // With no catalogue channel there are no links, and without links the reader stores programmes
    // of channels nothing links to, even undeclared ones. That is why epg_filtered ends at 0 and
    // the row for "c\xFF" can exist below.
    test::make_catalog(db_, {});
    const std::string c = "c1";
    // An id of 257 bytes is refused in both places: its channel gets no row, which leaves four of
    // the five declared, and its programme is not stored.
    const std::string long_id(257, 'x');
    std::string body = test::channel_xml("c1", "Canal Sud");
    // The first display-name decides, even when blank: c2 ends with an empty name although its
    // second one has text, and c3 keeps "Canal Sud", not "Canal Sud HD".
    body += "<channel id=\"c2\"><display-name>  </display-name><display-name>Canal Sud</display-name></channel>\n";
    body += "<channel id=\"c3\"><display-name>Canal Sud</display-name><display-name>Canal Sud HD</display-name></channel>\n";
    body += "<channel id=\"a&amp;b\"><display-name>Amp</display-name></channel>\n";
    body += "<channel id=\"" + long_id + "\"><display-name>Long</display-name></channel>\n";
    const std::int64_t T = kNow;
    std::int64_t s = T;  // distinct start times for rows that should all stay
    // Each call moves the start on by 60 s, because a later row with the same channel and start
    // replaces the earlier one. Twelve calls reach T + 720, well before the deliberate repeat at T
    // + 5000.
    auto at = [&](const std::string& inner) { s += 60; return programme_xml(c, s, s + 30, inner); };
    // Both edges of the window, one second apart: a stop at T - 3600 is out and T - 3599 is in, a
    // start at T + 604800 is out and T + 604799 is in.
    body += programme_xml(c, T - 7200, T - 3600, "<title>stop-out</title>");
    body += programme_xml(c, T - 7200, T - 3599, "<title>stop-in</title>");
    body += programme_xml(c, T + 604800, T + 604900, "<title>start-out</title>");
    body += programme_xml(c, T + 604799, T + 604900, "<title>start-in</title>");
    body += at("");
    body += at("<title>   </title>");
    body += programme_xml("", T + 10, T + 20, "<title>no channel</title>");
    body += programme_xml(long_id, T + 10, T + 20, "<title>long channel</title>");
    body += "<programme start=\"2024xx\" stop=\"" + test::xmltv_time(T + 100) + "\" channel=\"c1\"><title>bad start</title></programme>\n";
    body += at("<title><![CDATA[cdata]]></title>");
    // A lone E9 byte is not valid UTF-8. A title is not repaired and its programme is dropped,
    // unlike the channel id "c\xFF" further down, whose bad byte is replaced.
    body += at("<title>caf\xE9</title>");
    // An element without content, then a programme whose end tag is missing when the next one
    // starts. Neither gives a row.
    body += "<programme start=\"" + test::xmltv_time(T) + "\" stop=\"" + test::xmltv_time(T + 9) + "\" channel=\"c1\"/>\n";
    body += "<programme start=\"" + test::xmltv_time(T + 1) + "\" stop=\"" + test::xmltv_time(T + 9) + "\" channel=\"c1\"><title>unfinished</title>\n";
    body += at("<title>News</title><title>Journal</title>");
    body += at("<title>Foo<i>x</i>Bar</title>");
    body += at("<title>" + std::string(1100, 'a') + "</title>");
    body += at("<title>" + std::string(1023, 'b') + "\xC3\xA9" + "</title>");
    body += at("<title>&amp; &#233;&#xE9; &nbsp; &#xD800; &#+65; AT&T</title>");
    body += at("<title>desc</title><desc>  Hello\r\nWorld </desc>");
    body += at("<title>blank desc</title><desc> </desc>");
    body += at("<title>plain desc</title><desc>Tom &amp; Jerry</desc>");
    body += programme_xml("c\xFF", T + 10, T + 20, "<title>repaired channel</title>");
    body += programme_xml(c, T + 5000, T + 6000, "<title>first</title>");
    body += programme_xml(c, T + 5000, T + 6000, "<title>second</title>");
    auto counts = read(test::guide_doc(body));
    ASSERT_TRUE(counts.ok()) << counts.error();
    // Of the 24 programmes in the body, 13 are counted as kept and 9 as filtered out, so two are
    // in neither count.
    EXPECT_EQ(counts->programs_count, 13u);  // 12 rows, the repeated start counted twice
    // These are the two ids that stored programmes carry, c1 and the repaired one, and not the
    // four rows of epg_channels.
    EXPECT_EQ(counts->channels_count, 2u);
    EXPECT_EQ(counts->filtered_out, 9u);
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs"), "12");
    // char(65533) is U+FFFD, the replacement character put in place of the FF byte.
    EXPECT_EQ(value("SELECT title FROM epg_programs WHERE channel_id = 'c' || char(65533)"), "repaired channel");
    auto title_at = [&](std::int64_t start) {
        return value("SELECT title FROM epg_programs WHERE start_ts = " + std::to_string(start));
    };
    // stop-out has the same channel and start as stop-in, so this row alone would not show that
    // stop-out was dropped; the counts above do.
    EXPECT_EQ(title_at(T - 7200), "stop-in");
    EXPECT_EQ(title_at(T + 604799), "start-in");
    EXPECT_EQ(title_at(T + 5000), "second");
    // Repeated titles are joined with nothing between them, while a child element ends the text:
    // "x" and "Bar" are lost after "Foo".
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs WHERE title IN ('NewsJournal', 'Foo')"), "2");
    EXPECT_EQ(value("SELECT length(title) FROM epg_programs WHERE title LIKE 'aaa%'"), "1024");
    // The cap is 1024 bytes. 1023 'b' and a two-byte é make 1025, and a cut at 1024 would halve
    // the é, so the whole character goes and 1023 bytes stay. The cast to BLOB makes length()
    // count bytes instead of characters.
    EXPECT_EQ(value("SELECT length(CAST(title AS BLOB)) FROM epg_programs WHERE title LIKE 'bbb%'"), "1023");
    // &amp; and numeric references are decoded, and "&#+65;" passes as 65, "A". What cannot be
    // decoded stays as written: the HTML name &nbsp;, the surrogate D800, which is no character,
    // and the bare & of AT&T.
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs WHERE title = '& éé &nbsp; &#xD800; A AT&T'"), "1");
    EXPECT_EQ(value("SELECT description FROM epg_programs WHERE title = 'desc'"), "Hello\nWorld");
    // A description that is blank after trimming is stored as NULL, not as an empty string.
    EXPECT_EQ(value("SELECT description FROM epg_programs WHERE title = 'blank desc'"), "NULL");
    EXPECT_EQ(value("SELECT description FROM epg_programs WHERE title = 'plain desc'"), "Tom & Jerry");
    auto channels = test::sql_rows(db_, "SELECT id, display_name FROM epg_channels ORDER BY rowid");
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[1], (std::vector<std::string>{"c2", ""}));
    EXPECT_EQ(channels[2], (std::vector<std::string>{"c3", "Canal Sud"}));
    // Channel ids are stored as written in the file: the entity is not decoded, as it would be in
    // a title.
    EXPECT_EQ(channels[3][0], "a&amp;b");
    EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'epg_filtered'"), "0");
    EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'epg_sync_status'"), "complete");
    EXPECT_FALSE(has_staging());
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_epg_start', 'idx_epg_channel_stop')"), "2");
}

// The bad guides run one after the other on the same database, so each case also relies on the one
// before it having changed nothing.
TEST_F(GuideReader, AFailedReadKeepsTheOldGuideChannelsAndLinks) {
    test::make_catalog(db_, {{1, "Canal Sud", "", "", ""}, {2, "Autre", "", "", ""}});
    const std::string good = test::guide_doc(test::channel_xml("c1", "Canal Sud") + test::channel_xml("c2", "Autre") +
                                             programme_xml("c1", kNow, kNow + 60, "<title>old</title>"));
    ASSERT_TRUE(read(good).ok());
    ASSERT_EQ(value("SELECT matched_epg_id FROM live WHERE id = 1"), "c1");
    // Live channel 1 is now linked, so the reader keeps programmes of linked channels and marks
    // the guide as filtered.
    ASSERT_EQ(value("SELECT value FROM meta WHERE key = 'epg_filtered'"), "1");

    // Moves the name "Canal Sud" from c1 to c9. A failed read that still saved its channels or
    // redid the links would show at once: c1 would be called "Zzz" and live channel 1 would point
    // to c9.
    const std::string other_channels = test::channel_xml("c1", "Zzz") + test::channel_xml("c9", "Canal Sud");
    struct Case {
        std::string name, bytes, error;
        // True when the parser's own words follow the fixed part of the error, so just the
        // beginning is compared.
        bool prefix = false;
    };
    std::vector<Case> cases = {
        {"empty file", "", "EPG file incomplete (cut after 0 programs)"},
        {"cut before </tv>",
         "<tv>" + other_channels + programme_xml("c9", kNow, kNow + 60, "<title>a</title>") +
             programme_xml("c9", kNow + 60, kNow + 120, "<title>b</title>"),
         "EPG file incomplete (cut after 2 programs)"},
        {"no channel", test::guide_doc(programme_xml("c1", kNow, kNow + 60, "<title>a</title>")),
         "EPG: the guide received lists no channel, old guide kept"},
        {"unlinked programmes only",
         test::guide_doc(other_channels + programme_xml("c1", kNow, kNow + 60, "<title>a</title>")),
         "EPG: the guide received holds no program, old guide kept"},
        {"unclosed comment", test::guide_doc(other_channels) + "<!-- ", "EPG file unreadable after 0 programs: ", true},
        {"channel end over the limit", "", "", false},
    };
    cases.pop_back();
    for (const Case& c : cases) {
        auto r = read(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        if (c.prefix) {
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name;
        } else {
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
        // group_concat shows each row: one programme "a" left beside the old one would give a text
        // such as "old,a".
        EXPECT_EQ(value("SELECT group_concat(title) FROM epg_programs"), "old") << c.name;
        EXPECT_EQ(value("SELECT group_concat(id || '=' || display_name) FROM epg_channels"), "c1=Canal Sud,c2=Autre")
            << c.name;
        EXPECT_EQ(value("SELECT matched_epg_id FROM live WHERE id = 1"), "c1") << c.name;
        EXPECT_FALSE(has_staging()) << c.name;
    }

    core::EPG_ABORT_REQUESTED.store(true);
    // This guide would be accepted without the abort: c9 carries the linked name and its programme
    // lies in the window. The old title survives because of the flag alone.
    auto aborted = read(test::guide_doc(other_channels + programme_xml("c9", kNow, kNow + 60, "<title>a</title>")));
    core::EPG_ABORT_REQUESTED.store(false);
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error(), "EPG sync aborted by user");
    EXPECT_EQ(value("SELECT group_concat(title) FROM epg_programs"), "old");
    EXPECT_EQ(value("SELECT matched_epg_id FROM live WHERE id = 1"), "c1");
    EXPECT_FALSE(has_staging());
}

TEST_F(GuideReader, ReadsConcatenatedGzipMembersWithProgress) {
    test::make_catalog(db_, {});
    std::string body = test::channel_xml("c1", "One");
    // 12000 programmes of 30 s span 360000 s, less than the 604800 s of the window, so none is
    // filtered out.
    for (int i = 0; i < 12000; ++i) body += programme_xml("c1", kNow + i * 30, kNow + i * 30 + 30, "<title>p</title>");
    const std::string doc = test::guide_doc(body);
    // The split takes no notice of tags, so the parser has to receive both members as one unbroken
    // text.
    const std::size_t half = doc.size() / 2;
    const std::string gz = test::gzip_member(doc.substr(0, half)) + test::gzip_member(doc.substr(half));
    test::EventLog events;
    auto counts = read(gz, kNow, &events.app());
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->programs_count, 12000u);
    auto progress = events.progress();
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(std::get<0>(progress[0]), "parse");
    EXPECT_EQ(std::get<2>(progress[0]), 5000u);
    EXPECT_EQ(std::get<2>(progress[1]), 10000u);
    for (auto& [phase, percent, count] : progress) {
        if (phase == "parse") {
            // 100 percent is left to the insert phase, which comes after the parse.
            EXPECT_LE(percent, 99u);
        }
    }
    EXPECT_EQ(progress.back(), std::make_tuple(std::string("insert"), 100u, 12000ull));

    // A member cut short is a corrupt stream, not an early end.
    std::string cut = test::gzip_member(doc);
    // A gzip member ends with 8 bytes of checksum and length, so cutting 10 bytes also takes the
    // end of the compressed data.
    cut.resize(cut.size() - 10);
    auto r = read(cut);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("EPG file unreadable after"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("corrupt gzip stream"), std::string::npos) << r.error();
}

// A gzip guide of many empty members gives the parser no byte for a long
// time, so neither its event nor its byte polls come: the decoder asks for
// the abort at the end of each member. With the abort asked, the rest of the
// file (here a member cut short, which would fail the pass) is never reached.
TEST_F(GuideReader, AbortIsSeenBetweenEmptyGzipMembers) {
    test::make_catalog(db_, {});
    const std::string doc = test::guide_doc(test::channel_xml("c1", "One") +
                                            programme_xml("c1", kNow, kNow + 60, "<title>a</title>"));
    const std::string empty = test::gzip_member("");
    std::string gz = test::gzip_member(doc.substr(0, 40));
    gz.reserve(gz.size() + 100000 * empty.size() + 64);
    for (int i = 0; i < 100000; ++i) gz += empty;
    gz += test::gzip_member(doc.substr(40)).substr(0, 20);

    core::EPG_ABORT_REQUESTED.store(true);
    auto aborted = read(gz);
    core::EPG_ABORT_REQUESTED.store(false);
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error(), "EPG sync aborted by user");
    EXPECT_FALSE(has_staging());

    // The same bytes without the abort do reach the cut member and fail there, which proves that
    // the first run stopped before it.
    auto whole = read(gz);
    ASSERT_FALSE(whole.ok());
    EXPECT_NE(whole.error().find("corrupt gzip stream"), std::string::npos) << whole.error();
}

TEST_F(GuideReader, SkipsUpToFiveSlipsLoudlyAndCountsTheRest) {
    test::make_catalog(db_, {});
    core::log::install(core::log::Filter::parse(""), false);
    core::log::set_sink(capture);
    auto doc_with = [](int slips) {
        std::string body = test::channel_xml("c1", "One");
        // A "<" followed by a space cannot open a tag, so each of these lines is one slip. They
        // stand before the programme, hence "after 0 programs" in the warnings.
        for (int i = 0; i < slips; ++i) body += "< stray " + std::to_string(i) + "\n";
        body += programme_xml("c1", kNow, kNow + 60, "<title>a</title>");
        return test::guide_doc(body);
    };
    for (int slips : {5, 6}) {
        captured_logs().clear();
        ASSERT_TRUE(read(doc_with(slips)).ok());
        int warnings = 0;
        bool summary = false;
        for (const auto& line : captured_logs()) {
            if (line.find("[EPG] XML slip skipped after 0 programs") != std::string::npos) ++warnings;
            if (line.find("[EPG] 6 XML slips skipped in all") != std::string::npos) summary = true;
        }
        // Five warnings in both rounds: the sixth slip gets no line of its own and shows up in the
        // closing total.
        EXPECT_EQ(warnings, 5);
        EXPECT_EQ(summary, slips == 6);
    }
    // The sink is shared by the process; without this, later tests would go on adding to
    // captured_logs().
    core::log::set_sink(nullptr);
}

TEST_F(GuideReader, ChannelAndTextRunCaps) {
    test::make_catalog(db_, {});
    auto channels = [](int n) {
        std::string body;
        body.reserve(n * 60);
        for (int i = 0; i < n; ++i) body += "<channel id=\"ch" + std::to_string(i) + "\"><display-name>n</display-name></channel>";
        return body;
    };
    // Needed for the accepted case: a guide with channels but no programme to keep is refused for
    // that reason.
    const std::string programme = programme_xml("ch1", kNow, kNow + 60, "<title>a</title>");
    auto ok = read(test::guide_doc(channels(100000) + programme));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_channels"), "100000");
    auto over = read(test::guide_doc(channels(100001) + programme));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "EPG: the guide received lists more than 100000 channels, old guide kept");

    // "<x>" leaves two bytes after its "<"; the run then makes 16 MiB exactly.
    auto run_doc = [&](std::size_t run) {
        return "<tv>" + test::channel_xml("c1", "One") + "<x>" + std::string(run, 'a') + "</x>" +
               programme_xml("c1", kNow, kNow + 60, "<title>a</title>") + "</tv>";
    };
    auto fits = read(run_doc((16u << 20) - 2));
    EXPECT_TRUE(fits.ok()) << fits.error();
    // One byte more than above: 16777215 + 2 = 16777217, just past 16 MiB. The run stands before
    // the programme, so the error counts 0 programs.
    auto endless = read(run_doc((16u << 20) - 1));
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error(), "EPG file unreadable after 0 programs: EPG file holds an endless text");
}

// The first start time of a guide file, as "now" for its window.
std::int64_t first_start(const std::string& bytes) {
    std::smatch m;
    // The match points into this string, so it has to be a named copy that lives until m[1] is
    // read. A start attribute beyond the first MiB is not found, and the result is then 0.
    std::string head = bytes.substr(0, 1 << 20);
    if (!std::regex_search(head, m, std::regex("start=\"([^\"]+)\""))) return 0;
    return parse_xmltv_time(m[1].str()).value();
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(GuideReader, RealGuides) {
    const std::filesystem::path root = "/work/shared/realdata/xmltv";
    if (!std::filesystem::exists(root)) GTEST_SKIP() << "no real guides on this machine";
    test::make_catalog(db_, {});
    struct Case {
        const char* file;
        bool ok;
        const char* error = "";
    };
    const Case cases[] = {
        {"iptv-org_epg_tvplus.com.tr_2024-12-16.xml", true},
        {"iptv-org_epg_guide_ru_2021.xml", true},  // raw "&" in names: text to this reader
        // Every stop time is "null": nothing to keep, the old guide stays.
        {"iptv-org_epg_tvguide.co.uk_2021.xml", false, "EPG: the guide received holds no program, old guide kept"},
        {"iptv-org_epg_programme-tv.net_2021.xml", true},
        {"gz/iptv-org_epg_site-epgshare01_content_2025-02-08.xml.gz", true},
        {"gz/iptv-org_epg_site-iptvx.one_content_2025-01-13.xml.gz", true},
        {"gz/iptv-org_epg_site-iptvx.one_content_2026-04-14_CORRUPT.xml.gz", false, "EPG file unreadable after"},
    };
    for (const Case& c : cases) {
        const std::string bytes = slurp(root / c.file);
        std::string plain = bytes;
        if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0x1F) {
            // The window is placed at the guide's first programme.
            plain.clear();
            z_stream z{};
            // 15 asks for the largest window, and adding 16 makes zlib expect a gzip header and
            // trailer.
            inflateInit2(&z, 15 + 16);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            z.avail_in = static_cast<uInt>(bytes.size());
            char out[65536];
            int rc;
            // Goes on while inflate returns Z_OK, so it stops at the end of the first member or at
            // an error. The output up to there serves just to find the first start time; read()
            // still gets the original bytes.
            do {
                z.next_out = reinterpret_cast<Bytef*>(out);
                z.avail_out = sizeof out;
                rc = inflate(&z, Z_NO_FLUSH);
                plain.append(out, sizeof out - z.avail_out);
            } while (rc == Z_OK);
            inflateEnd(&z);
        }
        // With `now` one hour after the first start, the lower edge of the window falls exactly on
        // that start, so the first programme stays if it stops later than it starts.
        auto r = read(bytes, first_start(plain) + 3600);
        EXPECT_EQ(r.ok(), c.ok) << c.file << ": " << (r.ok() ? "ok" : r.error());
        if (r.ok()) {
            EXPECT_GT(r->programs_count, 0u) << c.file;
        } else {
            // rfind with position 0 tests how the text starts, so "EPG file unreadable after" fits
            // whatever count and reason follow it.
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        }
        EXPECT_FALSE(has_staging());
    }
}

}  // namespace
}  // namespace zoq::guide
