#include "shell/server_frames.hpp"

#include <gdk/gdk.h>

#include <mutex>
#include <vector>

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

namespace zoq::shell {

#ifdef GDK_WINDOWING_X11

struct ServerFrames::State {
    // Main thread: GDK's connection, where the pixmaps are made, painted and freed.
    GdkDisplay* gdk_display = nullptr;
    Display* display = nullptr;
    Window root = 0;
    Visual* visual = nullptr;
    int depth = 0;
    struct Picture {
        Pixmap pixmap = 0;
        int width = 0, height = 0;
        cairo_surface_t* source = nullptr;  // made on the first paint from it
    };
    std::vector<Picture> pictures;  // every live pixmap: the newest size, and older ones until they go

    // Shared.
    std::mutex mutex;
    Picture target;    // where the next frames go (its source stays null: see `pictures`)
    Pixmap ready = 0;  // the pixmap of the newest frame the server holds

    // Renderer thread: its own connection, the frame buffer and where it goes.
    Display* own = nullptr;
    bool shm = false;
    XImage* image = nullptr;
    XShmSegmentInfo segment{};
    std::vector<char> plain;  // the buffer when the server offers no shared memory
    GC gc = nullptr;
    Pixmap gc_pixmap = 0;
    Pixmap sending = 0;
    int sending_width = 0, sending_height = 0;

    void free_image() {
        if (!image) return;
        if (shm) {
            XShmDetach(own, &segment);
            XSync(own, False);
            image->data = nullptr;
            XDestroyImage(image);
            shmdt(segment.shmaddr);
        } else {
            image->data = nullptr;
            XDestroyImage(image);
            plain.clear();
        }
        image = nullptr;
    }

