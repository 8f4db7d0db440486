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
// text that contains URLs, before it is logged: Xtream stream paths
// (/live/USER/PASS/...), their percent-encoded copies, host:port/USER/PASS/ID
// stream URLs, user information before "@", secret query parameters (plain and
// percent-encoded) and JSON "username"/"password" members.
std::string redact_url_credentials(std::string_view text);

// The same for a text that is one address ("scheme://..."): its whole user
// information is masked first ("***:***@" or "***@"), whatever it holds. Not
// percent-encoded, a user name or password may hold white space, "/", "@" or
// "#", where the patterns stop; so everything between "://" and the last "@"
// is taken for it (an "@" in a path or query masks more, never less). A text
// that is not an address gets the patterns alone.
std::string redact_address(std::string_view address);

}  // namespace zoq::core
