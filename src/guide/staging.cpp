// Guide staging and swap; see the header.
#include "guide/staging.hpp"

#include "core/log.hpp"
#include "guide/progress.hpp"
#include "guide/tables.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {
namespace {
// Collects guide programmes in a side table and then puts that table in the place of epg_programs
// within one transaction, so the old guide stays until the new one is complete. The order is
// create_epg_staging, stage_programme for each programme, then commit_epg_staging; full batches
// are flushed on the way, each in its own transaction. The EpgStaging object owns the side table
// and drops it on destruction unless the swap was committed.
constexpr const char* kInsertProgramme =
    "INSERT OR REPLACE INTO epg_programs_staging (channel_id, title, start_ts, stop_ts, description)"
    " VALUES (?, ?, ?, ?, ?)";

// Runs one statement with an optional text parameter; the engine's error text.
Status exec_bound(catalog::CatalogDb& db, const char* sql, std::optional<std::string_view> param) {
    auto st = db.prepare_cached(sql);
    if (!st) return st.err();
    storage::Statement& s = **st;
    if (param) s.bind_static_text(1, *param);
    const bool done = s.step() == storage::Step::Done;
    const std::string error = done ? std::string() : s.error().message;
    // The statement stays in the cache, so it must not keep an unfinished run or a pointer to the
    // caller's text. The error was copied above, before the reset.
    s.reset();
    s.clear_bindings();
    if (!done) return fail(error);
    return {};
}

}  // namespace

// The source loses its connection, so its destructor does not drop the table the new object now
// owns. A field added to EpgStaging must be added to this list too, or a move loses its value.
EpgStaging::EpgStaging(EpgStaging&& o) noexcept
    : batch(std::move(o.batch)),
      connection(o.connection),
      channels(std::move(o.channels)),
      written(o.written),
      failed(o.failed),
      filter(std::move(o.filter)),
      unlinked_skipped(o.unlinked_skipped),
      accepted(o.accepted),
      max_programmes(o.max_programmes),
      committed(o.committed),
      pending_channels(std::move(o.pending_channels)),
      checkpoint(std::move(o.checkpoint)) {
    o.connection = nullptr;
}

EpgStaging::~EpgStaging() { drop_epg_staging(*this); }

// A second call does nothing, because the first clears the connection; the destructor relies on
// this after an explicit drop.
void drop_epg_staging(EpgStaging& staging) {
    staging.checkpoint.reset();
    if (staging.connection && !staging.committed)
        (void)storage::exec(staging.connection->handle(), "DROP TABLE IF EXISTS epg_programs_staging");
    staging.connection = nullptr;
}

Result<EpgStaging> create_epg_staging(catalog::CatalogDb& db) {
    if (Status st = db.exec(kStagingTable); !st) return fail("Failed to create EPG staging table: " + st.error());
    // Built only once the table exists, so any later exit drops it. It keeps a pointer to db,
    // which must outlive it.
    EpgStaging staging(db);
    staging.batch.reserve(kStagingBatch);
    staging.checkpoint = storage::BackgroundCheckpoint::start(db.handle());
    return staging;
}

// The filter comes first, so skipped programmes count towards neither limit. With max_programmes
// at 3, the third programme is accepted and the fourth refused.
Status stage_programme(EpgStaging& s, EpgProgramme programme) {
    if (s.filter && !s.filter->count(programme.channel_id)) {
        ++s.unlinked_skipped;
        return {};
    }
    if (s.accepted >= s.max_programmes) {
        LOG_WARN("[EPG] Guide above {} programs: refused, old guide kept", s.max_programmes);
        return fail("EPG: the guide received holds more than " + std::to_string(s.max_programmes) +
                    " programs, old guide kept");
    }
    // Only a channel not seen before can break this limit; at the limit, programmes for known
    // channels are still taken.
    if (!s.channels.count(programme.channel_id)) {
        if (s.channels.size() >= kMaxGuideChannels) {
            LOG_WARN("[EPG] Programs for more than {} channels: refused, old guide kept", kMaxGuideChannels);
            return fail("EPG: the guide received has programs for more than " + std::to_string(kMaxGuideChannels) +
                        " channels, old guide kept");
        }
        s.channels.insert(programme.channel_id);
    }
    ++s.accepted;
    s.batch.push_back(std::move(programme));
    if (s.batch.size() >= kStagingBatch) return flush_programme_batch(s);
    return {};
}

