// Public-address guard: the IPv4 and IPv6 range tables, the URL rule and its
// check, the redirect policy of the public-only client, and the resolver that
// keeps only public addresses. Calls the cascade or the system lookup of
// dns_cascade.cpp; the HTTP client calls guard_allows on every socket it opens.
#include "net/public_address.hpp"

#include <algorithm>
#include <mutex>

namespace zoq::net {

namespace {

// Non-public IPv4 networks: first address and prefix length.
struct V4Net {
    std::uint32_t base;
    int prefix;
};
constexpr std::uint32_t ip4(int a, int b, int c, int d) {
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}
constexpr V4Net kNonPublicV4[] = {
    {ip4(0, 0, 0, 0), 8},        // this network
    {ip4(10, 0, 0, 0), 8},       // private
    {ip4(100, 64, 0, 0), 10},    // shared address space
    {ip4(127, 0, 0, 0), 8},      // loopback
    {ip4(169, 254, 0, 0), 16},   // link-local
    {ip4(172, 16, 0, 0), 12},    // private
    {ip4(192, 0, 0, 0), 24},     // protocol assignments
    {ip4(192, 0, 2, 0), 24},     // documentation
    {ip4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {ip4(192, 168, 0, 0), 16},   // private
    {ip4(198, 18, 0, 0), 15},    // benchmarking
    {ip4(198, 51, 100, 0), 24},  // documentation
    {ip4(203, 0, 113, 0), 24},   // documentation
    {ip4(224, 0, 0, 0), 3},      // multicast, reserved, broadcast (224 and above)
};

std::uint32_t low32(const IpAddr& a) {
    return (std::uint32_t{a.bytes[12]} << 24) | (std::uint32_t{a.bytes[13]} << 16) | (std::uint32_t{a.bytes[14]} << 8) |
           a.bytes[15];
}

struct Seam {
    std::mutex mutex;
    std::vector<IpAddr> addresses;
    bool at_connect = true;
};
Seam& seam() {
    static Seam s;
    return s;
}

}  // namespace

bool is_public_ipv4(std::uint32_t a) {
    for (const auto& n : kNonPublicV4) {
        const std::uint32_t mask = n.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - n.prefix);
        if ((a & mask) == n.base) return false;
    }
    return true;
}

bool is_public_ip(const IpAddr& ip) {
    if (!ip.v6) return is_public_ipv4(ip.v4());
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = ip.group(i);
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0) {
        if (g[5] == 0) return false;               // ::/96: unspecified, loopback, IPv4-compatible
        if (g[5] == 0xffff) return is_public_ipv4(low32(ip));  // IPv4-mapped
    }
    if (g[0] == 0x0064 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0)
        return is_public_ipv4(low32(ip));         // NAT64
    if (g[0] == 0x2002) return is_public_ipv4((std::uint32_t{g[1]} << 16) | g[2]);  // 6to4
    if ((g[0] & 0xfe00) == 0xfc00) return false;  // unique local
    if (g[0] >= 0xfe80 && g[0] <= 0xfeff) return false;  // link-local, site-local
    if (g[0] >= 0xff00) return false;             // multicast
    if (g[0] == 0x2001 && (g[1] == 0 || g[1] == 0x0db8)) return false;  // TEREDO, documentation
    if (g[0] == 0x0100 && g[1] == 0 && g[2] == 0 && g[3] == 0) return false;  // discard-only
    return true;
}

bool guard_allows(const IpAddr& address, bool at_connect) {
    if (is_public_ip(address)) return true;
    auto& s = seam();
    std::lock_guard lock(s.mutex);
    if (at_connect && !s.at_connect) return false;
    return std::find(s.addresses.begin(), s.addresses.end(), address) != s.addresses.end();
}

bool is_public_url(const ParsedUrl& url) {
    if (url.scheme != "http" && url.scheme != "https") return false;
    std::string_view host = url.host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    if (auto ip = IpAddr::parse(host)) return guard_allows(*ip, false);
    return !host.empty();
}

Status check_public_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || !is_public_url(*parsed)) return fail("provider_unreachable: address not allowed");
    return {};
}

std::optional<std::string> public_redirect_policy(const std::vector<std::string>& visited, const std::string& target) {
    if (visited.size() >= 5) return std::string(kTooManyRedirects);
    auto parsed = parse_url(target);
    if (parsed && is_public_url(*parsed)) return std::nullopt;
    return std::string(kRedirectNotPublic);
}

Result<Addresses> PublicOnlyResolver::resolve(const std::string& name, const LookupLimits& limits) const {
    auto looked_up = cascade_ ? cascade_->resolve(name, limits) : system_lookup(name, limits);
    if (!looked_up) return looked_up;
    Addresses kept;
    for (const auto& a : *looked_up)
        if (guard_allows(a, false)) kept.push_back(a);
    if (kept.empty()) return fail(std::string(kNoPublicAddress));
    return kept;
}

namespace testing {
void set_guard_extra_public(std::vector<IpAddr> addresses, bool also_at_connect) {
    auto& s = seam();
    std::lock_guard lock(s.mutex);
    s.addresses = std::move(addresses);
    s.at_connect = also_at_connect;
}
}  // namespace testing

}  // namespace zoq::net
