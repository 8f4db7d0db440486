// The libmpv player controller. mpv's wake-up and render-update callbacks
// arrive on mpv's threads; each schedules one main-loop task at default
// priority (coalesced by an atomic flag: at idle priority they starve while
// the window redraws), which drains mpv's events until none is left.
// Commands go through a second client handle of the same player, whose
// replies a thread of the player's own reads and hands straight to the
// blocking-pool thread that waits for them: a reply never waits for the
// main loop, which draws the frames and carries the bridge, and commands
// sent side by side are answered side by side. The render context lives on the main thread with the video
// layer's GL context: made on realize or at the start, freed on unrealize
// or when the player goes, always before the player is destroyed. With a
// software GL the layer is a drawing area instead: a renderer thread of the
// player renders each new frame. On X11 it puts the frame into a pixmap in
// the X server and waits there (ServerFrames), and the layer paints the
// newest pixmap with a copy the server makes: the main thread never waits
// for the X server for a frame. Elsewhere the renderer renders into a
// buffer and the main thread copies the newest one into one image kept
// across frames. The layer paints also when only the page above it changed.
// Each drain of mpv's events delivers what it emitted before it returns.
#include "shell/player_controller.hpp"

#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "shell/bridge.hpp"
#include "shell/plugins.hpp"
#include "shell/server_frames.hpp"
#include "shell/window.hpp"
#include "shell/runtime.hpp"

namespace zoq::shell {
// GL entry points for mpv's renderer (defined at the end of the file: the
// X11 headers it needs define macros that clash with ordinary names).
void* get_proc_address_for_mpv(void*, const char* name);

namespace {
constexpr std::string_view kLogTarget = "mpv_controller";
using player::kIpcError;
using player::kProcessFailed;
using player::PlayerCommand;
using player::PlayerCommandReply;
using player::PlayerStartConfig;
using player::VideoMargins;

// Property changes of one property reach the page at most this often; the
// last value of a burst is delivered at the end of the interval. time-pos
// changes with every frame, and each page update costs the web process a
// good share of a core with software rendering.
constexpr gint64 kPropertyIntervalUs = 250 * 1000;

// ---- JSON <-> mpv_node ----

Json to_json(const mpv_node& node) {
    switch (node.format) {
        case MPV_FORMAT_STRING: return Json(std::string(node.u.string ? node.u.string : ""));
        case MPV_FORMAT_FLAG: return Json(node.u.flag != 0);
        case MPV_FORMAT_INT64: return Json(node.u.int64);
        case MPV_FORMAT_DOUBLE: return Json(node.u.double_);
        case MPV_FORMAT_NODE_ARRAY: {
            Json out = Json::array();
            for (int i = 0; i < node.u.list->num; ++i) out.push_back(to_json(node.u.list->values[i]));
            return out;
        }
        case MPV_FORMAT_NODE_MAP: {
            Json out = Json::object();
            for (int i = 0; i < node.u.list->num; ++i) out[node.u.list->keys[i]] = to_json(node.u.list->values[i]);
            return out;
        }
        default: return Json(nullptr);
    }
}

// A scalar JSON value as an mpv node; strings point into the JSON value.
mpv_node scalar_node(const Json& v) {
    mpv_node n{};
    if (v.is_string()) {
        n.format = MPV_FORMAT_STRING;
        n.u.string = const_cast<char*>(v.get_ref<const std::string&>().c_str());
    } else if (v.is_boolean()) {
        n.format = MPV_FORMAT_FLAG;
        n.u.flag = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_integer() || v.is_number_unsigned()) {
        n.format = MPV_FORMAT_INT64;
        n.u.int64 = v.get<std::int64_t>();
    } else if (v.is_number()) {
        n.format = MPV_FORMAT_DOUBLE;
        n.u.double_ = v.get<double>();
    } else {
        n.format = MPV_FORMAT_NONE;
    }
    return n;
}

// ---- one player ----

struct PropertyGate {
    gint64 last_sent_us = 0;
    std::optional<Json> held;  // the newest change not yet delivered
    bool timer = false;
};

struct Player : std::enable_shared_from_this<Player> {
    std::string label;
    mpv_handle* mpv = nullptr;
    std::uint64_t timeout_ms = 3000;
    std::atomic<bool> shut_down{false};
    std::atomic<bool> events_scheduled{false}, render_scheduled{false};

