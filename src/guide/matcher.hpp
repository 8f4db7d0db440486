// The guide channel matcher: links each live channel of a catalogue to at
// most one guide channel through seven passes, strictest first (tvg-id as
// is, normalised, without spaces; name as is, normalised, without spaces,
// without a final "plus"), breaking name ties by the channel's country hint.
//
// A run is planned (guide keys and live rows read, links found) and then
// written; the guide sync plans against a channel list it holds in memory
// and writes the links inside its swap transaction, everything else goes
// through map_epg_channels, which reads epg_channels and commits on its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"

namespace zoq::guide {

inline constexpr std::string_view kPendingMarker = "__pending";

struct GuideChannelKeys {
    std::string id;
    std::string display_name;
    std::optional<std::string> country;  // two letters after the id's last "."
};

// The guide channels with their seven lookup indexes (key -> indices in
// reading order). Empty keys are never entered.
class GuideIndex {
public:
    void add(std::string id, std::string display_name);
    std::size_t size() const { return channels_.size(); }
    const GuideChannelKeys& at(std::uint32_t i) const { return channels_[i]; }

    using Index = std::unordered_map<std::string, std::vector<std::uint32_t>>;
    Index by_id, by_norm_id, by_compact_id, by_name, by_norm_name, by_compact_name, by_name_without_plus;

private:
    std::vector<GuideChannelKeys> channels_;
};

struct ChannelLink {
    std::int64_t live_id = 0;
    std::string guide_id;
    std::string method;  // the pass label
};

struct LinkPlan {
    std::vector<ChannelLink> links;
    std::uint64_t live_rows = 0;
};

// The first candidate whose country equals the hint, else the first one.
const GuideChannelKeys& pick_by_geo_hint(const std::vector<const GuideChannelKeys*>& candidates,
                                         const std::optional<std::string>& geo_hint);

// The guide channels stored in epg_channels. Nothing when the table does not
// exist (logged, benign); an error when it cannot be read.
Result<std::optional<GuideIndex>> load_guide_index(sqlite3* db);

// Reads the live channels (all, or only those marked "__pending") and finds
// their links, emitting "mapping" percentages when `app` is given. Errors are
// the database's (already logged).
Result<LinkPlan> plan_channel_links(sqlite3* db, const GuideIndex& guide, bool pending_only, const core::App* app);

// Writes the links inside the caller's open transaction; in full mode every
// link is cleared first. Row failures within 1 % are tolerated (counted in
// `failures`); beyond that, or on a statement error, the error text (with the
// caller's rollback expected). Logs the first failed row.
Status write_channel_links(sqlite3* db, const std::vector<ChannelLink>& links, bool full_mode,
                           std::uint64_t& failures);

// The whole run on its own transaction: the number of live channels linked.
// No guide channel (or no epg_channels table) leaves the links and gives 0;
// a database failure leaves the links as they were and is the error.
Result<std::uint64_t> map_epg_channels(sqlite3* db, const core::App* app, bool pending_only);

}  // namespace zoq::guide
