// The software video output's frames kept in the X server. The renderer
// thread sends each frame to a pixmap over an X connection of its own and
// waits there until the server has it; the main thread paints the newest
// such pixmap with a copy the server makes on its own, so a paint never
// waits for the X server. (An image in shared memory written by the main
// thread had to wait at every frame until the server had read the previous
// one, and on a busy server the page's events and replies waited behind
// those paints.) Only on an X11 display whose default visual holds 32-bit
// pixels in the renderer's byte order; elsewhere `open` gives nothing and
// the layer keeps its client-side image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

typedef struct _GdkWindow GdkWindow;
typedef struct _cairo cairo_t;

namespace zoq::shell {

class ServerFrames {
public:
    // Main thread: for the display of `window`, or nothing (see above).
    static std::unique_ptr<ServerFrames> open(GdkWindow* window);
    // Main thread, once the renderer thread no longer uses it.
    ~ServerFrames();
    ServerFrames(const ServerFrames&) = delete;
    ServerFrames& operator=(const ServerFrames&) = delete;

    // Main thread: frames of this size in pixels from now on. True when the
    // size changed (a pixmap of the new size is made, and the server has it
    // before the renderer is told); false when it did not, or on failure.
    bool want_size(int width, int height);

    // Main thread: paints the newest frame the server holds at the origin,
    // in device pixels of `scale`; false when there is none yet.
    bool paint(cairo_t* cr, int scale);

    // Renderer thread: where to render a frame of the wanted size (bgr0
    // pixels), or nothing while no size is known or the buffer failed.
    struct Target {
        void* pixels;
        std::size_t stride;
        int width, height;
    };
    std::optional<Target> begin_frame();
    // Renderer thread: sends the frame begun to its pixmap and returns once
    // the server holds it.
    void end_frame();

    struct State;

private:
    explicit ServerFrames(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace zoq::shell