    // Main thread only.
    mpv_render_context* render = nullptr;
    // The software output's image and whether mpv has a frame not yet in it.
    cairo_surface_t* picture = nullptr;
    bool frame_due = true;

    // The software output's renderer: a thread of the player's own renders
    // each frame into a buffer (the render API's calls, update and render,
    // all on it), and the main thread copies the newest finished one into
    // the image it paints. mpv's video output waits for the renderer at
    // every frame and runs its reconfigurations on it; on the main thread
    // those waits were as long as the X server's, and a new channel's first
    // pictures waited for them.
    struct SoftwareFrames {
        std::mutex mutex;
        std::condition_variable wake;
        bool update = false, stop = false;
        int want_width = 0, want_height = 0;  // the layer's size in pixels, from the main thread
        std::vector<std::uint32_t> ready, back;
        int ready_width = 0, ready_height = 0;
        bool fresh = false;  // `ready` holds a frame the image has not had
        // On X11 the frames go to the X server instead (set by the main
        // thread on the first paint, owned by `server_frames`).
        ServerFrames* server = nullptr;
    } sw;
    std::unique_ptr<ServerFrames> server_frames;
    bool server_frames_tried = false;
    std::thread sw_renderer;
    std::map<std::string, PropertyGate> gates;

    // The client handle that carries the commands, and the thread that
    // reads its replies (it holds no reference: the player joins it).
    mpv_handle* commands = nullptr;
    std::thread reply_reader;
    std::atomic<bool> stopping{false};

    // Replies awaited by command threads, by request id.
    std::mutex mutex;
    std::condition_variable replied;
    std::uint64_t next_request = 1;
    std::map<std::uint64_t, std::optional<PlayerCommandReply>> pending;
    bool replies_ended = false;  // the command handle saw the player shut down

    ~Player() {
        if (sw_renderer.joinable()) {
            {
                std::lock_guard lock(sw.mutex);
                sw.stop = true;
                sw.wake.notify_one();
            }
            sw_renderer.join();
        }
        if (commands) {
            stopping = true;
            mpv_wakeup(commands);
            if (reply_reader.joinable()) reply_reader.join();
            mpv_destroy(commands);
        }
        if (!mpv) return;
        mpv_set_wakeup_callback(mpv, nullptr, nullptr);
        mpv_terminate_destroy(mpv);
    }
};

using PlayerPtr = std::shared_ptr<Player>;

// A main-loop task that holds a player weakly. Called from mpv's threads,
// also while the player is being destroyed (the weak pointer is then empty).
void post_weak(std::weak_ptr<Player> p, GSourceFunc fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, fn, new std::weak_ptr<Player>(std::move(p)),
                    [](gpointer d) { delete static_cast<std::weak_ptr<Player>*>(d); });
}
PlayerPtr lock_weak(gpointer data) { return static_cast<std::weak_ptr<Player>*>(data)->lock(); }

class MpvController final : public player::PlayerController {
public:
    Result<std::string> start(const PlayerStartConfig& config, const std::string& label) override;
    bool has_instance(const std::string& label) override;
    std::optional<bool> alive_now(const std::string& label) override;
    Result<PlayerCommandReply> command(const PlayerCommand& command, const std::string& label) override;
    Status set_margins(const VideoMargins& margins, const std::string& label) override;

    // Main thread.
    PlayerPtr find(const std::string& label);
    void drain_events(const PlayerPtr& p);
    void deliver_property(const PlayerPtr& p, const std::string& name, Json event);
    void drop(const PlayerPtr& p);  // detaches a player from its window and the table

private:
    std::mutex table_mutex_;
    std::map<std::string, PlayerPtr, std::less<>> table_;
};

MpvController& controller();

// ---- rendering (main thread) ----

// Asks the layer of the player's window to paint again (from any thread).
void queue_layer_draw(std::weak_ptr<Player> weak) {
    post_weak(std::move(weak), [](gpointer d) -> gboolean {
        PlayerPtr p = lock_weak(d);
        if (!p) return G_SOURCE_REMOVE;
        if (ShellWindow* w = find_window(p->label)) gtk_widget_queue_draw(w->video_area);
        return G_SOURCE_REMOVE;
    });
}

// The software renderer's loop: each update mpv announces, and each new
// size of the layer, renders a frame into the back buffer and makes it the
// ready one. It holds no reference to the player, which joins it.
// One frame into `pixels` (bgr0: cairo's RGB24 and X's 24-bit true colour
// on a little-endian machine: blue, green, red, unused).
void render_frame(Player* p, void* pixels, std::size_t stride, int width, int height) {
    int size[2] = {width, height};
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char*>("bgr0")},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, pixels},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context_render(p->render, params);
}

