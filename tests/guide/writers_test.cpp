// The staging writer, the channel table and the matcher on real catalogue
// files; row failures are made by temporary triggers.
#include <gtest/gtest.h>

#include "core/job_flags.hpp"
#include "guide/channel_table.hpp"
#include "guide/matcher.hpp"
#include "guide/remap.hpp"
#include "guide/staging.hpp"
#include "guide/tables.hpp"
#include "guide_fixtures.hpp"

namespace zoq::guide {
namespace {

// Runs the guide's writers and its matcher against a new catalogue file for each test. Programmes
// take the path create_epg_staging, stage_programme, then commit_epg_staging or drop_epg_staging;
// channels go straight into epg_channels, from where map_epg_channels links the live rows. The
// code under test works on db_, while value() reads by file path and so checks what has reached
// the file. Row failures come from temporary triggers on db_, which have to be created on that
// same connection to act on its writes.
class GuideWriters : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag is global to the process; clearing it keeps a value left by another test from
        // aborting this one.
        core::EPG_ABORT_REQUESTED.store(false);
        path_ = dir_.path() / test::kGuideDbName;
        test::make_catalog(path_, {});
        db_ = std::move(open_guide_connection(path_)).value();
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
        // half-prepared database.
        ASSERT_TRUE(db_.exec(kGuidePragmas).ok());
        ASSERT_TRUE(db_.exec(kGuideSchema).ok());
        ASSERT_TRUE(db_.exec(kMetaTable).ok());
    }
    // The assertion returns from this helper only; the calling test is marked as failed but goes
    // on.
    void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql.c_str()).ok()) << sql; }
    std::string value(const std::string& sql) { return test::sql_value(path_, sql); }
    static EpgProgramme prog(const std::string& channel, std::int64_t start, const std::string& title) {
        return EpgProgramme{channel, title, std::nullopt, start, start + 60};
    }

    // Members are destroyed in reverse order, so the connection in db_ goes before the folder that
    // holds its file.
    test::TempDir dir_;
    std::filesystem::path path_;
    catalog::CatalogDb db_;
};

TEST_F(GuideWriters, StagingToleratesOnePercentOfFailedRows) {
    struct Case {
        int rows, bad;
        const char* error;
    };
    // The limit is inclusive and is a share, not a count: 1 of 100 is exactly 1% and passes, while
    // 1 of 99 is about 1.01% and is refused.
    const Case cases[] = {
        {100, 1, nullptr},
        {100, 2, "EPG: 2 of 100 programs could not be written, old guide kept"},
        {99, 1, "EPG: 1 of 99 programs could not be written, old guide kept"},
    };
    for (const Case& c : cases) {
        auto staging = create_epg_staging(db_);
        ASSERT_TRUE(staging.ok());
        // Has to follow create_epg_staging, because a trigger needs its table to exist.
        exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON epg_programs_staging WHEN NEW.title LIKE 'bad%'"
             " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        // The refused rows come first, and stage_programme still reports success for them; the
        // loss is judged at commit.
        for (int i = 0; i < c.rows; ++i)
            ASSERT_TRUE(stage_programme(*staging, prog("c", 1000 + i, i < c.bad ? "bad" : "good")).ok());
        auto r = commit_epg_staging(std::move(*staging));
        // SQLite removes a trigger together with its table, so after a refused commit it may
        // already be gone.
        exec("DROP TRIGGER IF EXISTS temp.refuse");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'epg_programs_staging'"), "0");
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->first, static_cast<std::uint64_t>(c.rows - c.bad));
            // The table is replaced, not added to: the count matches this round's good rows alone.
            EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs"), std::to_string(c.rows - c.bad));
        }
    }
}

