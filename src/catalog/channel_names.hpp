// Channel name helpers shared by the Xtream writer and the playlist import:
// the display-name cleaner and the two-letter guide hint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoq::catalog {

// A channel's display name: groups of 1 to 10 characters between bars,
// brackets or parentheses and a leading two- or three-letter tag with a bar
// removed, white space collapsed, trimmed; the trimmed input when nothing is left.
std::string clean_display_name(std::string_view name);
// The two-letter country tag of a channel name (|FR|, [uk], "DE |"), lower case.
std::optional<std::string> geo_hint_from_name(std::string_view name);

}  // namespace zoq::catalog
