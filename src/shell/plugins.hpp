// The shell's plug-ins besides the window and event ones: the application
// identity ("app"), process control, operating-system information, the URL
// opener with its page script, the updater with its version comparator slot
// and the player controller's slot.
#pragma once

#include <functional>
#include <string_view>

#include "settings/update_check.hpp"
#include "shell/types.hpp"

namespace zoq::shell {

Plugin app_plugin();
Plugin process_plugin();
Plugin os_plugin();
Plugin opener_plugin();

// The updater: installs the version comparator that every update check
// consults; its install command takes an offered update by its `rid`.
Plugin updater_plugin(settings::UpdateComparator comparator);

// The player controller: one player per window label, rendering into that
// window's video layer (ShellWindow::video_area) and reporting to the page
// as "mpv-event-" + label. No commands of its own are granted to the page.
Plugin player_controller_plugin();

// The opener's rule for an address: a scheme the system handler may get
// (http, https, mailto, tel) and inside the capability's opener scope.
bool opener_may_open(std::string_view url);

}  // namespace zoq::shell