TEST_F(GuideWriters, StagingBatchesCapsFilterAndAbort) {
    auto staging = create_epg_staging(db_);
    ASSERT_TRUE(staging.ok());
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(stage_programme(*staging, prog("c", i, "t")).ok());
    EXPECT_EQ(staging->written, 5000u);
    // Row 5000 ends on a full batch that has already been written, so the commit that follows has
    // nothing left to flush and must still succeed.
    EXPECT_TRUE(staging->batch.empty());
    auto committed = commit_epg_staging(std::move(*staging));
    ASSERT_TRUE(committed.ok());
    EXPECT_EQ(committed->first, 5000u);
    // The second number counts distinct channels, and the 5000 programmes share one.
    EXPECT_EQ(committed->second, 1u);

    // Programme cap: unlinked programmes do not count toward it.
    auto capped = create_epg_staging(db_);
    capped->max_programmes = 3;
    capped->filter = ChannelFilter{"linked"};
    // Ten skipped rows against a cap of 3: they succeed without being stored and show up in
    // unlinked_skipped instead.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(stage_programme(*capped, prog("other", i, "t")).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stage_programme(*capped, prog("linked", i, "t")).ok());
    // The fourth linked programme is refused at once, by stage_programme itself and not by the
    // commit.
    auto over = stage_programme(*capped, prog("linked", 99, "t"));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "EPG: the guide received holds more than 3 programs, old guide kept");
    EXPECT_EQ(capped->unlinked_skipped, 10u);
    // No commit follows the refusal, so the staging is dropped here before the next one is
    // created.
    drop_epg_staging(*capped);

    // Channel cap: the first programme of the 100,001st channel.
    auto wide = create_epg_staging(db_);
    // Ids c0 to c99999 fill the limit exactly; the next row is refused because its id is new.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(stage_programme(*wide, prog("c" + std::to_string(i), 1, "t")).ok());
    auto extra = stage_programme(*wide, prog("c100000", 1, "t"));
    ASSERT_FALSE(extra.ok());
    EXPECT_EQ(extra.error(), "EPG: the guide received has programs for more than 100000 channels, old guide kept");
    drop_epg_staging(*wide);

    // An abort seen by the final flush drops the staging and keeps the guide.
    auto late = create_epg_staging(db_);
    ASSERT_TRUE(stage_programme(*late, prog("c", 1, "new")).ok());
    core::EPG_ABORT_REQUESTED.store(true);
    auto aborted = commit_epg_staging(std::move(*late));
    // Cleared before the assertions, since a failing one would leave the test with the flag still
    // set.
    core::EPG_ABORT_REQUESTED.store(false);
    ASSERT_FALSE(aborted.ok());
    EXPECT_EQ(aborted.error(), "EPG sync aborted by user");
    // These are the rows committed at the start of this test; neither the dropped stagings nor the
    // aborted commit touched them.
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_programs"), "5000");
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'epg_programs_staging'"), "0");
}

TEST_F(GuideWriters, ChannelTableToleratesOnePercent) {
    std::vector<EpgChannel> channels;
    // Ids bad0, bad1 and bad2 are refused: 3 of 200 is 1.5%, over the limit.
    for (int i = 0; i < 200; ++i) channels.push_back({(i < 3 ? "bad" : "c") + std::to_string(i), "n"});
    exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON epg_channels WHEN NEW.id LIKE 'bad%'"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto three = write_epg_channels(db_, channels);
    ASSERT_FALSE(three.ok());
    EXPECT_EQ(three.error(), "EPG: 3 of 200 guide channels could not be written");
    // Unlike a refused staging commit, this failure leaves the rows that could be written in the
    // table.
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_channels"), "197");
    // Leaves two refused ids, exactly 1% of 200, which is tolerated; the result then counts the
    // 198 written rows.
    channels[2].id = "c2";
    auto two = write_epg_channels(db_, channels);
    ASSERT_TRUE(two.ok()) << two.error();
    EXPECT_EQ(*two, 198u);
    exec("DROP TRIGGER temp.refuse");

    std::vector<EpgChannel> many;
    for (int i = 0; i < 30001; ++i) many.push_back({"m" + std::to_string(i), ""});
    many.push_back({"m0", "again"});  // a repeated id keeps its later name, at its later place
    // The result counts writes, so the repeated id is counted twice, while the table below holds
    // 30001 rows.
    ASSERT_EQ(*write_epg_channels(db_, many), 30002u);
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_channels"), "30001");
    // The repeated row has the highest rowid: it was written anew at the end, not updated in
    // place.
    EXPECT_EQ(value("SELECT id || display_name FROM epg_channels ORDER BY rowid DESC LIMIT 1"), "m0again");
    // An empty list is a success that empties the table.
    ASSERT_EQ(*write_epg_channels(db_, {}), 0u);
    EXPECT_EQ(value("SELECT COUNT(*) FROM epg_channels"), "0");
}

struct LinkCase {
    std::int64_t live;
    const char* guide;  // "NULL" when unlinked
    const char* method;
};

