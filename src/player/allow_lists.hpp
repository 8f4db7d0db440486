// The allow-lists of the player gate: the start options and observed
// property names the page may pass to zoq_mpv_init, the command shapes it
// may send with zoq_mpv_command, and the bounding of video margins. Pure
// functions over tables; nothing here reaches the player.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/result.hpp"
#include "player/controller.hpp"

namespace zoq::player {

// The properties that "cycle" and "set_property" may name.
inline constexpr std::string_view PLAYER_PROPERTIES[] = {
    "aid", "sid", "mute", "pause", "speed", "start", "volume", "panscan", "time-pos", "sub-scale",
    "video-aspect-override",
};

// The refused text up to its first "=", cut to 40 characters.
std::string option_name_for_message(std::string_view text);

// Nothing on success, else "mpv option not allowed: " + the first refused option's name.
Status validate_mpv_args(const std::vector<std::string>& args);
// Nothing on success, else "mpv property not allowed: " + the first refused name's name.
Status validate_observed_properties(const std::vector<std::string>& names);
// 1 to 64 bytes of a-z, 0-9, "-" and "/", the first a letter.
bool is_valid_property_name(std::string_view name);

// The options every player gets after the page's: no ytdl, no scripts, no
// unsafe playlists, no configuration files, then the two TLS options.
std::vector<std::string> append_enforced_mpv_args(std::vector<std::string> args,
                                                  const std::optional<std::filesystem::path>& bundle_path);
// The IPC time-out bounded into 500 to 10000 ms.
std::uint64_t clamp_ipc_timeout(std::uint64_t ms);

// The command array for an accepted request, else "mpv command not allowed: " + name.
Result<Json> validate_mpv_command(std::string_view name, const Json& args);
// A network stream address of the six schemes mpv may load.
bool is_allowed_stream_url(std::string_view url);
// true when one "+"-separated piece is not a seek flag (an empty piece included).
bool has_disallowed_seek_flag(std::string_view flags);
// A position: a JSON number, or a text that reads as a finite decimal number.
bool is_seek_position(const Json& value);

// Each finite side bounded into 0 to 0.9; non-finite or absent sides unset.
VideoMargins bound_margins(std::optional<double> left, std::optional<double> right, std::optional<double> top,
                           std::optional<double> bottom);

}  // namespace zoq::player
