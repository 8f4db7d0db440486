// The application's own settings file, "settings.json" in the configuration
// folder: one setting, hardware_acceleration, read once at start-up and
// changed by the page for the next launch. Writes go through a flushed
// temporary file and a rename, so a reader sees the old or the new content.
#pragma once

#include <filesystem>
#include <string>

#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::settings {

struct AppSettings {
    bool hardware_acceleration = true;
};

// Never fails: a missing, unreadable or non-UTF-8 file gives the defaults
// silently; a malformed one gives them with a warning line. The file is not
// touched.
AppSettings load_app_settings(const std::filesystem::path& config_dir);

// Creates the folder, writes "settings.json.tmp" (flushed), renames it over
// "settings.json". The error texts are those the page sees.
Status save_app_settings(const AppSettings& settings, const std::filesystem::path& config_dir);

// The exact file text: three lines, two-space indent, no final line break.
std::string settings_file_text(const AppSettings& settings);

// The command bodies, listed in settings_commands().
Reply get_app_setting(Call& call);
Reply set_app_setting(Call& call);

}  // namespace zoq::settings
