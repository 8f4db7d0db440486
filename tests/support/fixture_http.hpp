// Loopback HTTP/1.1 and HTTPS fixture server for tests: listens on 127.0.0.1
// (or ::1) on a free port, in threads of the test process, and answers each
// request with the Reply that a handler chooses (a script of replies per
// route, or any function). Replies can declare a wrong Content-Length, be
// chunked or close-delimited, drip-feed their body, stall, or reset the
// connection. HTTPS uses a test CA made at first use with the openssl tool.
//
//     zoq::test::FixtureHttpServer srv(zoq::test::Routes{}
//         .add("/a", {Reply::redirect(302, "/b")})
//         .add("/b", {Reply::text(200, "hello")}));
//     client.fetch({srv.url("/a")}, 1 << 20);
//     EXPECT_EQ(srv.requests().size(), 2u);
//
// The destructor stops the server (stalled replies are released) and joins
// every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoq::test {

using FixtureHeader = std::pair<std::string, std::string>;

struct FixtureRequest {
    std::string method;
    std::string target;   // as sent: "/path?query", or absolute-form through a proxy
    std::string path;     // target without its query
    std::string query;    // after "?", empty when none
    std::vector<FixtureHeader> headers;
    std::string body;
    int connection = 0;   // 1-based number of the connection it came on

    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Value of a query parameter, percent-decoding not applied.
    std::optional<std::string> query_param(std::string_view name) const;
};

struct Reply {
    enum class Framing {
        Length,   // Content-Length (the real size, or `declared_length` when set)
        Chunked,  // Transfer-Encoding: chunked, with `trailers`
        Close,    // no length; the body ends when the connection closes
    };
    enum class Action {
        Respond,
        Stall,        // read the request, then send nothing until the server stops
        StallBody,    // send the head, then nothing more until the server stops
        Reset,        // close with a TCP reset before any byte of the reply
        ResetInBody,  // send the head and `reset_after` body bytes, then reset
    };

    int status = 200;
    std::string reason;                  // empty: the standard phrase
    std::vector<FixtureHeader> headers;  // sent as given, after the status line
    std::string body;
    std::uint64_t filler_bytes = 0;      // extra body bytes of `filler`, streamed, never held
    char filler = 'x';
    Framing framing = Framing::Length;
    std::optional<std::uint64_t> declared_length;  // Content-Length to announce (may be wrong)
    std::vector<FixtureHeader> trailers;           // chunked only
    std::size_t chunk_size = 0;                    // 0: the body in one write
    std::chrono::milliseconds chunk_delay{0};      // pause before each chunk (drip feed)
    Action action = Action::Respond;
    std::uint64_t reset_after = 0;                 // ResetInBody
    bool close_after = false;                      // close the connection after this reply

    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply json(std::string body) { return text(200, std::move(body), "application/json"); }
    static Reply redirect(int status, std::string location);
    static Reply stall() { Reply r; r.action = Action::Stall; return r; }
    static Reply reset() { Reply r; r.action = Action::Reset; return r; }
};

using FixtureHandler = std::function<Reply(const FixtureRequest&)>;

// Route table: exact path -> script of replies. Each request to a path takes
// the next reply of its script; the last one repeats. Unknown paths get 404.
class Routes {
public:
    Routes& add(std::string path, std::vector<Reply> script);
    Routes& add(std::string path, FixtureHandler handler);
    // Builds the handler (the routes are copied into it; thread-safe).
    operator FixtureHandler() const;

private:
    std::map<std::string, std::vector<Reply>> scripts_;
    std::map<std::string, FixtureHandler> handlers_;
};

// Test certificate authority and one server certificate signed by it, made
// with the openssl command in a temporary folder. The server certificate
// names localhost, *.test and doh.test, panel.test, cdn.test, 127.0.0.1, ::1.
class TestCa {
public:
    // One per test process, made at first use; the folder is removed at exit.
    static const TestCa& shared();
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::filesystem::path& cert_file() const { return cert_file_; }
    const std::filesystem::path& key_file() const { return key_file_; }

    explicit TestCa(const std::filesystem::path& dir);

private:
    std::filesystem::path ca_file_, cert_file_, key_file_;
};

class FixtureHttpServer {
public:
    struct Options {
        bool tls = false;               // HTTPS with TestCa::shared()'s server certificate
        std::string bind = "127.0.0.1"; // or "::1", "127.0.0.2"
    };

    explicit FixtureHttpServer(FixtureHandler handler);
    FixtureHttpServer(FixtureHandler handler, Options options);
    ~FixtureHttpServer();
    FixtureHttpServer(const FixtureHttpServer&) = delete;
    FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" (https when TLS; IPv6 binds in brackets).
    std::string origin() const;
    // origin() + path; `host` replaces the address (e.g. "localhost", "panel.test").
    std::string url(std::string_view path = "/", std::string_view host = {}) const;

    std::vector<FixtureRequest> requests() const;  // received so far, in order
    std::size_t connections() const;               // accepted so far (TLS: before the handshake)

    // Stops accepting, releases stalls, closes connections and joins threads.
    // Called by the destructor; safe to call twice.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zoq::test
