// The named HTTP clients: one set of client options per kind of traffic
// (provider and guide lists, addresses from the page, the stream probe,
// posters), built with build_client, and the cached clients of the raw
// provider fetches (named_clients.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "net/http_client.hpp"

namespace zoq::net {

// Provider and guide client: browser user agent, no Referer, no content
// encoding, system proxy settings, at most 10 redirects, verified TLS, host
// names through the DNS cascade of `dns_provider` ("cloudflare", "quad9",
// byte for byte) or the system resolver for any other text. Logs
// "[HTTP] Client catalogue/guide avec DNS DoH cascade (provider: X)" or
// "[HTTP] Client catalogue/guide avec DNS système". Callers: ingestion, M3U
// download, refresh (10, 600), guide (15, 300).
Result<HttpClient> build_catalog_client(std::string_view dns_provider, std::uint64_t connect_timeout_s,
                                        std::uint64_t total_timeout_s);

// Client for addresses that come from the page: like the catalogue client
// but no proxy, only public addresses (at lookup and on the socket opened),
// and at most 4 redirects, each to a public target. Logs nothing.
Result<HttpClient> build_public_client(std::string_view dns_provider, std::uint64_t connect_timeout_s,
                                       std::uint64_t total_timeout_s);

// The cached clients of the raw provider fetches: one per DNS provider text
// (byte for byte), built with (10, 60) on first use under one lock, kept for
// the process; a failed build stores nothing. iptv_fetch uses the first,
// iptv_fetch_public the second.
Result<HttpClient> catalog_client_for_provider(std::string_view dns_provider);
Result<HttpClient> public_client_for_provider(std::string_view dns_provider);

// Stream status probe: system resolver, system proxy, 8 s connect, 10 s total,
// at most 10 redirects. A fresh client per probe.
Result<HttpClient> build_stream_probe_client();

// Poster downloads: 4 s connect, 10 s total, system resolver and proxy, and
// the poster redirect rule (poster_redirect_allowed; refusal "redirection refusée").
Result<HttpClient> build_poster_client();
// false when `visited_count` (first URL included) is above 3, or when the last
// URL is https and the target http; true otherwise.
bool poster_redirect_allowed(std::size_t visited_count, std::string_view last_url,
                             std::string_view target_url);

}  // namespace zoq::net
