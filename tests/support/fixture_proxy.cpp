// Loopback HTTP proxy: one thread per client connection, which reads the
// request head, connects to the loopback target and then relays bytes both
// ways until either side closes.
#include "fixture_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace zoq::test {

// State shared by the accept thread, the connection threads and stop(). The mutex guards open_fds,
// threads, seen and stopped, while listen_fd, wake and port are set before the accept thread
// starts. The threads hold a raw pointer to this struct, so stop() has to join them all before it
// is destroyed.
struct FixtureProxy::State {
    int listen_fd = -1;
    // Self-pipe: a byte written to wake[1] ends the accept thread's poll, which has no timeout.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::set<int> open_fds;
    std::vector<std::thread> threads;
    std::vector<std::string> seen;
    std::thread accept_thread;
    bool stopped = false;

    void track(int fd) {
        std::lock_guard lock(mutex);
        open_fds.insert(fd);
    }
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // was closed and already reused.
    void untrack_close(int fd) {
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }
};

namespace {

// Loops because send may take only part of the data; MSG_NOSIGNAL turns a closed peer into a false
// return instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

// Connects to a loopback "host:port"; -1 for anything else.
int connect_loopback(FixtureProxy::State& st, std::string hostport) {
    // The last colon separates the port, so "[::1]:8080" gives "[::1]" and 8080; the brackets are
    // stripped below.
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = hostport.substr(0, colon);
    int port = std::atoi(hostport.c_str() + colon + 1);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_storage ss{};
    socklen_t len;
    int family;
    if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
        if (host.rfind("127.", 0) != 0) return -1;
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *a;
    } else if (host == "::1") {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_pton(AF_INET6, "::1", &a->sin6_addr);
        a->sin6_family = family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *a;
    } else {
        return -1;
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    // Once tracked, the socket can be shut down by stop(), and the caller must release it with
    // untrack_close.
    st.track(fd);
    return fd;
}

// Closes neither descriptor; both stay with serve. End of stream on one side ends both directions.
void relay(int a, int b) {
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also go to recv, whose result of 0 or -1 then ends the relay.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
        }
    }
}

void serve(FixtureProxy::State* st, int fd) {
    std::string buffer;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < 65536) {
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            st->untrack_close(fd);
            return;
        }
        buffer.append(tmp, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
        st->untrack_close(fd);
        return;
    }
    std::string line = buffer.substr(0, buffer.find("\r\n"));
    {
        std::lock_guard lock(st->mutex);
        st->seen.push_back(line);
    }
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    int upstream = -1;
    if (method == "CONNECT") {
        upstream = connect_loopback(*st, target);
        if (upstream >= 0) {
            send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
            // Bytes read past the head, such as an early TLS hello, are no longer in the socket,
            // so relay would never see them.
            std::string rest = buffer.substr(end + 4);
            if (!rest.empty()) send_all(upstream, rest);
        }
    } else if (target.rfind("http://", 0) == 0) {
        std::string after = target.substr(7);
        auto slash = after.find('/');
        std::string hostport = after.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : after.substr(slash);
        // A bare "[::1]" contains colons but no port, hence the check for the closing bracket.
        if (hostport.find(':') == std::string::npos || hostport.back() == ']') hostport += ":80";
        upstream = connect_loopback(*st, hostport);
        // Sends the target in origin form, "GET /a HTTP/1.1". The rest of the buffer starts at the
        // CRLF after the request line, so headers and any body bytes already read follow
        // unchanged.
        if (upstream >= 0) send_all(upstream, method + " " + path + line.substr(sp2) + buffer.substr(line.size()));
    }
    // Refused targets and failed connects both end in this 403.
    if (upstream < 0) {
        send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        relay(fd, upstream);
        st->untrack_close(upstream);
    }
    st->untrack_close(fd);
}

}  // namespace

FixtureProxy::FixtureProxy() : state_(std::make_shared<State>()) {
    ::signal(SIGPIPE, SIG_IGN);
    auto& st = *state_;
    st.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(st.listen_fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(st.listen_fd, 16) != 0)
        throw std::runtime_error("proxy fixture: bind failed");
    ::getsockname(st.listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Binding to port 0 lets the kernel choose, so the real port is known only after getsockname.
    st.port = ntohs(a.sin_port);
    if (::pipe2(st.wake, O_CLOEXEC) != 0) throw std::runtime_error("proxy fixture: pipe failed");
    // Started last, since the loop uses the listening socket and the pipe at once.
    st.accept_thread = std::thread([s = state_.get()] {
        while (!s->stopping) {
            pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents || s->stopping) break;
            int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // serve needs this same lock to untrack its descriptor, so it cannot do so before the
            // insert. Finished threads stay in the list until stop() joins them.
            std::lock_guard lock(s->mutex);
            s->open_fds.insert(fd);
            s->threads.emplace_back(serve, s, fd);
        }
    });
}

FixtureProxy::~FixtureProxy() { stop(); }

void FixtureProxy::stop() {
    auto& st = *state_;
    {
        std::lock_guard lock(st.mutex);
        if (st.stopped) return;
        st.stopped = true;
        st.stopping = true;
    }
    char c = 1;
    [[maybe_unused]] auto w = ::write(st.wake[1], &c, 1);
    // Joined first: afterwards no connection can be added, so the sets read below are complete.
    st.accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(st.mutex);
        // shutdown wakes threads blocked in recv or poll but leaves closing to the thread that
        // owns the descriptor.
        for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(st.threads);
    }
    // Joined without the lock, because serve takes it in untrack_close and would deadlock.
    for (auto& t : threads) t.join();
    ::close(st.listen_fd);
    ::close(st.wake[0]);
    ::close(st.wake[1]);
}

std::uint16_t FixtureProxy::port() const { return state_->port; }
std::string FixtureProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Returns a copy of the request lines, refused ones included, in the order they were recorded.
std::vector<std::string> FixtureProxy::seen() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

}  // namespace zoq::test
