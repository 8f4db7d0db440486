// The refresh's shared layer (store.cpp): the stop reasons and step errors of
// every step, the stop rules, the list kinds, rows and change queue, the
// reports, the storage layer (source catalogue, meta values, write batches,
// typed columns) and the row fingerprints. Log target
// "zoqplayer_lib::catalog_refresh".
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/database.hpp"
#include "catalog/ingest_report.hpp"
#include "core/json_text.hpp"
#include "core/result.hpp"
#include "storage/statement.hpp"

namespace zoq::refresh {

namespace fs = std::filesystem;

// ---- stop reasons and step errors ----

enum class RefreshStop : std::uint8_t { Page = 0, Busy = 1, ProviderChanged = 2 };

struct ListApplyError {
    bool stopped = false;
    RefreshStop reason = RefreshStop::Page;  // when stopped
    std::string text;                        // when failed

    static ListApplyError stop(RefreshStop r) { return {true, r, {}}; }
    static ListApplyError failed(std::string t) { return {false, RefreshStop::Page, std::move(t)}; }
};

template <class T>
using StepResult = Result<T, ListApplyError>;

// The run's stop test: no stop, Page or Busy.
using StopTest = std::function<std::optional<RefreshStop>()>;

// ---- stop rules ----

// Page when run_id <= REFRESH_ABORT_UP_TO; else Busy while CATALOG_WRITERS > 0.
std::optional<RefreshStop> refresh_stop_state(std::uint64_t run_id);
// Waits at most `limit` for a stop of the run (woken by every abort request,
// looking at least once a second); the stop, or nothing when the time passed.
std::optional<RefreshStop> watch_refresh_stop(std::uint64_t run_id, std::chrono::milliseconds limit);

// ---- list kinds, rows, changes ----

enum class ListKind : std::uint8_t { Movies = 0, Series = 1, Live = 2 };
std::string_view table_of(ListKind kind);        // "movies", "series", "live"
std::string_view search_name_of(ListKind kind);  // "movie", "series", "live"
std::optional<ListKind> list_kind_of_table(std::string_view table);  // "movies" -> Movies ...

struct RefreshRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> tmdb_id;
    std::optional<std::int64_t> added;
    std::optional<double> rating;
    std::string name;
    std::optional<std::string> icon, category_id, container_extension, epg_channel_id, geo_hint;
    bool lossy = false;
};

struct UpsertChange {
    RefreshRow row;
    std::int64_t position = 0;
    bool relink = false;
};
struct MoveChange {
    std::int64_t id = 0;
    std::int64_t position = 0;
};
struct DeleteChange {
    std::int64_t id = 0;
};
using RefreshChange = std::variant<UpsertChange, MoveChange, DeleteChange>;

inline constexpr std::size_t kBatchChanges = 2000;

struct ChangeQueue {
    ListKind kind = ListKind::Movies;
    std::vector<RefreshChange> changes;
    std::vector<std::int64_t> search_ids;
    std::vector<std::int64_t> series_cache_ids;
    explicit ChangeQueue(ListKind k) : kind(k) { changes.reserve(kBatchChanges); }
};

// ---- reports ----

enum class ListOutcome : std::uint8_t { Applied, Unchanged, Kept, Failed, NotRun };
std::string_view outcome_json(ListOutcome o);  // "applied" ...
std::string_view outcome_log(ListOutcome o);   // "Applied" ...

struct ListReport {
    std::string list;
    ListOutcome outcome = ListOutcome::NotRun;
    std::uint64_t added = 0, changed = 0, moved = 0, removed = 0, new_items = 0;
    bool removal_skipped = false;
    std::uint64_t skipped_items = 0;
    Json to_json() const;
};

struct RefreshReport {
    std::string status;
    std::optional<std::string> stop_reason;
    std::optional<std::uint64_t> retry_after_sec;
    std::vector<ListReport> lists;
    std::vector<std::string> failed_lists;
    std::vector<catalog::ProgressRelink> progress_relinks;
    std::uint64_t epg_relinked = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t bytes_downloaded = 0;
    Json to_json() const;
};

