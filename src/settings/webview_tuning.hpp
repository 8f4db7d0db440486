// The web view's memory level and background colour around playback. The
// page switches player mode on and off (PLAYER_ACTIVE), asks for short
// purges, and turns the background transparent while the video shows; a
// background task purges every 60 s outside player mode. The levels and
// colours are set on the main thread through the WebView handle.
#pragma once

#include <atomic>
#include <memory>

#include "core/dispatcher.hpp"

namespace zoq::settings {

// True while the page is in player mode.
extern std::atomic<bool> PLAYER_ACTIVE;

inline constexpr core::BackgroundColour kTransparentBackground{0, 0, 0, 0};
inline constexpr core::BackgroundColour kOpaqueBackground{255, 2, 10, 25};

// Sets a level on one web view; every failure is dropped without a line.
void set_memory_level(const std::shared_ptr<core::WebView>& webview, core::MemoryLevel level);

// Starts the background purge for this web view (once; later calls do
// nothing). It stops when the process ends.
void start_memory_auto_purge(std::shared_ptr<core::WebView> webview);

// The opaque start-up colour on the window "main" (null: none was found).
// Runs on the main thread, in the start-up hook.
void apply_startup_background(const std::shared_ptr<core::WebView>& main);

// The command bodies, listed in settings_commands().
Reply set_memory_low(Call& call);
Reply set_memory_normal(Call& call);
Reply trim_memory(Call& call);
Reply trim_memory_in_player(Call& call);
Reply set_webview_transparent(Call& call);
Reply set_webview_opaque(Call& call);

}  // namespace zoq::settings