void render_software_frames(Player* p) {
    auto& sw = p->sw;
    int server_width = 0, server_height = 0;  // the size of the last frame sent to the X server
    for (;;) {
        int width, height;
        {
            std::unique_lock lock(sw.mutex);
            sw.wake.wait(lock, [&] { return sw.update || sw.stop; });
            if (sw.stop) return;
            sw.update = false;
            width = sw.want_width;
            height = sw.want_height;
        }
        bool frame = (mpv_render_context_update(p->render) & MPV_RENDER_UPDATE_FRAME) != 0;
        ServerFrames* server;
        {
            std::lock_guard lock(sw.mutex);
            server = sw.server;
        }
        if (server) {
            auto target = server->begin_frame();
            if (!target || (!frame && target->width == server_width && target->height == server_height)) continue;
            render_frame(p, target->pixels, target->stride, target->width, target->height);
            server->end_frame();
            server_width = target->width;
            server_height = target->height;
            queue_layer_draw(p->weak_from_this());
            continue;
        }
        bool resized;
        {
            std::lock_guard lock(sw.mutex);
            resized = width != sw.ready_width || height != sw.ready_height;
        }
        if ((!frame && !resized) || width <= 0 || height <= 0) continue;
        sw.back.resize(static_cast<std::size_t>(width) * height);
        render_frame(p, sw.back.data(), static_cast<std::size_t>(width) * 4, width, height);
        {
            std::lock_guard lock(sw.mutex);
            std::swap(sw.ready, sw.back);
            sw.ready_width = width;
            sw.ready_height = height;
            sw.fresh = true;
        }
        queue_layer_draw(p->weak_from_this());
    }
}

void start_software_renderer(const PlayerPtr& p, GtkWidget* area) {
    {
        std::lock_guard lock(p->sw.mutex);
        int scale = gtk_widget_get_scale_factor(area);
        p->sw.want_width = gtk_widget_get_allocated_width(area) * scale;
        p->sw.want_height = gtk_widget_get_allocated_height(area) * scale;
        p->sw.stop = false;
        p->sw.update = true;
        p->sw.ready_width = p->sw.ready_height = 0;
    }
    mpv_render_context_set_update_callback(
        p->render,
        [](void* data) {
            auto& sw = static_cast<Player*>(data)->sw;
            std::lock_guard lock(sw.mutex);
            sw.update = true;
            sw.wake.notify_one();
        },
        p.get());
    p->sw_renderer = std::thread(render_software_frames, p.get());
}

// Ends the software renderer before its render context goes.
void stop_software_renderer(Player& p) {
    if (!p.sw_renderer.joinable()) return;
    {
        std::lock_guard lock(p.sw.mutex);
        p.sw.stop = true;
        p.sw.wake.notify_one();
    }
    p.sw_renderer.join();
    p.sw.server = nullptr;
    p.server_frames.reset();
    p.server_frames_tried = false;
}

