// The update check: reads the signed update manifest at the configured HTTPS
// endpoint, verifies every announced signature's trusted comment against the
// configured minisign public key before anything of the manifest is used,
// offers a release only when the installed version comparator accepts it
// (strictly newer, and every signature names this product's installer at that
// version), and keeps the offered update in the calling window's resource
// table for the updater's install command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/result.hpp"

namespace zoq::settings {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers
};
// Strict semantic version text: no leading zeros in numbers and numeric
// pre-release identifiers, identifiers of [0-9A-Za-z-], none empty.
std::optional<SemVer> parse_semver(std::string_view text);
std::string semver_text(const SemVer& v);
// <0, 0, >0: the order of the comparator (build metadata counts).
int compare_semver(const SemVer& a, const SemVer& b);

// One download entry of a manifest.
struct UpdateEntry {
    std::string platform;  // empty for the single top-level entry
    std::string url;
    std::string signature;  // Base64 text of a minisign signature file
};

struct UpdateRelease {
    SemVer version;
    std::optional<std::string> notes;
    bool has_platforms = false;  // the "platforms" map form
    std::vector<UpdateEntry> entries;
    Json raw;  // the manifest as received
};

// The release is offered when it is strictly newer and names this product's
// installer in every signature (a warning line otherwise).
bool update_version_comparator(const SemVer& current, const UpdateRelease& release);
bool check_update_installer_name(const UpdateRelease& release);

// The comparator every check consults; installed by the entry point when it
// builds the shell. Without one, no release is offered.
using UpdateComparator = std::function<bool(const SemVer& current, const UpdateRelease& release)>;
void install_update_comparator(UpdateComparator comparator);

// The updater's settings, constants of the build.
struct UpdaterConfig {
    std::vector<std::string> endpoints;  // exactly one HTTPS address ending in "/updates/latest.json"
    std::string pubkey;                  // Base64 of the two-line minisign public key file
    std::string ca_file;                 // PEM file of the CAs to trust; empty: the system store
};
UpdaterConfig updater_config();

// Checks the manifest's signatures against the public key: every entry's
// signature must come from that key and its trusted comment must carry the
// key's global signature.
Status verify_manifest_signatures(const UpdateRelease& release, std::string_view pubkey_base64);
// Reads a manifest text into a release; the updater's error text otherwise.
Result<UpdateRelease> parse_update_manifest(std::string_view text);

// An offered update held for the updater's install command, by window label
// and resource id.
std::optional<UpdateRelease> take_pending_update(const std::string& window_label, std::uint32_t rid);
bool holds_pending_update(const std::string& window_label, std::uint32_t rid);

// The body of the updater's install command (plugin:updater|download_and_install,
// argument `rid`): finds the calling window's offered update in its table.
// Installing needs the platform's installer, which this platform does not run,
// so the answer is then kInstallUnsupported, and the update stays offered.
inline constexpr std::string_view kNoPendingUpdate = "No pending update with this rid";
inline constexpr std::string_view kInstallUnsupported = "Installing updates is not supported on this platform";
Reply install_offered_update(Call& call);

// The body of zoq_update_check, listed in settings_commands().
Reply update_check(Call& call);

namespace testing {
// Replaces the updater settings; only the test harness calls it.
void set_updater_config(UpdaterConfig config);
}  // namespace testing

}  // namespace zoq::settings
