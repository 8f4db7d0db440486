// The command tables of the test programs that run the product page: the
// product's tables plus the test rows (the report and the screen stops).
#include "backend/command_tables.hpp"
#include "test_commands.hpp"

namespace zoq::core {

std::vector<const CommandTable*> command_tables() {
    std::vector<const CommandTable*> tables = backend::product_command_tables();
    tables.push_back(&shell::test_commands());
    return tables;
}

}  // namespace zoq::core
