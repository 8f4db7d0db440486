// Loopback DNS-over-HTTPS responder for tests (RFC 8484 GET and POST, wire
// format), on an HTTPS fixture server with the test CA. It answers from its
// own records, or fails, stalls, or answers empty, as the test sets it; a
// scope installs responders in place of the Cloudflare and Quad9 presets so
// that no test ever reaches the real services.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/dns_cascade.hpp"
#include "fixture_http.hpp"

namespace zoq::test {

class DohResponder {
public:
    enum class Mode {
        Answer,     // the records; names without one get NXDOMAIN
        ServFail,   // DNS answer SERVFAIL
        HttpError,  // HTTP 500
        Stall,      // never answers (until the responder stops)
        Empty,      // NOERROR without any address
    };

    DohResponder();
    void set_mode(Mode mode);
    // Addresses of a name (IPv4 and IPv6 literals); replaces earlier ones.
    void set_record(const std::string& name, std::vector<std::string> addresses);

    // A server group that reaches this responder ("doh.test" on 127.0.0.1,
    // trusting the test CA).
    net::DohServerGroup group(std::string label) const;
    // Names asked so far, one per query (A and AAAA count separately).
    std::vector<std::string> queried() const;
    FixtureHttpServer& server() { return *server_; }

private:
    struct Data {
        std::mutex mutex;
        Mode mode = Mode::Answer;
        std::map<std::string, net::Addresses> records;
        std::vector<std::string> queried;
    };
    std::shared_ptr<Data> data_;
    std::unique_ptr<FixtureHttpServer> server_;
};

// Points both presets at a closed loopback port, so that a client built
// outside a DohPresetsScope can never reach the real services. Test
// programs that build cascades call it once at start.
void block_real_doh_presets();

// Installs two responders as the Cloudflare and Quad9 presets for clients
// built during its life; when it ends, the presets are blocked again
// (block_real_doh_presets), never restored to the real services.
class DohPresetsScope {
public:
    DohPresetsScope(const DohResponder& cloudflare, const DohResponder& quad9);
    ~DohPresetsScope();
    DohPresetsScope(const DohPresetsScope&) = delete;
    DohPresetsScope& operator=(const DohPresetsScope&) = delete;
};

}  // namespace zoq::test
