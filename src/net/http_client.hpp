// HTTP clients of all provider, playlist, guide, poster and stream-probe
// traffic, on libcurl. A client is a cheap shared handle; requests are
// blocking calls that stream the response to caller callbacks. Redirects are
// followed here, hop by hop, under the client's policy; host names go through
// the client's resolver (dns_cascade.hpp, public_address.hpp). Every URL it
// logs goes through redact_url_credentials first. The clients each caller
// uses are built by named_clients.hpp; URLs are parsed by url_parts.hpp.
//
// Typical use (a capped download that a cancel request can stop):
//
//     auto client = net::build_catalog_client(dns_provider, 10, 600);
//     if (!client) return client.err();          // "HTTP client build failed: ..."
//     net::Request req{url};
//     req.cancel = token;                       // token.cancel() from any thread
//     std::string body;
//     auto r = client->stream(req, {
//         .on_head = [&](const net::ResponseHead& h) {
//             if (h.status < 200 || h.status > 299) return net::Flow::Stop;
//             if (h.content_length && *h.content_length > cap) return net::Flow::Stop;
//             return net::Flow::Continue;
//         },
//         .on_body = [&](std::string_view chunk) {
//             if (body.size() + chunk.size() > cap) return net::Flow::Stop;
//             body.append(chunk);
//             return net::Flow::Continue;
//         }});
//     if (!r) LOG_WARN("... {}", r.error().text());   // never holds the URL
//     else if (!r->body_complete) ...                  // the caller stopped it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/dns_cascade.hpp"
#include "core/result.hpp"

namespace zoq::net {

// The one User-Agent text of every HTTP client of the back end (111 bytes).
inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Prefix of the only error of the client builders.
inline constexpr std::string_view kClientBuildFailed = "HTTP client build failed: ";

// A cancel switch shared between a request and whoever may stop it. Copies
// share one state. cancel() may be called from any thread at any time; a
// running request notices it at once (its wait is woken), a request started
// afterwards fails before sending anything. A default-constructed token works
// like any other; it is simply never cancelled unless someone holds a copy.
class CancelToken {
public:
    CancelToken();
    void cancel() const;
    bool cancelled() const;

    struct State;  // internal: the flag and the waits to wake
    const std::shared_ptr<State>& state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

using Header = std::pair<std::string, std::string>;

// One GET request. Only http and https URLs are accepted, for the request and
// for every redirect; a URL without a scheme is refused, never guessed.
struct Request {
    Request() = default;
    Request(std::string u, std::vector<Header> h = {}) : url(std::move(u)), headers(std::move(h)) {}

    std::string url;
    // Headers added to the client's own (User-Agent, Accept: */*), e.g.
    // {"Range", "bytes=0-0"} or {"Accept-Encoding", "gzip"}. The client never
    // asks for nor decodes a content encoding by itself.
    std::vector<Header> headers;
    CancelToken cancel;
    // An extra deadline for this request; the earlier of it and the client's
    // total time-out applies. Meeting it is reported as a time-out.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The head of the final response (after the redirects that were followed).
struct ResponseHead {
    int status = 0;
    // The URL that answered. It may carry provider credentials: never log it
    // other than through redact_url_credentials.
    std::string final_url;
    std::vector<Header> headers;                 // as received, in order
    std::optional<std::uint64_t> content_length; // declared length, when any

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class Flow { Continue, Stop };

// Callbacks of a streamed response; both run on the calling thread. on_head
// gets the final head before any body byte; on_body gets the body as
// received, chunk by chunk (trailers are skipped). Returning Stop ends the
// transfer at once: the request then succeeds with body_complete = false.
// Either callback may be left empty (Continue; the body is discarded).
struct ResponseHandler {
    std::function<Flow(const ResponseHead&)> on_head{};
    std::function<Flow(std::string_view chunk)> on_body{};
};

enum class ErrorKind {
    InvalidUrl,   // not an absolute http/https URL (nothing was sent)
    Dns,          // name lookup failed, or the name has no usable address ("no public address")
    Connect,      // TCP connection refused/unreachable, or refused by the address guard
    Timeout,      // connect time-out or total time-out (also while the body flows)
    Certificate,  // TLS certificate or host name verification failed
    Tls,          // any other TLS failure
    Redirect,     // redirect refused by the policy, too many redirects, bad Location
    Cancelled,    // the request's CancelToken was cancelled
    Transport,    // connection reset/closed, short body, send or receive error
    Protocol,     // malformed response, response head too large
    TooLarge,     // fetch(): body over the caller's limit (declared or received)
    Other,
};

// A failed request. Nothing in it ever carries the request URL or anything of
// its user information, path or query.
struct HttpError {
    ErrorKind kind = ErrorKind::Other;
    bool in_body = false;  // failed after the head, while reading the body
    std::string message;   // one line, the error itself: "operation timed out"
    std::string cause;     // detail below it, may be empty: "too many redirects"

