// The guide channel table epg_channels and the link filter: which guide
// channels some live channel is linked to, so that a sync stores only their
// programmes. The filter is computed from the channels read so far without
// writing anything; the channel rows and links it was computed from are kept
// as a pending write that the sync's swap applies in its own transaction, so
// that a sync that fails leaves the previous channels, links and programmes
// together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/database.hpp"
#include "core/app.hpp"
#include "core/result.hpp"
#include "guide/matcher.hpp"
#include "guide/records.hpp"

namespace zoq::guide {

using ChannelFilter = std::unordered_set<std::string>;

// Channel rows and full-mode links waiting for the swap.
struct PendingChannelWrite {
    std::vector<EpgChannel> channels;
    LinkPlan plan;
};

struct ChannelFilterOutcome {
    std::optional<ChannelFilter> filter;  // never empty when present
    std::optional<PendingChannelWrite> pending;
};

// Replaces the content of epg_channels, committing chunks of 15,000 rows;
// row failures within 1 % are tolerated. The rows written.
Result<std::uint64_t> write_epg_channels(catalog::CatalogDb& db, const std::vector<EpgChannel>& channels);

// The same inside the caller's open transaction (no chunk transactions).
Result<std::uint64_t> write_epg_channels_in_transaction(catalog::CatalogDb& db,
                                                        const std::vector<EpgChannel>& channels);

// Plans the full-mode links of the live channels against `channels` and
// gives the linked guide ids as the filter (none when nothing links, or for
// an empty list). Nothing is written.
Result<ChannelFilterOutcome> prepare_channel_filter(catalog::CatalogDb& db, const std::vector<EpgChannel>& channels,
                                                    const core::App* app);

// Writes a pending channel table and its links inside the caller's open
// transaction, and logs the mapping's completion.
Status apply_pending_channels(catalog::CatalogDb& db, const PendingChannelWrite& pending);

}  // namespace zoq::guide
