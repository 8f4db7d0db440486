// The certificate bundle of the player: the store reader (PEM files through
// OpenSSL's X.509 parser), the export with its temporary file and rename,
// the reuse of an earlier file, and the cache and flag of the run. Calls
// core's folders and storage's file-error texts.
#include "player/ca_bundle.hpp"

#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/app.hpp"
#include "core/log.hpp"
#include "storage/file_ops.hpp"

namespace zoq::player {

// Gives the player a PEM file of the system's trusted certificates and the TLS options that point
// to it. ensure_mpv_ca_bundle drives the work: it reads the store into DER texts, filters and
// writes them to the data folder, and falls back to an earlier file when that export fails. A
// mutex guards the cached path, and this flag records whether the latest attempt had a bundle; it
// starts true, before any attempt. mpv_tls_args then turns the path, or its absence, into options
// that keep verification on.
std::atomic<bool> MPV_TLS_READY{true};

namespace {
constexpr std::string_view kLogTarget = "zoqplayer_lib::mpv_tls";
namespace fs = std::filesystem;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";

std::mutex g_bundle_mutex;
// Read and written only under g_bundle_mutex. A reused older file is not stored here, so the next
// call tries the export again.
std::optional<fs::path> g_cached_bundle;  // MPV_CA_BUNDLE: set by the first successful export

// ---- Base64 ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string& bytes) {
    std::string out;
    // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 0x3F];
    }
    // One or two bytes are left over, padded with "=" to a full group. The single byte 0x41 gives
    // the indexes 16 and 16, so the text is "QQ==".
    if (std::size_t rest = bytes.size() - i) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// Decodes Base64 text, ignoring white space; nothing when it is not Base64.
std::optional<std::string> unbase64(std::string_view text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0, pad = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad) return std::nullopt;  // data after padding
        // strchr also finds the terminating zero of the alphabet, so a zero byte in the input
        // needs its own test on the next line.
        const char* at = std::strchr(kAlphabet, c);
        if (!at || c == '\0') return std::nullopt;
        // Old bits fall off the top of the unsigned accumulator harmlessly, as fewer than 8 are
        // still pending here. For "QQ==" it holds 16, then 1040 with 12 bits; shifting right by 4
        // gives 65, the byte 0x41.
        acc = (acc << 6) | static_cast<unsigned>(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // An empty result counts as failure, so a PEM block with no body is reported as bad Base64.
    if (pad > 2 || out.empty()) return std::nullopt;
    return out;
}

// ---- store reader ----

X509* parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(cert);
        return nullptr;  // trailing bytes: not one certificate
    }
    return cert;
}

// Unparseable certificates are kept here: the export leaves them out.
bool currently_valid(const std::string& der) {
    X509* cert = parse(der);
    if (!cert) return true;
    // Needs a start in the past and an end in the future. X509_cmp_current_time returns 0 on
    // error, which fails both comparisons, so a certificate with unreadable dates is left out.
    bool valid = X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
                 X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
    X509_free(cert);
    return valid;
}

// Appends to `out` and never throws away what it has already collected. A bad block is recorded
// and skipped, while a missing end marker stops the file. Error texts carry the file name only,
// not its folder.
void read_pem_file(const fs::path& path, StoreCertificates& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        out.errors.push_back("cannot open " + path.filename().string());
        return;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string::npos) {
        std::size_t body = at + kBegin.size();
        std::size_t end = text.find(kEnd, body);
        if (end == std::string::npos) {
            out.errors.push_back("unterminated certificate in " + path.filename().string());
            return;
        }
        auto der = unbase64(std::string_view(text).substr(body, end - body));
        if (!der) out.errors.push_back("bad Base64 in " + path.filename().string());
        else if (currently_valid(*der)) out.der.push_back(std::move(*der));
        // Continues after the end marker, so text between blocks, such as comments, is ignored.
        at = end + kEnd.size();
    }
}

std::vector<fs::path> files_of(const std::string& folder, StoreCertificates& out) {
    std::vector<fs::path> files;
    std::error_code ec;
    // Uses the error-code forms so an unreadable folder does not throw while being opened or
    // advanced. A failure part-way ends the loop but keeps the files found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    if (ec) out.errors.push_back("cannot list a certificate folder");
    // Directory order is unspecified; sorting makes the order of the exported certificates
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// On failure `ec` holds the reason, which the caller logs.
bool write_all(const fs::path& path, const std::string& text, std::error_code& ec) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (!ok) ec.assign(errno ? errno : EIO, std::generic_category());
    // fclose flushes the buffered bytes, so a full disk may show up only here. The handle is
    // closed even after a failed write, and the first error is kept.
    if (std::fclose(f) != 0 && ok) {
        ec.assign(errno, std::generic_category());
        ok = false;
    }
    return ok;
}

bool is_utf8_path(const fs::path& p) { return core::is_valid_utf8(p.native()); }

}  // namespace

