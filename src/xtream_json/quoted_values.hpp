// How a value a provider sent is shown inside an error text. Such values are
// provider data: a panel that echoes its request puts the account's
// credentials in them. Each is decoded, passed through the credential
// redactor, cut, and quoted again, before it joins a reader's error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zoq::xtream_json {

// Characters of a quoted value kept (after redaction); longer ones end in "…".
inline constexpr std::size_t kQuotedValueLimit = 80;

// A decoded text as it may appear in an error: redacted, cut, JSON-quoted.
std::string quote_provider_text(std::string_view text);

// The same for a JSON string token as it stands in the provider's text
// (quotes and escapes included; the scanner has checked it). Escapes are
// decoded first, so that an escaped credential is found too.
std::string quote_provider_json_string(std::string_view token);

}  // namespace zoq::xtream_json
