// The list of module command tables the product serves. A subsystem that
// lands adds its table here; a subsystem that has not landed has no row, so
// its commands answer "not found". The dispatcher's command_tables() for the
// product is in program_tables.cpp, apart, so that a test program can define
// its own command_tables() from this list plus test rows.
#include "backend/command_tables.hpp"

#include "m3u/import_run.hpp"
#include "xtream/ingest_run.hpp"
#include "guide/sync_run.hpp"
#include "core/dispatcher.hpp"
#include "fusion/commands.hpp"
#include "settings/commands.hpp"
#include "player/commands.hpp"
#include "posters/service.hpp"
#include "refresh/run.hpp"
#include "catalog/light.hpp"
#include "storage/db_files.hpp"

namespace zoq::backend {

std::vector<const CommandTable*> product_command_tables() {
    return {
        &core::core_commands(),
        &storage::storage_commands(),
        &xtream::xtream_commands(),
        &settings::settings_commands(),
        &m3u::m3u_commands(),
        &guide::guide_commands(),
        &player::player_commands(),
        &posters::posters_commands(),
        &fusion::fusion_commands(),
        &refresh::refresh_commands(),
        &catalog::catalog_commands(),
    };
}

}  // namespace zoq::backend
