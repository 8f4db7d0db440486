// Loopback HTTP/HTTPS fixture server: one accept thread and one thread per
// connection, scripted replies, and a test CA made with the openssl command.
// TLS through libssl on blocking sockets; stop() shuts every socket down so
// that blocked reads and stalled replies end at once.
#include "fixture_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace zoq::test {

namespace {

// Runs a small HTTP/1.1 server that sends scripted replies, faults included. The accept thread
// starts one thread per connection; that thread reads a request, records it, calls the handler and
// writes its Reply, then loops while the connection stays open. These threads share State, with
// one mutex over what changes and an atomic stopping flag that the accept and connection loops and
// the pauses check. stop() raises the flag, wakes the accept thread, shuts the sockets down and
// joins the threads before it frees anything. With TLS on, the certificate comes from
// TestCa::shared().
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// ALPN list with HTTP/1.1 only: the fixture speaks nothing else.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

void run_or_throw(const std::string& command) {
    // The command's output is thrown away, so the exception carries the full command for a rerun
    // by hand.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test CA: command failed: " + command);
}

}  // namespace

// ---------------------------------------------------------------- requests

std::optional<std::string> FixtureRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Returns the first match as sent, without percent-decoding. In a=1&b&c=3, b gives an empty text,
// while a name that is not there gives nullopt.
std::optional<std::string> FixtureRequest::query_param(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        auto eq = piece.find('=');
        if (piece.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.push_back({"Content-Type", std::move(content_type)});
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.push_back({"Location", std::move(location)});
    return r;
}

// ------------------------------------------------------------------ routes

Routes& Routes::add(std::string path, std::vector<Reply> script) {
    scripts_[std::move(path)] = std::move(script);
    return *this;
}

Routes& Routes::add(std::string path, FixtureHandler handler) {
    handlers_[std::move(path)] = std::move(handler);
    return *this;
}

// The returned handler works on a copy, so a later add() does not reach it. The copy sits behind a
// shared_ptr because std::function may be copied: all copies then advance the same reply counters,
// while a second conversion starts its own.
Routes::operator FixtureHandler() const {
    struct Shared {
        std::mutex mutex;
        std::map<std::string, std::vector<Reply>> scripts;
        std::map<std::string, std::size_t> next;
        std::map<std::string, FixtureHandler> handlers;
    };
    auto shared = std::make_shared<Shared>();
    shared->scripts = scripts_;
    shared->handlers = handlers_;
    return [shared](const FixtureRequest& req) -> Reply {
        // Handlers win over scripts for the same path. The map is not changed after the
        // conversion, so it is read without the lock, and a handler may run on several connection
        // threads at once.
        if (auto h = shared->handlers.find(req.path); h != shared->handlers.end()) return h->second(req);
        std::lock_guard lock(shared->mutex);
        auto s = shared->scripts.find(req.path);
        if (s == shared->scripts.end() || s->second.empty()) return Reply::text(404, "not found");
        std::size_t& i = shared->next[req.path];
        // The last reply repeats: with three replies, requests take 0, 1, 2, 2 and so on. The
        // mutex keeps two connections from taking the same step.
        const Reply& r = s->second[std::min(i, s->second.size() - 1)];
        ++i;
        return r;
    };
}

// ---------------------------------------------------------------------- CA

TestCa::TestCa(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ca_file_ = dir / "ca.pem";
    cert_file_ = dir / "server.pem";
    key_file_ = dir / "server.key";
    const auto d = dir.string();
    {
        // The inner block closes the file, which flushes it, before openssl reads it below.
        std::ofstream ext(dir / "server.ext");
        ext << "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,DNS:*.test,DNS:doh.test,DNS:panel.test,DNS:cdn.test,"
               "IP:127.0.0.1,IP:::1\n";
    }
    // P-256 keys; -nodes leaves them unencrypted, so that openssl does not ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run_or_throw("openssl req -x509 " + ec + " -keyout '" + d + "/ca.key' -out '" + d +
                 "/ca.pem' -days 3 -subj '/CN=Zoq Fixture Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
                 " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    // The order matters: the CA must exist before it can sign, and the server's request before it
    // can be signed. The extensions are given at the signing step through the extension file.
    run_or_throw("openssl req " + ec + " -keyout '" + d + "/server.key' -out '" + d +
                 "/server.csr' -subj '/CN=localhost'");
    run_or_throw("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
                 "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 3 -extfile '" + d + "/server.ext'");
}

// The CA is made on the first call and kept for the process. A local static is initialised once
// even when several threads arrive together, and its destructor removes the directory at exit.
const TestCa& TestCa::shared() {
    struct Holder {
        std::filesystem::path dir;
        std::unique_ptr<TestCa> ca;
        Holder() {
            std::string tmpl = (std::filesystem::temp_directory_path() / "zoq-testca-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl,
            // which then holds the real path.
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("test CA: mkdtemp failed");
            dir = tmpl;
            ca = std::make_unique<TestCa>(dir);
        }
        ~Holder() {
            // The error_code form does not throw on a file system error, which would end the
            // program inside a destructor.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    };
    static Holder holder;
    return *holder.ca;
}

// ------------------------------------------------------------------ server

struct FixtureHttpServer::State {
    // The handler, options, port and TLS context are set before the accept thread starts and are
    // read without the lock from then on.
    FixtureHandler handler;
    Options options;
    int listen_fd = -1;
    // A pipe that is polled beside the listening socket; one byte written to wake[1] ends the
    // accept thread's wait.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    SSL_CTX* ssl_ctx = nullptr;

    // Atomic so that loops can read it without the lock, yet set under the mutex, so that a thread
    // about to wait on cv cannot miss the change.
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable cv;
    // Sockets of live connections. A descriptor leaves the set and is closed under one lock, so
    // stop() cannot shut down a number that has been reused.
    std::set<int> open_fds;
    std::vector<std::thread> conn_threads;
    std::vector<FixtureRequest> requests;
    std::size_t connections = 0;
    std::thread accept_thread;
    bool stopped = false;

    // Waits up to `d` (forever when d < 0); false when the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        if (d.count() < 0) {
            cv.wait(lock, [&] { return stopping.load(); });
            return false;
        }
        // wait_for returns the value of the condition, so true here means the time ran out with
        // the server still running.
        return !cv.wait_for(lock, d, [&] { return stopping.load(); });
    }
};

namespace {

// One accepted connection, plain or TLS.
class Conn {
public:
    // Takes over the SSL object but not the descriptor, which serve_connection() closes after the
    // Conn is gone.
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Conn() {
        if (ssl_) SSL_free(ssl_);
    }
    long read(char* buf, std::size_t n) {
        if (ssl_) {
            int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
            // A closed connection and an error both become -1; callers treat them alike.
            return r > 0 ? r : -1;
        }
        ssize_t r = ::recv(fd_, buf, n, 0);
        return r > 0 ? r : -1;
    }
    bool write(std::string_view data) {
        while (!data.empty()) {
            long w;
            if (ssl_) {
                // SSL_write takes an int length, so a piece is capped at 1 MiB and the loop sends
                // the rest.
                int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                w = r > 0 ? r : -1;
            } else {
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
                // SSL_write has no such flag and relies on the constructor ignoring the signal.
                w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            }
            if (w <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }
    void reset() {
        // Linger on with a zero timeout makes the later close() drop the connection with a reset
        // and discard unsent data.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    int fd_;
    SSL* ssl_;
};

// The caller keeps buffer between calls: bytes read past this request belong to the next one on
// the same connection. nullopt means the connection ended, the head passed 1 MiB without its blank
// line, or the request line was malformed.
std::optional<FixtureRequest> read_request(Conn& conn, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > (1u << 20)) return std::nullopt;
        char tmp[16384];
        long n = conn.read(tmp, sizeof tmp);
        if (n <= 0) return std::nullopt;
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    FixtureRequest req;
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.rfind(' ');
    // The target lies between the first and the last space, so a line with fewer than two spaces
    // has none.
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a blank value find_first_not_of gives npos, and the erase then clears the whole
        // text.
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        req.headers.push_back({line.substr(0, colon), value});
    }
    // Only Content-Length gives a request its body; without it the body stays empty.
    if (auto cl = req.header("Content-Length")) {
        std::size_t want = std::stoull(*cl);
        while (buffer.size() < want) {
            char tmp[16384];
            long n = conn.read(tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buffer.append(tmp, static_cast<std::size_t>(n));
        }
        req.body = buffer.substr(0, want);
        // With a length of 5 and 8 bytes in the buffer, 3 stay for the next request.
        buffer.erase(0, want);
    }
    return req;
}

// Body pieces: `body`, then `filler_bytes` of the filler, cut at chunk_size.
class BodySource {
public:
    // Keeps a reference, so the Reply must outlive the source.
    explicit BodySource(const Reply& r) : r_(r) {}
    std::uint64_t total() const { return r_.body.size() + r_.filler_bytes; }
    bool next(std::string& out, std::size_t max) {
        out.clear();
        if (sent_ >= total()) return false;
        std::uint64_t left = total() - sent_;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, max));
        // One piece may cross from the body into the filler. With a body of 3, a filler of 4 and
        // max 5, the pieces are 3 + 2 bytes, then 2, then false. max must be above 0, or the
        // source would not advance.
        while (out.size() < n) {
            if (sent_ < r_.body.size()) {
                std::size_t take = std::min<std::size_t>(n - out.size(), r_.body.size() - sent_);
                out.append(r_.body, sent_, take);
                sent_ += take;
            } else {
                std::size_t take = n - out.size();
                out.append(take, r_.filler);
                sent_ += take;
            }
        }
        return true;
    }

private:
    const Reply& r_;
    std::uint64_t sent_ = 0;
};

bool has_header(const Reply& r, std::string_view name) {
    return std::any_of(r.headers.begin(), r.headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Sends one reply; false when the connection must close afterwards.
bool send_reply(FixtureHttpServer::State& st, Conn& conn, const FixtureRequest& req, const Reply& r) {
    // Nothing is sent; the thread waits until stop(), and the client sees an open connection
    // without an answer.
    if (r.action == Reply::Action::Stall) {
        st.pause(std::chrono::milliseconds(-1));
        return false;
    }
    if (r.action == Reply::Action::Reset) {
        conn.reset();
        return false;
    }
    const bool head_request = req.method == "HEAD";
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? std::string(reason_for(r.status)) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    BodySource src(r);
    // With Close framing the end of the connection is what marks the end of the body, so keeping
    // it open is not possible.
    bool close = r.close_after || r.framing == Reply::Framing::Close;
    // A Content-Length among the reply's own headers wins; otherwise declared_length may state a
    // size other than the real one.
    if (r.framing == Reply::Framing::Length && !has_header(r, "Content-Length"))
        head += "Content-Length: " + std::to_string(r.declared_length.value_or(src.total())) + "\r\n";
    if (r.framing == Reply::Framing::Chunked) head += "Transfer-Encoding: chunked\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!conn.write(head)) return false;
    if (r.action == Reply::Action::StallBody) {
        st.pause(std::chrono::milliseconds(-1));
        return false;
    }
    // A HEAD reply ends after its headers, which still carry the length of the body.
    if (head_request) return !close;

    const std::size_t piece = r.chunk_size ? r.chunk_size : (1u << 20);
    std::uint64_t written = 0;
    std::string chunk;
    while (src.next(chunk, piece)) {
        // The delay comes before each piece, the first included, so the headers arrive ahead of
        // the body.
        if (r.chunk_delay.count() > 0 && !st.pause(r.chunk_delay)) return false;
        if (st.stopping) return false;
        // With reset_after 10 and pieces of 4, two pieces go out whole and the third is cut to 2
        // bytes before the reset. written stays below reset_after until then, so the subtraction
        // cannot wrap.
        if (r.action == Reply::Action::ResetInBody && written + chunk.size() >= r.reset_after) {
            chunk.resize(static_cast<std::size_t>(r.reset_after - written));
            if (!chunk.empty()) conn.write(chunk);
            conn.reset();
            return false;
        }
        bool ok;
        if (r.framing == Reply::Framing::Chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: 4096 bytes are announced as 1000. BodySource gives no
            // empty piece, which matters because a zero size would end the body.
            std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
            ok = conn.write(size) && conn.write(chunk) && conn.write("\r\n");
        } else {
            ok = conn.write(chunk);
        }
        if (!ok) return false;
        written += chunk.size();
    }
    // The body was shorter than reset_after, so the reset follows its last byte.
    if (r.action == Reply::Action::ResetInBody) {
        conn.reset();
        return false;
    }
    if (r.framing == Reply::Framing::Chunked) {
        // The zero chunk ends the body; trailers come between it and the closing blank line.
        std::string tail = "0\r\n";
        for (const auto& [k, v] : r.trailers) tail += k + ": " + v + "\r\n";
        tail += "\r\n";
        if (!conn.write(tail)) return false;
    }
    // A declared length above the real size would leave the client waiting
    // for bytes that never come: end the connection so that it sees a short body.
    if (r.framing == Reply::Framing::Length && r.declared_length && *r.declared_length != src.total()) return false;
    return !close;
}

void serve_connection(FixtureHttpServer::State* st, int fd, int number) {
    SSL* ssl = nullptr;
    if (st->ssl_ctx) {
        ssl = SSL_new(st->ssl_ctx);
        SSL_set_fd(ssl, fd);
        // A failed handshake leaves no request in the log, though accept_loop() has already
        // counted the connection.
        if (SSL_accept(ssl) <= 0) {
            SSL_free(ssl);
            ssl = nullptr;
            ERR_clear_error();
            std::lock_guard lock(st->mutex);
            st->open_fds.erase(fd);
            ::close(fd);
            return;
        }
    }
    {
        // The block frees the SSL object before the descriptor is closed below.
        Conn conn(fd, ssl);
        std::string buffer;
        while (!st->stopping) {
            auto req = read_request(conn, buffer);
            if (!req) break;
            req->connection = number;
            {
                std::lock_guard lock(st->mutex);
                // Recorded before the handler runs, so a test can see a request whose reply stalls
                // or resets.
                st->requests.push_back(*req);
            }
            Reply reply = st->handler(*req);
            if (!send_reply(*st, conn, *req, reply)) break;
            // A client that asks for it gets the connection closed after a complete reply too.
            if (auto c = req->header("Connection"); c && iequals(*c, "close")) break;
        }
        // Sends the TLS close notice, so that the client can tell a proper end from a cut
        // connection.
        if (ssl) SSL_shutdown(ssl);
    }
    ERR_clear_error();
    std::lock_guard lock(st->mutex);
    st->open_fds.erase(fd);
    ::close(fd);
}

void accept_loop(FixtureHttpServer::State* st) {
    int number = 0;
    while (!st->stopping) {
        pollfd fds[2] = {{st->listen_fd, POLLIN, 0}, {st->wake[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, goes back to the loop test.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents || st->stopping) break;
        int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Without TCP_NODELAY the kernel could merge small delayed pieces, and the client would
        // not see them one by one.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(st->mutex);
        // Checked again under the lock, because stop() may have begun between accept4 and here;
        // such a connection is closed at once.
        if (st->stopping) {
            ::close(fd);
            break;
        }
        st->open_fds.insert(fd);
        ++st->connections;
        // Started under the lock, so the new thread cannot remove its descriptor before this
        // bookkeeping is done. Connection numbers start at 1.
        st->conn_threads.emplace_back(serve_connection, st, fd, ++number);
    }
}

}  // namespace

FixtureHttpServer::FixtureHttpServer(FixtureHandler handler) : FixtureHttpServer(std::move(handler), Options{}) {}

FixtureHttpServer::FixtureHttpServer(FixtureHandler handler, Options options) : state_(std::make_shared<State>()) {
    ::signal(SIGPIPE, SIG_IGN);
    state_->handler = std::move(handler);
    state_->options = std::move(options);
    auto& st = *state_;

    // Only an IPv6 address has a colon, so it decides the address family.
    const bool v6 = st.options.bind.find(':') != std::string::npos;
    st.listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (st.listen_fd < 0) throw std::runtime_error("fixture: socket failed");
    int one = 1;
    ::setsockopt(st.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed storage leaves the port at 0, so the kernel picks a free one and servers can run side
    // by side. getsockname then fills in the real port, read below.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, st.options.bind.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("fixture: bad bind");
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        if (inet_pton(AF_INET, st.options.bind.c_str(), &a->sin_addr) != 1) throw std::runtime_error("fixture: bad bind");
        len = sizeof *a;
    }
    if (::bind(st.listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(st.listen_fd, 64) != 0)
        throw std::runtime_error("fixture: bind/listen failed on " + st.options.bind);
    ::getsockname(st.listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    st.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (::pipe2(st.wake, O_CLOEXEC) != 0) throw std::runtime_error("fixture: pipe failed");

    if (st.options.tls) {
        const TestCa& ca = TestCa::shared();
        st.ssl_ctx = SSL_CTX_new(TLS_server_method());
        if (!st.ssl_ctx || SSL_CTX_use_certificate_chain_file(st.ssl_ctx, ca.cert_file().c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(st.ssl_ctx, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("fixture: TLS set-up failed");
        SSL_CTX_set_alpn_select_cb(
            st.ssl_ctx,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) -> int {
                auto* want = static_cast<const unsigned char*>(arg);
                unsigned char* sel = nullptr;
                // The 9 is the size of the list: one length byte and the eight characters of
                // http/1.1. A client that does not offer it gets NOACK, and the handshake goes on
                // without ALPN.
                if (SSL_select_next_proto(&sel, outlen, want, 9, in, inlen) != OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_NOACK;
                *out = sel;
                return SSL_TLSEXT_ERR_OK;
            },
            const_cast<unsigned char*>(kAlpnHttp11));
    }
    // Started last, once every field it reads is set. The raw pointer holds because stop() joins
    // the thread before the state can go away.
    st.accept_thread = std::thread(accept_loop, state_.get());
}

FixtureHttpServer::~FixtureHttpServer() { stop(); }

// Only the first call does the work; a second one, from the destructor for instance, returns at
// once.
void FixtureHttpServer::stop() {
    auto& st = *state_;
    {
        std::lock_guard lock(st.mutex);
        if (st.stopped) return;
        st.stopped = true;
        st.stopping = true;
    }
    st.cv.notify_all();
    char c = 1;
    [[maybe_unused]] auto w = ::write(st.wake[1], &c, 1);
    // The accept thread goes first: after this join no new connection thread can appear, so the
    // list taken below is complete.
    if (st.accept_thread.joinable()) st.accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(st.mutex);
        // Shutdown makes blocked reads and writes return, while the close is left to the thread
        // that owns the descriptor.
        for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(st.conn_threads);
    }
    // Joined without the lock, since each connection thread needs it to remove its descriptor
    // before it ends.
    for (auto& t : threads) t.join();
    ::close(st.listen_fd);
    ::close(st.wake[0]);
    ::close(st.wake[1]);
    if (st.ssl_ctx) SSL_CTX_free(st.ssl_ctx);
    st.ssl_ctx = nullptr;
}

std::uint16_t FixtureHttpServer::port() const { return state_->port; }

std::string FixtureHttpServer::origin() const {
    const auto& b = state_->options.bind;
    // An IPv6 address needs brackets in a URL, or its colons would run into the port.
    std::string host = b.find(':') != std::string::npos ? "[" + b + "]" : b;
    return std::string(state_->ssl_ctx ? "https" : "http") + "://" + host + ":" + std::to_string(state_->port);
}

std::string FixtureHttpServer::url(std::string_view path, std::string_view host) const {
    if (host.empty()) return origin() + std::string(path);
    return std::string(state_->ssl_ctx ? "https" : "http") + "://" + std::string(host) + ":" +
           std::to_string(state_->port) + std::string(path);
}

// Returns a copy made under the lock, so a test can read it while connections add more.
std::vector<FixtureRequest> FixtureHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// Counts accepted connections, so two requests on one kept-open connection add 1.
std::size_t FixtureHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

}  // namespace zoq::test
