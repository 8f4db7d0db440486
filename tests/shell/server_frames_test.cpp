// The software video output's frames kept in the X server, on a private Xvfb:
// what the renderer writes is what a paint shows (byte order and visual), a
// new size gets a pixmap of its own and the old one goes once a frame of the
// new size is in, and nothing of it raises an X error.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "shell/server_frames.hpp"
#include "window_support.hpp"
// Last: the X11 headers define macros (None, Bool) that clash with ordinary names.
#include <gdk/gdkx.h>

namespace zoq::shell {
namespace {

// The colour (0xRRGGBB) a paint of the newest frame gives at (x, y), or -1 when there is none.
long painted_at(ServerFrames& frames, int width, int height, int x, int y) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(out);
    bool painted = frames.paint(cr, 1);
    cairo_destroy(cr);
    cairo_surface_flush(out);
    long colour = -1;
    if (painted) {
        auto* row = cairo_image_surface_get_data(out) + y * cairo_image_surface_get_stride(out);
        std::uint32_t pixel;
        std::memcpy(&pixel, row + x * 4, 4);
        colour = pixel & 0xffffff;
    }
    cairo_surface_destroy(out);
    return colour;
}

// A frame of two colours: the left half, then the right half (bgr0 pixels, as 0xRRGGBB words).
void send_frame(ServerFrames& frames, std::uint32_t left, std::uint32_t right) {
    auto target = frames.begin_frame();
    ASSERT_TRUE(target.has_value());
    for (int y = 0; y < target->height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<char*>(target->pixels) + y * target->stride);
        for (int x = 0; x < target->width; ++x) row[x] = x < target->width / 2 ? left : right;
    }
    frames.end_frame();
}

TEST(ServerFrames, PaintsWhatTheRendererSentAtEachSize) {
    test::XServer x;
    ASSERT_TRUE(x.running());
    GdkDisplay* display = gdk_display_open(x.display().c_str());
    ASSERT_NE(display, nullptr);
    GdkWindowAttr attr{};
    attr.width = 200;
    attr.height = 100;
    attr.wclass = GDK_INPUT_OUTPUT;
    attr.window_type = GDK_WINDOW_TOPLEVEL;
    GdkWindow* window = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(display)), &attr, 0);
    gdk_x11_display_error_trap_push(display);
    {
        auto frames = ServerFrames::open(window);
        ASSERT_NE(frames, nullptr) << "Xvfb's 24-bit screen takes the frames";
        EXPECT_EQ(painted_at(*frames, 8, 8, 1, 1), -1) << "no frame yet, nothing painted";
        EXPECT_FALSE(frames->begin_frame().has_value()) << "no size yet";

        struct Case {
            int width, height;
            std::uint32_t left, right;
        };
        const Case cases[] = {
            {64, 32, 0xff0000, 0x0000ff},  // red | blue: the byte order of each channel
            {48, 40, 0x00ff00, 0x102030},  // a new size, then a mixed colour
            {48, 40, 0xffffff, 0x000000},  // the same size again: the same pixmap
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
            frames->want_size(c.width, c.height);
            EXPECT_FALSE(frames->want_size(c.width, c.height)) << "an unchanged size makes no pixmap";
            send_frame(*frames, c.left, c.right);
            EXPECT_EQ(painted_at(*frames, c.width, c.height, 1, c.height - 1), static_cast<long>(c.left));
            EXPECT_EQ(painted_at(*frames, c.width, c.height, c.width - 1, 0), static_cast<long>(c.right));
        }
        // A new size while the frame of the old one is the newest: the old one is still painted.
        EXPECT_TRUE(frames->want_size(30, 20));
        EXPECT_EQ(painted_at(*frames, 48, 40, 1, 1), 0xffffffL);
        send_frame(*frames, 0x00ff00, 0x00ff00);
        EXPECT_EQ(painted_at(*frames, 30, 20, 29, 19), 0x00ff00L);
    }
    gdk_display_sync(display);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), 0) << "an X error on GDK's connection";
    gdk_window_destroy(window);
    gdk_display_close(display);
}

}  // namespace
}  // namespace zoq::shell
