// Name resolution of the HTTP clients: IP address values, the system
// resolver with a deadline, DNS-over-HTTPS resolvers (RFC 8484 wire format
// over our own HTTP client) for the Cloudflare and Quad9 presets, and the
// cascade that the user's DNS provider text selects.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct sockaddr;

namespace zoq::net {

class CancelToken;

// An IPv4 or IPv6 address.
struct IpAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

    static IpAddr v4_from(std::uint32_t host_order);
    std::uint32_t v4() const;                // host order; IPv4 only
    std::uint16_t group(int i) const;        // IPv6 16-bit group 0..7
    // Strict literal: dotted-quad IPv4 or IPv6 (no brackets, no zone).
    static std::optional<IpAddr> parse(std::string_view text);
    // The address of an IPv4 or IPv6 socket address; none for other families.
    static std::optional<IpAddr> from_sockaddr(const sockaddr* address);
    std::string to_string() const;           // "1.2.3.4" or "::1"
    bool operator==(const IpAddr&) const = default;
};

using Clock = std::chrono::steady_clock;

// Where a lookup must end and what can stop it.
struct LookupLimits {
    std::optional<Clock::time_point> deadline;
    const CancelToken* cancel = nullptr;
};

// A lookup result: the addresses in the order of the answer (the port is the
// URL's, added by the HTTP client), or an error text.
using Addresses = std::vector<IpAddr>;

// What an HTTP client asks to turn a host name into addresses. Lookups run
// concurrently on the calling threads.
class NameResolver {
public:
    virtual ~NameResolver() = default;
    virtual Result<Addresses> resolve(const std::string& name, const LookupLimits& limits) const = 0;
};

// getaddrinfo on a helper thread, abandoned (not waited for) at the deadline
// or on a cancel. Error "failed to lookup address information: <reason>".
Result<Addresses> system_lookup(const std::string& name, const LookupLimits& limits);

// One DNS-over-HTTPS service: its published addresses, reached over HTTPS
// with its TLS server name and query path.
struct DohServerGroup {
    std::string label;                   // "cloudflare", "quad9"
    std::string tls_name;                // "cloudflare-dns.com"
    std::vector<std::string> addresses;  // tried in order
    std::uint16_t port = 443;
    std::string path = "/dns-query";
    std::string ca_file;                 // empty: the system store
};

DohServerGroup cloudflare_preset();
DohServerGroup quad9_preset();

// The per-service cap of a cascade lookup.
inline constexpr std::chrono::seconds kDohServiceTimeout{3};

class DohResolver;

// The DNS-over-HTTPS resolvers of one client, tried in order, each for at
// most 3 s, then the system resolver. Never changes after creation.
class CascadeResolver final : public NameResolver {
public:
    explicit CascadeResolver(std::vector<std::shared_ptr<const DohResolver>> resolvers);
    Result<Addresses> resolve(const std::string& name, const LookupLimits& limits) const override;
    std::size_t size() const { return resolvers_.size(); }

private:
    std::vector<std::shared_ptr<const DohResolver>> resolvers_;
};

// One resolver per group, in order; groups whose resolver fails to build are
// left out with "[DNS Cascade] Résolveur DoH indisponible" (Warn).
std::vector<std::shared_ptr<const DohResolver>> build_doh_resolvers(const std::vector<DohServerGroup>& groups);

// The services that a DNS provider text selects, byte for byte: "cloudflare"
// = Cloudflare then Quad9, "quad9" = Quad9 then Cloudflare, anything else none.
std::vector<DohServerGroup> doh_groups_for_provider(std::string_view dns_provider);

// The cascade of a DNS provider text, or nothing (system resolver only).
std::shared_ptr<const CascadeResolver> cascade_for_provider(std::string_view dns_provider);

// The cascade algorithm itself, on a resolver list.
Result<Addresses> cascade_lookup(const std::vector<std::shared_ptr<const DohResolver>>& resolvers,
                                 const std::string& name, const LookupLimits& limits);

// RFC 8484 wire format, exposed for the loopback responder of the tests.
namespace dns_wire {
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
Result<std::string> encode_query(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0);
struct Answer {
    int rcode = 0;
    Addresses addresses;   // A / AAAA records of the answer section, in order
    std::uint32_t min_ttl = 0;
};
Result<Answer> decode_response(std::string_view message, std::uint16_t expected_id = 0);
// Question of a query: name and type.
struct Question {
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t qtype = 0;
};
Result<Question> decode_query(std::string_view message);
std::string encode_response(const Question& q, int rcode, const Addresses& addresses, std::uint32_t ttl);
// base64url without padding (the ?dns= parameter).
std::string base64url(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);
}  // namespace dns_wire

namespace testing {
// Replaces the Cloudflare and Quad9 presets for cascades built afterwards
// (endpoints and trusted CA of a loopback responder). nullopt restores the
// real presets. Never called outside tests.
void set_doh_presets_override(std::optional<DohServerGroup> cloudflare, std::optional<DohServerGroup> quad9);
}  // namespace testing

}  // namespace zoq::net
