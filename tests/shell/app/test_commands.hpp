// The test rows of the window test programs (test_commands.cpp).
#pragma once

#include "core/dispatcher.hpp"

namespace zoq::shell {

const CommandTable& test_commands();

}  // namespace zoq::shell
