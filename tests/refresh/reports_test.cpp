// The refresh replies as the page receives them: the refresh report with its
// per-list reports, and the counts of a per-source copy. Every key in its
// order with the value of its field (the harness client re-sorts keys, so the
// order is pinned here).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "refresh/catalog_split.hpp"
#include "refresh/run.hpp"
#include "refresh/store.hpp"

namespace zoq::test {
namespace {

using namespace zoq::refresh;

// Builds a report whose six counters run upward from first, so a value written under the wrong key
// shows up in the expected text. With first = 1 the counters are 1 to 5, then 6 for skipped_items.
ListReport list_report(std::string name, ListOutcome outcome, std::uint64_t first) {
    ListReport l;
    l.list = std::move(name);
    l.outcome = outcome;
    l.added = first;
    l.changed = first + 1;
    l.moved = first + 2;
    l.removed = first + 3;
    l.new_items = first + 4;
    // The flag follows the parity of first, so the callers cover both values: 1 gives true, 10
    // gives false.
    l.removal_skipped = first % 2 == 1;
    l.skipped_items = first + 5;
    return l;
}

TEST(RefreshReportJson, KeysInOrderWithTheirFields) {
    RefreshReport stopped;
    stopped.status = "aborted";
    stopped.stop_reason = "provider_changed";
    // The largest 64-bit value must come out with all its digits, 18446744073709551615; passing
    // through a signed integer or a double would change the text.
    stopped.retry_after_sec = std::numeric_limits<std::uint64_t>::max();
    stopped.lists = {list_report("movies", ListOutcome::Applied, 1), list_report("live", ListOutcome::NotRun, 10)};
    // Set apart from the list reports on purpose: "series" has no report here and "live" is
    // NotRun, so the expected text holds only if this field is written as given, not worked out
    // from the outcomes.
    stopped.failed_lists = {"series", "live"};
    stopped.progress_relinks = {{5, 6}};
    stopped.epg_relinked = 7;
    stopped.duration_ms = 8;
    stopped.bytes_downloaded = 9;

    // Only the status is set, which pins the defaults: null for the stop reason and the retry
    // delay, empty arrays, and zero counts.
    RefreshReport unchanged;
    unchanged.status = "unchanged";

    const struct {
        const char* name;
        RefreshReport report;
        std::string json;
    } cases[] = {
        {"stopped", stopped,
         R"({"status":"aborted","stopReason":"provider_changed","retryAfterSec":18446744073709551615,"lists":[)"
         R"({"list":"movies","outcome":"applied","added":1,"changed":2,"moved":3,"removed":4,"newItems":5,)"
         R"("removalSkipped":true,"skippedItems":6},)"
         R"({"list":"live","outcome":"not_run","added":10,"changed":11,"moved":12,"removed":13,"newItems":14,)"
         R"("removalSkipped":false,"skippedItems":15}],)"
         R"("failedLists":["series","live"],"progressRelinks":[{"from":5,"to":6}],"epgRelinked":7,)"
         R"("durationMs":8,"bytesDownloaded":9})"},
        {"unchanged", unchanged,
         R"({"status":"unchanged","stopReason":null,"retryAfterSec":null,"lists":[],"failedLists":[],)"
         R"("progressRelinks":[],"epgRelinked":0,"durationMs":0,"bytesDownloaded":0})"},
    };
    // The comparison is on the dumped text, because comparing parsed objects could let a changed
    // key order through.
    for (const auto& c : cases) EXPECT_EQ(c.report.to_json().dump(), c.json) << c.name;
}

TEST(RefreshReportJson, EveryOutcomeHasItsTextInTheReportAndTheLog) {
    const struct {
        ListOutcome outcome;
        const char* json;
        const char* log;
    } cases[] = {
        {ListOutcome::Applied, "applied", "Applied"},   {ListOutcome::Unchanged, "unchanged", "Unchanged"},
        {ListOutcome::Kept, "kept", "Kept"},            {ListOutcome::Failed, "failed", "Failed"},
        {ListOutcome::NotRun, "not_run", "NotRun"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_json(c.outcome), c.json);
        EXPECT_EQ(outcome_log(c.outcome), c.log);
        // The report must carry the same text as outcome_json, so a new outcome needs a row in
        // this table to be covered.
        EXPECT_EQ(list_report("x", c.outcome, 0).to_json()["outcome"], c.json);
    }
}

TEST(CatalogCopyCountsJson, KeysInOrderWithTheirFields) {
    const struct {
        // Filled by position, so reordering the struct's members shifts these values; the distinct
        // numbers 1 to 5 make such a shift fail the test.
        CatalogCopyCounts counts;
        std::string json;
    } cases[] = {
        {{1, 2, 3, 4, 5, true},
         R"({"movies":1,"series":2,"live":3,"categories":4,"epgPrograms":5,"alreadyDone":true})"},
        {{}, R"({"movies":0,"series":0,"live":0,"categories":0,"epgPrograms":0,"alreadyDone":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.counts.to_json().dump(), c.json);
}

}  // namespace
}  // namespace zoq::test