    // message, then ": " and the cause when there is one.
    std::string text() const;
    bool is_timeout() const { return kind == ErrorKind::Timeout; }
    // Could not reach the server: name lookup (incl. "no public address") or connection.
    bool is_connect() const { return kind == ErrorKind::Dns || kind == ErrorKind::Connect; }
    // message or cause mentions a certificate ("certificat", ASCII case-insensitive).
    bool mentions_certificate() const;
};

// Value or HttpError.
template <class T>
using HttpResult = Result<T, HttpError>;

struct StreamOutcome {
    ResponseHead head;
    bool body_complete = false;    // false when a callback returned Stop
    std::uint64_t body_bytes = 0;  // bytes handed to on_body
};

struct Response {
    ResponseHead head;
    std::string body;  // as received, no content decoding
};

// Redirect rule of a client: given the URLs visited so far (the first request
// and every target followed, the one that answered with this redirect
// included) and the target, nothing to follow it, or the error text that ends
// the request (reported as ErrorKind::Redirect with that text as cause).
using RedirectPolicy = std::function<std::optional<std::string>(
    const std::vector<std::string>& visited, const std::string& target)>;

// At most `max` redirects in a row: the (max+1)-th fails with "too many redirects".
RedirectPolicy limited_redirects(std::size_t max);

// Everything a client is made of. The named builders below fill it in; use
// them, not this, unless a caller has settings of its own.
struct ClientOptions {
    std::uint64_t connect_timeout_s = 10;  // one connection: name lookup, TCP, TLS
    std::uint64_t total_timeout_s = 60;    // whole exchange, redirects and body included
    RedirectPolicy redirects = limited_redirects(10);
    // Name resolver for host names; empty = the system resolver. IP literals
    // are never looked up.
    std::shared_ptr<const NameResolver> resolver;
    // true: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY (upper or lower case),
    // read when the client is built. false: no proxy at all.
    bool system_proxy = true;
    // Refuse every connection to an address that the public-address guard
    // does not accept, checked on the socket actually opened.
    bool public_only = false;
    // PEM file of the certificates to trust; empty: the system store (or the
    // tests' override below).
    std::string ca_file;
};

// A shared handle: copies share one connection pool and one resolver; the
// client lives while any copy does. One client serves concurrent requests
// from any threads.
class HttpClient {
public:
    // Sends a GET and streams the final response to the handler. Errors: see
    // ErrorKind. Statuses are not errors (404, 500 come back as heads).
    HttpResult<StreamOutcome> stream(const Request& req, const ResponseHandler& handler) const;

    // GET with the whole body collected; a declared Content-Length or a body
    // over `body_limit` bytes fails with ErrorKind::TooLarge (a body of
    // exactly the limit is accepted) before or while reading.
    HttpResult<Response> fetch(const Request& req, std::uint64_t body_limit) const;

    // GET that returns the final head and drops the body unread (stream probe).
    HttpResult<ResponseHead> head_only(const Request& req) const;

    // Two handles of one client (copies of each other) compare equal.
    bool operator==(const HttpClient& other) const { return impl_ == other.impl_; }

    struct Impl;
    explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<const Impl> impl_;
};

Result<HttpClient> build_client(const ClientOptions& options);

// The standard reason phrase of a status ("Service Unavailable"), or nothing.
std::optional<std::string_view> canonical_reason(int status);

namespace testing {
// Clients built after this call trust only the certificates in `pem_file`
// (the fixture CA); the empty text restores the system store. Never called
// outside tests.
void set_ca_file_override(std::string pem_file);
}  // namespace testing

}  // namespace zoq::net
