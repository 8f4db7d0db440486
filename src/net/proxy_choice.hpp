// Internal to the HTTP client: the proxy settings of the environment and the
// proxy each URL goes through (proxy_choice.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/public_address.hpp"  // IpAddr
#include "net/url_parts.hpp"

namespace zoq::net {

struct NoProxyEntry {
    std::string domain;              // lower case, no leading dot
    std::optional<IpAddr> net;       // address or network
    int prefix = -1;                 // network bits, -1 = exact address
};

// The proxy settings of the environment, read when a client is built.
struct ProxyConfig {
    std::string http, https;
    bool bypass_all = false;
    std::vector<NoProxyEntry> no_proxy;

    static ProxyConfig from_environment();
    // The proxy for a URL, or empty for a direct connection.
    std::string for_url(const ParsedUrl& url) const;
};

// SOCKS4 and SOCKS5 proxies take an address, so the name is looked up here;
// HTTP proxies and socks5h/socks4a look the target up themselves.
bool proxy_wants_local_lookup(std::string_view proxy);

}  // namespace zoq::net
