// The named HTTP clients: the catalogue/guide client, the client for the
// page's addresses, their cached copies per DNS provider, the stream probe's
// and the posters' clients, each one set of ClientOptions for build_client.
#include "net/named_clients.hpp"

#include <map>
#include <mutex>

#include "core/log.hpp"
#include "net/public_address.hpp"
#include "net/log_target.hpp"

namespace zoq::net {

// Builds HTTP clients that differ in timeouts, proxy use, name lookup and redirect rule; each
// builder fills a ClientOptions and hands it to build_client. Two of the builders also sit behind
// per-provider caches, where cached_client runs the builder on the first request for a provider
// text and returns the stored client afterwards. Each cache has its own lock and map, so a slow
// build in one doesn't hold up the other.
Result<HttpClient> build_catalog_client(std::string_view dns_provider, std::uint64_t connect_timeout_s,
                                        std::uint64_t total_timeout_s) {
    ClientOptions o;
    o.connect_timeout_s = connect_timeout_s;
    o.total_timeout_s = total_timeout_s;
    o.redirects = limited_redirects(10);
    o.system_proxy = true;
    auto cascade = cascade_for_provider(dns_provider);
    // No cascade means the provider text names none; o.resolver then keeps its default.
    if (cascade) {
        LOG_INFO("[HTTP] Client catalogue/guide avec DNS DoH cascade (provider: {})", dns_provider);
        o.resolver = cascade;
    } else {
        LOG_INFO("[HTTP] Client catalogue/guide avec DNS système");
    }
    return build_client(o);
}

Result<HttpClient> build_public_client(std::string_view dns_provider, std::uint64_t connect_timeout_s,
                                       std::uint64_t total_timeout_s) {
    ClientOptions o;
    o.connect_timeout_s = connect_timeout_s;
    o.total_timeout_s = total_timeout_s;
    // A proxy may look the target up itself, which would bypass the address filter of the resolver
    // below.
    o.system_proxy = false;
    o.public_only = true;
    // The wrapper is set even when the cascade is null: it then uses the system lookup and still
    // drops non-public addresses.
    o.resolver = std::make_shared<PublicOnlyResolver>(cascade_for_provider(dns_provider));
    o.redirects = public_redirect_policy;
    return build_client(o);
}

namespace {
// One lock per cache, held across the lookup, a missing build and the insert,
// so two first calls for one text build one client.
Result<HttpClient> cached_client(std::mutex& mutex, std::map<std::string, HttpClient, std::less<>>& map,
                                 std::string_view dns_provider,
                                 Result<HttpClient> (*build)(std::string_view, std::uint64_t, std::uint64_t)) {
    std::lock_guard lock(mutex);
    if (auto it = map.find(dns_provider); it != map.end()) return it->second;
    auto built = build(dns_provider, 10, 60);
    if (!built) return built.err();
    // The key is an owned copy, since the map outlives the caller's view. The lock has been held
    // since the lookup, so the key can't already be present.
    map.emplace(std::string(dns_provider), built.value());
    return built;
}

}  // namespace

Result<HttpClient> catalog_client_for_provider(std::string_view dns_provider) {
    static std::mutex mutex;
    static std::map<std::string, HttpClient, std::less<>> CATALOG_CLIENTS;
    return cached_client(mutex, CATALOG_CLIENTS, dns_provider, build_catalog_client);
}

Result<HttpClient> public_client_for_provider(std::string_view dns_provider) {
    static std::mutex mutex;
    static std::map<std::string, HttpClient, std::less<>> PUBLIC_CLIENTS;
    return cached_client(mutex, PUBLIC_CLIENTS, dns_provider, build_public_client);
}

Result<HttpClient> build_stream_probe_client() {
    ClientOptions o;
    o.connect_timeout_s = 8;
    o.total_timeout_s = 10;
    o.redirects = limited_redirects(10);
    return build_client(o);
}

// The count includes the first URL, so the third redirect arrives with 3 and passes, while the
// fourth arrives with 4 and is refused. Going from http to https is allowed.
bool poster_redirect_allowed(std::size_t visited_count, std::string_view last_url, std::string_view target_url) {
    if (visited_count > 3) return false;
    auto scheme = [](std::string_view u) { return u.substr(0, u.find(':')); };
    return !(scheme(last_url) == "https" && scheme(target_url) == "http");
}

Result<HttpClient> build_poster_client() {
    ClientOptions o;
    o.connect_timeout_s = 4;
    o.total_timeout_s = 10;
    o.redirects = [](const std::vector<std::string>& visited, const std::string& target) -> std::optional<std::string> {
        // The empty test must come first, as back() on an empty vector is undefined. nullopt lets
        // the redirect go on; a text refuses it.
        if (visited.empty() || poster_redirect_allowed(visited.size(), visited.back(), target)) return std::nullopt;
        return std::string("redirection refusée");
    };
    return build_client(o);
}

}  // namespace zoq::net