TEST_F(GuideWriters, MatcherPassesLabelsAndGeoHints) {
    exec("INSERT INTO categories (id, name, type) VALUES ('7', '|BE| Général', 'live');");
    // Each row is meant for one pass. Rows 4, 5 and 6 share the name TF1, which two guide channels
    // bear: row 4 has its own hint, row 6 takes "be" from the category's "|BE|" prefix, and row 5
    // has no hint and gets the French channel.
    exec("INSERT INTO live (id, name, epg_channel_id, category_id, geo_hint) VALUES"
         " (1, 'TF1 Belgique', 'TF1.fr', NULL, NULL), (2, 'zzz', 'tf1.fr', NULL, NULL),"
         " (3, 'yyy', 'TF1FR', NULL, NULL), (4, 'TF1', NULL, NULL, 'be'), (5, 'TF1', NULL, NULL, NULL),"
         " (6, 'TF1', NULL, '7', NULL), (7, 'Canal+ HD', NULL, NULL, NULL), (8, 'france 2', NULL, NULL, NULL),"
         " (9, 'M 6', NULL, NULL, NULL), (10, 'Nothing', NULL, NULL, NULL);");
    // A stale link with nothing to match it; full mode has to clear both columns.
    exec("UPDATE live SET matched_epg_id = 'old', match_method = 'x' WHERE id = 10;");
    exec("INSERT INTO epg_channels (id, display_name) VALUES ('TF1.fr', 'TF1'), ('TF1.be', 'TF1'),"
         " ('Canal', 'Canal'), ('France2.fr', 'France 2'), ('M6.fr', 'M6 HD');");
    test::EventLog events;
    auto matched = map_epg_channels(db_.handle(), &events.app(), false);
    ASSERT_TRUE(matched.ok()) << matched.error();
    EXPECT_EQ(*matched, 9u);
    // The first pass that finds a channel wins. Row 2 differs from the guide id by case alone, so
    // it needs the normalised key "tf1 fr"; row 3 lacks the dot as well and needs the key without
    // spaces. Row 7 goes from "canalplus" to "canal" and is reached last, in pass 6.
    const LinkCase expected[] = {
        {1, "TF1.fr", "Passe 1 : TVG ID strict"},
        {2, "TF1.fr", "Passe 2 : TVG ID norm (tf1 fr)"},
        {3, "TF1.fr", "Passe 2b : TVG ID sans espace (tf1fr)"},
        {4, "TF1.be", "Passe 3 : Nom strict"},
        {5, "TF1.fr", "Passe 3 : Nom strict"},
        {6, "TF1.be", "Passe 3 : Nom strict"},
        {7, "Canal", "Passe 6 : Nom sans plus (canal)"},
        {8, "France2.fr", "Passe 4 : Nom norm (france 2)"},
        {9, "M6.fr", "Passe 5 : Nom sans espace (m6)"},
        {10, "NULL", "NULL"},
    };
    for (const LinkCase& c : expected) {
        auto row = test::sql_rows(path_, "SELECT matched_epg_id, match_method FROM live WHERE id = " +
                                             std::to_string(c.live))[0];
        EXPECT_EQ(row[0], c.guide) << c.live;
        EXPECT_EQ(row[1], c.method) << c.live;
    }
    std::vector<unsigned> percents;
    for (auto& [phase, percent, count] : events.progress()) percents.push_back(percent);
    // Nine steps in rising order; the matcher itself does not report 100.
    EXPECT_EQ(percents, (std::vector<unsigned>{10, 20, 30, 40, 50, 60, 70, 80, 90}));

    // Pending mode: only the marked rows, nothing cleared.
    exec("UPDATE live SET name = 'M6', match_method = '__pending' WHERE id = 10;");
    exec("UPDATE live SET name = 'M6', match_method = '__pending', matched_epg_id = NULL WHERE id = 5;");
    // This row still holds its link to France2.fr while it waits, and its new name matches
    // nothing.
    exec("UPDATE live SET name = 'Unknown', match_method = '__pending' WHERE id = 8;");
    auto pending = map_epg_channels(db_.handle(), nullptr, true);
    ASSERT_TRUE(pending.ok());
    // Rows 10 and 5 find M6.fr; row 8 does not count.
    EXPECT_EQ(*pending, 2u);
    EXPECT_EQ(value("SELECT match_method FROM live WHERE id = 10"), "Passe 4 : Nom norm (m6)");
    // An unmatched pending row keeps both its old link and its marker, so it stays pending.
    EXPECT_EQ(value("SELECT matched_epg_id || match_method FROM live WHERE id = 8"), "France2.fr__pending");
    EXPECT_EQ(value("SELECT matched_epg_id FROM live WHERE id = 1"), "TF1.fr");

    // No guide channel: links stay, also in full mode.
    exec("DELETE FROM epg_channels;");
    // An empty guide is a success with no links made, not a reason to clear the existing ones.
    EXPECT_EQ(*map_epg_channels(db_.handle(), nullptr, false), 0u);
    EXPECT_EQ(value("SELECT matched_epg_id FROM live WHERE id = 1"), "TF1.fr");
}

