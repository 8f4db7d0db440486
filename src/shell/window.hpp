// The shell's windows: a GTK window holding a GtkOverlay with the video layer
// (a GtkGLArea the player controller renders into) under a transparent
// WebKit web view; the registry of windows by label; the window plug-in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "shell/app_context.hpp"  // WindowIcon
#include "shell/navigation_filter.hpp"
#include "shell/reply_parts.hpp"
#include "shell/types.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GBytes GBytes;
typedef struct _cairo cairo_t;

namespace zoq::shell {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;   // inner size, logical pixels
    int height = 600;
    bool resizable = true;
    bool visible = true;
    bool transparent = false;  // window and web view
    bool decorations = true;
    bool hardware_acceleration = true;  // false: the web view never uses the GPU
    std::function<bool(const NavigationUrl&)> navigation_handler;  // null: allow all
};

// A large reply's JSON text (pure ASCII) that the page reads in parts, so
// that neither process holds WebKit's copies of the whole text at once and
// the page parses each part while the next is on its way.
struct HeldReply {
    std::shared_ptr<GBytes> text;  // released with g_bytes_unref
    std::unique_ptr<ReplyParts> parts;  // cuts `text`
    std::size_t next_part = 0;
};

// A page-side subscription of plugin:event|listen.
struct EventListener {
    std::string event;
    std::uint64_t handler = 0;
};

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;
    // The player's layer: a GtkGLArea, or, when the GL is a software one, a
    // GtkDrawingArea the player paints a picture in memory into (mpv's own
    // GL output through Mesa's software renderer, read back into a new
    // image for every frame, cost three times the CPU of that picture).
    GtkWidget* video_area = nullptr;
    // Set by the player controller while a player renders into the layer;
    // called in the layer's render signal (cr null: draw with GL) or its draw
    // signal (with the draw's cairo context), false when nothing was drawn.
    std::function<bool(GtkWidget* area, cairo_t* cr)> draw_video;
    WebKitWebView* view = nullptr;
    std::shared_ptr<core::WebView> handle;  // what command bodies receive
    bool shown_once = false;
    // Bridge state: the secret of the shell's bridge object in this view and
    // the page's event subscriptions (cleared when a new document loads).
    std::string token;
    std::map<std::uint64_t, EventListener> listeners;
    std::uint64_t next_event_id = 1;
    // Large replies being read in parts, by their random id (also cleared
    // when a new document loads).
    std::map<std::string, HeldReply, std::less<>> held_replies;
};

// 128 random bits as 32 hex digits (the bridge secret, held reply ids).
std::string random_token();

// The web view as command bodies see it; later modules reach the WebKit view
// through it (main thread only).
class ShellWebView final : public core::WebView {
public:
    explicit ShellWebView(std::string label) : label_(std::move(label)) {}
    std::string window_label() const override { return label_; }
    Status queue_memory_level(core::MemoryLevel level, std::function<void()> applied) override;
    Status queue_background(core::BackgroundColour colour, std::function<void()> applied) override;
    // The window, or null once it is closed.
    ShellWindow* window() const;

private:
    std::string label_;
};

// Creates a window (main thread). The window is registered under its label.
Status create_window(const WindowConfig& config);

ShellWindow* find_window(std::string_view label);
std::vector<ShellWindow*> all_windows();

void set_default_window_icon(const WindowIcon& icon);

// "window": show, set_size, set_fullscreen and the window queries.
Plugin window_plugin();

}  // namespace zoq::shell
