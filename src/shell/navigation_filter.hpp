// The navigation filter of the window "main": only the page's own origin may
// be shown in it. Owns the page's origin (the app's custom scheme and its
// fixed host), which the shell serves the embedded page under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zoq::shell {

// The page's own origin: the shell serves the embedded assets under
// kAppScheme://kAppHost/ (a custom URI scheme; no port).
inline constexpr std::string_view kAppScheme = "zoq";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "zoq://app";
inline constexpr std::string_view kAppPageUrl = "zoq://app/index.html";

// A navigation target as the filter sees it. port is set only when the URL
// carries an explicit port other than its scheme's default.
struct NavigationUrl {
    std::string scheme;  // lower case
    std::string host;    // empty when the URL has no host (about:blank)
    std::optional<unsigned> port;
};

// Parses a URL the way the filter needs it; fails on a text that is no URL.
Result<NavigationUrl> parse_navigation_url(std::string_view url);

// True when the URL belongs to the page's own origin: the app's scheme, its
// host, and no explicit port.
bool is_app_origin(const NavigationUrl& url);

// The window's navigation handler: allows the page's own origin, refuses and
// logs ("[Navigation] Refused in the app window: SCHEME://HOST") everything else.
bool navigation_filter(const NavigationUrl& url);

}  // namespace zoq::shell
