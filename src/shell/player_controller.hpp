// The player controller of the shell: libmpv inside this process, one player
// per window label, rendering through mpv's render API into the window's
// video layer under the transparent web view (with GL into a GtkGLArea,
// with a software GL into an image a drawing area paints). It keeps the
// contract of mpv's JSON IPC: commands are JSON arrays, replies carry the
// request's id, and every mpv event reaches the page as one JSON object in
// the event "mpv-event-" + label.
#pragma once

#include <memory>

#include "player/controller.hpp"

namespace zoq::shell {

// The controller, made on first use (any thread); its window work runs on the main thread.
std::shared_ptr<player::PlayerController> mpv_player_controller();

}  // namespace zoq::shell
