// The list apply in process, on a catalogue and list files made
// here: the stop rule, fingerprints, a large unchanged list, and one small
// list of every kind of change read in each way the apply can read it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <simdjson.h>

#include "catalog/database.hpp"
#include "core/job_flags.hpp"
#include "fake_panel.hpp"
#include "harness_client.hpp"
#include "log_capture.hpp"
#include "refresh/run.hpp"
#include "refresh/store.hpp"
#include "refresh/title_list.hpp"
#include "xtream_json/list_readers.hpp"

namespace zoq::test {
namespace {

using namespace zoq::refresh;

TEST(RefreshStopRules, Watermark) {
    EXPECT_EQ(refresh_stop_state(0), RefreshStop::Page);
    core::request_refresh_abort(7);
    EXPECT_EQ(refresh_stop_state(5), RefreshStop::Page);
    EXPECT_EQ(refresh_stop_state(7), RefreshStop::Page);
    EXPECT_EQ(refresh_stop_state(8), std::nullopt);
    core::request_refresh_abort(3);
    EXPECT_EQ(core::REFRESH_ABORT_UP_TO.load(), 7u);
}

TEST(RefreshPieces, RetryAfterAndPlan) {
    EXPECT_EQ(parse_retry_after(" 120 "), 120u);
    EXPECT_EQ(parse_retry_after("+120"), 120u);
    for (const char* bad : {"-1", "12.5", "in 5", "Wed, 21 Oct 2015 07:28:00 GMT", "+", "", "18446744073709551616"})
        EXPECT_EQ(parse_retry_after(std::string_view(bad)), std::nullopt) << bad;
    EXPECT_EQ(parse_retry_after(std::nullopt), std::nullopt);
    EXPECT_EQ(refresh_plan(std::vector<std::string>{"live", "movies", "live"}),
              (std::vector<std::string>{"movies", "live"}));
    EXPECT_TRUE(refresh_plan(std::vector<std::string>{"films"}).empty());
    EXPECT_EQ(refresh_plan(std::vector<std::string>{}).size(), 4u);
    EXPECT_EQ(refresh_plan(std::nullopt).size(), 4u);
    // SipHash-1-3 with a zero key over the empty input.
    EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
}

// The fingerprints are hashed as their fields come, not from gathered bytes:
// each is the hash of the whole encoding (a text and 0xFF; a flag word, then
// the value) wherever the texts leave a word cut, for names of every length
// through two words.
TEST(RefreshPieces, FingerprintsHashTheFieldsWholeEncoding) {
    const auto word = [](std::uint64_t v) {
        std::string b(8, '\0');
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
        return b;
    };
    const auto text = [](std::string_view t) { return std::string(t) + '\xff'; };
    const auto opt_text = [&](const std::optional<std::string_view>& t) { return t ? word(1) + text(*t) : word(0); };
    for (std::size_t n = 0; n <= 16; ++n) {
        SCOPED_TRACE(n);
        const std::string name = std::string("Title with a long name").substr(0, n);
        const std::string icon = std::string("http://i/abc").substr(0, (n * 5) % 13);
        RowView r;
        r.name = name;
        if (n % 2 == 0) r.tmdb_id = 1000 + static_cast<std::int64_t>(n);
        r.icon = icon;
        if (n % 3 != 0) r.category_id = std::string_view("12").substr(0, n % 3);
        r.added = 1700000000;
        r.rating = 7.5;
        r.epg_channel_id = std::string_view("bbc.one");
        double rating = 7.5;
        std::uint64_t rating_bits;
        std::memcpy(&rating_bits, &rating, 8);
        const std::string tmdb = r.tmdb_id ? word(1) + word(static_cast<std::uint64_t>(*r.tmdb_id)) : word(0);
        const std::string row = tmdb + text(name) + opt_text(r.icon) + opt_text(r.category_id) + word(1) +
                                word(1700000000) + word(1) + word(rating_bits) + word(0) + opt_text(r.epg_channel_id) +
                                word(0);
        const RowPrints series = fingerprints(ListKind::Series, r);
        EXPECT_EQ(series.row, siphash13(row));
        EXPECT_EQ(series.name, siphash13(text(name)));
        EXPECT_EQ(series.link, siphash13(word(1) + word(1700000000)));
        const RowPrints live = fingerprints(ListKind::Live, r);
        EXPECT_EQ(live.link, siphash13(text(name) + opt_text(r.category_id) + opt_text(r.epg_channel_id) + word(0)));
        EXPECT_EQ(fingerprints(ListKind::Movies, r).link, 0u);
    }
}

TEST(RefreshPieces, ListKindTextsAndIoErrorKinds) {
    const struct {
        ListKind kind;
        const char* table;
        const char* search_name;
    } kinds[] = {
        {ListKind::Movies, "movies", "movie"},
        {ListKind::Series, "series", "series"},
        {ListKind::Live, "live", "live"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(table_of(k.kind), k.table);
        EXPECT_EQ(search_name_of(k.kind), k.search_name);
        EXPECT_EQ(list_kind_of_table(k.table), k.kind) << k.table;
    }
    for (const char* other : {"movie", "categories", "Movies", ""}) EXPECT_EQ(list_kind_of_table(other), std::nullopt);

    const struct {
        int error;
        const char* kind;
    } errors[] = {
        {ENOENT, "entity not found"},   {EACCES, "permission denied"},
        {EPERM, "permission denied"},   {ENOSPC, "no storage space"},
        {EDQUOT, "no storage space"},   {EROFS, "read-only filesystem or storage medium"},
        {ENAMETOOLONG, "invalid filename"}, {EINVAL, "invalid filename"},
        {ETIMEDOUT, "timed out"},       {EEXIST, "entity already exists"},
        {EINTR, "operation interrupted"}, {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},     {EIO, "other error"},
        {0, "other error"},
    };
    for (const auto& e : errors) EXPECT_EQ(io_error_kind_text(e.error), e.kind) << e.error;
}

// A large list identical to the stored one changes nothing.
// A text fed in pieces is judged as the whole text is, wherever the pieces
// are cut: characters of every length cut anywhere, and faults (a lone
// continuation byte, a character cut at the end, an overlong form, a
// surrogate, a byte that never starts a character) placed across a cut.
TEST(RefreshPieces, Utf8StreamJudgesPiecesAsTheWholeText) {
    const std::string texts[] = {
        "plain ascii",
        "\u00c9t\u00e9 \u6f22\u5b57 \U0001f3ac end",
        "\U0001f3ac\U0001f3ac",
        "ab\x80" "cd",
        "ends cut \xe6\xbc",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
        "never a start \xff here",
        "\xf0\x9f\x8e",
        "",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const bool whole = simdjson::validate_utf8(text.data(), text.size());
        for (std::size_t a = 0; a <= text.size(); ++a)
            for (std::size_t b = a; b <= text.size(); ++b) {
                Utf8Stream s;
                s.feed(std::string_view(text).substr(0, a));
                s.feed(std::string_view(text).substr(a, b - a));
                s.feed(std::string_view(text).substr(b));
                EXPECT_EQ(s.finish(), whole) << "cut at " << a << " and " << b;
            }
        Utf8Stream bytes;
        for (char c : text) bytes.feed(std::string_view(&c, 1));
        EXPECT_EQ(bytes.finish(), whole) << "a byte at a time";
    }
}

// A catalogue in `dir` whose films are those of a film list; its path.
std::filesystem::path catalogue_of_films(const TempDir& dir, const std::string& list) {
    const auto file = dir.path() / "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";
    auto db = catalog::open_catalog_db(file);
    EXPECT_TRUE(db.ok()) << db.error();
    auto parsed = xtream_json::parse_movie_list(list);
    auto& items = std::get<xtream_json::ParsedList<catalog::XtreamMovie>>(parsed).items;
    auto tx = catalog::CatalogTransaction::begin(db->handle());
    EXPECT_TRUE(tx.ok());
    EXPECT_TRUE(catalog::insert_movies(*db, items).ok());
    EXPECT_TRUE(catalog::commit_transaction(std::move(tx).value()).ok());
    return file;
}

TEST(RefreshList, LargeUnchangedListIsUnchanged) {
    TempDir dir;
    PanelCatalog c{.movies = 300'000, .categories = 250};
    const std::string body = generate_movies_json(c);
    const auto list = dir.path() / "movies.json";
    std::ofstream(list, std::ios::binary) << body;
    const auto file = catalogue_of_films(dir, body);
    if (::testing::Test::HasFailure()) return;
    auto db = open_source_catalog(file);
    ASSERT_TRUE(db.ok());
    auto r = refresh_list(*db, ListKind::Movies, list, false, "p", [] { return std::optional<RefreshStop>{}; });
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->outcome, ListOutcome::Unchanged);
}

// Every kind of change in one small film list, read mapped (plain file) and
// streamed (gzip), with the rows to write held from the one read or read
// again (a held-row budget of 0): the same report and the same table.
TEST(RefreshList, EveryKindOfChangeInEveryWayOfReading) {
    auto film = [](int id, std::string name) {
        return nlohmann::json{{"stream_id", id}, {"name", std::move(name)}, {"category_id", "1"},
                              {"stream_icon", fmt::format("http://img.test/{}.jpg", id)}};
    };
    nlohmann::json stored = nlohmann::json::array();
    for (int id = 1; id <= 8; ++id) stored.push_back(film(id, fmt::format("Film {}", id)));
    // 1: lossy (an icon that is a list), never overwrites its row; 2: renamed;
    // 3: renamed at 2, then its stored form at 8 (the last one counts: moved);
    // 5: gone; 6, 7, 8: one place up (moved); 9: new; 10: new and lossy.
    nlohmann::json next = nlohmann::json::array();
    auto lossy1 = film(1, "Film 1 lossy");
    lossy1["stream_icon"] = nlohmann::json::array({"x"});
    next.push_back(lossy1);
    next.push_back(film(2, "Film 2 renamed"));
    next.push_back(film(3, "Film 3 at first"));
    for (int id : {4, 6, 7, 8}) next.push_back(film(id, fmt::format("Film {}", id)));
    next.push_back(film(9, "Film 9"));
    next.push_back(film(3, "Film 3"));
    auto lossy10 = film(10, "Film 10");
    lossy10["stream_icon"] = nlohmann::json::object({{"a", 1}});
    next.push_back(lossy10);

    // The download's word on the bytes decides the reading of a plain file:
    // mapped without a check of its own, or streamed; or the file is read
    // behind its download (here already ended), the rows to write read from
    // their items' places in the file.
    const struct {
        const char* name;
        bool gzip;
        std::size_t held_bytes;
        ListUtf8 utf8;
        bool followed = false;
    } ways[] = {
        {"followed behind its download", false, 0, ListUtf8::Unchecked, true},
        {"mapped, rows held", false, 64u << 20, ListUtf8::Unchecked},
        {"mapped, rows read again", false, 0, ListUtf8::Unchecked},
        {"mapped, UTF-8 checked by the download", false, 0, ListUtf8::Valid},
        {"streamed, rows held", true, 64u << 20, ListUtf8::Unchecked},
        {"streamed, rows read again", true, 0, ListUtf8::Unchecked},
        {"streamed, the download found no UTF-8", false, 0, ListUtf8::Invalid},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        const auto file = catalogue_of_films(dir, stored.dump());
        if (::testing::Test::HasFailure()) return;
        const auto list = dir.path() / "movies.json";
        std::ofstream(list, std::ios::binary) << (way.gzip ? gzip_bytes(next.dump()) : next.dump());
        const std::size_t held_before = set_held_row_bytes_for_tests(way.held_bytes);
        auto db = open_source_catalog(file);
        ASSERT_TRUE(db.ok());
        ListFeed feed;
        if (way.followed) {
            ASSERT_TRUE(feed.begin_body());
            feed.wrote(std::filesystem::file_size(list));
            feed.end(true, true);
        }
        auto r = refresh_list(*db, ListKind::Movies, list, false, "p", [] { return std::optional<RefreshStop>{}; }, {},
                              way.utf8, way.followed ? &feed : nullptr);
        set_held_row_bytes_for_tests(held_before);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_EQ(r->outcome, ListOutcome::Applied);
        EXPECT_EQ(r->added, 2u);
        EXPECT_EQ(r->changed, 1u);
        EXPECT_EQ(r->moved, 4u);
        EXPECT_EQ(r->removed, 1u);
        EXPECT_EQ(r->new_items, 2u);
        EXPECT_EQ(r->skipped_items, 0u);

        auto rows = storage::Statement::prepare(
            db->handle(), "SELECT id, name, COALESCE(icon, '-'), sort_order FROM movies ORDER BY sort_order, id");
        ASSERT_TRUE(rows.ok());
        std::vector<std::string> got;
        while (rows->step() == storage::Step::Row)
            got.push_back(fmt::format("{} {} {} {}", rows->column_int64(0), rows->column_string(1),
                                      rows->column_string(2), rows->column_int64(3)));
        const std::vector<std::string> want = {
            "1 Film 1 http://img.test/1.jpg 0",  "2 Film 2 renamed http://img.test/2.jpg 1",
            "4 Film 4 http://img.test/4.jpg 3",  "6 Film 6 http://img.test/6.jpg 4",
            "7 Film 7 http://img.test/7.jpg 5",  "8 Film 8 http://img.test/8.jpg 6",
            "9 Film 9 http://img.test/9.jpg 7",  "3 Film 3 http://img.test/3.jpg 8",
            "10 Film 10 - 9",
        };
        EXPECT_EQ(got, want);
    }
}

// A film list read behind its download's write position: the download here
// writes the list file in pieces from a thread of its own, as the refresh's
// download does, telling the feed what it wrote. A whole body gives the
// apply that the finished file gives; a body cut short, a byte that is not
// UTF-8 late in the list, a JSON fault late in the list leave the table as it
// was, the last two with the error the finished file gives; a second body
// (the download's second attempt) is the one applied.
TEST(RefreshList, ReadBehindItsDownload) {
    PanelCatalog c{.movies = 30'000, .categories = 20};
    const std::string stored = generate_movies_json(c);
    const std::string renamed = list_version(stored, [](std::size_t i, nlohmann::json& item) {
        if (i % 100 == 37) item["name"] = fmt::format("Renamed title {}", i);
        return true;
    });
    ASSERT_GT(renamed.size(), 2 * (5u << 20)) << "the list must take several parts";
    std::string not_utf8 = renamed;
    const std::size_t late = not_utf8.find("Renamed title 27937");
    ASSERT_NE(late, std::string::npos);
    not_utf8[late + 2] = '\xff';
    std::string bad_json = renamed;
    bad_json[bad_json.find("},{", late)] = ']';

    // What the table holds, compared before and after.
    auto table_of = [](catalog::CatalogDb& db) {
        auto s = storage::Statement::prepare(
            db.handle(), "SELECT COUNT(*), SUM(LENGTH(name)), SUM(sort_order * id), SUM(name LIKE 'Renamed%') FROM movies");
        EXPECT_TRUE(s.ok());
        if (!s.ok() || s->step() != storage::Step::Row) return std::string();
        return fmt::format("{} {} {} {}", s->column_int64(0), s->column_int64(1), s->column_int64(2),
                           s->column_int64(3));
    };
    const auto no_stop = [] { return std::optional<RefreshStop>{}; };
    const struct {
        const char* name;
        const std::string* first;  // a first body cut short before the second, or null
        const std::string* body;
        std::size_t cut;           // bytes of `body` written before the download fails; 0: all
        bool applied;
        const char* error;         // in the failure text, or null
    } cases[] = {
        {"a whole body", nullptr, &renamed, 0, true, nullptr},
        {"a body cut short", nullptr, &renamed, renamed.size() * 7 / 10, false, ""},
        {"a byte that is not UTF-8 late in the list", nullptr, &not_utf8, 0, false, "invalid UTF-8 in the list text"},
        {"a JSON fault late in the list", nullptr, &bad_json, 0, false, "unreadable list: "},
        {"a second body after a first one cut short", &stored, &renamed, 0, true, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const auto file = catalogue_of_films(dir, stored);
        if (::testing::Test::HasFailure()) return;
        auto db = open_source_catalog(file);
        ASSERT_TRUE(db.ok());
        const std::string before = table_of(*db);
        const auto list = dir.path() / "movies.json";
        ListFeed feed;
        std::thread download([&] {
            auto write_body = [&](const std::string& body, std::size_t upto) {
                std::ofstream out(list, std::ios::binary | std::ios::trunc);
                Utf8Stream utf8;
                bool valid = true;
                for (std::size_t at = 0; at < upto; at += 64 * 1024) {
                    const std::string_view piece = std::string_view(body).substr(at, std::min<std::size_t>(64 * 1024, upto - at));
                    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                    out.flush();
                    valid = utf8.feed(piece);
                    if (valid) feed.wrote(at + piece.size() - utf8.pending());
                    else feed.give_up();
                    if (at % (1u << 20) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                return valid && utf8.finish();
            };
            if (tc.first) {
                ASSERT_TRUE(feed.begin_body());
                write_body(*tc.first, tc.first->size() / 2);
                ASSERT_FALSE(feed.begin_body());
                ::unlink(list.c_str());  // as the download does for a second body
            } else {
                ASSERT_TRUE(feed.begin_body());
            }
            const bool valid = write_body(*tc.body, tc.cut ? tc.cut : tc.body->size());
            feed.end(tc.cut == 0, valid);
        });
        LogCapture log("zoqplayer_lib::catalog_refresh=debug");
        auto r = refresh_list(*db, ListKind::Movies, list, false, "p", no_stop, {}, ListUtf8::Unchecked, &feed);
        download.join();
        if (tc.applied) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(r->outcome, ListOutcome::Applied);
            EXPECT_EQ(r->changed, 300u);
            EXPECT_EQ(r->added + r->moved + r->removed, 0u);
            const std::string after = table_of(*db);
            EXPECT_EQ(after.substr(0, 6), "30000 ") << after;
            EXPECT_EQ(after.substr(after.rfind(' ')), " 300") << after;
            // Read as it arrived, not once the download had ended.
            if (!tc.first) {
                EXPECT_TRUE(log.matching("read after its download").empty()) << log.text();
                EXPECT_FALSE(log.matching("parts behind its download").empty()) << log.text();
            }
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().stopped);
        EXPECT_EQ(table_of(*db), before);
        if (tc.cut) continue;
        // The finished file read as before the download was followed: the same text.
        auto again = refresh_list(*db, ListKind::Movies, list, false, "p", no_stop, {}, ListUtf8::Unchecked);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(r.error().text, again.error().text);
        EXPECT_NE(r.error().text.find(tc.error), std::string::npos) << r.error().text;
    }
}

}  // namespace
}  // namespace zoq::test

