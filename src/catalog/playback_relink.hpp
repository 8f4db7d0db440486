// The relink of saved playback positions (the page's table playback_progress)
// after a catalogue write replaced the films: shared by the Xtream ingestion
// and the catalogue refresh. Works on one open catalogue connection.
#pragma once

#include <sqlite3.h>

#include <vector>

#include "catalog/ingest_report.hpp"  // ProgressRelink

namespace zoq::catalog {

// Moves every saved film position whose stream id vanished to the film that
// now carries its TMDB id, in one transaction of its own; never fails (errors
// give a shorter or empty list, a file without saved positions gives none)
// and logs nothing.
std::vector<ProgressRelink> relink_playback_progress(sqlite3* db);

}  // namespace zoq::catalog
