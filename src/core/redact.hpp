// Text filters that keep private details out of error texts and log lines:
// folder paths (the user's account name and disk layout) and provider
// credentials inside URLs. Pure functions on RE2 patterns compiled once.
#pragma once

#include <string>
#include <string_view>

namespace zoq::core {

// Replaces every folder path inside `text` by "[…]/" (U+2026), keeping the
// final file name: "C:\Users\a\AppData\x.json" -> "[…]/x.json",
// "/home/a/.local/x.db" -> "[…]/x.db". A text without paths comes back equal.
// Used on the error texts of file and database work before they reach the
// page or a log line.
std::string sanitize_error_message(std::string_view text);

// Masks user names, passwords and secret query values inside a URL, or any
// text that contains URLs, before it is logged or shown: Xtream stream paths
// (/live/USER/PASS/...), their percent-encoded copies, host:port/USER/PASS/ID
// stream URLs, the user part of an address ("***:***@" or "***@"), secret
// query parameters (plain and percent-encoded, api_key among them) and JSON
// "username"/"password" members. The user part and the values of
// secret-named query keys are masked whatever they hold (white space, "#",
// "@", quotes; a user part may hold "/" as well): a secret value runs to the
// next "&" or the end of the text, so in a longer text it may mask more than
// the value, never less. One redactor for log lines and for the error texts
// that reach the page.
std::string redact_url_credentials(std::string_view text);

}  // namespace zoq::core
