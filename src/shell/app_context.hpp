// The application context: the fixed description of the application the
// shell is built with (identity, content-security policy, updater settings,
// package information, bundle icons, default window icon, the embedded page
// and the capability of the window "main"). Every value is a build constant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "shell/assets.hpp"

namespace zoq::shell {

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;        // minisign public key (Base64 of the key file)
    std::string install_mode;  // "passive"
};

struct PackageInfo {
    std::string name;
    std::string version;
    int version_major = 0, version_minor = 0, version_patch = 0;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowIcon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows top to bottom
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;  // the Content-Security-Policy header of every HTML document
    UpdaterSettings updater;
    PackageInfo package;
    std::vector<std::string> bundle_icons;
    WindowIcon window_icon;
    const AssetTable* assets = nullptr;
    std::size_t granted_commands = 0;
};

// The content-security policy text, with the script digests (Base64 SHA-256)
// appended to script-src.
std::string content_security_policy(const std::vector<std::string>& script_digests);

// Builds the context; an error is a fault of the build.
Result<AppContext> generate_context();

}  // namespace zoq::shell
