// The page's files compiled into the program: the generated asset tables
// (ui/embed.cmake), the lookup rules by which the app's scheme answers a
// path, Brotli decompression and the content type of each file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zoq::shell {

struct EmbeddedAsset {
    const char* path;           // "/index.html", "/assets/index-1a2b3c4d.js"
    const unsigned char* data;  // Brotli-compressed bytes
    std::size_t size;           // compressed size
    std::size_t raw_size;       // size once decompressed
    const char* sha256;         // SHA-256 of the raw bytes, standard Base64
    bool script;                // a JavaScript file
};

// Sorted by path.
struct AssetTable {
    const EmbeddedAsset* items;
    std::size_t count;
};

// The page (ui/dist), generated at build time.
const AssetTable& embedded_assets();
// The bundle icons (icons/), generated at build time.
const AssetTable& embedded_icons();

// Exact lookup by path.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The file that answers a request path: the empty path is the page document;
// a miss is tried with ".html" appended, then with "/index.html" appended,
// and finally answered with the page document. Null only when the table has
// no page document.
const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path);

// The decompressed bytes of a file.
Result<std::string> asset_bytes(const EmbeddedAsset& asset);

// Content type by extension ("text/html; charset=utf-8" for .html).
std::string_view content_type_for(std::string_view path);
bool is_html_path(std::string_view path);

}  // namespace zoq::shell
