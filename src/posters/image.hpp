// Poster image work: recognising the format from the leading bytes,
// decoding JPEG (libjpeg-turbo, DCT-domain scaling when the target is much
// narrower), PNG (libpng) and WebP (libwebp) under size limits, the box
// reduction to the target width, flattening to RGB over black, and the
// baseline JPEG encoding of the thumbnail (libjpeg-turbo). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zoq::posters {

inline constexpr std::uint32_t kPosterMaxDecodeSide = 4096;
inline constexpr std::uint64_t kPosterMaxDecodeBytes = 64ull * 1024 * 1024;

enum class PosterFormat { Jpeg, Png, WebP, Unknown };
PosterFormat sniff_poster_format(std::string_view bytes);

// 8-bit samples, rows packed: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA.
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;
    std::vector<std::uint8_t> data;
};

// A decoded image and the size the file declares (the decoded pixels may be
// smaller when a JPEG was scaled while decoding).
struct DecodedPoster {
    Pixels pixels;
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;
};

// Decodes under the limits (each side at most 4096, at most 64 MiB of
// pixels, both judged on the declared size). `target_width` lets a JPEG
// decode at 1/8..8/8 scale while staying at least the target size.
// Nothing for an unknown format, a limit exceeded or any decoding error
// (a truncated or corrupt file included).
std::optional<DecodedPoster> decode_poster(std::string_view bytes, std::uint32_t target_width);

// Box reduction of `src` to width x height (each target sample the rounded
// mean of its block; every source pixel in exactly one block).
Pixels box_reduce(const Pixels& src, std::uint32_t width, std::uint32_t height);

// Composites RGBA over black: (c * a + 127) / 255 per sample.
std::vector<std::uint8_t> to_rgb_image(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& rgba);

// RGB of any of the four layouts (grey copied to R, G, B; alpha over black).
Pixels flatten_to_rgb(const Pixels& src);

// Baseline JFIF, quality 85, no chroma subsampling, standard Huffman tables.
std::optional<std::string> encode_poster_jpeg(const Pixels& rgb);

// The whole reduction of a downloaded image to a thumbnail of `width`
// (never enlarged): decode, reduce, flatten, encode.
std::optional<std::string> make_poster_thumbnail(std::string_view bytes, std::uint32_t width);

}  // namespace zoq::posters
