// Per-user folders of the application, resolved from the XDG variables.
#include <cstdlib>

#include "core/app.hpp"

namespace zoq::core {
namespace {

// Both folders come from an XDG variable or, when that is unusable, from HOME plus a suffix:
// HOME=/home/u gives /home/u/.local/share/app.zoqplayer.desktop. The call fails only when HOME is
// needed and is unset or empty.
Result<std::filesystem::path> xdg_dir(const char* var, const char* home_suffix) {
    const char* v = std::getenv(var);
    std::filesystem::path base;
    // A relative value would tie the folder to the working directory, so it counts as unset.
    if (v && *v && std::filesystem::path(v).is_absolute()) {
        base = v;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return fail(std::string("neither ") + var + " nor HOME is set");
        base = std::filesystem::path(home) / home_suffix;
    }
    return base / std::string(kAppIdentifier);
}

}  // namespace

Result<std::filesystem::path> app_config_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> app_local_data_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace zoq::core
