// The player's certificate bundle: the system's trusted root certificates
// exported once per run as "mpv-cacerts.pem" in the local application
// folder (written to a temporary file and renamed), an earlier bundle reused
// when the export fails, and MPV_TLS_READY, which tells the page whether
// the last player start got a bundle. Without a bundle the player is given
// /dev/null as its certificate file, so every HTTPS stream fails closed.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zoq::player {

inline constexpr std::string_view kBundleFileName = "mpv-cacerts.pem";

// True when the process starts; set by every preparation not answered from the cache.
extern std::atomic<bool> MPV_TLS_READY;

// The system certificate store: every certificate (DER) of SSL_CERT_FILE
// and of the folders of SSL_CERT_DIR when either is set, else of Debian's
// /etc/ssl/certs/ca-certificates.crt, keeping those whose validity covers
// the present; and, apart, what could not be read.
struct StoreCertificates {
    std::vector<std::string> der;
    std::vector<std::string> errors;
};
StoreCertificates read_system_certificates();

// Whether DER bytes read as a certificate usable as a trust anchor.
bool is_trust_anchor(const std::string& der);

// One PEM block: BEGIN line, Base64 in lines of 64, END line, each ending in LF.
std::string pem_block(const std::string& der);

// Writes the deduplicated, readable certificates into folder/mpv-cacerts.pem;
// the path, or nothing (logged) when none is usable or the file work fails.
std::optional<std::filesystem::path> export_system_ca_bundle(const std::filesystem::path& folder,
                                                             const std::vector<std::string>& der);
// folder/mpv-cacerts.pem when it holds a BEGIN line and ends with an END line.
std::optional<std::filesystem::path> reuse_existing_ca_bundle(const std::filesystem::path& folder);

// Prepares the bundle for a player start (serialised; cached after the
// first successful export of the run) and updates MPV_TLS_READY.
std::optional<std::filesystem::path> ensure_mpv_ca_bundle();

// "--tls-verify=yes", "--tls-ca-file=" + the path (or /dev/null when there
// is none or it is not valid UTF-8 text).
std::vector<std::string> mpv_tls_args(const std::optional<std::filesystem::path>& bundle);

namespace testing {
// Forgets the cached bundle and sets MPV_TLS_READY back to true.
void reset_ca_bundle_state();
}  // namespace testing

}  // namespace zoq::player