void create_render_context(const PlayerPtr& p, GtkWidget* area) {
    if (p->render) return;
    bool gl = GTK_IS_GL_AREA(area);
    if (gl && !gtk_widget_get_realized(area)) return;
    if (gl) {
        gtk_gl_area_make_current(GTK_GL_AREA(area));
        if (GError* error = gtk_gl_area_get_error(GTK_GL_AREA(area))) {
            LOG_WARN("[mpv] The video layer has no GL context: {}", error->message);
            return;
        }
    }
    mpv_opengl_init_params gl_init{get_proc_address_for_mpv, nullptr};
    int advanced = 1;
    mpv_render_param gl_params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl_init},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_param sw_params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    p->frame_due = true;
    if (int r = mpv_render_context_create(&p->render, p->mpv, gl ? gl_params : sw_params); r < 0) {
        LOG_WARN("[mpv] No video output: {}", mpv_error_string(r));
        p->render = nullptr;
        return;
    }
    if (!gl) {
        start_software_renderer(p, area);
        return;
    }
    mpv_render_context_set_update_callback(
        p->render,
        [](void* data) {
            auto* self = static_cast<Player*>(data);
            if (!self->render_scheduled.exchange(true))
                post_weak(self->weak_from_this(), [](gpointer d) -> gboolean {
                    PlayerPtr p = lock_weak(d);
                    if (!p) return G_SOURCE_REMOVE;
                    p->render_scheduled = false;
                    if (!p->render || !(mpv_render_context_update(p->render) & MPV_RENDER_UPDATE_FRAME))
                        return G_SOURCE_REMOVE;
                    p->frame_due = true;
                    if (ShellWindow* w = find_window(p->label)) {
                        if (GTK_IS_GL_AREA(w->video_area))
                            gtk_gl_area_queue_render(GTK_GL_AREA(w->video_area));
                        else
                            gtk_widget_queue_draw(w->video_area);
                    }
                    return G_SOURCE_REMOVE;
                });
        },
        p.get());
}

void free_picture(const PlayerPtr& p) {
    if (p->picture) cairo_surface_destroy(p->picture);
    p->picture = nullptr;
}

void free_render_context(const PlayerPtr& p, GtkWidget* area) {
    free_picture(p);
    if (!p->render) return;
    stop_software_renderer(*p);
    if (area && GTK_IS_GL_AREA(area) && gtk_widget_get_realized(area)) gtk_gl_area_make_current(GTK_GL_AREA(area));
    mpv_render_context_free(p->render);
    p->render = nullptr;
}

// The software output: renders a new frame into the kept image (made again
// only when the layer's size changes) and paints the image.
bool draw_picture(const PlayerPtr& p, GtkWidget* area, cairo_t* cr) {
    int width = gtk_widget_get_allocated_width(area), height = gtk_widget_get_allocated_height(area);
    int scale = gtk_widget_get_scale_factor(area);
    GdkWindow* window = gtk_widget_get_window(area);
    if (width <= 0 || height <= 0 || !window) return false;
    if (!p->server_frames_tried) {
        p->server_frames_tried = true;
        p->server_frames = ServerFrames::open(window);
        std::lock_guard lock(p->sw.mutex);
        p->sw.server = p->server_frames.get();
    }
    if (p->server_frames) {
        if (p->server_frames->want_size(width * scale, height * scale)) {
            std::lock_guard lock(p->sw.mutex);
            p->sw.update = true;
            p->sw.wake.notify_one();
        }
        if (!p->server_frames->paint(cr, scale)) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_paint(cr);
        }
        return true;
    }
    if (p->picture && (cairo_image_surface_get_width(p->picture) != width * scale ||
                       cairo_image_surface_get_height(p->picture) != height * scale))
        free_picture(p);
    if (!p->picture) {
        // Similar to the window: an X shared-memory image where the server offers it.
        p->picture = gdk_window_create_similar_image_surface(window, CAIRO_FORMAT_RGB24, width, height, scale);
        if (cairo_surface_status(p->picture) != CAIRO_STATUS_SUCCESS) {
            free_picture(p);
            return false;
        }
        p->frame_due = true;
    }
    int image_width = cairo_image_surface_get_width(p->picture), image_height = cairo_image_surface_get_height(p->picture);
    bool copy;
    {
        std::lock_guard lock(p->sw.mutex);
        if (p->sw.want_width != image_width || p->sw.want_height != image_height) {
            p->sw.want_width = image_width;
            p->sw.want_height = image_height;
            p->sw.update = true;
            p->sw.wake.notify_one();
        }
        copy = p->sw.fresh || p->frame_due;
    }
    if (copy) {
        // Waits until the X server has read the previous frame out of the image.
        cairo_surface_flush(p->picture);
        std::lock_guard lock(p->sw.mutex);
        if (p->sw.ready_width == image_width && p->sw.ready_height == image_height) {
            p->sw.fresh = false;
            p->frame_due = false;
            auto* to = cairo_image_surface_get_data(p->picture);
            auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(p->picture));
            const std::size_t row = static_cast<std::size_t>(image_width) * 4;
            for (int y = 0; y < image_height; ++y)
                std::memcpy(to + y * stride, reinterpret_cast<const std::uint8_t*>(p->sw.ready.data()) + y * row, row);
        }
        cairo_surface_mark_dirty(p->picture);
    }
    cairo_set_source_surface(cr, p->picture, 0, 0);
    cairo_paint(cr);
    return true;
}

