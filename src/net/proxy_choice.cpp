// The proxy choice of the HTTP client: the proxy settings of the environment
// (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, upper or lower case), read
// when a client is built, and the proxy each URL goes through.
#include "net/proxy_choice.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/text.hpp"

namespace zoq::net {

namespace {

// Reads the proxy variables of the environment into a ProxyConfig and picks from it the proxy for
// a given URL. from_environment cleans each value once and splits the bypass list into address and
// domain entries; for_url then only compares against them, without reading the environment again.
// An empty string means "no proxy" all the way through, from an unset variable to the result of
// for_url.
std::string env_either(const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    if (!v || !*v) v = std::getenv(lower);
    return v ? std::string(core::trim(v)) : std::string();
}

// A proxy text as curl takes it, or empty when it is unusable.
std::string normalise_proxy(std::string value) {
    if (value.empty()) return {};
    auto sep = value.find("://");
    if (sep == std::string::npos) return "http://" + value;
    static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    std::string scheme = core::lower_ascii(value.substr(0, sep));
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) return {};
    return value;
}

bool in_network(const IpAddr& ip, const IpAddr& net, int prefix) {
    if (ip.v6 != net.v6) return false;
    int bits = prefix < 0 ? (ip.v6 ? 128 : 32) : prefix;
    for (int i = 0; i < bits; ++i) {
        // Bits count from the most significant one, so i = 9 is byte 1, bit 6.
        int byte = i / 8, bit = 7 - i % 8;
        if (((ip.bytes[byte] >> bit) & 1) != ((net.bytes[byte] >> bit) & 1)) return false;
    }
    return true;
}

}  // namespace

ProxyConfig ProxyConfig::from_environment() {
    ProxyConfig c;
    std::string all = normalise_proxy(env_either("ALL_PROXY", "all_proxy"));
    c.http = normalise_proxy(env_either("HTTP_PROXY", "http_proxy"));
    c.https = normalise_proxy(env_either("HTTPS_PROXY", "https_proxy"));
    // The fallback comes after normalising, so a value with an unsupported scheme also gives way
    // to ALL_PROXY.
    if (c.http.empty()) c.http = all;
    if (c.https.empty()) c.https = all;
    std::string list = env_either("NO_PROXY", "no_proxy");
    // A view into list, which must stay unchanged until the loop ends.
    std::string_view rest = list;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string item = core::lower_ascii(core::trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        if (item == "*") {
            c.bypass_all = true;
            continue;
        }
        NoProxyEntry e;
        std::string addr = item;
        if (auto slash = item.find('/'); slash != std::string::npos) {
            addr = item.substr(0, slash);
            e.prefix = std::atoi(item.c_str() + slash + 1);
        }
        // "[::1]" is parsed as "::1".
        if (!addr.empty() && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
        if ((e.net = IpAddr::parse(addr))) {
            c.no_proxy.push_back(std::move(e));
            continue;
        }
        while (!item.empty() && (item.front() == '.' || item.front() == '*')) item.erase(0, 1);
        // ".example.com" and "*.example.com" both arrive here as "example.com"; an item made only
        // of dots and stars is dropped.
        if (!item.empty()) {
            e.domain = item;
            c.no_proxy.push_back(std::move(e));
        }
    }
    return c;
}

std::string ProxyConfig::for_url(const ParsedUrl& url) const {
    const std::string& proxy = url.scheme == "https" ? https : http;
    if (proxy.empty() || bypass_all) return {};
    std::string host = url.host;
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Empty for a host name. Names aren't looked up here, so address entries apply only to URLs
    // that hold a literal address.
    auto ip = IpAddr::parse(host);
    // The first matching entry means a direct connection. The domain example.com covers itself and
    // a.example.com, but not myexample.com, as the character before the suffix must be a dot.
    for (const auto& e : no_proxy) {
        if (e.net) {
            if (ip && in_network(*ip, *e.net, e.prefix)) return {};
        } else if (host == e.domain ||
                   (host.size() > e.domain.size() && host.ends_with(e.domain) &&
                    host[host.size() - e.domain.size() - 1] == '.')) {
            return {};
        }
    }
    return proxy;
}

bool proxy_wants_local_lookup(std::string_view proxy) {
    // Lowered again because normalise_proxy keeps the scheme as the user wrote it.
    std::string scheme = core::lower_ascii(proxy.substr(0, proxy.find("://")));
    return scheme == "socks4" || scheme == "socks5";
}

}  // namespace zoq::net
