// The playlist catalogue load: replaces the catalogue tables of one catalogue
// database by the entries of one stored playlist in a single transaction
// (live and film rows, episodes staged and folded into series rows with their
// episode lists as JSON, the categories met), then rebuilds the indexes and
// checkpoints the write-ahead log. A list without any accepted entry leaves
// the previous catalogue as it was. Uses the shared catalogue module (open,
// commit, name helpers; the column tables for the rows, through row writers
// with readers of the playlist's records, and for the indexes) and the line
// reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/database.hpp"
#include "catalog/channel_names.hpp"
#include "core/result.hpp"
#include "m3u/classifier.hpp"
#include "m3u/line_reader.hpp"

namespace zoq::m3u {

// What the import run hands to the blocking task.
struct M3uLoadJob {
    std::filesystem::path db_path;
    std::filesystem::path list_path;
    bool is_local = false;
    std::function<bool()> stop;  // true means stop
};

// The load's outcome: the statistics, and the failures of the work after a
// successful commit (index rebuild, checkpoint), which leave the new
// catalogue in place.
struct M3uLoadResult {
    M3uLoadStats stats;
    std::vector<std::string> after_commit_errors;
};

inline constexpr std::string_view kLoadCancelled = "M3U loading cancelled";

Result<M3uLoadResult> load_m3u_blocking(const M3uLoadJob& job);
Result<M3uLoadResult> load_m3u_into_catalog(catalog::CatalogDb& db, std::unique_ptr<ByteStream> reader,
                                            const std::function<bool()>& stop);

// Every category met by one load, keyed by kind word and lower-cased group.
class M3uCategoryMap {
public:
    struct Category {
        std::string kind;
        std::string id;
        std::string name;  // the group as first met
        std::int64_t sort_order = 0;
    };
    // The category id of (kind, group), added on first sight.
    const std::string& intern(std::string_view kind, std::string_view group);
    const std::unordered_map<std::string, Category>& entries() const { return map_; }

private:
    std::unordered_map<std::string, Category> map_;
    // Consecutive entries mostly share their group: the last lookup, kept.
    std::string last_kind_, last_group_;
    const Category* last_ = nullptr;
};

inline const std::string& intern_m3u_category(M3uCategoryMap& map, std::string_view kind, std::string_view group) {
    return map.intern(kind, group);
}

// One row per category ("—" for an empty name); the number written.
Result<std::uint64_t> write_m3u_categories(catalog::CatalogDb& db, const M3uCategoryMap& map);

// A live channel's sort order: its channel number times 1000 (rounded, capped
// below 2^50), else 2^50 plus its ordinal.
std::int64_t live_sort_order(const M3uEntry& entry, std::uint64_t ordinal);

}  // namespace zoq::m3u
