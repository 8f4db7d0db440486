// Decoding, reduction, flattening and encoding of poster images on the
// codec libraries. libjpeg reports errors by longjmp: the functions that set
// the jump point construct no C++ object after it.
#include "posters/image.hpp"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace zoq::posters {
namespace {

// The sides are tested before the product, so the product is formed only from bounded sides, in 64
// bits. Each decoder calls this on the header's figures before it sizes its pixel buffer, so a
// small file that claims a huge picture is refused without the memory being taken.
bool within_limits(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    return width > 0 && height > 0 && width <= kPosterMaxDecodeSide && height <= kPosterMaxDecodeSide &&
           width * height * channels <= kPosterMaxDecodeBytes;
}

// ---- libjpeg error handling: a jump back instead of exit(), and warnings
// (corrupt or truncated data, which libjpeg would fill with grey) counted.
struct JpegError {
    // Must stay the first member: libjpeg knows only the address of mgr, and jpeg_fail casts that
    // address back to the whole JpegError to find the jump point.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands at the setjmp of the running
// decode or encode, which must still be on the stack.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
// Negative levels are warnings about damaged data; levels from 0 up are trace messages and are
// ignored. decode_jpeg reads the count at its end.
void jpeg_silent(j_common_ptr cinfo, int level) {
    if (level < 0) cinfo->err->num_warnings++;
}
// Replaces the default, which prints to the standard error stream.
void jpeg_quiet_output(j_common_ptr) {}

// Scans a progressive JPEG may have. Encoders write about ten; each scan
// walks every block of the image, so a file of tens of thousands of empty
// scans (a few hundred bytes each) would hold a decode slot for minutes.
constexpr int kMaxJpegScans = 100;

// Called by the decoder before each step of its input; ends the decoding
// with the usual error once the scan count passes the limit.
void limit_jpeg_scans(j_common_ptr cinfo) {
    // The flag is tested before the cast because the callback type is shared with compressors,
    // which have no input_scan_number.
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans)
        cinfo->err->error_exit(cinfo);
}

void install_jpeg_errors(JpegError& err) {
    jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_silent;
    err.mgr.output_message = jpeg_quiet_output;
}

// Decodes at a reduced size where it can. full_width and full_height keep the size from the
// header, while pixels holds the possibly smaller decoded size; make_poster_thumbnail needs both.
bool decode_jpeg(std::string_view bytes, std::uint32_t target_width, DecodedPoster& out) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    install_jpeg_errors(err);
    cinfo.err = &err.mgr;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = limit_jpeg_scans;
    std::vector<std::uint8_t>& data = out.pixels.data;  // sized before any jump can happen past it
    // The jump point is set before the first libjpeg call that can fail. Code reached through the
    // jump releases the decoder and reports failure.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // Set after jpeg_create_decompress, which clears the structure apart from the error handler;
    // set earlier, the scan limit would be lost.
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
    // A grey file stays at one channel, a third of the memory of RGB; flatten_to_rgb widens it
    // later.
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    int channels = grey ? 1 : 3;
    if (!within_limits(cinfo.image_width, cinfo.image_height, static_cast<std::uint64_t>(channels))) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    out.full_width = cinfo.image_width;
    out.full_height = cinfo.image_height;
    // The smallest DCT scale whose output still covers the target size, so
    // the box reduction that follows only ever shrinks.
    if (cinfo.image_width > target_width) {
        // The same height formula as in make_poster_thumbnail, so the decoded picture is not lower
        // than the height asked of box_reduce. For 1000 x 1500 and a target width of 185 it gives
        // 277.5, rounded to 278. Scale 1/8 yields 125 x 188, too small; 2/8 yields 250 x 375,
        // which covers both sides, so the loop stops at 2. Scale 8/8 is the full size, so the loop
        // ends with a fitting scale in any case.
        double target_height = std::max(1.0, std::round(double(cinfo.image_height) * target_width / cinfo.image_width));
        for (unsigned num = 1; num <= 8; ++num) {
            cinfo.scale_num = num;
            cinfo.scale_denom = 8;
            jpeg_calc_output_dimensions(&cinfo);
            if (cinfo.output_width >= target_width && cinfo.output_height >= target_height) break;
        }
    }
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    std::size_t stride = std::size_t(cinfo.output_width) * channels;
    data.resize(stride * cinfo.output_height);
    // libjpeg advances output_scanline itself as rows are delivered, so the row address is worked
    // out anew on each turn.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = data.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    // Read after finishing, so warnings from the last rows count too. A truncated file decodes to
    // the end with filler but raises a warning, and is refused here instead of becoming a
    // half-grey thumbnail.
    bool clean = err.mgr.num_warnings == 0;
    out.pixels.width = cinfo.output_width;
    out.pixels.height = cinfo.output_height;
    out.pixels.channels = channels;
    jpeg_destroy_decompress(&cinfo);
    return clean;
}

