// Window-less start-up and exit work, each step a named place that its
// subsystem fills in as it lands.
#include "backend/startup.hpp"

#include <malloc.h>

#include "catalog/database.hpp"
#include "core/log.hpp"
#include "guide/sync_run.hpp"
#include "settings/app_settings.hpp"
#include "posters/service.hpp"
#include "storage/db_registry.hpp"
#include "storage/db_files.hpp"

namespace zoq::backend {
namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib";
}

void install_managed_state(core::App& app) {
    // The database registry, empty; it lives until the process ends.
    static auto* databases = new storage::ZoqDatabases();
    // Catalogues opened by the page get back the indexes a cut write left
    // missing (storage runs the step without knowing catalogues).
    databases->set_open_step(catalog::restore_catalog_indexes_of);
    app.set_databases(databases);
}

void set_allocator_options() {
    // The allocator trims a heap only when over 1 MiB is free at its top. Inside a
    // fusion build's per-source savepoint every upsert gets a statement
    // journal of its own, a 64 KiB block allocated and freed per statement;
    // with the default trimming each free handed the block back to the kernel
    // (an madvise and a TLB flush on every CPU, twice per row), a third of the
    // build's time.
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    // Setting the trim threshold also ends glibc's adjustment of the size
    // from which a block gets a mapping of its own, which then stays at
    // 128 KiB. A poster job's download, decoded pixels and reduced copies
    // (150 KiB to a few MiB each) were then mapped and unmapped for every
    // thumbnail: about 200 page faults and four munmap calls, each a TLB
    // flush on every CPU running one of the process's threads, which made a
    // reduction take 17-25 ms instead of 5-6. Blocks under 4 MiB (a poster's
    // pixels and its download's buffer up to 2 MiB) come from the heaps
    // again; larger ones, the 100 MB replies among them, still get mappings
    // of their own.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // A trimmed heap still keeps 64 MiB free at its top (a thread's heap is
    // at most 64 MiB, so those are no longer shrunk or unmapped). At each
    // channel switch the player's threads free the old channel's demuxer
    // packets and decoder pictures and allocate the new channel's; trimmed,
    // that memory went back to the kernel and was faulted in again, zeroed
    // page by page, during the next load: 50,000 page faults in 20 s of
    // switching (5,000 with the pad), and a switch took about 60 ms more
    // than the same load in mpv alone. What is kept is what those threads
    // had in use a moment before.
    mallopt(M_TOP_PAD, 64 << 20);
}

Result<StartupSettings> run_startup_work(core::App& app) {
    // Before any worker allocates; the options are process-wide, so they are
    // set here, once, rather than by the work that needs them.
    set_allocator_options();

    // 1. The configuration folder; without it nothing can be kept.
    auto config_dir = core::app_config_dir();
    if (!config_dir) return fail("Failed to resolve app config dir");

    // 2. Settings: only hardware_acceleration is read, and only here, so a
    //    change takes effect at the next launch.
    StartupSettings settings;
    settings.hardware_acceleration = settings::load_app_settings(*config_dir).hardware_acceleration;
    LOG_INFO("[App] hardware_acceleration = {}", settings.hardware_acceleration ? "true" : "false");

    // 3. Leftover guide download of an earlier run (programme guide).
    guide::remove_leftover_epg_download(app);
    // 4. Start-up sweep of the data folder: pending deletions of an earlier
    //    run and leftover copy and build files (fatal without the folder).
    storage::cleanup_leftovers_at_startup(storage::app_data_dir(app));
    // 5. Poster service (poster thumbnails).
    posters::init_poster_service(app);
    return settings;
}

void close_databases_at_exit(core::App& app) {
    // Blocks, without time-out, until every pool is closed.
    if (storage::ZoqDatabases* databases = app.databases()) storage::close_all_databases(*databases);
}

}  // namespace zoq::backend
