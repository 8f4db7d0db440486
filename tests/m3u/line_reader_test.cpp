// The line reader over real files: directive handling (BOM, blank lines, CRLF,
// lower-case directives, double #EXTINF, #EXTGRP and #EXTVLCOPT before the
// #EXTINF), the line length limit, a last line without line feed, two gzip
// members, the decompressed budget, the entry cap and the stop polls, and
// the entry data JSON and live sort orders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness_client.hpp"
#include "m3u/catalog_load.hpp"
#include "m3u/line_reader.hpp"
#include "m3u_support.hpp"

namespace zoq::m3u {
namespace {

struct Read {
    std::vector<M3uEntry> written;
    std::vector<std::uint64_t> ordinals;
    std::uint64_t ordinal = 0;
    std::function<bool()> stop;
    Result<M3uLoadStats> stats = fail("not read");

    explicit Read(const std::filesystem::path& file, std::function<bool()> stop_when = {}) : stop(std::move(stop_when)) {
        auto stream = open_list_reader(file, stop);
        if (!stream) {
            stats = stream.err();
            return;
        }
        ReadContext context;
        context.ordinal = &ordinal;
        context.stop = stop;
        context.write = [this](const M3uEntry& e, std::uint64_t ord, M3uLoadStats&) -> std::optional<std::string> {
            written.push_back(e);
            ordinals.push_back(ord);
            return std::nullopt;
        };
        stats = read_m3u_lines(std::move(stream).value(), context);
    }
};

TEST(M3uLineReader, DirectivesAndLines) {
    test::TempDir dir;
    const auto file = dir.path() / "list.m3u";
    test::write_file(file,
                     "\xEF\xBB\xBF\r\n\r\n  #EXTM3U url-tvg=\"http://g/a.xml\"\r\n"
                     "#extinf:-1 group-title=\"News\",One\r\n"
                     "http://h/1.ts\r\n"
                     "#EXTINF:-1,Lost\n"
                     "#EXTINF:-1,Two\n"
                     "http://h/2.ts\n"
                     "#EXTGRP:Grouped\n"
                     "#EXTVLCOPT:http-user-agent=UA/1\n"
                     "#EXTINF:-1,Three\n"
                     "#EXTVLCOPT:http-referrer=http://ref/\n"
                     "http://h/3.ts\n"
                     "#EXTVLCOPT:no-equals\n"
                     "# a comment\n"
                     "http://h/4.ts\n"
                     "#EXTINF:-1,Dangling\n"
                     "http://h/5.ts");  // no final line feed
    Read r(file);
    ASSERT_TRUE(r.stats) << r.stats.error();
    const M3uLoadStats& s = *r.stats;
    EXPECT_TRUE(s.header_seen);
    EXPECT_EQ(s.guide_urls, std::vector<std::string>{"http://g/a.xml"});
    EXPECT_EQ(s.entries, 5u);
    EXPECT_EQ(s.skipped.unreadable, 1u);  // the #EXTINF "Lost" replaced by "Two"
    ASSERT_EQ(r.written.size(), 5u);
    EXPECT_EQ(r.written[0].name, "One");
    EXPECT_EQ(r.written[0].group, "News");
    EXPECT_EQ(r.written[1].name, "Two");
    EXPECT_EQ(r.written[2].name, "Three");
    EXPECT_EQ(r.written[2].group, "Grouped");
    EXPECT_EQ(r.written[2].user_agent, "UA/1");
    EXPECT_EQ(r.written[2].referrer, "http://ref/");
    EXPECT_EQ(r.written[3].name, "4");
    EXPECT_EQ(r.written[4].name, "Dangling");
    EXPECT_EQ(r.ordinals, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

    // A header on the second non-empty line still gives its guide addresses.
    test::write_file(file, "#EXTINF:-1,x\n#EXTM3U x-tvg-url=http://g/b.xml\nhttp://h/1.ts\n#EXTINF:-1,y\n");
    Read second(file);
    EXPECT_FALSE(second.stats->header_seen);
    EXPECT_EQ(second.stats->guide_urls, std::vector<std::string>{"http://g/b.xml"});
    EXPECT_EQ(second.stats->skipped.unreadable, 1u);  // the #EXTINF left without an address at the end
}

TEST(M3uLineReader, LineLengthLimit) {
    test::TempDir dir;
    const auto file = dir.path() / "long.m3u";
    const std::string prefix = "http://h/";
    const std::string fits = prefix + std::string(65536 - prefix.size() - 3, 'a') + ".ts";
    const std::string over = prefix + std::string(65537 - prefix.size() - 3, 'b') + ".ts";
    ASSERT_EQ(fits.size(), 65536u);
    ASSERT_EQ(over.size(), 65537u);
    test::write_file(file, fits + "\n" + over + "\nhttp://h/after.ts\n" + over);
    Read r(file);
    ASSERT_TRUE(r.stats);
    EXPECT_EQ(r.stats->skipped.long_lines, 2u);
    EXPECT_EQ(r.stats->entries, 1u);  // the fitting line is over 8192 bytes: unreadable
    EXPECT_EQ(r.stats->skipped.unreadable, 1u);
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_EQ(r.written[0].name, "after");
}

TEST(M3uLineReader, GzipMembersAndBudget) {
    test::TempDir dir;
    const auto file = dir.path() / "list.m3u.gz";
    test::write_file(file, test::gzip_member("#EXTM3U\n#EXTINF:-1,A\nhttp://h/a.ts\n") +
                               test::gzip_member("#EXTINF:-1,B\nhttp://h/b.ts\n"));
    Read r(file);
    ASSERT_TRUE(r.stats) << r.stats.error();
    ASSERT_EQ(r.written.size(), 2u);
    EXPECT_EQ(r.written[1].name, "B");

    test::write_file(file, test::gzip_member("#EXTM3U\n").substr(0, 12));  // cut inside the member
    Read cut(file);
    EXPECT_FALSE(cut.stats);

    // The budget: exactly its size passes, one byte more fails.
    struct Fixed : ByteStream {
        std::size_t left;
        explicit Fixed(std::size_t n) : left(n) {}
        Result<std::size_t> read(char* b, std::size_t cap) override {
            std::size_t n = std::min(cap, left);
            std::fill(b, b + n, '\n');
            left -= n;
            return n;
        }
    };
    auto drain = [](std::unique_ptr<ByteStream> s) -> Status {
        char buf[4096];
        for (;;) {
            auto got = s->read(buf, sizeof buf);
            if (!got) return got.err();
            if (*got == 0) return {};
        }
    };
    EXPECT_TRUE(drain(capped_stream(std::make_unique<Fixed>(10000), 10000)));
    auto over = drain(capped_stream(std::make_unique<Fixed>(10001), 10000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "list too large once decompressed");

    auto missing = open_list_reader(dir.path() / "nope.m3u", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open list: entity not found");
}

TEST(M3uLineReader, EntryCapAndStopPolls) {
    test::TempDir dir;
    const auto file = dir.path() / "big.m3u";
    auto write_entries = [&](std::uint64_t n, bool extinf = false) {
        std::string text;
        text.reserve(n * 40);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (extinf) text += "#EXTINF:-1,E" + std::to_string(i) + "\n";
            text += "http://h/e" + std::to_string(i) + ".ts\n";
        }
        test::write_file(file, text);
    };
    // The entry the cap leaves out is not counted as unreadable, with or
    // without its #EXTINF.
    for (bool extinf : {false, true}) {
        SCOPED_TRACE(extinf ? "with #EXTINF" : "addresses only");
        write_entries(500000, extinf);
        Read exact(file);
        EXPECT_EQ(exact.stats->entries, 500000u);
        EXPECT_FALSE(exact.stats->truncated);
        EXPECT_EQ(exact.stats->skipped.unreadable, 0u);
        write_entries(500001, extinf);
        Read over(file);
        EXPECT_EQ(over.stats->entries, 500000u);
        EXPECT_TRUE(over.stats->truncated);
        EXPECT_EQ(over.stats->skipped.unreadable, 0u);
    }

    // Polled before the first (and only) block of 64 KiB, then at the 1000th
    // and the 2000th entry.
    write_entries(2500);
    int polls = 0;
    Read stopped(file, [&] { return ++polls == 3; });
    EXPECT_TRUE(stopped.stats->stopped);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(stopped.written.size(), 1999u);  // the 2000th entry is not written
}

// A gzip list of many empty members gives no byte for a long time: the stop
// is asked at the end of each member, so a stop asked once the reading has
// begun ends it there, and the entry after the empty members is never read.
TEST(M3uLineReader, StopBetweenEmptyGzipMembers) {
    test::TempDir dir;
    const auto file = dir.path() / "empty-members.m3u.gz";
    const std::string empty = test::gzip_member("");
    std::string bytes;
    bytes.reserve(100000 * empty.size() + 64);
    for (int i = 0; i < 100000; ++i) bytes += empty;
    bytes += test::gzip_member("#EXTINF:-1,Late\nhttp://h/late.ts\n");
    test::write_file(file, bytes);

    int polls = 0;
    Read stopped(file, [&] { return ++polls > 1; });  // false before the first block, then true
    ASSERT_TRUE(stopped.stats) << stopped.stats.error();
    EXPECT_TRUE(stopped.stats->stopped);
    EXPECT_TRUE(stopped.written.empty());

    Read whole(file);
    ASSERT_TRUE(whole.stats) << whole.stats.error();
    ASSERT_EQ(whole.written.size(), 1u);
    EXPECT_EQ(whole.written[0].name, "Late");
}

// #EXTINF lines of thousands of attributes: the names the classifier reads
// are found wherever they stand, a name given twice keeps its later value,
// and a list of such lines still stops at the stop polls.
TEST(M3uLineReader, LinesOfThousandsOfAttributes) {
    test::TempDir dir;
    const auto file = dir.path() / "attributes.m3u";
    std::string before, after;  // 6,611 attributes without value in all
    for (int i = 0; i < 6611; ++i) (i < 3300 ? before : after) += " a" + std::to_string(i) + "=";
    const std::string line = "#EXTINF:-1 tvg-name=\"First\" TVG-ID=one" + before +
                             " group-title='News' tvg-name=\"Last\" tvg-chno=7" + after + ",Title\n";
    ASSERT_LT(line.size(), kMaxLineBytes);
    std::string text = "#EXTM3U\n";
    for (int i = 0; i < 250; ++i) text += line + "http://h/c" + std::to_string(i) + ".ts\n";
    test::write_file(file, text);

    Read r(file);
    ASSERT_TRUE(r.stats) << r.stats.error();
    ASSERT_EQ(r.written.size(), 250u);
    const M3uEntry& e = r.written[0];
    EXPECT_EQ(e.name, "Title");
    EXPECT_EQ(e.tvg_name, "Last");
    EXPECT_EQ(e.tvg_id, "one");
    EXPECT_EQ(e.group, "News");
    EXPECT_EQ(e.channel_number, 7.0);

    int polls = 0;
    Read stopped(file, [&] { return ++polls == 2; });  // the second block of 64 KiB
    ASSERT_TRUE(stopped.stats) << stopped.stats.error();
    EXPECT_TRUE(stopped.stats->stopped);
    EXPECT_LT(stopped.written.size(), 10u);
}

// A real parser suite's quirks: leading spaces, an upper-case attribute name,
// a logo with a comma, #EXTGRP after #EXTINF, relative addresses, a junk
// line, a second #EXTM3U, a blank line before the address, "#EXTINF: -1,".
TEST(M3uLineReader, RealEdgePlaylist) {
    const std::filesystem::path file = "/work/shared/realdata/m3u/edge/freearhey_iptv-playlist-parser_base.m3u";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "real playlist not present";
    Read r(file);
    ASSERT_TRUE(r.stats) << r.stats.error();
    EXPECT_TRUE(r.stats->header_seen);
    EXPECT_EQ(r.stats->guide_urls, std::vector<std::string>{"http://195.154.221.171/epg/guidealbania.xml.gz"});
    EXPECT_EQ(r.stats->entries, 4u);
    EXPECT_EQ(r.stats->skipped.unreadable, 3u);  // two relative addresses and the junk line
    ASSERT_EQ(r.written.size(), 4u);
    const M3uEntry& first = r.written[0];
    EXPECT_EQ(first.name, "Channel 1 (Tested)");
    EXPECT_EQ(first.kind, M3uEntryKind::Live);
    EXPECT_EQ(first.group, "Music");
    EXPECT_EQ(first.tvg_id, "CH1");
    EXPECT_EQ(first.referrer, "http://player.livesports.pw/la2/");
    EXPECT_EQ(first.user_agent->rfind("Mozilla/5.0 (Macintosh;", 0), 0u);
    EXPECT_TRUE(first.logo.has_value());
    EXPECT_EQ(r.written[1].kind, M3uEntryKind::Movie);
    EXPECT_EQ(r.written[2].name, "TRT 1 HD");
    EXPECT_EQ(r.written[3].name, "name,with comma");
}

TEST(M3uLineReader, DataJsonAndLiveSortOrder) {
    M3uEntry e;
    e.url = "http://h/a\"b.mkv";
    EXPECT_EQ(m3u_entry_data_json(e), R"({"source":"m3u","url":"http://h/a\"b.mkv"})");
    e.referrer = "r";
    e.user_agent = "u";
    e.year = 2019;
    EXPECT_EQ(m3u_entry_data_json(e), R"({"referrer":"r","source":"m3u","url":"http://h/a\"b.mkv","user_agent":"u","year":2019})");

    struct Case {
        std::optional<double> number;
        std::uint64_t ordinal;
        std::int64_t order;
    } cases[] = {{12.5, 1, 12500},
                 {0.0005, 1, 1},
                 {0.0004, 1, 0},
                 {{}, 7, 1125899906842631},
                 {1e300, 1, 1125899906842623}};
    for (const auto& c : cases) {
        M3uEntry live;
        live.channel_number = c.number;
        EXPECT_EQ(live_sort_order(live, c.ordinal), c.order);
    }
}

}  // namespace
}  // namespace zoq::m3u