TEST_F(GuideWriters, MatcherLinkWritesWithinOnePercent) {
    std::string live = "BEGIN;", guide = "";
    for (int i = 0; i < 1000; ++i) {
        live += "INSERT INTO live (id, name) VALUES (" + std::to_string(i) + ", 'ch" + std::to_string(i) + "');";
        live += "INSERT INTO epg_channels (id, display_name) VALUES ('g" + std::to_string(i) + "', 'ch" +
                std::to_string(i) + "');";
    }
    // One transaction for the 2000 inserts spares a commit for each row.
    exec(live + "COMMIT;");
    // The NULL test lets the matcher clear old links; only writing a new one is refused. Ids 0 to
    // 9 make 10 of 1000, exactly 1%.
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF matched_epg_id ON live WHEN NEW.id < 10 AND NEW.matched_epg_id IS NOT NULL"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto ten = map_epg_channels(db_.handle(), nullptr, false);
    ASSERT_TRUE(ten.ok()) << ten.error();
    EXPECT_EQ(*ten, 990u);
    exec("DROP TRIGGER temp.refuse;");
    exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF matched_epg_id ON live WHEN NEW.id < 11 AND NEW.matched_epg_id IS NOT NULL"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // g5 becomes h5, so links from the second run could be told from those of the first.
    exec("UPDATE epg_channels SET id = 'h' || substr(id, 2);");
    auto eleven = map_epg_channels(db_.handle(), nullptr, false);
    ASSERT_FALSE(eleven.ok());
    EXPECT_EQ(eleven.error(), "Links not updated, previous ones kept: 11 of 1000 links could not be written");
    // Although full mode clears links before it sets new ones, the 990 links of the first run are
    // back: the failed run is undone as a whole.
    EXPECT_EQ(value("SELECT COUNT(*) FROM live WHERE matched_epg_id LIKE 'g%'"), "990");
}

TEST_F(GuideWriters, LinkedChannelsWithoutProgrammesNeedAFilteredGuide) {
    exec("INSERT INTO live (id, name, matched_epg_id, match_method) VALUES (1, 'a', 'k1', 'm'), (2, 'b', 'k2', 'm'),"
         " (3, 'c', 'k2', 'm'), (4, 'd', 'k3', 'm');");
    exec("INSERT INTO epg_kept_channels (id) VALUES ('k1');");
    // The value must be exactly "1"; a trailing space or "true" counts as not filtered, and the
    // result is 0 even though k2 and k3 are missing.
    for (const char* flag : {"0", "1 ", "true"}) {
        exec(std::string("INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_filtered', '") + flag + "');");
        EXPECT_EQ(count_linked_channels_without_programs(db_.handle()), 0) << flag;
    }
    exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_filtered', '1');");
    // Counts guide channels, not live rows: k2 and k3 are not kept, and k2 counts once though two
    // rows link to it.
    EXPECT_EQ(count_linked_channels_without_programs(db_.handle()), 2);
    flag_resync_for_new_links(db_.handle());
    EXPECT_EQ(value("SELECT value FROM meta WHERE key = 'epg_needs_resync'"), "1");
}

}  // namespace
}  // namespace zoq::guide

namespace zoq::guide {
namespace {

// A remap reports a matcher that cannot read the catalogue; a database
// without any guide stays a quiet success.
TEST(GuideRemap, MatcherFailureIsAnErrorAndNoGuideIsNot) {
    test::TempDir dir;
    const auto bare = dir.path() / "bare.db";
    // The file has a guide channel but no live table, so the matcher's query on that table cannot
    // be prepared.
    test::sql_exec(bare, "CREATE TABLE epg_channels (id TEXT PRIMARY KEY NOT NULL, display_name TEXT NOT NULL DEFAULT '');"
                         "INSERT INTO epg_channels VALUES ('a', 'A');");
    auto failed = remap_epg_blocking(bare, nullptr);
    ASSERT_FALSE(failed.ok());
    // rfind from position 0 is a prefix test; the text after the prefix comes from the database
    // and is not pinned.
    EXPECT_EQ(failed.error().rfind("Error preparing live query: ", 0), 0u) << failed.error();

    const auto fresh = dir.path() / test::kGuideDbName;
    test::make_catalog(fresh, {{1, "A", "", "", ""}});
    auto quiet = remap_epg_blocking(fresh, nullptr);
    ASSERT_TRUE(quiet.ok()) << quiet.error();
    EXPECT_EQ(*quiet, 0);
    // The call succeeds and leaves the three guide tables in place.
    EXPECT_EQ(test::sql_value(fresh, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('epg_programs', 'epg_channels', 'epg_kept_channels')"), "3");
}

}  // namespace
}  // namespace zoq::guide
