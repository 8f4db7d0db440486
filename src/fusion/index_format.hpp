// The fusion index database and what the build steps share: the reply record,
// the request check, the schema and index batches, the records handed between
// the build and the per-source writers, and small helpers on connections,
// files and error texts. The index is written only by the build
// (fusion/index_build.*) and published by its command (fusion/commands.cpp).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/database.hpp"
#include "core/dispatcher.hpp"  // IndexSource
#include "core/result.hpp"

namespace zoq::fusion {

namespace fs = std::filesystem;

inline constexpr std::string_view kStatusBuilt = "built";
inline constexpr std::string_view kStatusBusy = "busy";
inline constexpr std::string_view kStatusStopped = "stopped";

// The reply of build_fusion_index; the keys of its JSON form keep this order.
struct FusionIndexStatus {
    std::string status;
    std::int64_t titles = 0;
    std::int64_t offers = 0;
    std::int64_t channels = 0;
    std::int64_t streams = 0;
    std::int64_t categories = 0;
    std::vector<std::string> missing_sources;  // absent or marked for deletion, request order
    std::vector<std::string> failed_sources;   // unreadable, request order
};

Json fusion_status_json(const FusionIndexStatus& status);
// Zero counts, empty lists, with the status "busy" or "stopped".
FusionIndexStatus empty_fusion_status(std::string_view status);
inline FusionIndexStatus stopped_fusion_status() { return empty_fusion_status(kStatusStopped); }

// The request check: the index name, at most 16 sources, each source file
// being the account's catalogue of that id, no id twice.
Status check_fusion_sources(std::string_view index_name, const std::vector<core::IndexSource>& sources);

// path + ".build-tmp", beside it.
fs::path build_tmp_path(const fs::path& path);
// Deletes path-wal, path-shm, path-journal and path, each when it exists;
// failures are ignored.
void remove_db_and_companions(const fs::path& path);

// Whether "SELECT column FROM table LIMIT 0" compiles on the connection.
bool column_exists(sqlite3* db, std::string_view table, std::string_view column);
// The column's name when it exists, else "NULL".
std::string column_or_null(sqlite3* db, std::string_view table, std::string_view column);
// SELECT COUNT(*) of a table; 0 when it fails.
std::int64_t count_index_rows(sqlite3* db, std::string_view table);

// "Fusion index (" + step + "): " + the engine's text, folder paths masked.
std::string fusion_error(std::string_view step, std::string_view error);

// The schema batch, run on the new file right after its pragmas, and the
// index batch, run after the build's commit.
extern const char* const kFusionSchemaSql;
extern const char* const kFusionIndexesSql;

// The ids of the merged rows of one index table (titles of one kind, or
// channels) written so far, by merge key: a key met again updates its row by
// id, without looking the key up in the table's unique index. Ids only grow
// (rowids of a table nothing is deleted from), so the rows a savepoint's
// rollback removes are exactly those above the highest id at the savepoint.
struct MergedRowIds {
    std::unordered_map<std::string, std::int64_t> by_key;
    std::int64_t last = 0;  // the highest id written

    // Forgets the rows written after `mark` (a value of `last`).
    void forget_after(std::int64_t mark) {
        std::erase_if(by_key, [&](const auto& entry) { return entry.second > mark; });
        last = mark;
    }
};

// What the build hands every per-source step: the index connection (inside
// the build transaction and the source's savepoint), the stop predicate, the
// row counter and the merged rows' ids shared by the whole build.
struct IndexWriteContext {
    catalog::CatalogDb& index;
    std::function<bool()> stop_requested;
    std::uint64_t rows = 0;
    MergedRowIds films{}, series{}, channels{};

    // Counts one source row; true when the count reached a multiple of 2000
    // and a stop was asked for (the row is then not written).
    bool count_row_and_poll() { return ++rows % 2000 == 0 && stop_requested(); }
};

// Orders (type, id) pairs of owned or borrowed texts alike, so that a row's
// lookup needs no copies.
struct CategoryPairLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const std::string_view a1 = a.first, b1 = b.first;
        if (a1 != b1) return a1 < b1;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};

// (category type, category id) -> category key, for the source being merged.
using CategoryKeyMap = std::map<std::pair<std::string, std::string>, std::string, CategoryPairLess>;

struct SourceOutcome {
    enum class Kind { Done, Stopped, Unreadable, Failed };
    Kind kind = Kind::Done;
    std::string error;  // Failed only

    static SourceOutcome done() { return {}; }
    static SourceOutcome stopped() { return {Kind::Stopped, {}}; }
    static SourceOutcome unreadable() { return {Kind::Unreadable, {}}; }
    static SourceOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    bool is_done() const { return kind == Kind::Done; }
};

}  // namespace zoq::fusion