bool decode_png(std::string_view bytes, DecodedPoster& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
    bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // The flags are read before image.format is overwritten below, since they describe the file
    // and decide the output layout.
    bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    int channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
    if (!within_limits(image.width, image.height, static_cast<std::uint64_t>(channels))) {
        png_image_free(&image);
        return false;
    }
    // 8-bit sRGB output, colour not premultiplied; 16-bit files come out as 8 bits.
    image.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
    // The size macro uses the format just set, so this has to follow that assignment. The row
    // stride of 0 passed below means tightly packed rows, the layout box_reduce and flatten_to_rgb
    // expect.
    out.pixels.data.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out.pixels.width = out.full_width = image.width;
    out.pixels.height = out.full_height = image.height;
    out.pixels.channels = channels;
    return true;
}

bool decode_webp(std::string_view bytes, DecodedPoster& out) {
    auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
    int channels = features.has_alpha ? 4 : 3;
    // The library's sizes are signed; a negative one becomes 0 and is refused, where a plain cast
    // would turn it into a huge number.
    if (!within_limits(static_cast<std::uint64_t>(std::max(features.width, 0)),
                       static_cast<std::uint64_t>(std::max(features.height, 0)), static_cast<std::uint64_t>(channels)))
        return false;
    // Tightly packed rows again. The buffer's size is handed to the decoder too, which fails
    // rather than write beyond it.
    std::size_t stride = std::size_t(features.width) * channels;
    out.pixels.data.resize(stride * features.height);
    std::uint8_t* ok = features.has_alpha
                           ? WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data.data(), out.pixels.data.size(),
                                                static_cast<int>(stride))
                           : WebPDecodeRGBInto(data, bytes.size(), out.pixels.data.data(), out.pixels.data.size(),
                                               static_cast<int>(stride));
    if (!ok) return false;
    out.pixels.width = out.full_width = static_cast<std::uint32_t>(features.width);
    out.pixels.height = out.full_height = static_cast<std::uint32_t>(features.height);
    out.pixels.channels = channels;
    return true;
}

// Block bounds of a box reduction along one axis: target k takes
// [bounds[k], bounds[k + 1]). Every block holds at least one source sample.
std::vector<std::uint32_t> block_bounds(std::uint32_t source, std::uint32_t target) {
    // For 5 samples into 2 the ratio is 2.5 and the bounds are 0, 3 and 5: blocks of 3 and 2
    // samples. The source must be at least as long as the target, or there are not enough samples
    // for one per block.
    float ratio = static_cast<float>(source) / static_cast<float>(target);
    std::vector<std::uint32_t> bounds(target + 1);
    for (std::uint32_t k = 0; k <= target; ++k) {
        auto v = static_cast<std::uint64_t>(std::ceil(static_cast<float>(k) * ratio));
        bounds[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(v, source));
    }
    // Pinned to the end, so rounding in the float product cannot leave the last samples out.
    bounds[target] = source;
    for (std::uint32_t k = 1; k <= target; ++k)
        if (bounds[k] <= bounds[k - 1]) bounds[k] = std::min(source, bounds[k - 1] + 1);
    return bounds;
}

}  // namespace

PosterFormat sniff_poster_format(std::string_view b) {
    // The format is judged by the leading bytes alone. In a RIFF file bytes 4 to 7 hold a length,
    // so they are skipped and "WEBP" is looked for at byte 8. The size tests keep short input from
    // matching.
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return PosterFormat::Jpeg;
    if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return PosterFormat::Png;
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return PosterFormat::WebP;
    return PosterFormat::Unknown;
}

std::optional<DecodedPoster> decode_poster(std::string_view bytes, std::uint32_t target_width) {
    DecodedPoster out;
    bool ok = false;
    switch (sniff_poster_format(bytes)) {
        case PosterFormat::Jpeg: ok = decode_jpeg(bytes, target_width, out); break;
        case PosterFormat::Png: ok = decode_png(bytes, out); break;
        case PosterFormat::WebP: ok = decode_webp(bytes, out); break;
        case PosterFormat::Unknown: break;
    }
    // A failed decoder may have filled part of out, so out is dropped as a whole.
    if (!ok) return std::nullopt;
    return out;
}

