// Internal to ingestion: the download of a panel's six lists. Each list has
// its own retry loop (five attempts, exponential pauses) and body cap; the six
// share the run's byte budget, deadline and cancel watch. Every wait goes
// through run_cancellable; bodies are read by the bounded list readers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/records.hpp"
#include "net/http_client.hpp"
#include "xtream/ingest_notes.hpp"
#include "core/cancellable.hpp"

namespace zoq::xtream {

inline constexpr std::uint64_t kStreamListCap = 536'870'912;    // 512 MiB
inline constexpr std::uint64_t kCategoryBodyCap = 16'777'216;   // 16 MiB
inline constexpr std::uint64_t kCatalogBudgetBytes = 805'306'368;  // 768 MiB
inline constexpr int kMaxAttempts = 5;

// The body bytes the six lists of one run may still take. Shared with the
// attempts, which may outlive a list that gave them up.
class CatalogBudget {
public:
    explicit CatalogBudget(std::uint64_t bytes) : remaining_(bytes) {}
    // Takes n bytes in one compare-and-swap step; false when they do not fit.
    bool take(std::uint64_t n);
    void give_back(std::uint64_t n) { remaining_.fetch_add(n); }
    std::uint64_t remaining() const { return remaining_.load(); }

private:
    std::atomic<std::uint64_t> remaining_;
};

// One list of the table: its name, action and body cap.
struct ListSpec {
    std::string_view name;
    std::string_view action;
    std::uint64_t cap;
};

inline constexpr std::array<ListSpec, 6> kPanelLists = {{
    {"movies", "get_vod_streams", kStreamListCap},
    {"series", "get_series", kStreamListCap},
    {"live", "get_live_streams", kStreamListCap},
    {"vod_categories", "get_vod_categories", kCategoryBodyCap},
    {"series_categories", "get_series_categories", kCategoryBodyCap},
    {"live_categories", "get_live_categories", kCategoryBodyCap},
}};

// Why a list failed, for the report's lists (the text says it to the user).
enum class EndpointFailure : std::uint8_t {
    Failed,    // retries used up, refused, cancelled or timed out
    TooLarge,  // over its body cap or the run's byte budget, or over its item cap
};

template <class T>
struct EndpointOutcome {
    bool ok = false;
    std::vector<T> items;           // success: the records, in list order
    std::string error;              // failure: the failure text
    EndpointFailure failure = EndpointFailure::Failed;
    std::vector<std::string> logs;  // the list's notes, oldest first
};

// Masks the account's credentials in texts that came from the provider (a
// reader's error quoting the body, a client error): the credential redactor
// first, then every copy of the user name and password as typed and as URLs
// encode them, so that a panel echoing its request in any form never gets
// them into a note. Values under 4 bytes are left to the redactor alone:
// masking every copy of so short a text would garble the notes.
class ProviderTextFilter {
public:
    ProviderTextFilter() = default;
    ProviderTextFilter(std::string_view username, std::string_view password);
    std::string operator()(std::string_view text) const;

private:
    std::vector<std::string> secrets_;  // longest first
};

// What the six list steps share; owned by the run.
struct FetchShared {
    net::HttpClient client;
    const core::CancelWatch& watch;
    catalog::ProgressEmitter emit;
    std::shared_ptr<CatalogBudget> budget;
    ProviderTextFilter provider_text;
};

struct AllOutcomes {
    EndpointOutcome<catalog::XtreamMovie> movies;
    EndpointOutcome<catalog::XtreamSeries> series;
    EndpointOutcome<catalog::XtreamLive> live;
    EndpointOutcome<catalog::XtreamCategory> vod_categories;
    EndpointOutcome<catalog::XtreamCategory> series_categories;
    EndpointOutcome<catalog::XtreamCategory> live_categories;
};

// Runs the six lists concurrently (base_url + "&action=" + action each) and
// returns their outcomes in table order once all six have ended.
AllOutcomes fetch_all_endpoints(const FetchShared& shared, const std::string& base_url);

// The pause after failed attempt a (1 to 4): 1000 * 2^a ms plus the
// millisecond part of the wall clock, shortened by the test clock seam.
core::SteadyClock::duration retry_backoff(int attempt);
// 2.5s, 4s, 16.042s
std::string pause_text(core::SteadyClock::duration pause);

}  // namespace zoq::xtream
