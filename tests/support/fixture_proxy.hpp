// Loopback HTTP proxy for tests: CONNECT tunnels and absolute-form requests,
// to loopback targets only (anything else gets 403), recording every request
// line it receives. Stops and joins its threads when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zoq::test {

class FixtureProxy {
public:
    FixtureProxy();
    ~FixtureProxy();
    FixtureProxy(const FixtureProxy&) = delete;
    FixtureProxy& operator=(const FixtureProxy&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:PORT"
    // Request lines seen: "CONNECT 127.0.0.1:4443 HTTP/1.1", "GET http://... HTTP/1.1".
    std::vector<std::string> seen() const;
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zoq::test
