// Error classification of the HTTP client: what curl's result codes mean to
// callers (ErrorKind), how each kind is worded before and after the response
// head, and the detail text made safe to show (no URL, no credentials).
#include "net/http_errors.hpp"

#include <algorithm>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace zoq::net {

// Turns a curl result code into an error that callers can sort by kind and show to a user.
// classify drives it: one constant table gives the kind, words_for picks the wording from a second
// table by kind and by whether the body was being read, and scrub cleans curl's own detail.
// make_error then joins these parts, with the wording as message and the detail as cause. Both
// tables are read-only, so the functions share no changing state and need no call order.
std::string HttpError::text() const { return cause.empty() ? message : message + ": " + cause; }

// Looks in the cause as well as the message, because curl's detail can name a certificate while
// the kind is Tls and the message says only "TLS handshake failed". The stem "certificat" matches
// both the English and the French word, in either case.
bool HttpError::mentions_certificate() const {
    return core::lower_ascii(message).find("certificat") != std::string::npos ||
           core::lower_ascii(cause).find("certificat") != std::string::npos;
}

HttpError make_error(ErrorKind kind, std::string message, std::string cause, bool in_body) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    e.cause = std::move(cause);
    e.in_body = in_body;
    return e;
}

namespace {

// What curl's result codes mean to callers, and how the error is worded.
struct CodeKind {
    CURLcode code;
    ErrorKind kind;
};
// Codes not listed here become ErrorKind::Other in classify. Redirect and TooLarge have no code in
// this table, so classify doesn't produce them, though words_for can word them.
constexpr CodeKind kCodeKinds[] = {
    {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::Dns},
    {CURLE_COULDNT_RESOLVE_PROXY, ErrorKind::Dns},
    {CURLE_COULDNT_CONNECT, ErrorKind::Connect},
    {CURLE_PROXY, ErrorKind::Connect},
    {CURLE_OPERATION_TIMEDOUT, ErrorKind::Timeout},
    {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::Certificate},
    {CURLE_SSL_CACERT_BADFILE, ErrorKind::Certificate},
    {CURLE_SSL_CERTPROBLEM, ErrorKind::Certificate},
    {CURLE_SSL_ISSUER_ERROR, ErrorKind::Certificate},
    {CURLE_SSL_INVALIDCERTSTATUS, ErrorKind::Certificate},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ErrorKind::Certificate},
    {CURLE_SSL_CRL_BADFILE, ErrorKind::Certificate},
    {CURLE_SSL_CONNECT_ERROR, ErrorKind::Tls},
    {CURLE_SSL_CIPHER, ErrorKind::Tls},
    {CURLE_SSL_ENGINE_NOTFOUND, ErrorKind::Tls},
    {CURLE_SSL_ENGINE_SETFAILED, ErrorKind::Tls},
    {CURLE_SSL_ENGINE_INITFAILED, ErrorKind::Tls},
    {CURLE_SSL_SHUTDOWN_FAILED, ErrorKind::Tls},
    {CURLE_USE_SSL_FAILED, ErrorKind::Tls},
    {CURLE_GOT_NOTHING, ErrorKind::Transport},
    {CURLE_RECV_ERROR, ErrorKind::Transport},
    {CURLE_SEND_ERROR, ErrorKind::Transport},
    {CURLE_PARTIAL_FILE, ErrorKind::Transport},
    {CURLE_WEIRD_SERVER_REPLY, ErrorKind::Protocol},
    {CURLE_HTTP2, ErrorKind::Protocol},
    {CURLE_HTTP2_STREAM, ErrorKind::Protocol},
    {CURLE_BAD_CONTENT_ENCODING, ErrorKind::Protocol},
    {CURLE_URL_MALFORMAT, ErrorKind::InvalidUrl},
    {CURLE_UNSUPPORTED_PROTOCOL, ErrorKind::InvalidUrl},
    {CURLE_ABORTED_BY_CALLBACK, ErrorKind::Cancelled},
};

struct KindWords {
    ErrorKind kind;
    std::string_view before_head;
    std::string_view in_body = {};  // none: the same words as before the head
};
// A kind with a single text reads the same in both phases: Timeout gives "operation timed out"
// even while the body is read.
constexpr KindWords kKindWords[] = {
    {ErrorKind::InvalidUrl, "invalid URL"},
    {ErrorKind::Dns, "error sending request: dns error"},
    {ErrorKind::Connect, "error sending request: connection failed"},
    {ErrorKind::Timeout, "operation timed out"},
    {ErrorKind::Certificate, "error sending request: invalid peer certificate", "invalid peer certificate"},
    {ErrorKind::Tls, "error sending request: TLS handshake failed", "TLS error"},
    {ErrorKind::Redirect, "error following redirect"},
    {ErrorKind::Cancelled, "request cancelled"},
    {ErrorKind::Transport, "error sending request: connection closed before a response", "error reading response body"},
    {ErrorKind::Protocol, "invalid HTTP response", "error reading response body: invalid HTTP framing"},
    {ErrorKind::TooLarge, "response body too large"},
    {ErrorKind::Other, "request failed", "error reading response body"},
};

}  // namespace

std::string words_for(ErrorKind kind, bool in_body) {
    for (const auto& w : kKindWords)
        if (w.kind == kind) return std::string(in_body && !w.in_body.empty() ? w.in_body : w.before_head);
    // Reached only for a kind that has no row in kKindWords.
    return "request failed";
}

// A detail text from curl, made safe to show: without the URL and its
// credentials, on one line.
std::string scrub(std::string text, const std::string& url) {
    // An empty url must skip the loop: find would match it at position 0 each time, and the text
    // would grow without end.
    if (!url.empty())
        for (auto p = text.find(url); p != std::string::npos; p = text.find(url)) text.replace(p, url.size(), "<url>");
    // Newlines become spaces before the end is trimmed, so "timed out\r\n" turns into "timed out\r
    // " and then "timed out".
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    // Runs last because the replacement above needs the URL exactly as curl wrote it; once
    // redacted, it might no longer match.
    return core::redact_url_credentials(text);
}

// For example, CURLE_PARTIAL_FILE with in_body true gives kind Transport and the message "error
// reading response body".
HttpError classify(CURLcode rc, const char* errbuf, bool in_body, const std::string& url) {
    ErrorKind kind = ErrorKind::Other;
    for (const auto& ck : kCodeKinds)
        if (ck.code == rc) kind = ck.kind;
    // A null or empty errbuf falls back to curl's general text for the code.
    std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return make_error(kind, words_for(kind, in_body), scrub(std::move(detail), url), in_body);
}

}  // namespace zoq::net
