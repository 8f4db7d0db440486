// The parts of the start-up hook and the exit hook that need no window: the
// folder checks, settings, leftover clean-ups and service initialisation
// that run before the window "main" is created, and the closing of every
// database at exit. The shell's setup_app and the test harness both call them.
#pragma once

#include "core/app.hpp"
#include "core/result.hpp"

namespace zoq::backend {

struct StartupSettings {
    bool hardware_acceleration = true;
};

// Creates the managed state (the database registry, empty) and registers it
// on the application handle. Runs once, before the start-up hook.
void install_managed_state(core::App& app);

// The allocator's process-wide options: up to 1 MiB kept free at the top of
// each heap, and blocks under 4 MiB taken from the heaps, not mapped one by
// one. Called by run_startup_work before anything else.
void set_allocator_options();

// Sets the allocator's options, then steps 1 to 5 of the start-up hook,
// in order: resolve the configuration folder (fatal on failure), load the
// settings and log them, delete a leftover guide download, sweep the data
// folder, initialise the poster service.
// Returns the settings the window is built with.
Result<StartupSettings> run_startup_work(core::App& app);

// The exit hook's work: blocks until every open database pool is closed.
void close_databases_at_exit(core::App& app);

}  // namespace zoq::backend
