// Decoding, reduction, flattening and encoding of real image files made at
// test time.
#include <gtest/gtest.h>

#include "harness_client.hpp"
#include "poster_support.hpp"
#include "posters/image.hpp"

namespace zoq::posters {
namespace {

using test::jpeg_frame;
using test::magick;
using test::TempDir;

// Expected heights keep the proportions, rounded to the nearest whole pixel: 900 * 185 / 600 =
// 277.5 gives 278, 100 * 185 / 186 = 99.5 less a little gives 99, and 10 * 500 / 4096 = 1.2 gives
// 1.
TEST(PosterImage, ThumbnailsAreBaselineJfifWithoutSubsamplingAtTheAskedWidth) {
    TempDir dir;
    struct Case {
        std::string args, name;
        // The width asked for; out_w is the width that must come out, smaller only where the
        // source itself is narrower, as with the 120-pixel image.
        std::uint32_t width;
        int out_w, out_h;
    } cases[] = {
        {"-size 600x900 gradient:red-blue", "a.jpg", 185, 185, 278},
        {"-size 1000x3000 plasma:fractal -seed 1", "b.jpg", 185, 185, 555},
        {"-size 600x900 gradient:red-blue -interlace JPEG", "progressive.jpg", 185, 185, 278},
        {"-size 185x100 xc:green", "exact.jpg", 185, 185, 100},     // as wide: not reduced
        {"-size 186x100 xc:green", "wider.jpg", 185, 185, 99},      // one pixel wider: reduced
        {"-size 120x80 xc:green", "narrow.jpg", 185, 120, 80},      // never enlarged
        {"-size 300x200 gradient:white-black -colorspace Gray", "grey.jpg", 150, 150, 100},
        {"-size 400x600 gradient:red-blue", "a.webp", 200, 200, 300},
        {"-size 400x600 gradient:red-blue", "a.png", 200, 200, 300},
        {"-size 4096x10 xc:red", "wide.png", 500, 500, 1},
    };
    for (const auto& c : cases) {
        std::string src = magick(c.args, dir.path(), c.name);
        // magick returns an empty string when convert fails, so a missing tool or codec shows up
        // here under the case's name and not as a decoding failure.
        ASSERT_FALSE(src.empty()) << c.name;
        auto out = make_poster_thumbnail(src, c.width);
        ASSERT_TRUE(out) << c.name;
        auto frame = jpeg_frame(*out);
        EXPECT_EQ(frame.sof, 0xC0) << c.name;  // baseline sequential
        EXPECT_EQ(frame.width, c.out_w) << c.name;
        EXPECT_EQ(frame.height, c.out_h) << c.name;
        // Must stop the test, since the loop below indexes three components. The grey source has
        // to come out with three as well.
        ASSERT_EQ(frame.components.size(), 3u) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(frame.components[i], std::make_pair(i + 1, 0x11)) << c.name;
        // jpeg_frame starts the density fields at -1, so a thumbnail without a JFIF segment fails
        // here too.
        EXPECT_EQ(frame.density_unit, 0);
        EXPECT_EQ(frame.x_density, 1);
        EXPECT_EQ(frame.y_density, 1);
        EXPECT_EQ(out->substr(out->size() - 2), "\xFF\xD9");
    }
}

// A side of 5000 is refused although 4096 passes in the test above, for PNG and JPEG alike.
TEST(PosterImage, UnsupportedTruncatedAndOversizedImagesFail) {
    TempDir dir;
    std::string jpeg = magick("-size 600x900 plasma:fractal -seed 2", dir.path(), "t.jpg");
    std::string png = magick("-size 300x300 plasma:fractal -seed 3", dir.path(), "t.png");
    std::string webp = test::webp_rgb(300, 300);
    struct Case {
        std::string name, bytes;
    } cases[] = {
        {"gif", magick("-size 300x300 xc:red", dir.path(), "a.gif")},
        {"bmp", magick("-size 300x300 xc:red", dir.path(), "a.bmp")},
        {"text", "not an image"},
        {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
        {"truncated png", png.substr(0, png.size() / 2)},
        {"truncated webp", webp.substr(0, webp.size() / 2)},
        {"5000x10", magick("-size 5000x10 xc:red", dir.path(), "w.png")},
        {"10x5000 jpeg", magick("-size 10x5000 xc:red", dir.path(), "h.jpg")},
        {"5000x5000 jpeg", magick("-size 5000x5000 xc:red", dir.path(), "big.jpg")},
    };
    for (const auto& c : cases) {
        // An empty input would be refused as well, so a failed convert must not pass for the
        // refusal under test.
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        EXPECT_FALSE(make_poster_thumbnail(c.bytes, 185)) << c.name;
    }
    // The whole WebP decodes, which ties the failure of its first half to the cut and not to the
    // way webp_rgb made it.
    EXPECT_TRUE(make_poster_thumbnail(webp, 185));
}

TEST(PosterImage, AlphaIsCompositedOverBlackWithRounding) {
    // Pixels: transparent white, (200, 100, 50) at alpha 128, opaque (10, 20, 30).
    std::string png = test::png_rgba(3, 1, {255, 255, 255, 0, 200, 100, 50, 128, 10, 20, 30, 255});
    auto decoded = decode_poster(png, 185);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels.channels, 4);
    auto rgb = flatten_to_rgb(decoded->pixels);
    // Each colour is value * alpha / 255, rounded: 200 * 128 / 255 = 100.4 gives 100, and 50 * 128
    // / 255 = 25.1 gives 25. White at alpha 0 turns black.
    EXPECT_EQ(rgb.data, (std::vector<std::uint8_t>{0, 0, 0, 100, 50, 25, 10, 20, 30}));
}

TEST(PosterImage, BoxReductionAveragesEachBlockRoundingHalvesUp) {
    Pixels grey{4, 2, 1, {0, 1, 10, 20, 2, 2, 30, 40}};
    auto r = box_reduce(grey, 2, 1);
    // Blocks {0,1,2,2} -> 1.25 -> 1 and {10,20,30,40} -> 25.
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{1, 25}));
    Pixels halves{2, 1, 1, {1, 2}};
    EXPECT_EQ(box_reduce(halves, 1, 1).data, (std::vector<std::uint8_t>{2}));  // 1.5 -> 2
    // 5 -> 2 columns: ratio 2.5, blocks [0,3) and [3,5).
    Pixels five{5, 1, 1, {3, 3, 3, 9, 11}};
    // The sums are 9 / 3 = 3 and 20 / 2 = 10. A cut after two columns would give {3, 9, 11} -> 8
    // in the second place, so the data tells the two apart.
    EXPECT_EQ(box_reduce(five, 2, 1).data, (std::vector<std::uint8_t>{3, 10}));
}

}  // namespace
}  // namespace zoq::posters
