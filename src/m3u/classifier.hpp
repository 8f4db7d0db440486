// The playlist entry classifier and the id scheme of everything a playlist
// load creates: per-stream request options, address clean-up and checks,
// display name, kind (live, film, series episode) with the episode pattern
// and the release year, stable 64-bit ids, duplicates, and the group, logo,
// channel number and guide attributes. Also the load statistics that the
// reader, the classifier and the load fill. Uses attributes and PCRE2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "m3u/attributes.hpp"

namespace zoq::m3u {

// Statistics of one load (counts of entries written and skipped, flags).
struct M3uLoadStats {
    std::vector<std::string> guide_urls;  // from the #EXTM3U lines, at most 3
    std::uint64_t entries = 0;            // address lines accepted
    struct Skipped {                      // entries passed over, by reason
        std::uint64_t unreadable = 0;
        std::uint64_t non_http = 0;
        std::uint64_t duplicates = 0;
        std::uint64_t long_lines = 0;
        std::uint64_t ids_exhausted = 0;
        std::uint64_t id_collisions = 0;
    } skipped;
    bool header_seen = false;
    bool truncated = false;  // the entry cap ended the reading
    bool stopped = false;    // a stop request or a failed row write ended it
    // What the load wrote, by kind; all cleared when it wrote nothing.
    struct Written {
        std::uint64_t live = 0;
        std::uint64_t movies = 0;
        std::uint64_t episodes = 0;
        std::uint64_t series = 0;
        std::uint64_t categories = 0;
    } written;
    bool committed = false;
};

enum class M3uEntryKind { Live = 0, Movie = 1, Series = 2 };
// "live", "movie", "series": the kind word of category keys.
std::string_view kind_word(M3uEntryKind kind);

// One accepted playlist entry.
struct M3uEntry {
    std::uint64_t id = 0;
    M3uEntryKind kind = M3uEntryKind::Live;
    std::string name;  // at most 512 scalars, may be empty
    std::string url;   // without request options, scheme lower case
    std::string group; // at most 256 scalars
    std::optional<std::string> logo;
    std::optional<std::string> tvg_id;
    std::optional<std::string> tvg_name;
    std::optional<std::string> extension;
    std::optional<double> channel_number;
    std::optional<std::string> series_name;  // Series only, with season and episode
    std::uint32_t season = 0;
    std::uint32_t episode = 0;
    std::optional<std::uint32_t> year;  // Movie and Series only
    std::optional<std::string> user_agent;
    std::optional<std::string> referrer;
};

// A set of 64-bit values (the entry ids and address hashes of one load):
// open addressing in one flat table, no allocation per value.
class IdSet {
public:
    bool count(std::uint64_t v) const;
    // true when the value was not in the set yet.
    bool insert(std::uint64_t v);
    std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }

private:
    void grow();
    std::vector<std::uint64_t> slots_;  // 0 marks an empty slot
    std::size_t size_ = 0;
    bool has_zero_ = false;
};

// Classifies one address line with the directives before it. Gives nothing
// when the entry is skipped; the reason is then counted in stats.
std::optional<M3uEntry> classify_m3u_entry(std::string_view line, PendingM3uEntry pending, IdSet& used_ids,
                                           IdSet& seen_url_hashes, M3uLoadStats& stats);

// ---- ids ----

inline constexpr std::uint64_t kHashedIdBase = 1ull << 40;                  // 2^40
inline constexpr std::uint64_t kHashedIdSpan = (1ull << 53) - (1ull << 40);  // 2^53 - 2^40

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);
// 2^40 + (FNV-1a mod (2^53 - 2^40)): between 2^40 and 2^53 - 1.
std::uint64_t m3u_key_id(std::string_view key);
// Key "m3u-series" NUL name NUL group, both lower-cased (full Unicode mapping).
std::uint64_t m3u_series_id(std::string_view series_name, std::string_view group);
// Key "m3u-cat" NUL kind word NUL group lower-cased; the id in decimal.
std::string m3u_category_id(std::string_view kind_word, std::string_view group);

// ---- the pieces (exposed for their tests) ----

// The last (1900 to 2099) of "(dddd)" or "[dddd]" in the text.
std::optional<std::uint32_t> find_title_year(std::string_view text);

// Series name, season and episode found by the episode pattern in a name.
struct EpisodeInfo {
    std::string series_name;
    std::uint32_t season = 0;
    std::uint32_t episode = 0;
};
std::optional<EpisodeInfo> find_episode(std::string_view name);

std::vector<std::string_view> split_path_segments(std::string_view path);
// "live", "movie" or "series" as the fourth non-empty segment from the end.
std::optional<M3uEntryKind> kind_from_path(std::string_view path);
// 1 to 5 ASCII letters or digits after the last "." of the last segment, lower case.
std::optional<std::string> url_extension(std::string_view path);
std::string_view url_file_stem(std::string_view path);

}  // namespace zoq::m3u
