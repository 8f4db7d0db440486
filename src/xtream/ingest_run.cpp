// The catalogue ingestion run behind ingest_catalog: name check, writer count,
// the six downloads, the cancellable wait for the activity lock, the guarded
// write, the provider note, the relink and the report; plus the command table
// of the subsystem. Calls storage (names, paths, guards), the HTTP client, the
// panel download, the catalogue writer and the relink.
#include "xtream/ingest_run.hpp"

#include <fmt/format.h>

#include <chrono>

#include "storage/activity_lock.hpp"
#include "net/named_clients.hpp"
#include "catalog/playback_relink.hpp"
#include "core/cancellable.hpp"
#include "xtream/catalog_writer.hpp"
#include "xtream/panel_download.hpp"
#include "xtream/provider_fetch.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/job_flags.hpp"
#include "storage/db_files.hpp"
#include "xtream/log_target.hpp"

namespace zoq::xtream {
namespace {
// One limit for the whole run: the six downloads, their retries and pauses all measure against the
// deadline derived from it. The first note of the run spells the same limit as a literal 10 min,
// so the two change together.
constexpr auto kRunDeadline = std::chrono::seconds(600);
constexpr std::string_view kCancelledText = "Catalogue loading cancelled";
}  // namespace

// Works on bytes, not characters, so a UTF-8 letter turns into several escapes: é is C3 A9 and
// gives %C3%A9.
std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The worst case is three output bytes for each input byte, so the loop does not reallocate.
    out.reserve(text.size() * 3);
    // unsigned char matters here: a byte above 7F held in a signed char would be negative and
    // would index kHex out of range.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits pick the first digit and the low four the second: C3 splits into
            // 12 and 3, giving "C3".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string panel_base_url(std::string_view host, std::string_view username, std::string_view password) {
    while (!host.empty() && host.back() == '/') host.remove_suffix(1);
    return std::string(host) + "/player_api.php?username=" + form_urlencode(username) +
           "&password=" + form_urlencode(password);
}

namespace {
// Sorts one list's outcome into the report's failure lists; its items, or none.
template <class T>
std::vector<T> collect_endpoint_result(EndpointOutcome<T>&& outcome, std::string_view name,
                                       std::vector<std::string>& failed, std::vector<std::string>& too_large) {
    if (outcome.ok) return std::move(outcome.items);
    // A list that is too large is named in both vectors, so report.partial, which looks only at
    // `failed`, covers it too.
    failed.emplace_back(name);
    if (outcome.failure == EndpointFailure::TooLarge) too_large.emplace_back(name);
    return {};
}

}  // namespace

