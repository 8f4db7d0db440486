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
#include "net/named_clients.hpp"
#include "core/log.hpp"
#include "log_capture.hpp"
#include "net/public_address.hpp"

namespace zoq::test {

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
