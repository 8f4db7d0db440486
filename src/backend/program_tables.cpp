// The dispatcher's command tables in the product program: the product's own
// list. Kept in a file of its own so that a program linking the back end can
// define command_tables() differently without clashing with this one.
#include "backend/command_tables.hpp"

namespace zoq::core {

std::vector<const CommandTable*> command_tables() { return backend::product_command_tables(); }

}  // namespace zoq::core