// Downloads first, then takes the activity lock, then writes, so the lock is not held during slow
// network work. An error or a cancel before the commit returns without a report, and the notes
// gathered so far go with it. A list that merely failed to download does not stop the run: it
// arrives empty at the writer and makes the report partial.
Result<catalog::IngestReport> run_catalog_ingest(core::App& app, const PanelArgs& args) {
    // 1. Nothing happens for a refused name: no writer count, note or event.
    if (Status st = storage::validate_db_name(args.db_name); !st) return st.err();

    // Started before the client and the downloads, so that attempts, pauses and the wait for the
    // lock all follow the same watch.
    const core::CancelWatch watch =
        core::CancelWatch::start(core::CATALOG_CANCEL_GENERATION, core::scaled_deadline(kRunDeadline));
    storage::CatalogWriterGuard writer;  // lowered last, on every way out
    const auto started = core::SteadyClock::now();

    const std::string base_url = panel_base_url(args.host, args.username, args.password);
    catalog::IngestReport report;
    // A reference into the report, so the notes added below, also those of the writer, are in the
    // reply without a copy at the end.
    std::vector<std::string>& logs = report.logs;
    logs.push_back("▶ Démarrage ingestion catalogue");
    LOG_INFO("[Ingestion] Démarrage ingestion catalogue");

    auto client = net::build_catalog_client(args.dns_provider, 10, 600);
    if (!client) return client.err();
    note_write_log(logs, fmt::format("[1/4] Fetch des données (connect 10s, total 600s, 4 retries expo backoff, {} min au plus)...", 10));

    // Captures `app` by reference. The download tasks call it, which works because
    // fetch_all_endpoints returns only after all six have finished.
    catalog::ProgressEmitter emit = [&app](const Json& payload) { catalog::emit_ingest_progress(app, payload); };
    emit(Json{{"phase", "fetch"}, {"status", "started"}});

    // The six lists draw on this single budget, so one huge list leaves less for the others. The
    // filter gets the login because provider error texts may end up in notes.
    FetchShared shared{*client, watch, emit, std::make_shared<CatalogBudget>(kCatalogBudgetBytes),
                       ProviderTextFilter(args.username, args.password)};
    AllOutcomes outcomes = fetch_all_endpoints(shared, base_url);
    // Each task fills its own vector, so no two tasks append to the same one. Merging here in a
    // fixed order makes the report read the same whichever list finished first.
    for (auto* list_logs : {&outcomes.movies.logs, &outcomes.series.logs, &outcomes.live.logs,
                            &outcomes.vod_categories.logs, &outcomes.series_categories.logs,
                            &outcomes.live_categories.logs})
        logs.insert(logs.end(), list_logs->begin(), list_logs->end());

    // A cancel during the downloads shows up only as failed outcomes. Without this test the run
    // would take them for ordinary failures and go on towards writing a partial catalogue.
    if (watch.cancel_requested()) {
        LOG_INFO("[Ingestion] Arrêté avant l'écriture (déconnexion)");
        return fail(std::string(kCancelledText));
    }
    note_write_log(logs, "[2/4] Collecte des résultats...");
    // Filled here with the lists that failed, then handed to the writer, which reads it and adds
    // its guard markers.
    auto& failed = report.failed_endpoints;
    auto& too_large = report.too_large_endpoints;
    CatalogLists lists;
    lists.movies = collect_endpoint_result(std::move(outcomes.movies), "movies", failed, too_large);
    lists.series = collect_endpoint_result(std::move(outcomes.series), "series", failed, too_large);
    lists.live = collect_endpoint_result(std::move(outcomes.live), "live", failed, too_large);
    lists.vod_categories = collect_endpoint_result(std::move(outcomes.vod_categories), "vod_categories", failed, too_large);
    lists.series_categories =
        collect_endpoint_result(std::move(outcomes.series_categories), "series_categories", failed, too_large);
    lists.live_categories = collect_endpoint_result(std::move(outcomes.live_categories), "live_categories", failed, too_large);
    note_write_log(logs, fmt::format("Collected: {} movies, {} series, {} live, {} categories", lists.movies.size(),
                                     lists.series.size(), lists.live.size(),
                                     lists.vod_categories.size() + lists.series_categories.size() +
                                         lists.live_categories.size()));

    // The last point where a cancel is honoured.
    auto lock = storage::race_activity_lock(watch);
    if (std::holds_alternative<core::StepStop>(lock)) {
        LOG_INFO("[Ingestion] Arrêté avant l'écriture (déconnexion)");
        return fail(std::string(kCancelledText));
    }
    // Taken before the path is resolved and the database opened, and held until the connection is
    // closed below, so the whole write happens under the lock.
    storage::DbActivityGuard activity = std::move(std::get<storage::DbActivityGuard>(lock));

    note_write_log(logs, "[3/4] Insertion SQLite...");
    emit(Json{{"phase", "sqlite"}, {"status", "started"}});

    auto path = storage::resolve_db_path(storage::app_data_dir(app), args.db_name);
    if (!path) return path.err();
    auto db = catalog::open_catalog_db(*path);
    if (!db) return db.err();
    // `failed` goes in by reference: a guard that keeps stored rows adds its marker there, so a
    // run can end partial even though all six downloads succeeded.
    auto counts = write_xtream_catalog(*db, lists, failed, logs);
    if (!counts) return counts.err();
    // A catalogue that is committed stays reported as written: a failure of
    // the work after the commit is a warning note, not the run's failure.
    for (const std::string& error : counts->after_commit_errors) note_fetch_log(logs, "⚠ " + error);
    record_last_provider(*db, args.db_name, args.host);
    // Saved positions need relinking only when the film rows were replaced; if the stored films
    // were kept, progress_relinks stays empty.
    if (counts->movies_replaced) report.progress_relinks = catalog::relink_playback_progress(db->handle());

    // Read after the write and the relink, so the duration includes both, not just the downloads.
    report.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(core::SteadyClock::now() - started).count());
    report.movies_count = counts->movies_written;
    report.series_count = counts->series_written;
    report.live_count = counts->live_written;
    report.categories_count = counts->categories_written;
    // Must come after write_xtream_catalog, which can still add entries to `failed`.
    report.partial = !failed.empty();
    if (failed.empty()) {
        note_write_log(logs, fmt::format("✅ Terminé en {}ms: {} movies, {} series, {} live, {} categories",
                                         report.duration_ms, report.movies_count, report.series_count,
                                         report.live_count, report.categories_count));
    } else {
        note_write_log(logs, fmt::format("⚠ Terminé PARTIELLEMENT en {}ms: {} movies, {} series, {} live (échecs: {})",
                                         report.duration_ms, report.movies_count, report.series_count,
                                         report.live_count, core::quoted_list(failed)));
    }
    emit(Json{{"phase", "done"}, {"status", failed.empty() ? "complete" : "partial"}, {"durationMs", report.duration_ms}});

    // Connection first, then the activity lock; the writer count goes last.
    *db = catalog::CatalogDb();
    activity.release();
    return report;
}

std::vector<core::ArgSpec> panel_command_args(std::initializer_list<core::ArgSpec> before,
                                              std::initializer_list<core::ArgSpec> after) {
    std::vector<core::ArgSpec> rows(before);
    rows.insert(rows.end(), {{"host", ArgType::Text},
                             {"username", ArgType::Text},
                             {"password", ArgType::Text},
                             {"dbName", ArgType::Text},
                             {"dnsProvider", ArgType::Text}});
    rows.insert(rows.end(), after);
    return rows;
}

// Filled by position, so the order must match the fields of PanelArgs. All five are strings, so
// two swapped values would still compile.
PanelArgs panel_args(const Call& call) {
    return {call.text("host"), call.text("username"), call.text("password"), call.text("dbName"),
            call.text("dnsProvider")};
}

namespace {
Reply ingest_catalog(Call& call) {
    auto report = run_catalog_ingest(call.app, panel_args(call));
    if (!report) return report.err();
    return report->to_json();
}

}  // namespace

const CommandTable& xtream_commands() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const CommandTable table = {
        {"ingest_catalog", panel_command_args(), Runs::Task, ingest_catalog},
        {"iptv_fetch", {{"url", ArgType::Text}, {"dnsProvider", ArgType::Text}}, Runs::Task, iptv_fetch_command},
        {"iptv_fetch_public", {{"url", ArgType::Text}, {"dnsProvider", ArgType::Text}}, Runs::Task,
         iptv_fetch_public_command},
    };
    return table;
}

}  // namespace zoq::xtream
