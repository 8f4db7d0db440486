// URL parts on libcurl's URL parser (url_parts.cpp): the absolute http(s)
// URLs the HTTP client accepts, and references resolved against a base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zoq::net {

// A parsed absolute http(s) URL (libcurl's URL parser: numeric IPv4 forms
// such as 2130706433 or 0x7f.1 come out dotted, the scheme lower case).
struct ParsedUrl {
    std::string url;     // normalised full URL
    std::string scheme;  // "http" or "https" for URLs this module accepts
    std::string host;    // as the parser gives it; IPv6 literals keep their brackets
    std::uint16_t port = 0;  // explicit or the scheme's default
};
// Parses an absolute URL of any scheme; an error text (no URL in it) otherwise.
Result<ParsedUrl> parse_url(std::string_view text);
// Resolves `reference` (absolute or relative) against `base`.
Result<ParsedUrl> join_url(std::string_view base, std::string_view reference);

}  // namespace zoq::net
