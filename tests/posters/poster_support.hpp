// Shared bits of the poster tests: images made at test time with the codec
// libraries or ImageMagick, and a reader of the markers of a JPEG file.
#pragma once

#include <png.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "posters/image.hpp"

namespace zoq::test {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file made by ImageMagick's convert, e.g. magick({"-size", "600x900", "gradient:red-blue"}, "x.jpg").
inline std::string magick(const std::string& args, const std::filesystem::path& dir, const std::string& name) {
    auto out = dir / name;
    std::string cmd = "convert " + args + " '" + out.string() + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_file(out);
}

inline std::string png_rgba(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

inline std::string webp_rgb(int w, int h) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t* data = nullptr;
    std::size_t n = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &data);
    std::string out(reinterpret_cast<char*>(data), n);
    WebPFree(data);
    return out;
}

// The frame of a JPEG file: marker of its start-of-frame, size, and each
// component's id and sampling byte; plus the JFIF density fields.
struct JpegFrame {
    int sof = 0;
    int width = 0, height = 0;
    std::vector<std::pair<int, int>> components;  // id, sampling (0x11 = 1 x 1)
    int density_unit = -1, x_density = -1, y_density = -1;
};

inline JpegFrame jpeg_frame(const std::string& f) {
    JpegFrame out;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(f[i]); };
    std::size_t i = 2;
    while (i + 4 <= f.size() && b(i) == 0xFF) {
        int marker = b(i + 1);
        std::size_t len = b(i + 2) * 256 + b(i + 3);
        if (marker == 0xE0 && f.compare(i + 4, 5, std::string("JFIF\0", 5)) == 0) {
            out.density_unit = b(i + 11);
            out.x_density = b(i + 12) * 256 + b(i + 13);
            out.y_density = b(i + 14) * 256 + b(i + 15);
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            out.sof = marker;
            out.height = b(i + 5) * 256 + b(i + 6);
            out.width = b(i + 7) * 256 + b(i + 8);
            int n = b(i + 9);
            for (int c = 0; c < n; ++c) out.components.emplace_back(b(i + 10 + 3 * c), b(i + 11 + 3 * c));
            break;
        }
        i += 2 + len;
    }
    return out;
}

}  // namespace zoq::test
