// The window test program: the real program (zoq::shell::run with the real shell,
// window, bridge, schemes, plug-ins, navigation filter and exit hook) built
// with three data objects of its own in place of the product's, chosen at
// link time: the command list (the dispatcher's rows, the player, settings
// and storage commands and the test rows of test_commands.cpp, defined here so that the
// product's list stays out of this program), the capability (the product's
// plus the test commands) and the asset table (the test page built from
// tests/shell/page). The product has no test hook.
#include "player/commands.hpp"
#include "settings/commands.hpp"
#include "shell/run.hpp"
#include "storage/db_files.hpp"
#include "test_commands.hpp"

namespace zoq::core {

std::vector<const CommandTable*> command_tables() {
    return {&core_commands(), &player::player_commands(), &settings::settings_commands(), &storage::storage_commands(),
            &shell::test_commands()};
}

}  // namespace zoq::core

int main() { zoq::shell::run(); }
