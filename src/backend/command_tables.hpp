// The product's module command tables, in the order the dispatcher serves
// them.
#pragma once

#include <vector>

#include "core/dispatcher.hpp"

namespace zoq::backend {

std::vector<const CommandTable*> product_command_tables();

}  // namespace zoq::backend
