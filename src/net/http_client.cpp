// The HTTP client on libcurl: the client handle with its pool of multi
// handles (each keeps its own connections) and the one blocking request loop
// that follows redirects hop by hop, resolves host names through the client's
// resolver (dns_cascade.cpp, public_address.cpp) and pins the answer into
// curl, with build_client. The URL parts (url_parts.cpp), the proxy choice
// (proxy_choice.cpp), the error classification (http_errors.cpp) and the named
// clients (named_clients.cpp) are files of their own. Logs URLs only after
// redact_url_credentials.
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "net/curl_global.hpp"
#include "net/http_errors.hpp"
#include "net/proxy_choice.hpp"
#include "net/public_address.hpp"
#include "net/url_parts.hpp"
#include "net/log_target.hpp"

namespace zoq::net {

namespace {
// Limits that keep a hostile server from holding memory or time.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;         // status line + headers of one response
constexpr std::uint64_t kRedirectBodyDrain = 64 * 1024;   // redirect bodies read to keep the connection
constexpr std::size_t kMaxIdleMultis = 16;                // idle connection caches kept per client
// Ten years, 315,360,000 seconds. build_client lowers both time-outs to this cap so that adding
// them to the clock in run() cannot overflow on a huge setting.
constexpr std::uint64_t kMaxTimeoutS = 10ull * 365 * 24 * 3600;

// Guards ca_override(). Hold this lock for as long as the reference it returns is in use, because
// builders and set_ca_file_override may run on different threads.
std::mutex& ca_mutex() {
    static std::mutex m;
    return m;
}
std::string& ca_override() {
    static std::string path;
    return path;
}

}  // namespace

// ------------------------------------------------------------- CancelToken

struct CancelToken::State {
    // Atomic, so that cancelled() can be polled from the transfer loop and the progress callback
    // without taking the mutex.
    std::atomic<bool> flag{false};
    std::mutex mutex;
    // Holds borrowed handles. An entry is present only while a CancelWait lives, and that object
    // ends before its handle goes back to the pool.
    std::vector<CURLM*> waiting;  // multi handles of running requests, woken on cancel
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    // The flag is set before the list is read. A request that registers too late to be woken
    // therefore finds the flag set at its next check, and one already registered gets the wake-up.
    // Swapping the two steps could leave a request asleep until its poll times out.
    state_->flag.store(true);
    std::lock_guard lock(state_->mutex);
    // The wake-up happens under the lock, which CancelWait's destructor also needs, so a handle
    // cannot be pooled or destroyed while it is being woken. curl_multi_wakeup is one of the few
    // multi calls allowed from another thread, and it also ends a poll that starts only
    // afterwards.
    for (CURLM* m : state_->waiting) curl_multi_wakeup(m);
}

bool CancelToken::cancelled() const { return state_->flag.load(); }

namespace {
// Registers a running request's multi handle for wake-ups while it waits.
class CancelWait {
public:
    CancelWait(const CancelToken& token, CURLM* multi) : state_(token.state()), multi_(multi) {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_back(multi_);
    }
    ~CancelWait() {
        std::lock_guard lock(state_->mutex);
        auto& w = state_->waiting;
        // The entry is always found, since the constructor added it and nothing else removes
        // entries. A multi handle serves one request at a time, so erasing the first match removes
        // the right one.
        w.erase(std::find(w.begin(), w.end(), multi_));
    }

private:
    // Shares ownership of the state, so the mutex and the list outlive this registration whatever
    // happens to the token.
    std::shared_ptr<CancelToken::State> state_;
    CURLM* multi_;
};

}  // namespace

// ------------------------------------------------------------- head, misc

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    // The returned view points into the headers vector. It becomes invalid once the headers are
    // changed or the head is destroyed, so copy the text to keep it longer.
    for (const auto& [k, v] : headers)
        if (core::iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

RedirectPolicy limited_redirects(std::size_t max) {
    return [max](const std::vector<std::string>& visited, const std::string&) -> std::optional<std::string> {
        // The visited list includes the first URL, so its size is one more than the redirects
        // already followed. With max = 10, the tenth redirect arrives with 10 entries and is
        // followed, while the eleventh arrives with 11 and is refused.
        if (visited.size() > max) return std::string(kTooManyRedirects);
        return std::nullopt;
    };
}

std::optional<std::string_view> canonical_reason(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
        {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // A linear search is enough for this short table. The views refer to string literals and stay
    // valid for the whole program; a status without a row, such as 299, gives nothing.
    for (const auto& [code, text] : kReasons)
        if (code == status) return text;
    return std::nullopt;
}

// ------------------------------------------------------------------ client

struct HttpClient::Impl {
    ClientOptions options;
    // Filled from the environment once, in build_client, so later changes to the variables do not
    // affect an existing client.
    ProxyConfig proxy;
    std::string ca_file;  // test seam snapshot; empty = system store

    // Mutable because requests run on a const Impl shared by all copies of the client; the pool is
    // the only part that changes after the build.
    mutable std::mutex pool_mutex;
    mutable std::vector<CURLM*> idle;

    ~Impl() {
        // Only idle handles are freed here. A handle in use belongs to its run() call, so a client
        // must stay alive until its requests have returned.
        for (CURLM* m : idle) curl_multi_cleanup(m);
    }

    // Hands out a multi handle for the exclusive use of one request, since curl does not allow two
    // threads to drive the same one. The most recently returned handle goes out first, with the
    // connections it still holds. Concurrent requests are not limited: when none is idle, a new
    // handle is made, and the result is null if curl cannot create it.
    CURLM* acquire() const {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                CURLM* m = idle.back();
                idle.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    void release(CURLM* m) const {
        {
            std::lock_guard lock(pool_mutex);
            // The limit applies to idle handles only. If 20 requests run at once and then finish,
            // 16 handles are kept and the last 4 are destroyed.
            if (idle.size() < kMaxIdleMultis) {
                idle.push_back(m);
                return;
            }
        }
        // Done after the lock is dropped, because closing the cached connections may take time and
        // should not hold up other requests.
        curl_multi_cleanup(m);
    }

    HttpResult<StreamOutcome> run(const Request& req, const ResponseHandler& handler) const;
};

namespace {
// State of one hop's transfer, seen by curl's callbacks.
struct Transfer {
    // Borrowed from run(), like the cancel pointer below; both must outlive the transfer. A new
    // Transfer is made for each hop, so no flag or count carries over a redirect.
    const ResponseHandler* handler = nullptr;
    const CancelToken* cancel = nullptr;
    std::string url;
    bool may_redirect = true;
    bool public_only = false;

    ResponseHead head;
    // Counts across interim responses too, so a long series of 1xx heads in one hop also reaches
    // the limit.
    std::size_t head_bytes = 0;
    bool head_done = false;       // final head seen (delivered or redirect)
    bool redirect = false;
    std::string location;
    bool stopped = false;         // a callback returned Stop
    bool head_overflow = false;
    bool guard_refused = false;   // the socket check refused an address
    std::uint64_t body_bytes = 0;
};

constexpr int kRedirectStatuses[] = {301, 302, 303, 307, 308};

// The body length the server announced, or nothing when it cannot be relied on. Transfer-Encoding
// overrides Content-Length, as HTTP requires, and signs, spaces inside the number or lists such as
// "5, 5" are rejected by the digits-only test.
std::optional<std::uint64_t> declared_length(const ResponseHead& h) {
    if (h.header("Transfer-Encoding")) return std::nullopt;
    auto v = h.header("Content-Length");
    if (!v) return std::nullopt;
    std::string_view t = core::trim(*v);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Every 19-digit number fits in 64 bits, since the largest is just under 10^19 and the type
    // holds about 1.8 * 10^19. Some 20-digit numbers would not fit, so longer texts count as no
    // declared length.
    if (t.size() > 19) return std::nullopt;
    return std::strtoull(std::string(t).c_str(), nullptr, 10);
}

// Called by curl once per header line, and builds the head until the blank line that ends it.
// Returning a count other than len makes curl abort with a write error, so each return of 0 first
// sets a flag on Transfer that tells run() the real reason.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->head_done) return len;  // trailers of a chunked body: skipped
    t->head_bytes += len;
    if (t->head_bytes > kMaxHeadBytes) {
        t->head_overflow = true;
        return 0;
    }
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, so headers of an earlier interim response such as
        // 103 are dropped and do not mix with the final ones.
        t->head.headers.clear();
        auto sp = line.find(' ');
        // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404. A
        // line without a space gives status 0.
        t->head.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return len;
    }
    std::string_view bare = core::trim(line);
    if (!bare.empty()) {
        if (line.front() == ' ' || line.front() == '\t') {  // folded continuation line
            // Folded text is joined to the value of the previous header with one space; with no
            // previous header it is ignored.
            if (!t->head.headers.empty()) t->head.headers.back().second += " " + std::string(bare);
            return len;
        }
        auto colon = bare.find(':');
        if (colon != std::string_view::npos)
            t->head.headers.push_back(
                {std::string(core::trim(bare.substr(0, colon))), std::string(core::trim(bare.substr(colon + 1)))});
        return len;
    }
    // End of one response head.
    if (t->head.status >= 100 && t->head.status < 200) return len;  // interim response
    t->head_done = true;
    t->head.final_url = t->url;
    t->head.content_length = declared_length(t->head);
    if (t->may_redirect && std::find(std::begin(kRedirectStatuses), std::end(kRedirectStatuses), t->head.status) !=
                               std::end(kRedirectStatuses)) {
        // A redirect status without a Location header falls through and is delivered to the
        // handler as the final response.
        if (auto loc = t->head.header("Location")) {
            t->redirect = true;
            t->location = std::string(*loc);
            // Read a small redirect body so that the connection stays usable.
            bool drain = t->head.content_length && *t->head.content_length <= kRedirectBodyDrain;
            // A redirect announcing 300 bytes is read to its end and the connection can be reused.
            // Above 64 KiB, or with no declared length as in a chunked body, the transfer is cut
            // here instead, because dropping a connection costs less than reading an unknown
            // amount.
            return drain ? len : 0;
        }
    }
    if (t->handler->on_head && t->handler->on_head(t->head) == Flow::Stop) {
        t->stopped = true;
        return 0;
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // The handler is never shown the body of a redirect; accepting the bytes lets curl finish the
    // response.
    if (t->redirect) return len;
    // Counted before the handler decides, so the total includes the chunk on which it returned
    // Stop.
    t->body_bytes += len;
    if (t->handler->on_body && t->handler->on_body(std::string_view(data, len)) == Flow::Stop) {
        t->stopped = true;
        return 0;
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero result makes curl end with CURLE_ABORTED_BY_CALLBACK. This catches a cancel while
    // curl is busy inside perform, where waking the poll has no effect.
    return t->cancel->cancelled() ? 1 : 0;
}

// The public-only client's last word: the address of the socket about to be
// connected must pass the guard, whatever was looked up before.
curl_socket_t open_guarded_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    auto ip = IpAddr::from_sockaddr(&address->addr);
    // This also covers IP literals in a URL or a redirect, which skip the resolver and so any
    // check made there.
    if (!ip || !guard_allows(*ip, /*at_connect=*/true)) {
        // Recorded because curl reports a refused socket as an ordinary failed connection; run()
        // uses the flag to give the specific reason.
        t->guard_refused = true;
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps the connection from being inherited by child processes of the program.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Owns the easy handle of one hop and its two lists. curl keeps only pointers to the lists, so
// they must live until the transfer is over, which holding them here ensures on every return path.
struct CurlEasy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    ~CurlEasy() {
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_easy_cleanup(h);
    }
};

// Milliseconds left, rounded down and never negative. Callers must treat 0 as expired and not pass
// it on, because curl reads a zero time-out as its default or as no limit.
long remaining_ms(Clock::time_point until) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<long>(std::max<long long>(ms, 0));
}

std::string host_for_lookup(const std::string& host) {
    // Removes the first and last character, so a leading bracket must have its closing partner:
    // "[::1]" becomes "::1".
    if (!host.empty() && host.front() == '[') return host.substr(1, host.size() - 2);
    return host;
}

bool is_ip_literal(const std::string& host) { return host.front() == '[' || IpAddr::parse(host).has_value(); }

struct HopResult {
    bool redirect = false;
    std::string location;
    StreamOutcome outcome;
};

}  // namespace

// Runs one request to its final response, one loop pass per hop. Each pass looks up the host, sets
// up a fresh easy handle, drives it on the pooled multi handle and then either returns or moves
// current to the redirect target. The deadline is fixed once before the loop, so redirects share
// the total time and do not renew it.
HttpResult<StreamOutcome> HttpClient::Impl::run(const Request& req, const ResponseHandler& handler) const {
    const auto start = Clock::now();
    Clock::time_point deadline = start + std::chrono::seconds(options.total_timeout_s);
    if (req.deadline && *req.deadline < deadline) deadline = *req.deadline;

    if (req.cancel.cancelled()) return make_error(ErrorKind::Cancelled, "request cancelled");
    // A line break in a name or value would start another header line in the request, and a colon
    // in a name would move the border between name and value. Such headers fail before anything is
    // sent.
    for (const auto& [k, v] : req.headers)
        if ((k + v).find_first_of("\r\n") != std::string::npos || k.empty() || k.find(':') != std::string::npos)
            return make_error(ErrorKind::Other, "invalid request header");

    auto parsed = parse_url(req.url);
    // The message already says "invalid URL", so the same prefix is cut from the parser's text to
    // avoid repeating it. This depends on parse_url starting its errors with that prefix; substr
    // throws if the text is shorter.
    if (!parsed) return make_error(ErrorKind::InvalidUrl, "invalid URL", parsed.error().substr(std::string_view("invalid URL: ").size()));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return make_error(ErrorKind::InvalidUrl, "invalid URL", "URL scheme is not allowed");

    CURLM* multi = acquire();
    if (!multi) return make_error(ErrorKind::Other, "request failed", "no transfer handle");
    // Returns the multi handle on every exit path. One handle serves all hops, so a redirect to
    // the same server can reuse the open connection.
    struct Release {
        const Impl* self;
        CURLM* m;
        ~Release() { self->release(m); }
    } release_multi{this, multi};

    ParsedUrl current = std::move(parsed.value());
    std::vector<std::string> visited{current.url};

    for (;;) {
        if (req.cancel.cancelled()) return make_error(ErrorKind::Cancelled, "request cancelled");
        if (Clock::now() >= deadline) return make_error(ErrorKind::Timeout, "operation timed out");

        // Name lookup through the client's resolver, counted in the connect time-out.
        const Clock::time_point connect_deadline =
            std::min(deadline, Clock::now() + std::chrono::seconds(options.connect_timeout_s));
        // Chosen again for each hop, because a redirect can change the scheme or host and with it
        // the proxy that applies.
        const std::string proxy = options.system_proxy ? this->proxy.for_url(current) : std::string();
        CurlEasy easy;
        if (!easy.h) return make_error(ErrorKind::Other, "request failed", "no transfer handle");
        // Without a resolver curl looks the name up itself, and a proxy that takes host names does
        // its own lookup, so only the remaining cases are resolved here.
        const bool lookup_here = options.resolver && !is_ip_literal(current.host) &&
                                 (proxy.empty() || proxy_wants_local_lookup(proxy));
        if (lookup_here) {
            const std::string name = host_for_lookup(current.host);
            auto addrs = options.resolver->resolve(name, LookupLimits{connect_deadline, &req.cancel});
            // Checked before the lookup result, since a cancelled lookup also comes back as an
            // error and would otherwise be reported as a DNS failure. The time-out test below
            // exists for the same reason.
            if (req.cancel.cancelled()) return make_error(ErrorKind::Cancelled, "request cancelled");
            if (!addrs) {
                if (Clock::now() >= connect_deadline)
                    return make_error(ErrorKind::Timeout, "operation timed out", "name lookup");
                return make_error(ErrorKind::Dns, words_for(ErrorKind::Dns, false), scrub(addrs.error(), req.url));
            }
            if (addrs->empty())
                return make_error(ErrorKind::Dns, words_for(ErrorKind::Dns, false), "the name has no address");
            std::string entry = "+" + name + ":" + std::to_string(current.port) + ":";
            for (std::size_t i = 0; i < addrs->size(); ++i) {
                const IpAddr& a = (*addrs)[i];
                entry += (i ? "," : "") + (a.v6 ? "[" + a.to_string() + "]" : a.to_string());
            }
            easy.resolve = curl_slist_append(nullptr, entry.c_str());
        }
        // Measured after the lookup, so its time is already deducted: with a 10 s connect time-out
        // and a 2.5 s lookup, curl gets about 7500 ms.
        const long connect_ms = remaining_ms(connect_deadline);
        const long total_ms = remaining_ms(deadline);
        if (connect_ms <= 0 || total_ms <= 0) return make_error(ErrorKind::Timeout, "operation timed out");

        Transfer t;
        t.handler = &handler;
        t.cancel = &req.cancel;
        t.url = current.url;
        t.public_only = options.public_only;
        char errbuf[CURL_ERROR_SIZE] = {0};

        CURL* h = easy.h;
        curl_easy_setopt(h, CURLOPT_URL, current.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are handled below, so that each target passes the scheme check, the client's
        // policy and the resolver, which curl's own following would bypass.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_AUTOREFERER, 0L);
        // Keeps curl from using signals for time-outs, which is required when requests run on
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // The temporary string is fine here, as curl copies string options; the view itself does
        // not promise a terminating null.
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(BROWSER_USER_AGENT).c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
        // When no proxy was chosen the text is empty, which tells curl to connect directly and not
        // to read the proxy variables itself.
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // NO_PROXY was applied above; curl must not read it again
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        // Despite the name, 0 turns progress reporting on; otherwise curl would never call
        // on_progress.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        if (easy.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, easy.resolve);
        if (options.public_only) {
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
        }
        if (!ca_file.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
            // Clears curl's default certificate directory, so that only the given file decides
            // which servers are trusted.
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_file.c_str());
        }
        for (const auto& [k, v] : req.headers) easy.headers = curl_slist_append(easy.headers, (k + ": " + v).c_str());
        if (easy.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

        // The transfer, on this thread; a cancel wakes the wait at once.
        CURLcode rc = CURLE_OK;
        bool cancelled = false;
        curl_multi_add_handle(multi, h);
        {
            CancelWait wait(req.cancel, multi);
            int running = 1;
            for (;;) {
                if (curl_multi_perform(multi, &running) != CURLM_OK) {
                    rc = CURLE_FAILED_INIT;
                    break;
                }
                // Tested before the cancel flag, so a transfer that has already finished keeps its
                // result even if a cancel arrives at the same moment.
                if (!running) break;
                if (req.cancel.cancelled()) {
                    cancelled = true;
                    break;
                }
                // Sleeps until a socket is ready, curl has a timer due, a cancel wakes it, or one
                // second has passed.
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
            int left = 0;
            // The result of the transfer is available only from this queue. It must be read before
            // the handle is removed, because removal invalidates the message.
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        }
        // Must come before the easy handle is destroyed and before the multi handle returns to the
        // pool. The connection itself stays cached in the multi handle.
        curl_multi_remove_handle(multi, h);

        // From here the order of the tests matters. Callbacks that end a transfer on purpose leave
        // rc as a write error, so their flags are examined before rc is.
        if (cancelled || (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel.cancelled()))
            return make_error(ErrorKind::Cancelled, "request cancelled", {}, t.head_done);
        if (t.head_overflow)
            return make_error(ErrorKind::Protocol, words_for(ErrorKind::Protocol, false), "response head too large");
        // The value of rc is ignored for a redirect: the transfer may have been cut on purpose,
        // and the Location is all that is needed.
        if (t.redirect) {
            auto target = join_url(current.url, t.location);
            if (!target)
                return make_error(ErrorKind::Redirect, words_for(ErrorKind::Redirect, false), "invalid redirect location");
            if (target->scheme != "http" && target->scheme != "https")
                return make_error(ErrorKind::Redirect, words_for(ErrorKind::Redirect, false), "redirect to a scheme other than http or https");
            // The policy is asked before the target is added, so visited ends with the URL that
            // sent this redirect.
            if (auto refusal = options.redirects(visited, target->url))
                return make_error(ErrorKind::Redirect, words_for(ErrorKind::Redirect, false), *refusal);
            LOG_DEBUG("[HTTP] Redirection {} → {}", t.head.status, core::redact_url_credentials(target->url));
            visited.push_back(target->url);
            current = std::move(target.value());
            continue;
        }
        // A handler that returned Stop is a success for the caller, although curl reports a write
        // error.
        if (t.stopped && t.head_done) {
            StreamOutcome out;
            out.head = std::move(t.head);
            out.body_complete = false;
            out.body_bytes = t.body_bytes;
            return out;
        }
        if (rc == CURLE_OK) {
            if (!t.head_done)
                return make_error(ErrorKind::Protocol, words_for(ErrorKind::Protocol, false), "no response head");
            StreamOutcome out;
            out.head = std::move(t.head);
            out.body_complete = true;
            out.body_bytes = t.body_bytes;
            return out;
        }
        if (t.guard_refused && rc == CURLE_COULDNT_CONNECT)
            return make_error(ErrorKind::Connect, words_for(ErrorKind::Connect, false), std::string(kNoPublicAddress));
        return classify(rc, errbuf, t.head_done, current.url);
    }
}

HttpResult<StreamOutcome> HttpClient::stream(const Request& req, const ResponseHandler& handler) const {
    return impl_->run(req, handler);
}

// Collects the body through run() and enforces the limit twice: on the declared length before
// reading, and on the bytes received, because a length may be missing.
HttpResult<Response> HttpClient::fetch(const Request& req, std::uint64_t body_limit) const {
    Response resp;
    bool too_large = false;
    bool declared = false;
    auto r = impl_->run(req, ResponseHandler{
                                 .on_head =
                                     [&](const ResponseHead& h) {
                                         if (h.content_length && *h.content_length > body_limit) {
                                             too_large = declared = true;
                                             return Flow::Stop;
                                         }
                                         return Flow::Continue;
                                     },
                                 .on_body =
                                     [&](std::string_view chunk) {
                                         // Checked before appending, so the body never exceeds the
                                         // limit. With a limit of 100 and 90 bytes held, a chunk
                                         // of 10 is accepted and one of 11 stops the transfer.
                                         if (resp.body.size() + chunk.size() > body_limit) {
                                             too_large = true;
                                             return Flow::Stop;
                                         }
                                         resp.body.append(chunk);
                                         return Flow::Continue;
                                     },
                             });
    if (!r) return r.error();
    // run() reports a stopped transfer as a success, so the flag has to be turned into an error
    // here. The last argument is false when the declared length was refused and true when the body
    // ran over.
    if (too_large)
        return make_error(ErrorKind::TooLarge, words_for(ErrorKind::TooLarge, false),
                          "over " + std::to_string(body_limit) + " bytes", !declared);
    resp.head = std::move(r->head);
    return resp;
}

HttpResult<ResponseHead> HttpClient::head_only(const Request& req) const {
    // Stopping in on_head ends the transfer before the body. Redirects are still followed, since
    // on_head is not called for a redirect that is followed.
    auto r = impl_->run(req, ResponseHandler{.on_head = [](const ResponseHead&) { return Flow::Stop; }, .on_body = {}});
    if (!r) return r.error();
    return std::move(r->head);
}

// ---------------------------------------------------------------- builders

Result<HttpClient> build_client(const ClientOptions& options) {
    // Must precede every other curl call, including the version query below.
    curl_global_once();
    if (options.connect_timeout_s == 0 || options.total_timeout_s == 0)
        return fail(std::string(kClientBuildFailed) + "time-outs must be at least one second");
    // run() calls the policy without testing it, and calling an empty std::function throws.
    if (!options.redirects) return fail(std::string(kClientBuildFailed) + "no redirect policy");
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
        return fail(std::string(kClientBuildFailed) + "libcurl has no TLS support");

    auto impl = std::make_shared<HttpClient::Impl>();
    impl->options = options;
    impl->options.connect_timeout_s = std::min(options.connect_timeout_s, kMaxTimeoutS);
    impl->options.total_timeout_s = std::min(options.total_timeout_s, kMaxTimeoutS);
    if (options.system_proxy) impl->proxy = ProxyConfig::from_environment();
    // A file named in the options wins over the test override. The choice is copied into the
    // client, so a later change of the override affects only clients built afterwards.
    if (!options.ca_file.empty()) {
        impl->ca_file = options.ca_file;
    } else {
        std::lock_guard lock(ca_mutex());
        impl->ca_file = ca_override();
    }
    return HttpClient(std::shared_ptr<const HttpClient::Impl>(std::move(impl)));
}

namespace testing {
void set_ca_file_override(std::string pem_file) {
    std::lock_guard lock(ca_mutex());
    ca_override() = std::move(pem_file);
}
}  // namespace testing

}  // namespace zoq::net
