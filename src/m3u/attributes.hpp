// The attribute syntax of playlists: #EXTINF lines (attributes and title),
// #EXTM3U header lines (guide addresses), request-header values, percent
// decoding and the address tests shared by the line reader and the
// classifier. None of these routines fails: bad input gives an absent value,
// an empty title or an attribute that is not read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoq::m3u {

// Attribute name (ASCII lower case) -> trimmed value (may be empty); a name
// given twice keeps its later value. A line holds a handful of attributes, so
// they sit in one small vector and are looked up by scanning it; past a few
// (a line may hold thousands) an ordered index of the names takes over, so
// that a line costs n log n name comparisons whatever its names.
class M3uAttributes {
public:
    void set(std::string name, std::string value);
    // The value of a name, or null.
    const std::string* find(std::string_view name) const;
    std::size_t count(std::string_view name) const { return find(name) ? 1 : 0; }
    const std::string& at(std::string_view name) const;
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::map<std::string, std::size_t, std::less<>> index_;  // name -> place in items_, once built
};

// The directives collected before an entry's address line.
struct PendingM3uEntry {
    std::string title;                      // after the first comma outside quotes, trimmed
    std::optional<std::string> group;       // #EXTGRP
    std::optional<std::string> user_agent;  // #EXTVLCOPT http-user-agent
    std::optional<std::string> referrer;    // #EXTVLCOPT http-referrer
    M3uAttributes attributes;
    bool has_extinf = false;
};

// At most this many guide addresses per playlist.
inline constexpr std::size_t kMaxGuideUrls = 3;
// Longest address (entry or guide) accepted, in bytes.
inline constexpr std::size_t kMaxUrlBytes = 8192;
// Longest name, title or header value kept, in scalar values.
inline constexpr std::size_t kMaxNameChars = 512;

// The text after "#EXTINF".
PendingM3uEntry parse_extinf(std::string_view text);
// The text after "#EXTM3U": appends its guide addresses to the list.
void parse_extm3u_header(std::string_view text, std::vector<std::string>& guide_urls);
M3uAttributes parse_attributes(std::string_view text);
// The value of a lower-case name, trimmed, read in place; absent when missing
// or blank.
std::optional<std::string_view> attribute_value(const M3uAttributes& attributes, std::string_view name);
// Trimmed, outer double quotes removed, no control character, at most 512 scalars.
std::optional<std::string> clean_header_value(std::string_view text);
// %XX escapes decoded ("+" stays), the bytes read as UTF-8 with replacement.
std::string percent_decode(std::string_view text);
// "http://" or "https://", ASCII case ignored.
bool is_http_url(std::string_view text);
// is_http_url and no White_Space or control character.
bool is_clean_http_url(std::string_view text);

}  // namespace zoq::m3u