// Averages blocks of source pixels in two steps: the rows of a block are first added up per
// column, then the columns of each block are summed and divided. Each source row is thus read
// once. Both target sides must be at least 1 and no larger than the source sides.
Pixels box_reduce(const Pixels& src, std::uint32_t width, std::uint32_t height) {
    Pixels out;
    out.width = width;
    out.height = height;
    out.channels = src.channels;
    const std::size_t ch = static_cast<std::size_t>(src.channels);
    out.data.resize(std::size_t(width) * height * ch);
    auto cols = block_bounds(src.width, width);
    auto rows = block_bounds(src.height, height);
    const std::size_t src_stride = std::size_t(src.width) * ch;
    std::vector<std::uint32_t> row_sums(src_stride);
    for (std::uint32_t j = 0; j < height; ++j) {
        // Cleared for each target row; otherwise the sums of the rows above would carry over. A
        // 32-bit sum has room for more than 16 million rows of value 255.
        std::fill(row_sums.begin(), row_sums.end(), 0u);
        for (std::uint32_t y = rows[j]; y < rows[j + 1]; ++y) {
            const std::uint8_t* line = src.data.data() + src_stride * y;
            for (std::size_t x = 0; x < src_stride; ++x) row_sums[x] += line[x];
        }
        const std::uint64_t block_rows = rows[j + 1] - rows[j];
        std::uint8_t* dst = out.data.data() + std::size_t(width) * ch * j;
        for (std::uint32_t i = 0; i < width; ++i) {
            // The pixels in this block. Blocks differ in size, so the count is taken per block:
            // with sum 5 and count 2 the result is (10 + 2) / 4 = 3, with sum 7 and count 3 it is
            // (14 + 3) / 6 = 2.
            const std::uint64_t count = block_rows * (cols[i + 1] - cols[i]);
            for (std::size_t c = 0; c < ch; ++c) {
                std::uint64_t sum = 0;
                for (std::uint32_t x = cols[i]; x < cols[i + 1]; ++x) sum += row_sums[x * ch + c];
                // Nearest, halves up.
                dst[i * ch + c] = static_cast<std::uint8_t>((2 * sum + count) / (2 * count));
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> to_rgb_image(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::uint8_t>& rgba) {
    std::size_t pixels = std::size_t(width) * height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p) {
        // Blends over black by scaling each colour with its alpha. Colour 200 at alpha 128 gives
        // (25600 + 127) / 255 = 100; alpha 255 leaves the colour unchanged and alpha 0 gives
        // black.
        unsigned a = rgba[p * 4 + 3];
        for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = static_cast<std::uint8_t>((rgba[p * 4 + c] * a + 127) / 255);
    }
    return rgb;
}

Pixels flatten_to_rgb(const Pixels& src) {
    Pixels out{src.width, src.height, 3, {}};
    std::size_t pixels = std::size_t(src.width) * src.height;
    // The decoders yield 1 to 4 channels: grey, grey with alpha, RGB, and RGBA. A new count needs
    // a case here, or the result has no pixel data.
    switch (src.channels) {
        case 3: out.data = src.data; break;
        case 4: out.data = to_rgb_image(src.width, src.height, src.data); break;
        case 1:
            out.data.resize(pixels * 3);
            for (std::size_t p = 0; p < pixels; ++p) out.data[p * 3] = out.data[p * 3 + 1] = out.data[p * 3 + 2] = src.data[p];
            break;
        case 2: {
            // Grey with alpha is widened to RGBA first, so both kinds of transparency go through
            // the same blending.
            std::vector<std::uint8_t> rgba(pixels * 4);
            for (std::size_t p = 0; p < pixels; ++p) {
                rgba[p * 4] = rgba[p * 4 + 1] = rgba[p * 4 + 2] = src.data[p * 2];
                rgba[p * 4 + 3] = src.data[p * 2 + 1];
            }
            out.data = to_rgb_image(src.width, src.height, rgba);
            break;
        }
    }
    return out;
}

std::optional<std::string> encode_poster_jpeg(const Pixels& rgb) {
    jpeg_compress_struct cinfo;
    JpegError err;
    install_jpeg_errors(err);
    cinfo.err = &err.mgr;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Defaults: JFIF with density 1 x 1 and no unit, YCbCr with component ids
    // 1, 2, 3, quantisation table 0 for luminance and 1 for chrominance, the
    // standard Huffman tables, sequential (baseline) coding.
    jpeg_set_defaults(&cinfo);
    // Quality 85 scales each standard table entry e to (e * 30 + 50) / 100,
    // kept within 1..255 for baseline.
    jpeg_set_quality(&cinfo, 85, TRUE);
    for (int c = 0; c < 3; ++c) {
        // Full colour resolution for all three components. This must follow jpeg_set_defaults,
        // which would otherwise put back its own sampling factors with reduced chrominance.
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.optimize_coding = FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(rgb.width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        // The row type is not const, but the compressor only reads from it. The input must be
        // packed RGB, 3 bytes per pixel, as flatten_to_rgb returns it.
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data.data() + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocated the buffer and libjpeg writes its final address and length at
    // jpeg_finish_compress, so they are read after that call. The bytes are copied because the
    // buffer belongs to this function and is freed next.
    std::optional<std::string> out(std::in_place, reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

std::optional<std::string> make_poster_thumbnail(std::string_view bytes, std::uint32_t width) {
    auto decoded = decode_poster(bytes, width);
    if (!decoded) return std::nullopt;
    Pixels pixels = std::move(decoded->pixels);
    // Compares the full width, not the decoded one, which the JPEG scaling may already have
    // reduced. A picture no wider than the target is not enlarged: it keeps its size and is only
    // encoded again.
    if (decoded->full_width > width) {
        // Keeps the proportions of the full picture. A strip of 4000 x 5 at width 185 comes to
        // 0.23 and rounds to 0, so the lower bound of 1 keeps a row to write.
        auto height = static_cast<std::uint32_t>(
            std::max(1.0, std::round(double(decoded->full_height) * width / decoded->full_width)));
        pixels = box_reduce(pixels, width, height);
    }
    return encode_poster_jpeg(flatten_to_rgb(pixels));
}

}  // namespace zoq::posters
