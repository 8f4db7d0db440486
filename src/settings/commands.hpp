// The settings folder's command table: the application settings, the
// credential vault, the update check and the web view tuning.
#pragma once

#include "core/dispatcher.hpp"

namespace zoq::settings {

const CommandTable& settings_commands();

}  // namespace zoq::settings
