// The guide channel table and the link filter; see the header.
#include "guide/channel_table.hpp"

#include <unordered_map>

#include "core/log.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {
namespace {
// Replaces the contents of the guide channel table and works out which guide channels are linked
// to live channels. prepare_channel_filter plans the links and returns them with the channels as
// pending work, which apply_pending_channels later writes, table first and links second. The table
// can be written in batches with their own transactions, or in one pass that leaves the
// transaction to the caller. Both ways share one insert loop and one limit for failed rows.
constexpr std::size_t kChunkRows = 15000;
constexpr const char* kInsertChannel = "INSERT OR REPLACE INTO epg_channels (id, display_name) VALUES (?, ?)";

// Counts insert attempts, not rows left in the table: an id given twice adds two to written though
// the later row replaces the earlier.
struct RowCounts {
    std::uint64_t written = 0;
    std::uint64_t failures = 0;
};

// Executes the insert for channels [first, last) and counts the outcomes.
Status insert_rows(catalog::CatalogDb& db, const std::vector<EpgChannel>& channels, std::size_t first, std::size_t last,
                   RowCounts& counts) {
    auto st = db.prepare_cached(kInsertChannel);
    if (!st) return fail("Failed to prepare epg_channels stmt: " + st.error());
    storage::Statement& insert = **st;
    for (std::size_t i = first; i < last; ++i) {
        const EpgChannel& c = channels[i];
        insert.reset();
        insert.bind_static_text(1, c.id);
        insert.bind_static_text(2, c.display_name);
        if (insert.step() == storage::Step::Done) {
            ++counts.written;
        } else {
            // The counts carry over from batch to batch, so the details of a failed insert are
            // logged once per write.
            if (counts.failures == 0) LOG_WARN("[EPG] Guide channel write failed: {}", insert.error().message);
            ++counts.failures;
        }
    }
    insert.reset();
    return {};
}

// Up to one percent of failed rows is accepted: 150 of 15000 pass with a warning, 151 do not.
// Below 100 channels a single failure is an error, as 50 channels allow just 0.5.
Result<std::uint64_t> judge(const RowCounts& counts, std::size_t given) {
    if (counts.failures == 0) return counts.written;
    if (static_cast<double>(given) * 0.01 >= static_cast<double>(counts.failures)) {
        LOG_WARN("[EPG] {} guide channels could not be written (of {})", counts.failures, given);
        return counts.written;
    }
    return fail("EPG: " + std::to_string(counts.failures) + " of " + std::to_string(given) +
                " guide channels could not be written");
}

}  // namespace

// Call this outside a transaction, because SQLite refuses a nested BEGIN. 40000 channels make
// three batches: two of 15000 and one of 10000.
Result<std::uint64_t> write_epg_channels(catalog::CatalogDb& db, const std::vector<EpgChannel>& channels) {
    if (Status st = db.exec("DELETE FROM epg_channels"); !st) return fail("Failed to clear epg_channels: " + st.error());
    RowCounts counts;
    for (std::size_t first = 0; first < channels.size(); first += kChunkRows) {
        const std::size_t last = std::min(channels.size(), first + kChunkRows);
        auto tx = catalog::CatalogTransaction::begin(db.handle(), "BEGIN");
        if (!tx) return fail("Failed to begin transaction for channels: " + tx.error());
        if (Status st = insert_rows(db, channels, first, last, counts); !st) return st.err();  // rolled back
        if (Status st = catalog::commit_transaction(std::move(*tx)); !st)
            return fail("Failed to commit epg_channels batch: " + st.error());
    }
    // Judged after the commits, so an error returned here does not undo the rows written.
    return judge(counts, channels.size());
}

// Opens and commits nothing; the caller's transaction decides whether the clearing and the inserts
// take effect together.
Result<std::uint64_t> write_epg_channels_in_transaction(catalog::CatalogDb& db,
                                                        const std::vector<EpgChannel>& channels) {
    if (Status st = db.exec("DELETE FROM epg_channels"); !st) return fail("Failed to clear epg_channels: " + st.error());
    RowCounts counts;
    if (Status st = insert_rows(db, channels, 0, channels.size(), counts); !st) return st.err();
    return judge(counts, channels.size());
}

Result<ChannelFilterOutcome> prepare_channel_filter(catalog::CatalogDb& db, const std::vector<EpgChannel>& channels,
                                                    const core::App* app) {
    ChannelFilterOutcome out;
    if (channels.empty()) return out;

    // The table keeps one row per id, at the place of its last occurrence and
    // with its last display name; the matcher reads them in that order.
    std::unordered_map<std::string_view, std::size_t> last;
    // A later index overwrites an earlier one: ids a, b, a give a=2 and b=1, so the guide receives
    // b and then a. The keys are views into channels, which must stay unchanged meanwhile.
    for (std::size_t i = 0; i < channels.size(); ++i) last[channels[i].id] = i;
    GuideIndex guide;
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (last[channels[i].id] == i) guide.add(channels[i].id, channels[i].display_name);

    LOG_INFO("[EPG MAPPING] Starting mapping phase...");
    auto plan = plan_channel_links(db.handle(), guide, false, app);
    if (!plan) return plan.err();

    ChannelFilter filter;
    for (const ChannelLink& link : plan->links) filter.insert(link.guide_id);
    // With no links the filter is left unset instead of being handed on as an empty set.
    if (filter.empty()) {
        LOG_INFO("[EPG] No channel linked yet: keeping the whole guide");
    } else {
        LOG_INFO("[EPG] Keeping programs of {} linked guide channels (of {})", filter.size(), channels.size());
        out.filter = std::move(filter);
    }
    // Set with or without a filter, so the channel table still gets written. The plan is moved
    // away here, so the filter must be built before.
    out.pending = PendingChannelWrite{channels, std::move(plan).value()};
    return out;
}

Status apply_pending_channels(catalog::CatalogDb& db, const PendingChannelWrite& pending) {
    auto written = write_epg_channels_in_transaction(db, pending.channels);
    if (!written) return written.err();
    std::uint64_t failures = 0;
    if (Status st = write_channel_links(db.handle(), pending.plan.links, true, failures); !st)
        return fail("Failed to write EPG links: " + st.error());
    // Single failed links lower the matched count and are logged, but do not make the call fail; a
    // failed status above does.
    std::uint64_t matched = pending.plan.links.size() - failures;
    if (failures > 0)
        LOG_WARN("[EPG MAPPING] {} of {} links could not be written", failures, pending.plan.links.size());
    LOG_INFO("[EPG MAPPING] Completed. Matched {}/{} live channels.", matched, pending.plan.live_rows);
    return {};
}

}  // namespace zoq::guide