StoreCertificates read_system_certificates() {
    StoreCertificates out;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    // Either variable, when set and not empty, replaces the default bundle entirely, even if what
    // it names yields no certificates.
    bool overridden = (file && *file) || (dirs && *dirs);
    if (file && *file) read_pem_file(file, out);
    if (dirs && *dirs) {
        std::string_view rest = dirs;
        // Splits the folder list at colons and skips empty entries: "/a::/b" reads /a and then /b.
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string folder(rest.substr(0, colon));
            if (!folder.empty())
                for (const fs::path& f : files_of(folder, out)) read_pem_file(f, out);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (!overridden) read_pem_file(kDebianBundle, out);
    return out;
}

// Accepts DER that is exactly one certificate with a readable subject and public key.
// X509_get0_pubkey returns null for a key it cannot decode.
bool is_trust_anchor(const std::string& der) {
    X509* cert = parse(der);
    if (!cert) return false;
    bool ok = X509_get_subject_name(cert) != nullptr && X509_get0_pubkey(cert) != nullptr;
    X509_free(cert);
    return ok;
}

std::string pem_block(const std::string& der) {
    std::string text = base64(der);
    std::string out = std::string(kBegin) + "\n";
    // PEM lines hold 64 characters. A 100-byte certificate encodes to 136, giving lines of 64, 64
    // and 8.
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    out += std::string(kEnd) + "\n";
    return out;
}

// Returns the path of the new file, or nothing with any earlier bundle still in place. The input
// may hold duplicates and unusable entries.
std::optional<fs::path> export_system_ca_bundle(const fs::path& folder, const std::vector<std::string>& der) {
    std::set<std::string> seen;
    std::string output;
    std::size_t count = 0;
    for (const std::string& cert : der) {
        // Compares the exact DER bytes, so a certificate found in several store files is written
        // once.
        if (!seen.insert(cert).second) continue;
        if (!is_trust_anchor(cert)) continue;
        output += pem_block(cert);
        ++count;
    }
    // Stops before touching the disk, so an empty store does not replace an earlier good bundle.
    if (count == 0) {
        LOG_WARN("[mpv] system CA bundle: no usable certificate");
        return std::nullopt;
    }
    fs::path target = folder / kBundleFileName;
    // The temporary file sits in the target's folder because a rename must stay within one file
    // system. The process id keeps two running processes from writing to the same one.
    fs::path temp = folder / (std::string(kBundleFileName) + "." + std::to_string(getpid()) + ".tmp");
    std::error_code ec;
    // Each step runs only if the one before it succeeded. The rename comes last, so a player
    // opening the target finds the old or the new bundle, not a half-written one.
    bool ok = (fs::create_directories(folder, ec), !ec) && write_all(temp, output, ec) && (fs::rename(temp, target, ec), !ec);
    if (!ok) {
        // A separate code for the clean-up, so `ec` still holds the original failure for the log
        // line.
        std::error_code ignored;
        fs::remove(temp, ignored);
        LOG_WARN("[mpv] system CA bundle export failed ({})", storage::error_kind_text(ec));
        return std::nullopt;
    }
    LOG_INFO("[mpv] system CA bundle exported: {} certificates", count);
    return target;
}

// Checks only the shape of the file, without decoding its certificates.
std::optional<fs::path> reuse_existing_ca_bundle(const fs::path& folder) {
    fs::path path = folder / kBundleFileName;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    if (!core::is_valid_utf8(text)) return std::nullopt;
    std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
    std::string_view trimmed = last == std::string::npos ? std::string_view() : std::string_view(text).substr(0, last + 1);
    // A begin marker must be present and the text must end in the end marker, so a file cut off
    // inside a block is refused. The size test keeps the subtraction from wrapping on a short
    // text.
    bool whole = trimmed.find(kBegin) != std::string_view::npos && trimmed.size() >= kEnd.size() &&
                 trimmed.substr(trimmed.size() - kEnd.size()) == kEnd;
    if (!whole) return std::nullopt;
    return path;
}

std::optional<fs::path> ensure_mpv_ca_bundle() {
    // Held through the whole export, so simultaneous callers wait and then receive the cached path
    // instead of exporting again.
    std::lock_guard lock(g_bundle_mutex);
    if (g_cached_bundle) return g_cached_bundle;
    std::optional<fs::path> bundle;
    auto folder = core::app_local_data_dir();
    if (!folder) {
        LOG_WARN("[mpv] system CA bundle: no data folder ({})", folder.error());
    } else {
        StoreCertificates store = read_system_certificates();
        // Read errors do not stop the export; whatever certificates were read are still used.
        if (!store.errors.empty()) LOG_WARN("[mpv] system CA store: {} read errors", store.errors.size());
        bundle = export_system_ca_bundle(*folder, store.der);
        if (bundle) g_cached_bundle = bundle;
        else bundle = reuse_existing_ca_bundle(*folder);
    }
    // True for a reused file as well as a fresh export, and false when the data folder is unknown.
    MPV_TLS_READY.store(bundle.has_value());
    if (!bundle) LOG_WARN("[mpv] no CA bundle: HTTPS streams refused until the next player launch");
    return bundle;
}

std::vector<std::string> mpv_tls_args(const std::optional<fs::path>& bundle) {
    // Without a bundle, or with a path that is not UTF-8, the CA file is empty. Verification stays
    // on with nothing to trust, so HTTPS connections fail instead of going unverified.
    std::string file = bundle && is_utf8_path(*bundle) ? bundle->string() : std::string("/dev/null");
    return {"--tls-verify=yes", "--tls-ca-file=" + file};
}

namespace testing {
// Returns both the cache and the flag to their starting values, so the next ensure_mpv_ca_bundle
// exports again.
void reset_ca_bundle_state() {
    std::lock_guard lock(g_bundle_mutex);
    g_cached_bundle.reset();
    MPV_TLS_READY.store(true);
}
}  // namespace testing

}  // namespace zoq::player
