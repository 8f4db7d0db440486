// The light catalogue: the whole catalogue of one database in the column form
// the page loads at start, and the catalogue's command table
// (load_light_catalog).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::catalog {

// The reply as JSON text (the page's largest reply: written directly).
Result<std::vector<std::uint8_t>> load_light_catalog_blocking(const std::filesystem::path& path);

// load_light_catalog.
const CommandTable& catalog_commands();

}  // namespace zoq::catalog
