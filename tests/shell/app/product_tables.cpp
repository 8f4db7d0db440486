// The command tables of the test programs that run the product page: the
// product's tables plus the test rows (the report and the screen stops).
#include "backend/command_tables.hpp"
#include "test_commands.hpp"

namespace zoq {

std::vector<const CommandTable*> command_tables() {
    std::vector<const CommandTable*> tables = product_command_tables();
    tables.push_back(&test_commands());
    return tables;
}

}  // namespace zoq
