// The staging writer of one guide sync: kept programmes are written in
// batches of 5,000 into epg_programs_staging (programmes of unlinked guide
// channels left out once a filter is installed), with caps on programmes and
// channels and a 1 % tolerance of failed rows. The swap renames the staging
// table to epg_programs in one transaction, together with the kept channels,
// the guide's meta keys and any pending channel table and links. Until the
// swap commits, epg_programs is never touched; any failure drops the staging.
// While the batches are written, their log is checkpointed in the background
// (storage/background_checkpoint.hpp); the swap runs with the connection's
// own automatic checkpoint again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/database.hpp"
#include "core/result.hpp"
#include "guide/channel_table.hpp"
#include "guide/records.hpp"
#include "storage/background_checkpoint.hpp"

namespace zoq::guide {

inline constexpr std::size_t kStagingBatch = 5000;
inline constexpr std::uint64_t kMaxGuideChannels = 100000;

struct EpgStaging {
    EpgStaging(catalog::CatalogDb& db) : connection(&db) {}
    EpgStaging(EpgStaging&& other) noexcept;
    EpgStaging& operator=(EpgStaging&&) = delete;
    ~EpgStaging();  // drops the staging table unless committed

    std::vector<EpgProgramme> batch;
    catalog::CatalogDb* connection;
    std::unordered_set<std::string> channels;
    std::uint64_t written = 0;
    std::uint64_t failed = 0;
    std::optional<ChannelFilter> filter;
    std::uint64_t unlinked_skipped = 0;
    std::uint64_t accepted = 0;
    std::uint64_t max_programmes = 5000000;
    bool committed = false;
    // Channel rows and links to write in the swap's transaction.
    std::optional<PendingChannelWrite> pending_channels;
    // Until the swap or the drop; none when it could not start.
    std::unique_ptr<storage::BackgroundCheckpoint> checkpoint;
};

Result<EpgStaging> create_epg_staging(catalog::CatalogDb& db);
Status stage_programme(EpgStaging& staging, EpgProgramme programme);
Status flush_programme_batch(EpgStaging& staging);
// (written, distinct channels); the staging is released in every case.
Result<std::pair<std::uint64_t, std::uint64_t>> commit_epg_staging(EpgStaging&& staging);
void drop_epg_staging(EpgStaging& staging);

}  // namespace zoq::guide
