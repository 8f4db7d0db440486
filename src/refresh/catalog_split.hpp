// The per-source copy (catalog_split.cpp): copy_catalog_to_source copies an
// account's catalogue into the catalogue of one of its sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json_text.hpp"
#include "core/result.hpp"

namespace zoq::refresh {

namespace fs = std::filesystem;

struct CatalogCopyCounts {
    std::uint64_t movies = 0, series = 0, live = 0, categories = 0, epg_programs = 0;
    bool already_done = false;
    Json to_json() const;
};
Result<CatalogCopyCounts> copy_account_catalog(const fs::path& folder, const std::string& account_db_name,
                                               const std::string& source_db_name);

}  // namespace zoq::refresh
