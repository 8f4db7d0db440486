// Public-address guard of the public-only client: address tables for IPv4
// and IPv6 (mapped, NAT64 and 6to4 forms decided on their IPv4 part), the URL
// rule, the resolver that keeps only public addresses, and the redirect
// policy. Pure rules; the HTTP client (http_client.cpp) also applies the address
// rule to every socket it opens for a public-only client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/dns_cascade.hpp"
#include "net/url_parts.hpp"
#include "core/result.hpp"

namespace zoq::net {

bool is_public_ipv4(std::uint32_t address_host_order);
bool is_public_ip(const IpAddr& address);

// Scheme http/https, a host, and a host that is not a non-public IP literal.
bool is_public_url(const ParsedUrl& url);

// Success, or "provider_unreachable: address not allowed" when `url` is not an
// absolute URL or fails the URL rule. No network use.
Status check_public_url(std::string_view url);

inline constexpr std::string_view kNoPublicAddress = "no public address";
inline constexpr std::string_view kTooManyRedirects = "too many redirects";
inline constexpr std::string_view kRedirectNotPublic = "redirect to a non-public address";

// At most four redirects, each to a URL that passes is_public_url.
std::optional<std::string> public_redirect_policy(const std::vector<std::string>& visited,
                                                  const std::string& target);

// Keeps the public addresses of a lookup (through the optional cascade, else
// the system resolver); "no public address" when none is left.
class PublicOnlyResolver final : public NameResolver {
public:
    explicit PublicOnlyResolver(std::shared_ptr<const CascadeResolver> cascade) : cascade_(std::move(cascade)) {}
    Result<Addresses> resolve(const std::string& name, const LookupLimits& limits) const override;

private:
    std::shared_ptr<const CascadeResolver> cascade_;
};

// The guard's decision on one address: is_public_ip, or one of the test
// seam's addresses. `at_connect` asks for the check of an opened socket.
bool guard_allows(const IpAddr& address, bool at_connect);

namespace testing {
// Loopback addresses the guard treats as public while tests run fixture
// servers on them: at lookup and in the URL rule, and also on the socket
// opened unless `also_at_connect` is false (to show the socket check). The
// empty list restores the plain rules. Never called outside tests.
void set_guard_extra_public(std::vector<IpAddr> addresses, bool also_at_connect = true);
}  // namespace testing

}  // namespace zoq::net