bool draw(const PlayerPtr& p, GtkWidget* area, cairo_t* cr) {
    if (!p->render) return false;
    if (cr) return draw_picture(p, area, cr);
    GLint fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    int scale = gtk_widget_get_scale_factor(area);
    mpv_opengl_fbo target{static_cast<int>(fbo), gtk_widget_get_allocated_width(area) * scale,
                          gtk_widget_get_allocated_height(area) * scale, 0};
    int flip = 1;
    // The main loop must not sleep in here until the frame's display time:
    // the page and the bridge run on the same thread.
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &target},
        {MPV_RENDER_PARAM_FLIP_Y, &flip},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context_render(p->render, params);
    return true;
}

// The video layer's own signals, connected once per window.
void watch_video_layer(ShellWindow& w) {
    GObject* area = G_OBJECT(w.video_area);
    if (g_object_get_data(area, "zoq-player-watch")) return;
    g_object_set_data(area, "zoq-player-watch", GINT_TO_POINTER(1));
    char* label = g_strdup(w.label.c_str());
    g_signal_connect_data(area, "realize", G_CALLBACK(+[](GtkWidget* a, gpointer l) {
                              if (PlayerPtr p = controller().find(static_cast<const char*>(l))) create_render_context(p, a);
                          }),
                          label, [](gpointer l, GClosure*) { g_free(l); }, GConnectFlags(0));
    g_signal_connect(area, "unrealize", G_CALLBACK(+[](GtkWidget* a, gpointer l) {
                         if (PlayerPtr p = controller().find(static_cast<const char*>(l))) free_render_context(p, a);
                     }),
                     label);
}

// Puts the player into its window (main thread): table entry, video layer
// shown, render context; the window's earlier player goes first.
Status attach(const PlayerPtr& p) {
    ShellWindow* w = find_window(p->label);
    if (!w) return fail(std::string(kProcessFailed) + "no window labelled " + p->label);
    if (PlayerPtr old = controller().find(p->label)) {
        controller().drop(old);
        // Destroying a playing mpv waits for its threads: not on the main loop.
        std::thread([old = std::move(old)]() mutable { old.reset(); }).detach();
    }
    watch_video_layer(*w);
    std::weak_ptr<Player> weak = p;
    w->draw_video = [weak](GtkWidget* area, cairo_t* cr) {
        PlayerPtr p = weak.lock();
        return p && draw(p, area, cr);
    };
    gtk_widget_show(w->video_area);
    create_render_context(p, w->video_area);
    return {};
}

// ---- command replies (the player's reply thread) ----

// Hands one reply event to the command thread that waits for it.
void hand_over_reply(Player& p, const mpv_event& ev) {
    PlayerCommandReply reply;
    reply.request_id = ev.reply_userdata;
    reply.error = mpv_error_string(ev.error);
    if (ev.error >= 0) {
        if (ev.event_id == MPV_EVENT_COMMAND_REPLY)
            reply.data = to_json(static_cast<mpv_event_command*>(ev.data)->result);
        else if (ev.event_id == MPV_EVENT_GET_PROPERTY_REPLY) {
            auto* prop = static_cast<mpv_event_property*>(ev.data);
            if (prop->format == MPV_FORMAT_NODE) reply.data = to_json(*static_cast<mpv_node*>(prop->data));
        }
    }
    std::lock_guard lock(p.mutex);
    auto it = p.pending.find(ev.reply_userdata);
    if (it != p.pending.end()) {
        it->second = std::move(reply);
        p.replied.notify_all();
    }
}

