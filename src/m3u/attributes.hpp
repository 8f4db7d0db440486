// The attribute syntax of playlists: #EXTINF lines (attributes and title),
// #EXTM3U header lines (guide addresses), request-header values, percent
// decoding and the address tests shared by the line reader and the
// classifier. None of these routines fails: bad input gives an absent value,
// an empty title or an attribute that is not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoq::m3u {

class M3uAttributes;
M3uAttributes parse_attributes(std::string_view text);

// Attribute name (ASCII lower case) -> trimmed value (may be empty); a name
// given twice keeps its later value. The attribute text of the line is kept
// whole, its names lower-cased in place, with the places of each name and
// value in a vector: a line may hold thousands of attributes, and none costs
// a copy or an allocation of its own. A lookup scans the places from the
// last one, so the later value of a name is the one found; the classifier
// makes a handful of lookups a line.
class M3uAttributes {
public:
    // The value of a name, or nothing.
    std::optional<std::string_view> find(std::string_view name) const;
    std::size_t count(std::string_view name) const { return find(name) ? 1 : 0; }
    // The value of a name, or an empty text.
    std::string_view at(std::string_view name) const { return find(name).value_or(std::string_view()); }
    bool empty() const { return places_.empty(); }

private:
    friend M3uAttributes parse_attributes(std::string_view text);
    // A name and a value, both inside text_.
    void add(std::string_view name, std::string_view value);

    struct Place {
        std::uint32_t name_at, name_size, value_at, value_size;
    };
    std::string text_;
    std::vector<Place> places_;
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
