// Helpers shared by the storage files: file deletion that honours the
// held-files registry, and the texts of system errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text.hpp"  // is_valid_utf8, which the file-name checks use

namespace zoq::storage {

// Deletes one file (not a folder). A file held open by this process fails
// with EBUSY; a file that is already gone counts as deleted.
std::error_code delete_file(const std::filesystem::path& path);
// Whether a file system entry of that name exists (links not followed; an
// error while looking counts as absent).
bool entry_exists(const std::filesystem::path& path);
// "Permission denied (os error 13)"
std::string os_error_text(const std::error_code& ec);
// The short description of the failure's kind: "permission denied", "resource busy" ...
std::string_view error_kind_text(const std::error_code& ec);

}  // namespace zoq::storage
