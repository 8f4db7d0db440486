// Internal to ingestion: the raw provider fetches iptv_fetch and
// iptv_fetch_public, which reply one response body decoded from its declared
// character encoding (WHATWG labels) or its byte-order mark.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::xtream {

inline constexpr std::uint64_t kProviderFetchLimit = 67'108'864;  // 64 MiB

// One GET: the body decoded to UTF-8 text, or the error text of the reply.
Result<std::string> fetch_provider_text(const net::HttpClient& client, const std::string& url, std::uint64_t limit);

// The charset parameter of a Content-Type value (may be empty), or nothing.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The reply text of a failed request: certificate, unreachable, or context.
std::string describe_http_error(std::string_view context, const net::HttpError& error);

// The canonical encoding name of a WHATWG label (case and surrounding white
// space ignored), or nothing for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes bytes of a known encoding to UTF-8; malformed input becomes U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view encoding);

Reply iptv_fetch_command(Call& call);
Reply iptv_fetch_public_command(Call& call);

}  // namespace zoq::xtream
