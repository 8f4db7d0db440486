// Helpers of the playlist tests: gzip members, files, and one-value queries
// on a catalogue file.
#pragma once

#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "db_file.hpp"
#include "gzip_text.hpp"

namespace zoq::test {

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zoq::test