// Reads the command handle's events until the player shuts down or goes.
// Only replies come: the handle asks for no other event.
void read_replies(Player* p) {
    for (;;) {
        mpv_event* ev = mpv_wait_event(p->commands, -1);
        if (p->stopping) return;
        switch (ev->event_id) {
            case MPV_EVENT_SHUTDOWN: {
                std::lock_guard lock(p->mutex);
                p->replies_ended = true;
                p->replied.notify_all();
                return;
            }
            case MPV_EVENT_COMMAND_REPLY:
            case MPV_EVENT_GET_PROPERTY_REPLY:
            case MPV_EVENT_SET_PROPERTY_REPLY: hand_over_reply(*p, *ev); break;
            default: break;
        }
    }
}

// The command handle, asking only for replies, and its reader.
Status open_command_handle(Player& p) {
    p.commands = mpv_create_client(p.mpv, "commands");
    if (!p.commands) return fail(std::string(kProcessFailed) + "the player's command handle could not be created");
    for (int id = MPV_EVENT_START_FILE; id <= MPV_EVENT_HOOK; ++id) mpv_request_event(p.commands, static_cast<mpv_event_id>(id), 0);
    p.reply_reader = std::thread(read_replies, &p);
    return {};
}

// ---- events (main thread) ----

gboolean drain_task(gpointer data) {
    if (PlayerPtr p = lock_weak(data)) {
        p->events_scheduled = false;
        controller().drain_events(p);
    }
    return G_SOURCE_REMOVE;
}

void wake_up(void* data) {
    auto* self = static_cast<Player*>(data);
    if (!self->events_scheduled.exchange(true)) post_weak(self->weak_from_this(), drain_task);
}

// ---- the controller ----

MpvController& controller() {
    static auto* c = new MpvController;  // lives for the process, like the window registry
    return *c;
}

PlayerPtr MpvController::find(const std::string& label) {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(label);
    return it == table_.end() ? nullptr : it->second;
}

bool MpvController::has_instance(const std::string& label) { return find(label) != nullptr; }

std::optional<bool> MpvController::alive_now(const std::string& label) {
    std::unique_lock lock(table_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    auto it = table_.find(label);
    return it != table_.end() && !it->second->shut_down.load();
}

void MpvController::drop(const PlayerPtr& p) {
    {
        std::lock_guard lock(table_mutex_);
        auto it = table_.find(p->label);
        if (it != table_.end() && it->second == p) table_.erase(it);
    }
    ShellWindow* w = find_window(p->label);
    free_render_context(p, w ? w->video_area : nullptr);
    if (w) {
        w->draw_video = nullptr;
        gtk_widget_hide(w->video_area);
    }
    // Commands still waiting learn that the player is gone.
    std::lock_guard lock(p->mutex);
    p->shut_down = true;
    p->replied.notify_all();
}

void MpvController::deliver_property(const PlayerPtr& p, const std::string& name, Json event) {
    PropertyGate& gate = p->gates[name];
    gint64 now = g_get_monotonic_time();
    if (!gate.timer && now - gate.last_sent_us >= kPropertyIntervalUs) {
        gate.last_sent_us = now;
        shell_app().emit("mpv-event-" + p->label, event);
        return;
    }
    gate.held = std::move(event);
    if (gate.timer) return;
    gate.timer = true;
    gint64 wait_us = std::max<gint64>(0, gate.last_sent_us + kPropertyIntervalUs - now);
    struct Held {
        std::weak_ptr<Player> player;
        std::string name;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait_us / 1000 + 1),
        [](gpointer d) -> gboolean {
            auto* held = static_cast<Held*>(d);
            PlayerPtr p = held->player.lock();
            if (!p || p->shut_down) return G_SOURCE_REMOVE;
            PropertyGate& gate = p->gates[held->name];
            gate.timer = false;
            gate.last_sent_us = g_get_monotonic_time();
            if (gate.held) shell_app().emit("mpv-event-" + p->label, *gate.held);
            gate.held.reset();
            return G_SOURCE_REMOVE;
        },
        new Held{p, name}, [](gpointer d) { delete static_cast<Held*>(d); });
}

