// Shared bits of the network tests: log capture, and a global environment
// that blocks the real DNS-over-HTTPS presets and resets the test seams, so
// that no test can reach a service off this machine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "net/dns_cascade.hpp"
#include "fixture_doh.hpp"
#include "net/http_client.hpp"
#include "core/log.hpp"
#include "net/public_address.hpp"

namespace zoq::test {

// Collects the log lines written while it lives, with the given filter
// directives ("zoqplayer_lib::dns=debug").
class LogCapture {
public:
    explicit LogCapture(std::string directives = "") {
        std::lock_guard lock(mutex());
        lines().clear();
        log::set_sink(&sink);
        log::install(log::Filter::parse(directives), false);
    }
    ~LogCapture() {
        log::set_sink(nullptr);
        log::install(log::Filter::parse(""), false);
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    // Lines that contain `text`, in order.
    std::vector<std::string> matching(std::string_view text) const {
        std::vector<std::string> out;
        for (const auto& l : all())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    // Index of the first line containing `text`, or -1.
    int index_of(std::string_view text) const {
        auto v = all();
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(std::string_view line) {
        std::lock_guard lock(mutex());
        lines().emplace_back(line);
    }
};

class NetTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override { block_real_doh_presets(); }
};

inline ::testing::Environment* const kNetTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetTestEnvironment);

// Resets the address-guard and CA seams at the end of a test.
struct SeamReset {
    ~SeamReset() {
        net::testing::set_guard_extra_public({});
        net::testing::set_ca_file_override("");
    }
};

inline net::IpAddr ip(const char* text) { return *net::IpAddr::parse(text); }

}  // namespace zoq::test