// ---- storage layer ----

// A database error with the engine's primary code.
struct DbFault {
    int code = 0;
    std::string text;
};
DbFault db_fault(sqlite3* db);
DbFault db_fault(const storage::DbError& error);
// Busy or locked: Stopped Busy; otherwise Failed "{step}: {text}".
ListApplyError step_error(std::string_view step, const DbFault& fault);
ListApplyError step_error(std::string_view step, const storage::DbError& error);

StepResult<catalog::CatalogDb> open_source_catalog(const fs::path& path);
StepResult<std::monostate> verify_refresh_provider(const fs::path& path, const std::string& provider);
StepResult<std::monostate> check_refresh_provider(catalog::CatalogDb& db, const std::string& provider);
Result<std::optional<std::string>, DbFault> read_meta(catalog::CatalogDb& db, std::string_view key);
Result<void, DbFault> write_meta(catalog::CatalogDb& db, std::string_view key, std::string_view value);
Result<void, DbFault> bump_meta_counter(catalog::CatalogDb& db, std::string_view key);
Result<void, DbFault> note_search_changes(catalog::CatalogDb& db, ListKind kind, const std::vector<std::int64_t>& ids);
StepResult<std::monostate> write_refresh_batch(ChangeQueue& queue, catalog::CatalogDb& db, const StopTest& stop);

// A column's value as each field reads it (a number from its text, a text
// from its number), or nothing when NULL. The value_ forms read a value
// fetched once with sqlite3_column_value, for rows read column by column
// many times over: the statement's own calls take its lock and note its
// error at each call. A text value is valid as sqlite3_value_text's.
std::string_view value_text(sqlite3_value* v);
std::optional<std::int64_t> value_as_integer(sqlite3_value* v);
std::optional<std::string> value_as_text(sqlite3_value* v);
std::optional<double> value_as_real(sqlite3_value* v);
std::optional<std::int64_t> column_as_integer(const storage::Statement& stmt, int col);
std::optional<std::string> column_as_text(const storage::Statement& stmt, int col);

// ---- fingerprints ----

std::uint64_t siphash13(std::string_view bytes);

// A row without copies of its texts (list items and table rows are
// fingerprinted through it).
struct RowView {
    std::int64_t id = 0;
    std::optional<std::int64_t> tmdb_id, added;
    std::optional<double> rating;
    std::string_view name;
    std::optional<std::string_view> icon, category_id, container_extension, epg_channel_id, geo_hint;
    bool lossy = false;
};
struct RowPrints {
    std::uint64_t row = 0, name = 0, link = 0;
};
RowPrints fingerprints(ListKind kind, const RowView& row);

// The two row forms hold the same fields: copies them from one form into
// the other, each text viewed (into a RowView) or copied (into a RefreshRow).
template <class From, class To>
void copy_row_fields(const From& from, To& to) {
    using Text = typename decltype(To::icon)::value_type;
    const auto text = [](const auto& v) { return v ? std::optional<Text>(Text(*v)) : std::nullopt; };
    to.id = from.id;
    to.tmdb_id = from.tmdb_id;
    to.added = from.added;
    to.rating = from.rating;
    to.name = Text(from.name);
    to.icon = text(from.icon);
    to.category_id = text(from.category_id);
    to.container_extension = text(from.container_extension);
    to.epg_channel_id = text(from.epg_channel_id);
    to.geo_hint = text(from.geo_hint);
    to.lossy = from.lossy;
}

RowView view_of(const RefreshRow& row);
std::uint64_t row_fingerprint(const RefreshRow& row);
std::uint64_t name_fingerprint(std::string_view name);
std::uint64_t link_fingerprint(ListKind kind, const RefreshRow& row);

}  // namespace zoq::refresh