void MpvController::drain_events(const PlayerPtr& p) {
    if (p->shut_down) return;
    for (;;) {
        mpv_event* ev = mpv_wait_event(p->mpv, 0);
        if (ev->event_id == MPV_EVENT_NONE) {
            // What this drain emitted reaches the page now, not one more turn of the loop later.
            deliver_queued_events();
            break;
        }
        // Replies come on the command handle; this one sends no command.
        if (ev->event_id == MPV_EVENT_LOG_MESSAGE || ev->event_id == MPV_EVENT_COMMAND_REPLY ||
            ev->event_id == MPV_EVENT_GET_PROPERTY_REPLY || ev->event_id == MPV_EVENT_SET_PROPERTY_REPLY)
            continue;
        mpv_node node{};
        Json event = Json::object();
        if (mpv_event_to_node(&node, ev) >= 0) {
            event = to_json(node);
            mpv_free_node_contents(&node);
        }
        if (ev->event_id == MPV_EVENT_PROPERTY_CHANGE) {
            deliver_property(p, static_cast<mpv_event_property*>(ev->data)->name, std::move(event));
            continue;
        }
        shell_app().emit("mpv-event-" + p->label, event);
        if (ev->event_id == MPV_EVENT_SHUTDOWN) {
            LOG_INFO("[mpv] The player of window \"{}\" has quit", p->label);
            drop(p);
            return;
        }
    }
}

// Splits "--key=value" / "--key" into the option mpv is given.
std::pair<std::string, std::string> option_of(const std::string& arg) {
    std::string rest = arg.rfind("--", 0) == 0 ? arg.substr(2) : arg;
    std::size_t eq = rest.find('=');
    if (eq == std::string::npos) return {rest, "yes"};
    return {rest.substr(0, eq), rest.substr(eq + 1)};
}

Result<std::string> MpvController::start(const PlayerStartConfig& config, const std::string& label) {
    auto p = std::make_shared<Player>();
    p->label = label;
    p->timeout_ms = config.ipc_timeout_ms;
    p->mpv = mpv_create();
    if (!p->mpv) return fail(std::string(kProcessFailed) + "the player could not be created");

    // The controller's own options first: the picture goes to the video
    // layer through the render API, the player reads no terminal and no
    // input of its own, and it stays alive between files.
    const std::pair<const char*, const char*> own[] = {
        {"vo", "libmpv"}, {"terminal", "no"}, {"input-default-bindings", "no"}, {"input-vo-keyboard", "no"},
        {"osc", "no"},    {"idle", "yes"},    {"audio-fallback-to-null", "yes"},
    };
    for (auto [key, value] : own) mpv_set_option_string(p->mpv, key, value);
    for (const std::string& arg : config.args) {
        auto [key, value] = option_of(arg);
        // The page's output choice names the GPU back end; here the picture
        // always goes through the render API into the window.
        if (key == "vo") continue;
        if (int r = mpv_set_option_string(p->mpv, key.c_str(), value.c_str()); r < 0)
            return fail(std::string(kProcessFailed) + "option --" + key + ": " + mpv_error_string(r));
    }
    if (int r = mpv_initialize(p->mpv); r < 0) return fail(std::string(kProcessFailed) + mpv_error_string(r));
    if (Status st = open_command_handle(*p); !st) return st.err();
    if (config.echo_output) mpv_request_log_messages(p->mpv, "info");
    for (std::size_t i = 0; i < config.observed_properties.size(); ++i)
        mpv_observe_property(p->mpv, i + 1, config.observed_properties[i].c_str(), MPV_FORMAT_NODE);
    mpv_set_wakeup_callback(p->mpv, wake_up, p.get());

    // Into the window, on the main thread; the start waits at most the IPC time-out.
    auto done = std::make_shared<std::promise<Status>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    post_to_main([this, p, done, abandoned] {
        if (*abandoned) return done->set_value(fail("abandoned"));
        Status st = attach(p);
        if (st) {
            std::lock_guard lock(table_mutex_);
            table_[p->label] = p;
        }
        done->set_value(st);
    });
    // This is no exchange with the player but a wait for the main loop, so
    // it is bounded generously: a busy page must not fail the start.
    auto future = done->get_future();
    auto bound = std::chrono::milliseconds(std::max<std::uint64_t>(config.ipc_timeout_ms, 10000));
    if (future.wait_for(bound) != std::future_status::ready) {
        *abandoned = true;
        return fail(std::string(kIpcError) + "Timeout while the window took the player");
    }
    Status attached = future.get();
    if (!attached) return attached.err();
    LOG_INFO("[mpv] Player started for window \"{}\" ({} options, {} observed properties)", label, config.args.size(),
             config.observed_properties.size());
    return label;
}

