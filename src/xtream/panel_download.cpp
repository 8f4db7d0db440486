// The download of a panel's six lists: per list a retry loop of at most five
// attempts, each attempt one streamed GET under the list's cap and the run's
// shared byte budget, read by the bounded list reader; one "ingest-progress"
// event per list at its end. The request URL carries the account's
// credentials and never appears in a note, log line or event: only the HTTP
// client's own error texts, which never hold the URL, are shown.
#include "xtream/panel_download.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <latch>

#include "core/log.hpp"
#include "core/mapped_file.hpp"
#include "core/redact.hpp"
#include "net/http_status.hpp"
#include "xtream/ingest_run.hpp"
#include "xtream_json/list_readers.hpp"
#include "xtream/log_target.hpp"

namespace zoq::xtream {
namespace {
// A body buffer that grows in place: pages are remapped, never copied, so a
// body of N bytes costs N bytes (plus the reader's padding) at every moment.
class BodyBuffer {
public:
    BodyBuffer() = default;
    // Copying is disabled because two objects holding the same mapping would both unmap it.
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    ~BodyBuffer() { release(); }

    bool append(std::string_view chunk) {
        // The padding is counted in the test, so there are always 64 mapped bytes after the data
        // for a reader that looks ahead. When growing fails, the bytes already stored stay intact
        // and size_ is unchanged.
        if (size_ + chunk.size() + kPadding > capacity_ && !grow(size_ + chunk.size() + kPadding)) return false;
        std::memcpy(data_ + size_, chunk.data(), chunk.size());
        size_ += chunk.size();
        return true;
    }
    std::size_t size() const { return size_; }
    std::string_view view() const { return data_ ? std::string_view(data_, size_) : std::string_view(); }
    // Can be called more than once: run_attempt calls it as soon as parsing is over, and the
    // destructor then finds a null pointer.
    void release() {
        if (data_) munmap(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = released_ = 0;
    }
    // Gives back the whole pages before `offset` that the reader is done with;
    // they are never read again.
    void release_through(std::size_t offset) {
        if (!data_) return;
        // The offset is clamped to the stored size, and max keeps released_ from moving backwards
        // if the reader reports a smaller offset later.
        released_ =
            std::max(released_, core::give_back_read(data_, released_, std::min(offset, size_), core::page_size()));
    }

private:
    // Readers may look this far past the end (simdjson's padding).
    static constexpr std::size_t kPadding = 64;

    // Rounds up to steps of 64 KiB below 1 MiB and of 1 MiB from there on, so that small chunks do
    // not each cost a system call. A need of 100,000 bytes maps 131,072; a need of 1,500,000 maps
    // 2,097,152.
    bool grow(std::size_t need) {
        const std::size_t step = need < (1u << 20) ? (64u << 10) : (1u << 20);
        const std::size_t capacity = (need + step - 1) / step * step;
        // The mapping may move, so a view taken before an append must not be used after it.
        void* p = data_ ? mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                        : mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Returns before any member changes: a failed mremap leaves the old mapping in place, and
        // data_ and capacity_ still describe it for release().
        if (p == MAP_FAILED) return false;
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
        return true;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t released_ = 0;
};

// The bytes one attempt took from the budget; given back unless kept.
struct Reservation {
    std::shared_ptr<CatalogBudget> budget;
    std::uint64_t bytes = 0;
    // Runs on every way out of an attempt, so a retry finds the bytes of the failed attempt
    // available again. Setting `bytes` to zero is how a successful attempt keeps them taken.
    ~Reservation() {
        if (bytes) budget->give_back(bytes);
    }
};

// `kind` tells which other member counts: `status` for Status, `text` for Fetch, `parse` for
// Parse, none for TooLarge. The first three kinds can lead to a retry; TooLarge ends the list.
struct AttemptError {
    enum class Kind { Status, Fetch, Parse, TooLarge };
    Kind kind = Kind::Fetch;
    int status = 0;
    std::string text;  // Fetch: the client's error text (no URL in it)
    xtream_json::ListError parse;

    static AttemptError status_of(int code) { return {Kind::Status, code, {}, {}}; }
    static AttemptError fetch(std::string text) { return {Kind::Fetch, 0, std::move(text), {}}; }
    static AttemptError too_large() { return {Kind::TooLarge, 0, {}, {}}; }
};

// A well-formed but empty list is also a success here; fetch_endpoint decides what an empty answer
// means.
template <class T>
struct AttemptSuccess {
    std::vector<T> items;
    std::uint64_t unreadable = 0;
};

template <class T>
using AttemptResult = std::variant<AttemptSuccess<T>, AttemptError>;

template <class T>
using ListReader = xtream_json::ListResult<T> (*)(std::string_view, const xtream_json::ConsumedHook&);

// One GET, with the body gathered in memory and parsed only once it is complete. The handlers put
// their reason in `refused` and stop the stream, since the flow value alone cannot say why.
// Whatever the outcome, the Reservation settles the budget when the function returns.
template <class T>
AttemptResult<T> run_attempt(const net::HttpClient& client, const std::string& url, std::uint64_t cap,
                             const std::shared_ptr<CatalogBudget>& budget, ListReader<T> reader,
                             core::StepSignal& signal) {
    net::Request request;
    request.url = url;
    net::CancelToken token = request.cancel;
    // The callback owns a copy of the token instead of referring to the local request.
    signal.on_stop([token] { token.cancel(); });

    Reservation reservation{budget};
    BodyBuffer body;
    std::optional<AttemptError> refused;
    net::ResponseHandler handler;
    handler.on_head = [&](const net::ResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            refused = AttemptError::status_of(head.status);
            return net::Flow::Stop;
        }
        // Refuses an oversized body before reading any of it. A missing or understated length is
        // not enough to pass, because on_body counts the real bytes.
        if (head.content_length && *head.content_length > cap) {
            refused = AttemptError::too_large();
            return net::Flow::Stop;
        }
        return net::Flow::Continue;
    };
    handler.on_body = [&](std::string_view chunk) {
        // The cap is tested first, so a chunk over it takes nothing from the budget. Reaching the
        // cap exactly is allowed: with a cap of 100 and 90 bytes held, a chunk of 10 passes and
        // one of 11 is refused.
        if (body.size() + chunk.size() > cap || !budget->take(chunk.size())) {
            refused = AttemptError::too_large();
            return net::Flow::Stop;
        }
        // Counted before the append, so that the bytes are given back even if the append fails.
        reservation.bytes += chunk.size();
        if (!body.append(chunk)) {
            refused = AttemptError::fetch("out of memory for the response body");
            return net::Flow::Stop;
        }
        return net::Flow::Continue;
    };
    auto outcome = client.stream(request, handler);
    // Tested before `outcome`, because the handler's own reason says more than whatever the client
    // reports for a stream it was told to stop.
    if (refused) return *refused;
    if (!outcome) return AttemptError::fetch(outcome.error().text());
    // A stop may come after the last byte arrived; this avoids parsing a list nobody waits for.
    if (signal.stopped()) return AttemptError::fetch("given up");

    // The hook gives back body pages while the records are being built, so the full body and the
    // full list need not be in memory together.
    auto parsed = reader(body.view(), [&body](std::size_t offset) { body.release_through(offset); });
    body.release();
    if (auto* error = std::get_if<xtream_json::ListError>(&parsed)) {
        return AttemptError{AttemptError::Kind::Parse, 0, {}, *error};
    }
    auto& list = std::get<0>(parsed);
    if (!list.items.empty()) reservation.bytes = 0;  // a list with records keeps its bytes taken
    return AttemptSuccess<T>{std::move(list.items), list.unreadable};
}

// Ends a list: it adds the last note, emits the list's closing event and builds the outcome.
// Callers return its result at once, which keeps it to one event per list. `text` goes out
// unchanged in all three places.
template <class T>
EndpointOutcome<T> record_endpoint_failure(const catalog::ProgressEmitter& emit, std::string_view name,
                                           std::vector<std::string> logs, const std::string& text,
                                           EndpointFailure failure = EndpointFailure::Failed) {
    note_fetch_log(logs, "⚠ " + text);
    emit(Json{{"endpoint", name}, {"status", "failed"}, {"error", text}});
    EndpointOutcome<T> out;
    out.error = text;
    out.failure = failure;
    out.logs = std::move(logs);
    return out;
}

// Repeats run_attempt until a list with records arrives, an empty list is confirmed, a final
// refusal or a stop occurs, or the attempts run out. HTTP errors, fetch errors and ordinary parse
// errors are retried; size and item limits and too many unreadable entries are not.
template <class T>
EndpointOutcome<T> fetch_endpoint(const FetchShared& shared, const std::string& url, const ListSpec& list,
                                  ListReader<T> reader) {
    std::vector<std::string> logs;
    const std::string name(list.name);
    // Stays true while no attempt has failed. Two empty answers from the start count as a truly
    // empty list. After one failure, an empty answer no longer proves anything: HTTP 500 followed
    // by four empty answers ends as a failure, so the writer can tell it from an empty list.
    bool empty_only = true;
    auto stopped_text = [&](core::StepStop stop) {
        return name + (stop == core::StepStop::Cancelled ? " cancelled" : " timed out");
    };

    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        // The step holds copies of the client, URL and budget pointer, so it does not depend on
        // variables of this loop.
        std::function<AttemptResult<T>(core::StepSignal&)> step =
            [client = shared.client, url, cap = list.cap, budget = shared.budget, reader](core::StepSignal& signal) {
                return run_attempt<T>(client, url, cap, budget, reader, signal);
            };
        // The deadline is that of the run, not a fresh one per attempt, so late retries get only
        // the time that is left.
        auto outcome = core::run_cancellable(std::move(step), shared.watch, shared.watch.deadline);
        if (auto* stop = std::get_if<core::StepStop>(&outcome))
            return record_endpoint_failure<T>(shared.emit, name, std::move(logs), stopped_text(*stop));
        auto& result = std::get<0>(outcome);

        if (auto* ok = std::get_if<AttemptSuccess<T>>(&result)) {
            if (!ok->items.empty()) {
                if (ok->unreadable > 0)
                    note_fetch_log(logs, fmt::format("⚠ {}: {} élément(s) illisible(s) écarté(s)", name, ok->unreadable));
                note_write_log(logs, fmt::format("✓ {} OK ({} items)", name, ok->items.size()));
                shared.emit(Json{{"endpoint", name}, {"status", "done"}, {"count", ok->items.size()}});
                EndpointOutcome<T> out;
                out.ok = true;
                out.items = std::move(ok->items);
                out.logs = std::move(logs);
                return out;
            }
            // Reports success with no items, so the name does not enter failed_endpoints. The
            // first empty answer alone is not enough and falls through to a retry.
            if (empty_only && attempt >= 2) {
                note_write_log(logs, fmt::format("✓ {} vide ({} essais) : rien de ce type chez ce fournisseur", name, 2));
                shared.emit(Json{{"endpoint", name}, {"status", "done"}, {"count", 0}});
                EndpointOutcome<T> out;
                out.ok = true;
                out.logs = std::move(logs);
                return out;
            }
            note_fetch_log(logs, fmt::format("⚠ {} réponse vide (attempt {}/{})", name, attempt, kMaxAttempts));
        } else {
            const AttemptError& e = std::get<AttemptError>(result);
            empty_only = false;
            switch (e.kind) {
                case AttemptError::Kind::Status:
                    note_fetch_log(logs, fmt::format("⚠ {} HTTP {} (attempt {}/{})", name, net::status_text(e.status),
                                                     attempt, kMaxAttempts));
                    break;
                case AttemptError::Kind::Fetch:
                    note_fetch_log(logs, fmt::format("⚠ {} fetch error (attempt {}/{}): {}", name, attempt,
                                                     kMaxAttempts, shared.provider_text(e.text)));
                    break;
                case AttemptError::Kind::Parse:
                    if (e.parse.kind == xtream_json::ListError::Kind::TooManyUnreadable)
                        return record_endpoint_failure<T>(shared.emit, name, std::move(logs),
                                                          fmt::format("{} refused: {}", name, e.parse.text()));
                    if (e.parse.kind == xtream_json::ListError::Kind::TooManyItems)
                        return record_endpoint_failure<T>(
                            shared.emit, name, std::move(logs),
                            fmt::format("{}: {} refused ({})", "list_too_large", name, e.parse.text()),
                            EndpointFailure::TooLarge);
                    note_fetch_log(logs, fmt::format("⚠ {} parse error (attempt {}/{}): {}", name, attempt,
                                                     kMaxAttempts, shared.provider_text(e.parse.text())));
                    break;
                // An attempt gives the same error for the list's cap and for the shared budget, so
                // the text names both. Shifting by 20 turns bytes into units of 1,048,576.
                case AttemptError::Kind::TooLarge:
                    return record_endpoint_failure<T>(
                        shared.emit, name, std::move(logs),
                        fmt::format("{}: {} refused (over {} MB, or the catalogue over {} MB)", "list_too_large",
                                    name, list.cap >> 20, kCatalogBudgetBytes >> 20),
                        EndpointFailure::TooLarge);
            }
        }

        // No pause after the last attempt, since nothing follows it.
        if (attempt < kMaxAttempts) {
            const auto pause = retry_backoff(attempt);
            LOG_WARN("[Ingestion] Retry {}/{} dans {}", attempt, kMaxAttempts, pause_text(pause));
            // The pause also runs under the watch, so a cancel or the deadline ends it early
            // instead of after up to 17 unscaled seconds.
            std::function<bool(core::StepSignal&)> sleep = [pause](core::StepSignal& signal) {
                return signal.sleep_for(pause);
            };
            auto slept = core::run_cancellable(std::move(sleep), shared.watch, shared.watch.deadline);
            if (auto* stop = std::get_if<core::StepStop>(&slept))
                return record_endpoint_failure<T>(shared.emit, name, std::move(logs), stopped_text(*stop));
        }
    }
    // Reached when the last attempt failed, or was empty after an earlier failure.
    return record_endpoint_failure<T>(shared.emit, name, std::move(logs),
                                      fmt::format("{} failed after {} retries", name, kMaxAttempts));
}

}  // namespace

// Prepares each spelling in which a login may come back in a text: as given, form-encoded, with
// %20 for spaces, and each of these with lower-case hex. "a b/c" gives "a b/c", "a+b%2Fc",
// "a%20b%2Fc", "a+b%2fc" and "a%20b%2fc"; `add` drops duplicates.
ProviderTextFilter::ProviderTextFilter(std::string_view username, std::string_view password) {
    auto add = [this](std::string v) {
        if (std::find(secrets_.begin(), secrets_.end(), v) == secrets_.end()) secrets_.push_back(std::move(v));
    };
    for (std::string_view secret : {username, password}) {
        // Values under four bytes are left out, as replacing something like "tv" would blank parts
        // of ordinary words.
        if (secret.size() < 4) continue;
        const std::string form = form_urlencode(secret);
        std::string percent;  // spaces as %20 rather than "+"
        // Each "+" here stands for a space, because a real plus sign has already become %2B.
        for (char c : form) percent += c == '+' ? std::string("%20") : std::string(1, c);
        for (const std::string& v : {std::string(secret), form, percent}) {
            add(v);
            std::string lower = v;  // lower-case hex digits after "%"
            for (std::size_t i = 0; i + 2 < lower.size(); ++i)
                if (lower[i] == '%') {
                    lower[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 1])));
                    lower[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i + 2])));
                }
            add(std::move(lower));
        }
    }
    // Longest first, because one value may contain another: with "abcd" replaced before "abcdef",
    // the text would keep "***ef".
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string ProviderTextFilter::operator()(std::string_view text) const {
    std::string out = core::redact_url_credentials(text);
    for (const std::string& secret : secrets_) {
        // The search resumes after the three stars, so it does not match inside its own
        // replacement.
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    return out;
}

// Takes all of n or nothing, and tasks may call it at the same time. A failed exchange reloads r,
// so the test runs again on the current value; without it, the unsigned subtraction could wrap to
// a huge budget.
bool CatalogBudget::take(std::uint64_t n) {
    std::uint64_t r = remaining_.load();
    do {
        if (r < n) return false;
    } while (!remaining_.compare_exchange_weak(r, r - n));
    return true;
}

// Doubles from 2 s: before scaling, attempts 1 to 4 wait 2, 4, 8 and 16 s, plus the 0 to 999 ms of
// the current clock second, which spreads the retries. A clock before the epoch adds nothing, as
// its remainder would be negative.
core::SteadyClock::duration retry_backoff(int attempt) {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    const auto sub_second = since_epoch.count() < 0 ? milliseconds(0)
                                                    : duration_cast<milliseconds>(since_epoch % seconds(1));
    return core::scaled(milliseconds(1000LL << attempt) + sub_second);
}

// Drops trailing zeros of the fraction: 2350 ms gives "2.350", then "2.35s"; 10000 ms gives
// "10.000", then "10." and "10s". The loop stops at the point, so the zeros of whole seconds
// survive.
std::string pause_text(core::SteadyClock::duration pause) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "s";
}

