// Asset lookup, decompression and content types for the app's scheme.
#include "shell/assets.hpp"
#include "core/text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zoq::shell {
namespace {

// A request path goes through resolve_asset to a table entry, and asset_bytes then inflates that
// entry, while content_type_for works from the path's extension alone. Nothing here keeps state,
// so results depend only on the arguments. The exact lookup is a binary search, so a table out of
// byte order by path would lose entries without an error.
constexpr std::string_view kPageDocument = "/index.html";

// Content types by extension; anything else is served as bytes.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
};

std::string_view extension_of(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension,
    // "/a/b.min.js" gives "js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
    const EmbeddedAsset* begin = table.items;
    const EmbeddedAsset* end = table.items + table.count;
    auto it = std::lower_bound(begin, end, path,
                               [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
    // For a miss lower_bound stops at a neighbouring entry or at the end, hence both checks.
    return it != end && std::string_view(it->path) == path ? it : nullptr;
}

const EmbeddedAsset* resolve_asset(const AssetTable& table, std::string_view path) {
    if (path.empty() || path == "/") return find_asset(table, kPageDocument);
    if (const EmbeddedAsset* a = find_asset(table, path)) return a;
    std::string p(path);
    if (const EmbeddedAsset* a = find_asset(table, p + ".html")) return a;
    // One trailing slash is dropped, so "/docs/" tries "/docs/index.html" and not
    // "/docs//index.html". back() is valid because the empty path has already returned.
    std::string dir = p.back() == '/' ? p.substr(0, p.size() - 1) : p;
    if (const EmbeddedAsset* a = find_asset(table, dir + "/index.html")) return a;
    return find_asset(table, kPageDocument);
}

Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
    std::string out(asset.raw_size, '\0');
    // Capacity going in, bytes written coming out: a longer stream fails in the decoder, a shorter
    // one fails the size comparison.
    std::size_t out_size = out.size();
    if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.raw_size)
        return fail(std::string("cannot decompress embedded file ") + asset.path);
    return out;
}

std::string_view content_type_for(std::string_view path) {
    std::string_view ext = extension_of(path);
    for (const auto& [e, type] : kContentTypes)
        if (core::iequals(e, ext)) return type;
    return "application/octet-stream";
}

bool is_html_path(std::string_view path) { return core::iequals(extension_of(path), "html"); }

}  // namespace zoq::shell