    // The renderer's buffer for frames of this size.
    bool make_image(int width, int height) {
        if (image && image->width == width && image->height == height) return true;
        free_image();
        int screen = DefaultScreen(own);
        Visual* v = DefaultVisual(own, screen);
        if (shm) {
            image = XShmCreateImage(own, v, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
            if (image) {
                segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
                void* at = segment.shmid >= 0 ? shmat(segment.shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
                if (at != reinterpret_cast<void*>(-1)) {
                    segment.shmaddr = image->data = static_cast<char*>(at);
                    segment.readOnly = True;
                    bool attached = XShmAttach(own, &segment) != 0;
                    XSync(own, False);
                    shmctl(segment.shmid, IPC_RMID, nullptr);  // gone once both sides detach
                    if (attached) return true;
                    shmdt(at);
                } else if (segment.shmid >= 0) {
                    shmctl(segment.shmid, IPC_RMID, nullptr);
                }
                image->data = nullptr;
                XDestroyImage(image);
                image = nullptr;
            }
            shm = false;  // from now on the plain way
        }
        image = XCreateImage(own, v, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 32, 0);
        if (!image) return false;
        plain.assign(static_cast<std::size_t>(image->bytes_per_line) * height, 0);
        image->data = plain.data();
        return true;
    }

    void free_picture(Picture& p) {
        if (p.source) cairo_surface_destroy(p.source);
        if (p.pixmap) XFreePixmap(display, p.pixmap);
        p = Picture{};
    }
};

// Xlib is used from two threads at once here (GDK's connection on the main
// thread, the renderer's own connection on its thread): libX11 has made
// itself thread-safe at load time since 1.8.
std::unique_ptr<ServerFrames> ServerFrames::open(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return nullptr;
    auto s = std::make_unique<State>();
    s->gdk_display = gdk_window_get_display(window);
    s->display = gdk_x11_display_get_xdisplay(s->gdk_display);
    int screen = gdk_x11_screen_get_screen_number(gdk_window_get_screen(window));
    s->root = RootWindow(s->display, screen);
    s->visual = DefaultVisual(s->display, screen);
    s->depth = DefaultDepth(s->display, screen);
    // The renderer writes bgr0: 32-bit pixels, red in the high byte, least significant byte first.
    if (s->depth != 24 || s->visual->red_mask != 0xff0000 || s->visual->green_mask != 0xff00 ||
        s->visual->blue_mask != 0xff || ImageByteOrder(s->display) != LSBFirst)
        return nullptr;
    s->own = XOpenDisplay(DisplayString(s->display));
    if (!s->own) return nullptr;
    if (DefaultDepth(s->own, DefaultScreen(s->own)) != s->depth) {
        XCloseDisplay(s->own);
        return nullptr;
    }
    s->shm = XShmQueryExtension(s->own) != 0;
    return std::unique_ptr<ServerFrames>(new ServerFrames(std::move(s)));
}

ServerFrames::ServerFrames(std::unique_ptr<State> state) : s_(std::move(state)) {}

ServerFrames::~ServerFrames() {
    // The renderer's side first: its last frame is in the server, its connection goes.
    s_->free_image();
    if (s_->gc) XFreeGC(s_->own, s_->gc);
    XCloseDisplay(s_->own);
    // The pixmaps go on GDK's connection, after every paint already sent from them.
    for (auto& p : s_->pictures) s_->free_picture(p);
}

bool ServerFrames::want_size(int width, int height) {
    auto& s = *s_;
    if (width <= 0 || height <= 0) return false;
    {
        std::lock_guard lock(s.mutex);
        if (s.target.width == width && s.target.height == height) return false;
    }
    gdk_x11_display_error_trap_push(s.gdk_display);
    Pixmap pixmap = XCreatePixmap(s.display, s.root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  static_cast<unsigned>(s.depth));
    // The renderer's connection must find it: once per size, the one wait here for the server.
    XSync(s.display, False);
    if (gdk_x11_display_error_trap_pop(s.gdk_display) != 0) return false;
    State::Picture p;
    p.pixmap = pixmap;
    p.width = width;
    p.height = height;
    s.pictures.push_back(p);
    std::lock_guard lock(s.mutex);
    s.target = p;
    return true;
}

bool ServerFrames::paint(cairo_t* cr, int scale) {
    auto& s = *s_;
    Pixmap ready;
    Pixmap target;
    {
        std::lock_guard lock(s.mutex);
        ready = s.ready;
        target = s.target.pixmap;
    }
    // Once a frame of the newest size is in, no frame can still be on its
    // way to an older pixmap: those go.
    if (ready == target) {
        for (auto it = s.pictures.begin(); it != s.pictures.end();) {
            if (it->pixmap != target) {
                s.free_picture(*it);
                it = s.pictures.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!ready) return false;
    for (auto& p : s.pictures) {
        if (p.pixmap != ready) continue;
        if (!p.source) {
            p.source = cairo_xlib_surface_create(s.display, p.pixmap, s.visual, p.width, p.height);
            cairo_surface_set_device_scale(p.source, scale, scale);
        }
        // The renderer's connection wrote it: cairo must not reuse what it read of it before.
        cairo_surface_mark_dirty(p.source);
        cairo_set_source_surface(cr, p.source, 0, 0);
        cairo_paint(cr);
        return true;
    }
    return false;
}

std::optional<ServerFrames::Target> ServerFrames::begin_frame() {
    auto& s = *s_;
    {
        std::lock_guard lock(s.mutex);
        s.sending = s.target.pixmap;
        s.sending_width = s.target.width;
        s.sending_height = s.target.height;
    }
    if (!s.sending || !s.make_image(s.sending_width, s.sending_height)) return std::nullopt;
    return Target{s.image->data, static_cast<std::size_t>(s.image->bytes_per_line), s.sending_width, s.sending_height};
}

void ServerFrames::end_frame() {
    auto& s = *s_;
    if (!s.sending || !s.image) return;
    if (s.gc_pixmap != s.sending) {
        if (s.gc) XFreeGC(s.own, s.gc);
        s.gc = XCreateGC(s.own, s.sending, 0, nullptr);
        s.gc_pixmap = s.sending;
    }
    auto w = static_cast<unsigned>(s.sending_width), h = static_cast<unsigned>(s.sending_height);
    if (s.shm)
        XShmPutImage(s.own, s.sending, s.gc, s.image, 0, 0, 0, 0, w, h, False);
    else
        XPutImage(s.own, s.sending, s.gc, s.image, 0, 0, 0, 0, w, h);
    // The buffer is written again for the next frame only once the server has read this one.
    XSync(s.own, False);
    std::lock_guard lock(s.mutex);
    s.ready = s.sending;
}

#else

struct ServerFrames::State {};
std::unique_ptr<ServerFrames> ServerFrames::open(GdkWindow*) { return nullptr; }
ServerFrames::ServerFrames(std::unique_ptr<State> state) : s_(std::move(state)) {}
ServerFrames::~ServerFrames() = default;
bool ServerFrames::want_size(int, int) { return false; }
bool ServerFrames::paint(cairo_t*, int) { return false; }
std::optional<ServerFrames::Target> ServerFrames::begin_frame() { return std::nullopt; }
void ServerFrames::end_frame() {}

#endif

}  // namespace zoq::shell