AllOutcomes fetch_all_endpoints(const FetchShared& shared, const std::string& base_url) {
    AllOutcomes out;
    auto url = [&](std::size_t k) { return base_url + "&action=" + std::string(kPanelLists[k].action); };
    // One count for each run() call below. With a higher count the wait would not end; with a
    // lower one `out` could be returned while a task still writes to it.
    std::latch finished(6);
    auto run = [&](auto& slot, std::size_t k, auto reader) {
        auto* target = &slot;
        // `target`, `k` and `reader` are copied because they belong to the run() call, which
        // returns at once. The references to shared, url and finished hold until the wait is over.
        core::rt::spawn([&, target, k, reader] {
            *target = fetch_endpoint(shared, url(k), kPanelLists[k], reader);
            // Comes after the assignment, so once the wait returns, every slot is completely
            // written and no lock is needed to read it.
            finished.count_down();
        });
    };
    // The index selects the entry of kPanelLists, so slot, index and reader must agree on the same
    // list.
    run(out.movies, 0, static_cast<ListReader<catalog::XtreamMovie>>(&xtream_json::parse_movie_list));
    run(out.series, 1, static_cast<ListReader<catalog::XtreamSeries>>(&xtream_json::parse_series_list));
    run(out.live, 2, static_cast<ListReader<catalog::XtreamLive>>(&xtream_json::parse_live_list));
    const auto categories = static_cast<ListReader<catalog::XtreamCategory>>(&xtream_json::parse_category_list);
    run(out.vod_categories, 3, categories);
    run(out.series_categories, 4, categories);
    run(out.live_categories, 5, categories);
    finished.wait();
    return out;
}

}  // namespace zoq::xtream
