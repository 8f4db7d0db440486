// Build tool: compresses a folder of page files (or a list of files in it)
// with Brotli and writes a C++ source holding the asset table (path, sizes,
// SHA-256 digest, script flag) and a blob of the compressed bytes that the
// source pulls in with .incbin. Used by ui/embed.cmake; calls libbrotlienc
// and GLib (digests, Base64).
//
// usage: embed_assets [--page] OUT_CPP OUT_BIN NAME ROOT [FILE...]
//   NAME names the generated function zoq::shell::NAME() and its blob symbol.
//   --page: ROOT must hold index.html (the page was built).
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;  // "/" + path below the root, with forward slashes
    std::string raw;
    std::string packed;
    std::string digest;  // SHA-256 of the raw bytes, standard Base64
    bool script = false;
};

bool read_file(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string extension(const std::string& path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
    return e;
}

BrotliEncoderMode mode_for(const std::string& ext) {
    if (ext == "woff" || ext == "woff2" || ext == "ttf" || ext == "otf") return BROTLI_MODE_FONT;
    if (ext == "html" || ext == "js" || ext == "mjs" || ext == "css" || ext == "svg" || ext == "json" ||
        ext == "txt")
        return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

bool compress(Entry& e) {
    size_t cap = BrotliEncoderMaxCompressedSize(e.raw.size());
    if (cap == 0) cap = e.raw.size() + 1024;
    e.packed.resize(cap);
    size_t out_size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(extension(e.path)),
                               e.raw.size(), reinterpret_cast<const uint8_t*>(e.raw.data()), &out_size,
                               reinterpret_cast<uint8_t*>(e.packed.data())))
        return false;
    e.packed.resize(out_size);
    return true;
}

std::string sha256_base64(const std::string& data) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = b64;
    g_free(b64);
    return out;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int usage() {
    std::cerr << "usage: embed_assets [--page] OUT_CPP OUT_BIN NAME ROOT [FILE...]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool page = false;
    if (!args.empty() && args[0] == "--page") {
        page = true;
        args.erase(args.begin());
    }
    if (args.size() < 4) return usage();
    const fs::path out_cpp = args[0], out_bin = args[1];
    const std::string name = args[2];
    const fs::path root = args[3];
    std::vector<std::string> files(args.begin() + 4, args.end());

    if (page && !fs::exists(root / "index.html")) {
        std::cerr << "embed_assets: " << (root / "index.html").string()
                  << " is missing: build the page first (npm ci && npm run build in ui/; "
                     "scripts/build.sh does both)\n";
        return 1;
    }
    if (files.empty()) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).generic_string());
        if (ec) {
            std::cerr << "embed_assets: cannot list " << root << ": " << ec.message() << "\n";
            return 1;
        }
    }
    std::sort(files.begin(), files.end());

    std::vector<Entry> entries;
    for (const auto& f : files) {
        Entry e;
        e.path = "/" + f;
        if (!read_file(root / f, e.raw)) {
            std::cerr << "embed_assets: cannot read " << (root / f).string() << "\n";
            return 1;
        }
        if (!compress(e)) {
            std::cerr << "embed_assets: compression failed for " << f << "\n";
            return 1;
        }
        e.digest = sha256_base64(e.raw);
        std::string ext = extension(e.path);
        e.script = ext == "js" || ext == "mjs";
        entries.push_back(std::move(e));
    }

    {
        std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
        for (const auto& e : entries) bin.write(e.packed.data(), static_cast<std::streamsize>(e.packed.size()));
        if (!bin) {
            std::cerr << "embed_assets: cannot write " << out_bin << "\n";
            return 1;
        }
    }

    const std::string blob = "zoq_" + name + "_blob";
    const std::string bin_path = fs::absolute(out_bin).string();
    if (bin_path.find_first_of("\"\\\n") != std::string::npos) {
        std::cerr << "embed_assets: unusable output path " << bin_path << "\n";
        return 1;
    }
    std::ostringstream cpp;
    cpp << "// Generated by embed_assets from " << root.generic_string() << ": do not edit.\n"
        << "#include \"shell/assets.hpp\"\n\n"
        << "asm(\".pushsection .rodata\\n.balign 16\\n.global " << blob << "\\n.hidden " << blob << "\\n"
        << blob << ":\\n.incbin \\\"" << bin_path << "\\\"\\n.byte 0\\n.popsection\\n\");\n"
        << "extern \"C\" const unsigned char " << blob << "[];\n\n"
        << "namespace zoq::shell {\nnamespace {\nconst EmbeddedAsset kAssets[] = {\n";
    std::size_t offset = 0;
    for (const auto& e : entries) {
        cpp << "    {" << c_string(e.path) << ", " << blob << " + " << offset << ", " << e.packed.size() << ", "
            << e.raw.size() << ", " << c_string(e.digest) << ", " << (e.script ? "true" : "false") << "},\n";
        offset += e.packed.size();
    }
    if (entries.empty()) cpp << "    {\"\", nullptr, 0, 0, \"\", false},\n";
    cpp << "};\n}  // namespace\n\n"
        << "const AssetTable& " << name << "() {\n"
        << "    static const AssetTable table{kAssets, " << entries.size() << "};\n"
        << "    return table;\n}\n\n}  // namespace zoq::shell\n";

    // Rewrite the source only when it changed, so that an unchanged page does
    // not recompile.
    std::string text = cpp.str(), old;
    if (!read_file(out_cpp, old) || old != text) {
        std::ofstream out(out_cpp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            std::cerr << "embed_assets: cannot write " << out_cpp << "\n";
            return 1;
        }
    }
    return 0;
}
