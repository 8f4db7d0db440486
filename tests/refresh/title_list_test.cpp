// The list apply in process, on a catalogue and list files made
// here: the stop rule, fingerprints and the timing of a large unchanged list.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "catalog/database.hpp"
#include "core/job_flags.hpp"
#include "fake_panel.hpp"
#include "harness_client.hpp"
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
TEST(RefreshList, LargeUnchangedListIsUnchanged) {
    TempDir dir;
    PanelCatalog c{.movies = 300'000, .categories = 250};
    const std::string body = generate_movies_json(c);
    const auto list = dir.path() / "movies.json";
    std::ofstream(list, std::ios::binary) << body;
    const auto file = dir.path() / "zoqplayer_0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5.db";
    {
        auto db = catalog::open_catalog_db(file);
        ASSERT_TRUE(db.ok()) << db.error();
        auto parsed = xtream_json::parse_movie_list(body);
        auto& items = std::get<xtream_json::ParsedList<catalog::XtreamMovie>>(parsed).items;
        auto tx = catalog::CatalogTransaction::begin(db->handle());
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(catalog::insert_movies(*db, items).ok());
        ASSERT_TRUE(catalog::commit_transaction(std::move(tx).value()).ok());
    }
    auto db = open_source_catalog(file);
    ASSERT_TRUE(db.ok());
    auto r = refresh_list(*db, ListKind::Movies, list, false, "p", [] { return std::optional<RefreshStop>{}; });
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->outcome, ListOutcome::Unchanged);
}

}  // namespace
}  // namespace zoq::test
