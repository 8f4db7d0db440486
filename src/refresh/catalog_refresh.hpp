// The catalogue refresh: refresh_catalog brings an existing catalogue in step
// with the panel's lists, list by list, behind guards that keep a good
// catalogue when the provider answers badly; abort_catalog_refresh
// (core/dispatcher.cpp, request_refresh_abort) stops it. This header holds the
// types shared by the steps (stop reasons, step errors, rows, change queue,
// reports) and the operations of each step, so that the tests can reach them.
//
// Steps of a run (run.cpp, with the list download): provider check
// (store.cpp), then per list an apply on the blocking pool (title_list.cpp for
// films, series and live channels; categories.cpp for the three category
// lists, and the final step with the guide relink). Also the per-source copy
// (catalog_split.cpp). Log target
// "zoqplayer_lib::catalog_refresh".
#pragma once

#include <sqlite3.h>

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
#include "catalog/records.hpp"
#include "core/byte_source.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/json_text.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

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
    std::vector<ProgressRelink> progress_relinks;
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
// Busy or locked: Stopped Busy; otherwise Failed "{step}: {text}".
ListApplyError step_error(std::string_view step, const DbFault& fault);
// Runs a script on the connection; its fault carries the engine's own text.
Result<void, DbFault> exec_sql(sqlite3* db, const char* sql);

StepResult<CatalogDb> open_source_catalog(const fs::path& path);
StepResult<std::monostate> verify_refresh_provider(const fs::path& path, const std::string& provider);
StepResult<std::monostate> check_refresh_provider(CatalogDb& db, const std::string& provider);
Result<std::optional<std::string>, DbFault> read_meta(CatalogDb& db, std::string_view key);
Result<void, DbFault> write_meta(CatalogDb& db, std::string_view key, std::string_view value);
Result<void, DbFault> bump_meta_counter(CatalogDb& db, std::string_view key);
Result<void, DbFault> note_search_changes(CatalogDb& db, ListKind kind, const std::vector<std::int64_t>& ids);
StepResult<std::monostate> write_refresh_batch(ChangeQueue& queue, CatalogDb& db, const StopTest& stop);

std::optional<std::int64_t> column_as_integer(sqlite3_stmt* stmt, int col);
std::optional<std::string> column_as_text(sqlite3_stmt* stmt, int col);
std::optional<double> column_as_real(sqlite3_stmt* stmt, int col);

// ---- list files ----

inline constexpr std::uint64_t kListByteCap = 536'870'912;
inline constexpr std::uint64_t kStopPollBytes = 8'388'608;

// The stop reason a byte source stored when its poll stopped the read.
struct StopSlot {
    std::optional<RefreshStop> reason;
};

// A decompressed (gzip or plain) list text from its first JSON byte, counting
// bytes against the 512 MiB cap and calling the stop test every 8 MiB.
class ListByteSource : public ByteSource {
public:
    ~ListByteSource() override;
    static Result<std::unique_ptr<ListByteSource>> open(const fs::path& path, StopTest stop, StopSlot& slot);
    Result<std::size_t> read(char* buffer, std::size_t capacity) override;

private:
    ListByteSource(StopTest stop, StopSlot& slot) : stop_(std::move(stop)), slot_(slot) {}
    Result<std::size_t> raw_read(char* buffer, std::size_t capacity);
    void* gz_ = nullptr;
    std::string head_;
    std::size_t head_pos_ = 0;
    StopTest stop_;
    StopSlot& slot_;
    std::uint64_t count_ = 0;
    std::uint64_t next_poll_ = kStopPollBytes;
    std::string utf8_carry_;  // the start of a character cut by the last read
    std::string utf8_scratch_;
    bool check_utf8(const char* data, std::size_t n, bool at_end);
};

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
RowView view_of(const RefreshRow& row);
std::uint64_t row_fingerprint(const RefreshRow& row);
std::uint64_t name_fingerprint(std::string_view name);
std::uint64_t link_fingerprint(ListKind kind, const RefreshRow& row);

// The item of a list as a row: the row with its lossy flag, or nothing when unreadable.
std::optional<RefreshRow> parse_refresh_item(ListKind kind, std::string_view raw);

// ---- apply steps ----

StepResult<ListReport> refresh_list(CatalogDb& db, ListKind kind, const fs::path& list_file, bool manual,
                                    const std::string& provider, const StopTest& stop);
StepResult<ListReport> apply_refresh_list(const fs::path& catalog, const fs::path& list_file,
                                          const std::string& provider, ListKind kind, bool manual,
                                          const StopTest& stop);

StepResult<std::vector<XtreamCategory>> read_refresh_categories(const fs::path& file, std::uint64_t run_id);
StepResult<ListReport> refresh_categories(CatalogDb& db, const std::string& provider,
                                          const std::vector<XtreamCategory>& movies,
                                          const std::vector<XtreamCategory>& series,
                                          const std::vector<XtreamCategory>& live, const StopTest& stop);
StepResult<ListReport> apply_refresh_categories(const fs::path& catalog, const std::string& provider,
                                                const std::vector<XtreamCategory>& movies,
                                                const std::vector<XtreamCategory>& series,
                                                const std::vector<XtreamCategory>& live, std::uint64_t run_id);

// The final step: the moves made and the channels relinked; `guide_error`
// holds the matcher's failure (the "__pending" marks are then kept).
struct FinishOutcome {
    std::vector<ProgressRelink> moves;
    std::uint64_t relinked = 0;
    std::optional<std::string> guide_error;
};
StepResult<FinishOutcome> finish_refresh(const fs::path& catalog, std::uint64_t run_id);
// The pending-mode relink; the matcher's error when it failed (marks kept).
Result<std::uint64_t> relink_pending_channels(CatalogDb& db, std::int64_t now_ms);

// ---- download ----

struct ListDownloadError {
    enum class Kind { RateLimited, Stopped, Failed } kind = Kind::Failed;
    std::optional<std::uint64_t> retry_after;
    RefreshStop reason = RefreshStop::Page;
    std::string text;
};
Result<std::uint64_t, ListDownloadError> download_refresh_list(const net::HttpClient& client, const std::string& url,
                                                              const fs::path& file, std::uint64_t run_id);
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);
std::string io_error_kind_text(int errno_value);

// ---- the run ----

struct RefreshArgs {
    std::uint64_t run_id = 0;
    std::string host, username, password, db_name, dns_provider;
    std::optional<std::vector<std::string>> lists;
    std::optional<std::string> mode;
};
Result<RefreshReport> run_catalog_refresh(App& app, const RefreshArgs& args);
std::vector<std::string> refresh_plan(const std::optional<std::vector<std::string>>& lists);

// refresh_catalog, copy_catalog_to_source.
const CommandTable& refresh_commands();

// ---- per-source copy ----

struct CatalogCopyCounts {
    std::uint64_t movies = 0, series = 0, live = 0, categories = 0, epg_programs = 0;
    bool already_done = false;
    Json to_json() const;
};
Result<CatalogCopyCounts> copy_account_catalog(const fs::path& folder, const std::string& account_db_name,
                                               const std::string& source_db_name);

}  // namespace zoq::refresh
