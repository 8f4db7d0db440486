// The list of module command tables the dispatcher serves. A subsystem that
// lands adds its table here; a subsystem that has not landed has no row, so
// its commands answer "not found".
#include "m3u/import_run.hpp"
#include "xtream/ingest_run.hpp"
#include "core/dispatcher.hpp"
#include "player/commands.hpp"
#include "storage/db_files.hpp"

namespace zoq {

std::vector<const CommandTable*> command_tables() {
    return {
        &lib_commands(),
        &storage_commands(),
        &ingestion_commands(),
        &m3u_commands(),
        &player_commands(),
    };
}

}  // namespace zoq