// The abort test precedes the empty test, so the last flush in commit_epg_staging notices an abort
// even with nothing left to write.
Status flush_programme_batch(EpgStaging& s) {
    if (epg_abort_requested()) {
        LOG_INFO("[EPG] Insert aborted by user after {} programs", s.written);
        return fail(std::string(kEpgAborted));
    }
    if (s.batch.empty()) return {};
    catalog::CatalogDb& db = *s.connection;
    if (s.checkpoint) s.checkpoint->before_transaction();
    auto tx = catalog::CatalogTransaction::begin(db.handle(), "BEGIN");
    if (!tx) return fail("Failed to begin transaction: " + tx.error());
    auto st = db.prepare_cached(kInsertProgramme);
    if (!st) return fail("Failed to prepare EPG statement: " + st.error());
    storage::Statement& insert = **st;
    std::uint64_t ok = 0, bad = 0;
    // The texts are bound without a copy: the batch outlives its statement runs.
    for (const EpgProgramme& p : s.batch) {
        insert.reset();
        insert.bind_static_text(1, p.channel_id);
        insert.bind_static_text(2, p.title);
        insert.bind_int64(3, p.start_ts);
        insert.bind_int64(4, p.stop_ts);
        if (p.description) insert.bind_static_text(5, *p.description);
        else insert.bind_null(5);
        // A failed row is counted and the batch goes on; commit_epg_staging judges the total. A
        // row that replaces an earlier one also counts as written.
        if (insert.step() == storage::Step::Done) {
            ++ok;
        } else {
            if (bad == 0) LOG_WARN("[EPG] Program write failed: {}", insert.error().message);
            ++bad;
        }
    }
    insert.reset();
    if (Status c = catalog::commit_transaction(std::move(*tx)); !c)
        return fail("Failed to commit EPG batch: " + c.error());
    // Totals change only after the commit, so rows of a batch that was rolled back are not
    // counted.
    s.written += ok;
    s.failed += bad;
    s.batch.clear();
    return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> commit_epg_staging(EpgStaging&& staging) {
    EpgStaging s(std::move(staging));  // dropped on every way out unless committed
    if (Status st = flush_programme_batch(s); !st) return st.err();
    if (s.failed > 0) {
        const std::uint64_t total = s.written + s.failed;
        // Exactly 1 % is still accepted: of 10,000 programmes, 100 may fail, 101 may not.
        if (static_cast<double>(total) * 0.01 >= static_cast<double>(s.failed)) {
            LOG_WARN("[EPG] {} programs could not be written (of {})", s.failed, total);
        } else {
            return fail("EPG: " + std::to_string(s.failed) + " of " + std::to_string(total) +
                        " programs could not be written, old guide kept");
        }
    }
    if (s.written == 0) {
        LOG_WARN("[EPG] New guide without any program: old guide kept");
        return fail("EPG: the guide received holds no program, old guide kept");
    }
    // The last abort test in this function, placed before the swap begins.
    if (epg_abort_requested()) return fail(std::string(kEpgAborted));
    s.checkpoint.reset();

    catalog::CatalogDb& db = *s.connection;
    // tx is declared after s and so destroyed first: on an early return the rollback restores both
    // tables, and then s drops the staging one.
    auto tx = catalog::CatalogTransaction::begin(db.handle(), "BEGIN");
    if (!tx) return fail("Failed to begin EPG swap: " + tx.error());
    if (Status st = db.exec("DROP TABLE IF EXISTS epg_programs; ALTER TABLE epg_programs_staging RENAME TO epg_programs;");
        !st)
        return fail("Failed to replace the EPG guide: " + st.error());
    // The two index builds over the whole table sort on helper threads: the
    // swap runs after the reading thread has ended, so a processor is free.
    (void)db.exec("PRAGMA threads = 2");
    // The indexes are built here, after the rename and with all rows present. The result is
    // checked only once the thread setting is back, so a failure does not leave it changed.
    Status indexed = db.exec(kGuideSchema);
    (void)db.exec("PRAGMA threads = 0");
    if (!indexed) return fail("Failed to index the EPG guide: " + indexed.error());
    if (Status st = db.exec("DELETE FROM epg_kept_channels"); !st)
        return fail("Failed to clear kept EPG channels: " + st.error());
    // Without a filter the table stays empty, and epg_filtered = "0" tells
    // count_linked_channels_without_programs not to consult it.
    if (s.filter) {
        auto ins = db.prepare_cached("INSERT OR IGNORE INTO epg_kept_channels (id) VALUES (?)");
        if (!ins) return fail("Failed to prepare kept EPG channels: " + ins.error());
        storage::Statement& kept = **ins;
        for (const std::string& id : *s.filter) {
            kept.reset();
            kept.bind_static_text(1, id);
            if (kept.step() != storage::Step::Done) {
                std::string error = kept.error().message;
                kept.reset();
                return fail("Failed to write kept EPG channels: " + error);
            }
        }
        kept.reset();
    }
    if (s.pending_channels)
        if (Status st = apply_pending_channels(db, *s.pending_channels); !st) return st.err();
    // Must live until the loop below ends, since steps holds only a view of it.
    const std::string now = std::to_string(unix_now_millis());
    struct MetaStep {
        const char* sql;
        std::optional<std::string_view> value;
    };
    // Written in the swap's transaction, so the status cannot say complete while the old guide is
    // still in place.
    const MetaStep steps[] = {
        {"INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_filtered', ?)", s.filter ? "1" : "0"},
        {"DELETE FROM meta WHERE key = 'epg_needs_resync'", std::nullopt},
        {"INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_sync_status', 'complete')", std::nullopt},
        {"INSERT OR REPLACE INTO meta (key, value) VALUES ('last_epg_sync', ?)", std::string_view(now)},
    };
    for (const MetaStep& step : steps)
        if (Status st = exec_bound(db, step.sql, step.value); !st) return fail("Failed to write EPG state: " + st.error());
    if (Status st = catalog::commit_transaction(std::move(*tx)); !st)
        return fail("Failed to commit the new EPG guide: " + st.error());
    // Set only after a successful commit; until then the destructor still has a staging table to
    // drop.
    s.committed = true;
    // The second number counts channels that have accepted programmes, not the channels the guide
    // lists.
    return std::pair<std::uint64_t, std::uint64_t>{s.written, s.channels.size()};
}

}  // namespace zoq::guide
