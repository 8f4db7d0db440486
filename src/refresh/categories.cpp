// Category refresh and the final step with the guide relink.
#include <chrono>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/job_flags.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "catalog/playback_relink.hpp"
#include "guide/matcher.hpp"
#include "guide/remap.hpp"
#include "refresh/categories.hpp"
#include "refresh/store.hpp"
#include "refresh/title_list.hpp"
#include "storage/activity_lock.hpp"
#include "xtream_json/list_readers.hpp"
#include "refresh/log_target.hpp"

namespace zoq::refresh {

// ---- reading one category list ----

StepResult<std::vector<catalog::XtreamCategory>> read_refresh_categories(const fs::path& file, std::uint64_t run_id) {
    // The byte source gets this slot together with the stop test. After a failed parse, a filled
    // slot is what tells a stopped run from a list that could not be read.
    StopSlot slot;
    StepResult<std::vector<catalog::XtreamCategory>> out = std::vector<catalog::XtreamCategory>{};
    {
        // The source has a block of its own so that it is destroyed before the file is removed
        // below.
        auto src = ListByteSource::open(file, [run_id] { return refresh_stop_state(run_id); }, slot);
        if (!src) return ListApplyError::failed(src.error());
        auto r = xtream_json::read_category_list(**src);
        if (auto* e = std::get_if<xtream_json::ListError>(&r)) {
            if (slot.reason) out = ListApplyError::stop(*slot.reason);
            else out = ListApplyError::failed("unreadable categories: " + e->text());
        } else {
            auto& parsed = std::get<xtream_json::ParsedList<catalog::XtreamCategory>>(r);
            if (parsed.unreadable > 0) LOG_WARN("[CatalogRefresh] categories: {} unreadable skipped", parsed.unreadable);
            out = std::move(parsed.items);
        }
    }
    // With the error_code overload a failed removal throws nothing and leaves the outcome as it
    // is.
    std::error_code ec;
    fs::remove(file, ec);
    return out;
}

// ---- applying the three lists ----

StepResult<ListReport> refresh_categories(catalog::CatalogDb& db, const std::string& provider,
                                          const std::vector<catalog::XtreamCategory>& movies,
                                          const std::vector<catalog::XtreamCategory>& series,
                                          const std::vector<catalog::XtreamCategory>& live, const StopTest& stop) {
    // This is the one place where the stop test is asked. Past it the function runs on to its
    // commit, an unchanged result or an error, so a stop never leaves part of the lists applied.
    if (auto s = stop()) return ListApplyError::stop(*s);
    if (auto c = check_refresh_provider(db, provider); !c) return c.error();
    using Key = std::pair<std::string, std::string>;  // (type, id)
    // The two values that make a stored row differ from a listed one. The id and type are the
    // map's key, so one id may appear under two types without a clash.
    struct Val {
        std::string name;
        std::int64_t order = 0;
        bool operator==(const Val&) const = default;
    };
    std::map<Key, Val> current;
    {
        auto s = storage::Statement::prepare(db.handle(), "SELECT id, name, type, sort_order FROM categories");
        if (!s) return step_error("read categories", s.error());
        storage::Step step;
        while ((step = s->step()) == storage::Step::Row) {
            current[{column_as_text(*s, 2).value_or(""), column_as_text(*s, 0).value_or("")}] =
                Val{column_as_text(*s, 1).value_or(""), column_as_integer(*s, 3).value_or(0)};
        }
        // The loop ends on an error as well as at the last row. Without this check a half-read
        // table would be compared as if it were whole, and the counts and guide marks would come
        // out wrong.
        if (step == storage::Step::Error) return step_error("read categories", s->error());
    }
    const std::vector<catalog::XtreamCategory>* lists[3] = {&movies, &series, &live};
    const char* types[3] = {"movie", "series", "live"};
    // The target starts as a copy of the table and loses just the types whose list has entries. An
    // empty list therefore keeps the stored rows of its type instead of wiping them.
    std::map<Key, Val> target = current;
    for (int t = 0; t < 3; ++t)
        if (!lists[t]->empty())
            for (auto it = target.begin(); it != target.end();)
                it = it->first.first == types[t] ? target.erase(it) : std::next(it);
    // The position in the list becomes the sort order. A repeated id keeps its last name and
    // position: ids 5, 7, 5 give 7 the order 1 and 5 the order 2.
    for (int t = 0; t < 3; ++t) {
        std::int64_t n = 0;
        for (const auto& c : *lists[t])
            target[{types[t], catalog::category_id_text(c.category_id)}] = Val{c.category_name, n++};
    }
    const bool all_empty = movies.empty() && series.empty() && live.empty();
    ListReport report;
    report.list = "categories";
    // With nothing to change, the function returns before any transaction and without moving the
    // changes counter. Three empty lists end here too, since the target is then still the plain
    // copy, and are reported as kept.
    if (target == current) {
        report.outcome = all_empty ? ListOutcome::Kept : ListOutcome::Unchanged;
        return report;
    }
    // New rows and rows with another name or order both count as changed.
    for (const auto& [k, v] : target) {
        auto it = current.find(k);
        if (it == current.end() || !(it->second == v)) ++report.changed;
    }
    for (const auto& [k, v] : current)
        if (!target.count(k)) ++report.removed;
    // For live categories the id and name decide which channels need their guide link made again;
    // a new sort order alone does not.
    std::unordered_map<std::string, std::string> cur_live, new_live;
    for (const auto& [k, v] : current)
        if (k.first == "live") cur_live[k.second] = v.name;
    for (const auto& [k, v] : target)
        if (k.first == "live") new_live[k.second] = v.name;
    // Collects the ids that vanished, were renamed or are new. Going from 1 News, 2 Sport to 1
    // News, 2 Sports, 3 Kids gives 2 and 3.
    std::vector<std::string> pending;
    for (const auto& [id, nm] : cur_live) {
        auto it = new_live.find(id);
        if (it == new_live.end() || it->second != nm) pending.push_back(id);
    }
    for (const auto& [id, nm] : new_live)
        if (!cur_live.count(id)) pending.push_back(id);

    sqlite3* h = db.handle();
    if (auto r = storage::exec(h, "BEGIN DEFERRED"); !r) return step_error("begin", r.error());
    // SQLite may already have rolled back by itself after some errors. Autocommit is then on again
    // and a second ROLLBACK would fail, so it is sent only while a transaction is open.
    auto rollback = [&](ListApplyError e) -> StepResult<ListReport> {
        if (!sqlite3_get_autocommit(h)) (void)storage::exec(h, "ROLLBACK");
        return e;
    };
    for (int t = 0; t < 3; ++t) {
        // The same rule as for the target: rows of a type with an empty list are not deleted.
        if (lists[t]->empty()) continue;
        auto s = db.prepare_cached("DELETE FROM categories WHERE type = ?1");
        if (!s) return rollback(step_error("clear categories", db_fault(h)));
        (*s)->bind_static_text(1, types[t]);
        const bool done = (*s)->step() == storage::Step::Done;
        // The fault is read before the reset, while the failed step is still the latest call on
        // the connection. The cached statement is then reset on success and failure alike, ready
        // for its next use.
        auto f = db_fault(h);
        (*s)->reset();
        if (!done) return rollback(step_error("clear categories", f));
    }
    // Every row must land: a rewrite that lost rows would make categories
    // vanish while the outcome says "applied", so a short count rolls back.
    std::uint64_t expected = 0;
    // Counts distinct ids, as a repeated id ends as one row: 5, 7, 5 adds 2, not 3.
    for (int t = 0; t < 3; ++t) {
        std::map<std::string, int> ids;
        for (const auto& c : *lists[t]) ids[catalog::category_id_text(c.category_id)] = 1;
        expected += ids.size();
    }
    auto written = catalog::insert_categories(db, movies, series, live);
    if (!written) return rollback(ListApplyError::failed(written.error()));
    {
        std::uint64_t stored = 0;
        for (int t = 0; t < 3; ++t) {
            // Rows kept for an empty list are left out of the count. They are not in the expected
            // number either, so counting them would roll back a good write.
            if (lists[t]->empty()) continue;
            auto s = db.prepare_cached("SELECT COUNT(*) FROM categories WHERE type = ?1");
            if (!s) return rollback(step_error("write categories", db_fault(h)));
            (*s)->bind_static_text(1, types[t]);
            if ((*s)->step() == storage::Step::Row) stored += static_cast<std::uint64_t>((*s)->column_int64(0));
            (*s)->reset();
        }
        if (stored != expected)
            return rollback(ListApplyError::failed(
                fmt::format("write categories: {} rows written out of {}", stored, expected)));
    }
    // Drops the links of channels in these categories and leaves the mark that
    // relink_pending_channels looks for. This is in the same transaction as the categories, so a
    // rollback takes the marks back too.
    for (const auto& id : pending) {
        auto s = db.prepare_cached("UPDATE live SET matched_epg_id = NULL, match_method = ?2 WHERE category_id = ?1");
        if (!s) return rollback(step_error("note guide links", db_fault(h)));
        (*s)->bind_text(1, id);
        (*s)->bind_static_text(2, "__pending");
        const bool done = (*s)->step() == storage::Step::Done;
        auto f = db_fault(h);
        (*s)->reset();
        if (!done) return rollback(step_error("note guide links", f));
    }
    if (auto r = bump_meta_counter(db, "catalog_changes_seq"); !r) return rollback(step_error("note changes", r.error()));
    // A failed COMMIT can leave the transaction open, for instance when the database is busy, so
    // it goes through the rollback as well.
    if (auto r = storage::exec(h, "COMMIT"); !r) return rollback(step_error("commit", r.error()));
    report.outcome = ListOutcome::Applied;
    return report;
}

StepResult<ListReport> apply_refresh_categories(const fs::path& catalog, const std::string& provider,
                                                const std::vector<catalog::XtreamCategory>& movies,
                                                const std::vector<catalog::XtreamCategory>& series,
                                                const std::vector<catalog::XtreamCategory>& live,
                                                std::uint64_t run_id) {
    // Opens the catalogue for this call alone; the connection lives until the apply has returned.
    auto db = open_source_catalog(catalog);
    if (!db) return db.error();
    return refresh_categories(*db, provider, movies, series, live, [run_id] { return refresh_stop_state(run_id); });
}

// ---- final step ----

namespace {
std::optional<std::int64_t> parse_signed(std::string_view t) {
    // Blank text gives no value, the same as text that is not a number.
    t = core::trim(t);
    if (t.empty()) return std::nullopt;
    return catalog::parse_integer_text(std::optional<std::string>(std::string(t)));
}
}  // namespace

Result<std::uint64_t> relink_pending_channels(catalog::CatalogDb& db, std::int64_t now_ms) {
    constexpr std::string_view kGuideTarget = "zoqplayer_lib::epg_parser";
    sqlite3* h = db.handle();
    std::int64_t marked = 0;
    {
        // Counting the marks first lets a refresh that touched no live category leave without
        // running the matcher or moving the changes counter. A failed prepare is treated as
        // nothing to do.
        auto s = storage::Statement::prepare(h, "SELECT COUNT(*) FROM live WHERE match_method = ?1");
        if (!s) return std::uint64_t{0};
        s->bind_static_text(1, "__pending");
        if (s->step() == storage::Step::Row) marked = s->column_int64(0);
    }
    if (marked <= 0) return std::uint64_t{0};
    auto mapped = guide::map_epg_channels(h, nullptr, true);
    if (!mapped) {
        // The marks stay for the next refresh's final step.
        return fail("guide relink: " + mapped.error());
    }
    const std::uint64_t n = *mapped;
    // Once the matcher has succeeded, the marks still standing are cleared. Channels it found no
    // guide entry for would otherwise start the relink again at every refresh.
    if (auto s = storage::Statement::prepare(h, "UPDATE live SET match_method = NULL WHERE match_method = ?1")) {
        s->bind_static_text(1, "__pending");
        (void)s->step();
    }
    if (n > 0) {
        // A negative count is raised to 0 before the cast, which would otherwise turn -1 into a
        // huge unsigned number.
        const std::uint64_t missing =
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, guide::count_linked_channels_without_programs(h)));
        if (auto s = storage::Statement::prepare(
                h, "INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_missing_links', ?1)")) {
            s->bind_text(1, std::to_string(missing));
            (void)s->step();
        }
        if (missing > 0) {
            // Stays true when the time of the last guide sync is absent, null or unreadable.
            bool reload = true;
            if (auto s = storage::Statement::prepare(h, "SELECT value FROM meta WHERE key = 'last_epg_sync'");
                s && s->step() == storage::Step::Row && !s->column_is_null(0)) {
                // A reload needs more than 19 channels without programs or a sync more than 24
                // hours old. With 5 missing and a sync 2 hours ago it is false; with 20 missing,
                // or 5 and a sync 25 hours ago, it is true.
                if (auto last = parse_signed(s->column_text(0))) reload = missing > 19 || (now_ms - *last) > 86'400'000;
            }
            if (reload) {
                ZOQ_LOG_AT(::zoq::core::log::Level::Info, kGuideTarget,
                           "[EPG] {} linked guide channels without programs: guide to reload", missing);
                (void)storage::exec(h, "INSERT OR REPLACE INTO meta (key, value) VALUES ('epg_needs_resync', '1')");
            } else {
                ZOQ_LOG_AT(::zoq::core::log::Level::Info, kGuideTarget,
                           "[EPG] {} linked guide channels without programs: left for the next guide update", missing);
            }
        }
    }
    // The links are already stored here, so a counter that cannot be moved is logged and does not
    // fail the relink.
    if (auto r = bump_meta_counter(db, "catalog_changes_seq"); !r)
        LOG_WARN("[CatalogRefresh] changes counter not updated ({})", r.error().text);
    return n;
}

StepResult<FinishOutcome> finish_refresh(const fs::path& catalog, std::uint64_t run_id) {
    if (auto s = refresh_stop_state(run_id)) return ListApplyError::stop(*s);
    auto db = open_source_catalog(catalog);
    if (!db) return db.error();
    FinishOutcome out;
    out.moves = catalog::relink_playback_progress(db->handle());
    // A stop that arrives during the progress relink skips just the guide part. The moves already
    // made are still returned, and the marks stay in the table for a later final step.
    if (!refresh_stop_state(run_id)) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        // A clock set before 1970 counts as 0.
        const std::int64_t now_ms = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
        auto n = relink_pending_channels(*db, now_ms);
        // A matcher failure goes into guide_error and not into the step's own error, so the caller
        // still receives the moves.
        if (n) out.relinked = *n;
        else out.guide_error = n.error();
    }
    (void)storage::exec(db->handle(), "PRAGMA wal_checkpoint(PASSIVE);");
    return out;
}

}  // namespace zoq::refresh
