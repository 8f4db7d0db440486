// What passes between the player commands and the player controller, and the
// slot through which the shell installs its controller. The controller is a
// platform piece (libmpv rendering into the window's video layer, see
// shell/player_controller.*); this layer only names the operations it needs,
// so the command gate stays testable without a window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "core/result.hpp"

namespace zoq::player {

// The start of one player, in the order the controller applies it.
struct PlayerStartConfig {
    // What the player runs as. The player lives inside this process
    // (libmpv), so this names the library build, for the log only.
    std::string executable_path;
    std::vector<std::string> args;                 // the page's options, then the enforced ones
    std::vector<std::string> observed_properties;  // reported as "property-change" events
    std::uint64_t ipc_timeout_ms = 3000;           // bound of every wait on the player
    bool echo_output = false;                      // copy the player's own messages into the log
};

// One command for the player: mpv's command array in its JSON IPC form.
struct PlayerCommand {
    Json command = Json::array();
    std::optional<std::uint64_t> request_id;
};

// The player's answer to one command, with the fields of mpv's IPC reply.
struct PlayerCommandReply {
    std::optional<std::uint64_t> request_id;
    std::optional<Json> data;
    std::string error;  // "success" when mpv carried the command out
};

// Video margin ratios; a side without a value keeps the player's margin.
struct VideoMargins {
    std::optional<double> left, right, top, bottom;
};

// Texts that begin the controller's failures; the page restarts the player
// on either (unless the text also holds "Timeout").
inline constexpr std::string_view kProcessFailed = "mpv process failed: ";
inline constexpr std::string_view kIpcError = "IPC communication error: ";

// One player per window label. Every operation may be called from any
// thread; the controller does its window work on the main thread.
class PlayerController {
public:
    virtual ~PlayerController() = default;

    // Starts the window's player (a running one is replaced); gives the label.
    virtual Result<std::string> start(const PlayerStartConfig& config, const std::string& label) = 0;
    // Whether the instance table lists a player for the label (waits for the table's lock).
    virtual bool has_instance(const std::string& label) = 0;
    // Without waiting: nothing when the table is busy, else whether the
    // window's player exists and has not shut down.
    virtual std::optional<bool> alive_now(const std::string& label) = 0;
    // Sends one command and waits (at most the start's IPC time-out) for the reply.
    virtual Result<PlayerCommandReply> command(const PlayerCommand& command, const std::string& label) = 0;
    virtual Status set_margins(const VideoMargins& margins, const std::string& label) = 0;
};

// The program's controller; null in a program without windows (the harness).
void install_player_controller(std::shared_ptr<PlayerController> controller);
std::shared_ptr<PlayerController> player_controller();

}  // namespace zoq::player