Result<PlayerCommandReply> MpvController::command(const PlayerCommand& command, const std::string& label) {
    PlayerPtr p = find(label);
    if (!p) return fail(std::string(kProcessFailed) + "not started");
    if (p->shut_down) return fail(std::string(kProcessFailed) + "the player has quit");
    const Json& array = command.command;
    if (!array.is_array() || array.empty() || !array[0].is_string())
        return fail(std::string(kIpcError) + "malformed command");
    const std::string& verb = array[0].get_ref<const std::string&>();
    bool property_verb = (verb == "set_property" && array.size() == 3) || (verb == "get_property" && array.size() == 2);
    if (property_verb && !array[1].is_string()) return fail(std::string(kIpcError) + "malformed command");

    std::uint64_t id;
    {
        std::lock_guard lock(p->mutex);
        id = p->next_request++;
        p->pending.emplace(id, std::nullopt);
    }
    // The IPC verbs for properties are calls of their own in the client API.
    int r;
    if (property_verb) {
        const char* name = array[1].get_ref<const std::string&>().c_str();
        if (verb == "get_property") {
            r = mpv_get_property_async(p->commands, id, name, MPV_FORMAT_NODE);
        } else {
            mpv_node value = scalar_node(array[2]);
            r = mpv_set_property_async(p->commands, id, name, MPV_FORMAT_NODE, &value);
        }
    } else {
        std::vector<mpv_node> items;
        for (const Json& a : array) items.push_back(scalar_node(a));
        mpv_node_list list{static_cast<int>(items.size()), items.data(), nullptr};
        mpv_node node{};
        node.format = MPV_FORMAT_NODE_ARRAY;
        node.u.list = &list;
        r = mpv_command_node_async(p->commands, id, &node);
    }

    std::unique_lock lock(p->mutex);
    if (r < 0) {
        p->pending.erase(id);
        PlayerCommandReply reply;
        reply.request_id = command.request_id;
        reply.error = mpv_error_string(r);
        return reply;
    }
    bool answered = p->replied.wait_for(lock, std::chrono::milliseconds(p->timeout_ms), [&] {
        return p->pending[id].has_value() || p->shut_down.load() || p->replies_ended;
    });
    std::optional<PlayerCommandReply> reply = std::move(p->pending[id]);
    p->pending.erase(id);
    if (reply) {
        reply->request_id = command.request_id;
        return *reply;
    }
    if (!answered) return fail(std::string(kIpcError) + "Timeout waiting for the player's reply");
    return fail(std::string(kProcessFailed) + "the player has quit");
}

Status MpvController::set_margins(const VideoMargins& margins, const std::string& label) {
    const std::pair<const char*, std::optional<double>> sides[] = {
        {"video-margin-ratio-left", margins.left},
        {"video-margin-ratio-right", margins.right},
        {"video-margin-ratio-top", margins.top},
        {"video-margin-ratio-bottom", margins.bottom},
    };
    for (const auto& [property, value] : sides) {
        if (!value) continue;
        auto reply = command(PlayerCommand{Json::array({"set_property", property, *value}), std::nullopt}, label);
        if (!reply) return reply.err();
        if (reply->error != "success") return fail(std::string(kIpcError) + property + ": " + reply->error);
    }
    return {};
}

}  // namespace

std::shared_ptr<player::PlayerController> mpv_player_controller() {
    // Never destroyed: the process may end while players still run.
    static auto* shared = new std::shared_ptr<player::PlayerController>(&controller(), [](auto*) {});
    return *shared;
}

Plugin player_controller_plugin() {
    Plugin p;
    p.name = "mpv";
    p.setup = [](core::App&) { player::install_player_controller(mpv_player_controller()); };
    return p;
}

}  // namespace zoq::shell

// ---- GL entry points (X11 headers last) ----

#include <epoxy/egl.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <epoxy/glx.h>
#include <gdk/gdkx.h>
#endif

void* zoq::shell::get_proc_address_for_mpv(void*, const char* name) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
#endif
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}
