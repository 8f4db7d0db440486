// The guide channel matcher; see the header. Logs under the guide's target
// with the "[EPG MAPPING]" tag.
#include "guide/matcher.hpp"

#include <chrono>

#include "catalog/database.hpp"
#include "unicode/text.hpp"
#include "core/log.hpp"
#include "guide/channel_names.hpp"
#include "guide/progress.hpp"
#include "guide/log_target.hpp"

namespace zoq::guide {
namespace {
// Links live channels to guide channels in three stages: the stored guide channels are indexed in
// memory, each live row is tried against those indexes from the strictest key to the loosest, and
// the links found are written back to the live table. No link is touched until the write stage.
// map_epg_channels chains the stages on its own transaction, while write_channel_links expects its
// caller to hold one. The indexes store positions in the channel list rather than pointers, so the
// list can grow while it is being filled.
constexpr std::string_view kNotUpdated = "[EPG MAPPING] Links not updated, previous ones kept: ";

std::string without_spaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

// Takes what follows the last dot when it is exactly two bytes, in lower case: "TF1.FR" gives
// "fr", while "News.com" or an id without a dot gives nothing.
std::optional<std::string> country_of(std::string_view id) {
    std::size_t dot = id.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view tail = id.substr(dot + 1);
    if (tail.size() != 2) return std::nullopt;
    // Two ASCII letters, or one letter encoded on two bytes.
    if (static_cast<unsigned char>(tail[0]) < 0x80) {
        auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!alpha(tail[0]) || !alpha(tail[1])) return std::nullopt;
        return unicode::unicode_lower(tail);
    }
    std::size_t pos = 0;
    bool valid = true;
    char32_t cp = unicode::utf8_next(tail, pos, &valid);
    if (!valid || pos != 2) return std::nullopt;
    if (!unicode::is_unicode_alphabetic(cp)) return std::nullopt;
    return unicode::unicode_lower(tail);
}

// Dropping empty keys keeps names that normalise to nothing from all meeting under one key.
// Positions are appended, so each list keeps the order in which channels were added, and a key
// that exists has at least one position.
void enter(GuideIndex::Index& index, const std::string& key, std::uint32_t i) {
    if (!key.empty()) index[key].push_back(i);
}

const std::vector<std::uint32_t>* lookup(const GuideIndex::Index& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

// The pointers refer into the guide's channel list, so they must not be kept across a later add,
// which may move the list.
std::vector<const GuideChannelKeys*> guide_candidates(const GuideIndex& guide, const std::vector<std::uint32_t>& ids) {
    std::vector<const GuideChannelKeys*> out;
    out.reserve(ids.size());
    for (std::uint32_t i : ids) out.push_back(&guide.at(i));
    return out;
}

std::optional<std::string> column_text(const storage::Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return st.column_string(col);
}

// Whether a value reads as text (TEXT, or a number SQLite converts).
bool readable_text(const storage::Statement& st, int col) {
    const storage::ColumnType type = st.column_type(col);
    return type == storage::ColumnType::Text || type == storage::ColumnType::Integer ||
           type == storage::ColumnType::Real;
}

// epg_channel_id is empty when the column is NULL, which makes the id passes skip the row; the two
// optionals stay unset when their column is not readable.
struct LiveMatchRow {
    std::int64_t id = 0;
    std::string epg_channel_id;
    std::string name;
    std::optional<std::string> geo_hint;
    std::optional<std::string> category_name;
};

}  // namespace

// The position is taken before the push, so it is the one the channel will get. The id and name
// are moved into the record at the end, hence every key and the country have to be derived before
// that.
void GuideIndex::add(std::string id, std::string display_name) {
    const std::uint32_t i = static_cast<std::uint32_t>(channels_.size());
    const std::string norm_id = normalize_channel_name(id);
    const std::string norm_name = normalize_channel_name(display_name);
    const std::string name_without_plus = strip_trailing_plus(norm_name);
    enter(by_id, id, i);
    enter(by_norm_id, norm_id, i);
    if (!norm_id.empty()) enter(by_compact_id, without_spaces(norm_id), i);
    enter(by_name, display_name, i);
    enter(by_norm_name, norm_name, i);
    enter(by_compact_name, without_spaces(norm_name), i);
    // A name whose normal form loses nothing is left out of this index; pass 6 reaches it through
    // by_norm_name instead.
    if (!norm_name.empty() && name_without_plus != norm_name) enter(by_name_without_plus, name_without_plus, i);
    GuideChannelKeys keys;
    keys.country = country_of(id);
    keys.id = std::move(id);
    keys.display_name = std::move(display_name);
    channels_.push_back(std::move(keys));
}

// Needs at least one candidate. Countries are stored in lower case and compared exactly, so the
// hint must be in lower case to match. With candidates from fr, be and ch, the hint "be" gives the
// second, and "de" falls back to the first.
const GuideChannelKeys& pick_by_geo_hint(const std::vector<const GuideChannelKeys*>& candidates,
                                         const std::optional<std::string>& geo_hint) {
    if (candidates.size() == 1 || !geo_hint) return *candidates.front();
    for (const GuideChannelKeys* c : candidates)
        if (c->country && *c->country == *geo_hint) return *c;
    return *candidates.front();
}

Result<std::optional<GuideIndex>> load_guide_index(sqlite3* db) {
    auto st = storage::Statement::prepare(db, "SELECT id, display_name FROM epg_channels");
    if (!st) {
        LOG_WARN("[EPG MAPPING] epg_channels table doesn't exist yet, skipping mapping.");
        return std::optional<GuideIndex>();
    }
    GuideIndex guide;
    storage::Step step;
    while ((step = st->step()) == storage::Step::Row) {
        // Rows with a NULL or a blob in either column are skipped; the dereferences below rely on
        // this, as column_text gives nothing for NULL.
        if (!readable_text(*st, 0) || !readable_text(*st, 1)) continue;
        guide.add(*column_text(*st, 0), *column_text(*st, 1));
    }
    // A read error is returned only when no usable channel came before it; otherwise the channels
    // read so far are used.
    if (step == storage::Step::Error && guide.size() == 0) {
        const std::string error = st->error().message;
        LOG_WARN("[EPG MAPPING] Error querying epg_channels: {}", error);
        return fail("Error querying epg_channels: " + error);
    }
    return std::optional<GuideIndex>(std::move(guide));
}

// The ALTER TABLE fails when geo_hint already exists, so its result is ignored; the queries below
// name that column and would not prepare without it.
Result<LinkPlan> plan_channel_links(sqlite3* db, const GuideIndex& guide, bool pending_only, const core::App* app) {
    (void)storage::exec(db, "ALTER TABLE live ADD COLUMN geo_hint TEXT");
    // The LEFT JOIN keeps live channels that have no category. The type test sits in the ON clause
    // for the same reason: in a WHERE it would drop them.
    const char* sql = pending_only
                          ? "SELECT l.id, l.epg_channel_id, l.name, l.geo_hint, c.name FROM live l"
                            " LEFT JOIN categories c ON c.id = l.category_id AND c.type = 'live'"
                            " WHERE l.match_method = ?"
                          : "SELECT l.id, l.epg_channel_id, l.name, l.geo_hint, c.name FROM live l"
                            " LEFT JOIN categories c ON c.id = l.category_id AND c.type = 'live'";
    // All rows are copied out first, and the block below destroys the statement, so no read of
    // live is still open when the links get written.
    std::vector<LiveMatchRow> rows;
    {
        auto st = storage::Statement::prepare(db, sql);
        if (!st) {
            const std::string& error = st.error().message;
            LOG_WARN("[EPG MAPPING] Error preparing live query: {}", error);
            return fail("Error preparing live query: " + error);
        }
        if (pending_only) st->bind_static_text(1, kPendingMarker);
        storage::Step step;
        bool any = false;
        while ((step = st->step()) == storage::Step::Row) {
            any = true;
            if (st->column_type(0) != storage::ColumnType::Integer) continue;
            if (!readable_text(*st, 2)) continue;
            if (!st->column_is_null(1) && !readable_text(*st, 1)) continue;
            LiveMatchRow row;
            row.id = st->column_int64(0);
            row.epg_channel_id = column_text(*st, 1).value_or(std::string());
            row.name = *column_text(*st, 2);
            if (readable_text(*st, 3)) row.geo_hint = column_text(*st, 3);
            if (readable_text(*st, 4)) row.category_name = column_text(*st, 4);
            rows.push_back(std::move(row));
        }
        // Skipped rows also set `any`, so this is an error only when not a single row was
        // delivered.
        if (step == storage::Step::Error && !any) {
            const std::string error = st->error().message;
            LOG_WARN("[EPG MAPPING] Error querying live: {}", error);
            return fail("Error querying live: " + error);
        }
    }

    LinkPlan plan;
    plan.live_rows = rows.size();
    std::uint32_t last_percent = 0;
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        const LiveMatchRow& row = rows[i];
        // i stops at n - 1, so 100 is not reached here. An event needs a new whole percent that
        // divides by 5: with 1,000 rows, row 50 sends 5 and rows 51 to 59 send nothing; with 3
        // rows the values are 0, 33 and 66, and nothing is sent.
        const auto percent = static_cast<std::uint32_t>(static_cast<double>(i) / static_cast<double>(n) * 100.0);
        if (percent > last_percent && percent % 5 == 0) {
            last_percent = percent;
            emit_epg_progress(app, "mapping", percent, 0);
        }
        const std::string& tvg = row.epg_channel_id;
        // These keys must be built exactly as in GuideIndex::add, or the lookups stop meeting.
        const std::string norm_tvg = tvg.empty() ? std::string() : normalize_channel_name(tvg);
        const std::string tvg_nospace = without_spaces(norm_tvg);
        const std::string norm_name = normalize_channel_name(row.name);
        const std::string name_nospace = without_spaces(norm_name);
        std::optional<std::string> hint = row.geo_hint;
        // The category name is consulted only when the row has no hint at all; an empty hint still
        // counts as one.
        if (!hint && row.category_name) hint = geo_tag_of_category(*row.category_name);

        const GuideChannelKeys* winner = nullptr;
        std::string method;
        // The id passes take the first channel added under the key and ignore the country hint.
        auto first_of = [&](const GuideIndex::Index& index, const std::string& key) {
            const auto* hits = lookup(index, key);
            return hits ? &guide.at(hits->front()) : nullptr;
        };
        // The candidate vector is a temporary, but the address returned is that of a channel
        // inside guide, so it outlives the call.
        auto by_hint = [&](const GuideIndex::Index& index, const std::string& key) -> const GuideChannelKeys* {
            const auto* hits = lookup(index, key);
            return hits ? &pick_by_geo_hint(guide_candidates(guide, *hits), hint) : nullptr;
        };
        // The order of the branches is the precedence: the first hit ends the chain, and a miss
        // leaves winner null for the next one. The labels are stored in live.match_method, so
        // rewording one changes stored data.
        if (!tvg.empty() && (winner = first_of(guide.by_id, tvg))) {
            method = "Passe 1 : TVG ID strict";
        } else if (!tvg.empty() && (winner = first_of(guide.by_norm_id, norm_tvg))) {
            method = "Passe 2 : TVG ID norm (" + norm_tvg + ")";
        } else if (!tvg.empty() && !tvg_nospace.empty() && (winner = first_of(guide.by_compact_id, tvg_nospace))) {
            method = "Passe 2b : TVG ID sans espace (" + tvg_nospace + ")";
        } else if (!row.name.empty() && (winner = by_hint(guide.by_name, row.name))) {
            method = "Passe 3 : Nom strict";
        } else if (!row.name.empty() && !norm_name.empty() && (winner = by_hint(guide.by_norm_name, norm_name))) {
            method = "Passe 4 : Nom norm (" + norm_name + ")";
        } else if (!row.name.empty() && !name_nospace.empty() &&
                   (winner = by_hint(guide.by_compact_name, name_nospace))) {
            method = "Passe 5 : Nom sans espace (" + name_nospace + ")";
        } else if (!row.name.empty()) {
            // If the live name normalises to "canal plus" and stripping leaves "canal", a guide
            // channel named "canal" is found by the second lookup. It works one way only: a live
            // name without the plus is not tried against guide names that have it.
            const std::string x = strip_trailing_plus(norm_name);
            if (!x.empty() && x != norm_name) {
                winner = by_hint(guide.by_name_without_plus, x);
                if (!winner) winner = by_hint(guide.by_norm_name, x);
                if (winner) method = "Passe 6 : Nom sans plus (" + x + ")";
            }
        }
        // A row without a winner gets no entry: a full run leaves it unlinked after the reset, and
        // a pending run leaves its marker in place.
        if (winner) plan.links.push_back({row.id, winner->id, std::move(method)});
    }
    return plan;
}

