// The player commands of the page: start, command gate, margins, liveness,
// the TLS flag and the stream probe.
#pragma once

#include "core/dispatcher.hpp"

namespace zoq::player {

const CommandTable& player_commands();

}  // namespace zoq::player
