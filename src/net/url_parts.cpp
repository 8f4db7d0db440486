// URL parts on libcurl's URL parser: absolute http(s) URLs parsed and
// normalised, references resolved against a base, hosts that the WHATWG
// rules would read as a number but that are no IPv4 address refused.
#include "net/url_parts.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/text.hpp"
#include "net/curl_global.hpp"
#include "net/public_address.hpp"

namespace zoq::net {

namespace {

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// A host that the WHATWG URL rules would read as a number but that is no
// IPv4 address ("256.1.1.1", "1.2.3.4.5") makes the URL invalid.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return false;
}

Result<ParsedUrl> read_parts(const CurlUrl& u) {
    ParsedUrl p;
    auto full = u.get(CURLUPART_URL);
    auto scheme = u.get(CURLUPART_SCHEME);
    auto host = u.get(CURLUPART_HOST, CURLU_PUNYCODE);
    if (!host) host = u.get(CURLUPART_HOST);
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!full || !scheme) return fail("invalid URL: not an absolute URL");
    if (!host || host->empty()) return fail("invalid URL: no host");
    p.url = *full;
    p.scheme = core::lower_ascii(*scheme);
    p.host = core::lower_ascii(*host);
    if (p.host.front() != '[' && !IpAddr::parse(p.host) && ends_in_number(p.host))
        return fail("invalid URL: invalid IPv4 address");
    if (port) p.port = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
    return p;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view text) {
    curl_global_once();
    CurlUrl u;
    std::string s(text);
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0);
    if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    return read_parts(u);
}

Result<ParsedUrl> join_url(std::string_view base, std::string_view reference) {
    curl_global_once();
    CurlUrl u;
    std::string b(base), r(reference);
    if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK) return fail("invalid URL: bad base");
    CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    if (rc != CURLUE_OK) return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    return read_parts(u);
}

}  // namespace zoq::net