// The reset and the updates belong in one transaction, because a reset committed alone would leave
// every live channel unlinked.
Status write_channel_links(sqlite3* db, const std::vector<ChannelLink>& links, bool full_mode,
                           std::uint64_t& failures) {
    failures = 0;
    if (full_mode) {
        if (auto r = storage::exec(db, "UPDATE live SET matched_epg_id = NULL, match_method = NULL"); !r)
            return fail("Failed to reset links: " + r.error().message);
    }
    auto st = storage::Statement::prepare(db, "UPDATE live SET matched_epg_id = ?, match_method = ? WHERE id = ?");
    if (!st) return fail("Failed to prepare link update: " + st.error().message);
    for (const ChannelLink& link : links) {
        st->reset();
        st->bind_static_text(1, link.guide_id);
        st->bind_static_text(2, link.method);
        st->bind_int64(3, link.live_id);
        // An id that is no longer in live changes no row but still ends with Done, so it is not
        // counted as a failure.
        if (st->step() != storage::Step::Done) {
            if (failures == 0) LOG_WARN("[EPG MAPPING] Link write failed: {}", st->error().message);
            ++failures;
        }
    }
    // Exactly 1 % still passes: of 500 links, 5 failures are accepted and 6 are not. Below 100
    // links a single failure is too many.
    if (failures > 0 && static_cast<double>(links.size()) * 0.01 < static_cast<double>(failures))
        return fail(std::to_string(failures) + " of " + std::to_string(links.size()) + " links could not be written");
    return {};
}

Result<std::uint64_t> map_epg_channels(sqlite3* db, const core::App* app, bool pending_only) {
    const auto started = std::chrono::steady_clock::now();
    LOG_INFO("[EPG MAPPING] Starting mapping phase{}...", pending_only ? " (pending channels)" : "");
    auto guide = load_guide_index(db);
    if (!guide) return guide.err();
    if (!guide->has_value()) return std::uint64_t{0};
    // Without this stop, a full run on an empty guide would clear all links and write none.
    if ((*guide)->size() == 0) {
        LOG_WARN("[EPG MAPPING] No EPG channels available, links left as they are.");
        return std::uint64_t{0};
    }
    auto plan = plan_channel_links(db, **guide, pending_only, app);
    if (!plan) return plan.err();

    auto not_updated = [&](std::string reason) -> Result<std::uint64_t> {
        LOG_WARN("{}{}", kNotUpdated, reason);
        return fail("Links not updated, previous ones kept: " + reason);
    };
    // The transaction opens only after planning, so the matching work does not hold it open.
    auto tx = catalog::CatalogTransaction::begin(db, "BEGIN");
    if (!tx) return not_updated("Failed to begin link update: " + tx.error());
    std::uint64_t failures = 0;
    if (Status st = write_channel_links(db, plan->links, !pending_only, failures); !st)
        return not_updated(st.error());  // the transaction rolls back as it goes
    if (Status st = catalog::commit_transaction(std::move(*tx)); !st)
        return not_updated("Failed to commit links: " + st.error());
    std::uint64_t matched = plan->links.size();
    if (failures > 0) {
        LOG_WARN("[EPG MAPPING] {} of {} links could not be written", failures, plan->links.size());
        matched -= failures;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    LOG_INFO("[EPG MAPPING] Completed in {}ms. Matched {}/{} live channels.", elapsed, matched, plan->live_rows);
    return matched;
}

}  // namespace zoq::guide
