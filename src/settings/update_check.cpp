// Version order, installer-name rule, minisign checks and the manifest fetch
// of the update check. Uses the HTTP client of net/ (HTTPS only, redirects
// kept on HTTPS) and libsodium for Base64 and Ed25519.
#include "settings/update_check.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/url_parts.hpp"
#include "unicode/text.hpp"

namespace zoq::settings {
namespace {

// Fetches an update manifest over HTTPS, checks it and tells the page whether it offers a release.
// update_check sends the body through parse_update_manifest and verify_manifest_signatures before
// it asks the installed comparator; the order matters because update_version_comparator relies on
// file names in the trusted comments, which prove nothing until their signatures verify. An
// accepted release goes into a table under its window label and a new rid, where
// install_offered_update and take_pending_update find it. Configuration, comparator and table each
// have their own mutex, and no function here holds two at once.
constexpr std::string_view kLogTarget = "zoqplayer_lib::app_update";
constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::string_view kNotHttps = "Updater endpoints must use HTTPS.";
constexpr std::string_view kInvalidRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kBadPubkey = "The updater's public key is not a valid minisign public key";
constexpr std::string_view kBadSignature =
    "The update manifest's signatures do not verify with the updater's public key";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// 1,048,576 bytes, the limit handed to the fetch for the manifest's body.
constexpr std::uint64_t kManifestLimit = 1 << 20;

// The product's minisign public key (Base64 of its two-line key file).
constexpr std::string_view kProductPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUE3ODg2MTNFOEI2RTlFQwpSV1RzNmJib0U0WjQ2cWpjUDRaNTgr"
    "K0ZlOVJyeXJ3cXRVbHdXd3ZKaUIyWDVTc0RmYTkvU1ZmZQo=";
constexpr std::string_view kProductEndpoint = "https://updates.zoqplayer.app/updates/latest.json";

std::mutex g_config_mutex;
// To be reached only with g_config_mutex held. The object is never destroyed, so a thread still
// running while the process exits does not find it gone.
UpdaterConfig& config_slot() {
    static auto* c = new UpdaterConfig{{std::string(kProductEndpoint)}, std::string(kProductPubkey), {}};
    return *c;
}

std::mutex g_comparator_mutex;
// Starts empty, and update_check then answers null until install_update_comparator has been
// called. Guarded by g_comparator_mutex.
UpdateComparator& comparator_slot() {
    static auto* c = new UpdateComparator;
    return *c;
}

// ---- text helpers ----

bool is_digits(std::string_view s) {
    // The empty test is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" is a number but "01" is not, so each value has one spelling.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Numeric identifiers compare by length, then digit by digit.
int compare_digits(std::string_view a, std::string_view b) {
    // Holds only without leading zeros: "9" is below "10" because it is shorter. Working on the
    // text lets identifiers be longer than 64 bits would allow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // This also covers two releases without pre-release parts, so the two tests below see at most
    // one empty list.
    if (a == b) return 0;
    if (a.empty()) return 1;  // a release ranks above its pre-releases
    if (b.empty()) return -1;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool na = is_digits(a[i]), nb = is_digits(b[i]);
        // A numeric identifier ranks below one with letters, so "1" is below "alpha"; two numeric
        // ones compare by value, "2" below "10", and others byte by byte.
        int c = na && nb ? compare_digits(a[i], b[i]) : na ? -1 : nb ? 1 : compare_bytes(a[i], b[i]);
        if (c) return c;
    }
    // With all shared parts equal the shorter list is lower: "alpha" comes before "alpha.1".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string_view strip_zeros(std::string_view s) {
    // Stops before the last character, so "000" becomes "0" and not an empty text.
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    return s.substr(i);
}

int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Unlike pre-releases, an empty list has no case of its own and ranks lowest through the final
    // size test: 1.0.0 is below 1.0.0+1.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool na = is_digits(a[i]), nb = is_digits(b[i]);
        int c;
        if (na && nb) {
            c = compare_digits(strip_zeros(a[i]), strip_zeros(b[i]));
            // Build numbers may have leading zeros. "1" and "01" are equal in value, so the longer
            // spelling ranks higher, and 0 is left for identical lists.
            if (!c && a[i].size() != b[i].size()) c = a[i].size() < b[i].size() ? -1 : 1;
        } else {
            c = na ? -1 : nb ? 1 : compare_bytes(a[i], b[i]);
        }
        if (c) return c;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Standard Base64 with canonical padding: decoding and encoding again must
// give the same text.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    // Calling this again is harmless: it gives 1 once the library is initialised and a negative
    // value only on failure.
    if (sodium_init() < 0) return std::nullopt;
    // Decoded bytes are never more than the Base64 characters, so the text's own length is room
    // enough.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // No characters are set to be ignored and no end pointer is given, so a space or line break
    // anywhere in the text makes the decoding fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    // The encoded length includes a terminating null byte, which has to be cut off before the
    // comparison with text.
    std::string again(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(again.data(), again.size(), reinterpret_cast<const unsigned char*>(out.data()), len,
                      sodium_base64_VARIANT_ORIGINAL);
    again.resize(again.size() - 1);  // the terminator
    if (again != text) return std::nullopt;
    return out;
}

// The lines of a signature file; a carriage return before a line feed is
// part of the line end.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views into text, so the decoded string must outlive them.
    std::vector<std::string_view> out = core::split_text(text, '\n');
    for (auto& line : out)
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return out;
}

// The third line of a decoded signature, as the installer-name rule reads it.
std::optional<std::string_view> third_line(std::string_view text) {
    std::size_t first = text.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = text.find('\n', first + 1);
    // A third line needs two line feeds and at least one byte after them: "a\nb\nc" gives "c",
    // while "a\nb\n" gives nothing.
    if (second == std::string_view::npos || second + 1 >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(second + 1);
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A carriage return is dropped only when a line feed follows; at the very end of the text it
    // stays part of the line.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool signature_names_installer(std::string_view signature, std::string_view version_text) {
    auto decoded = decode_base64_strict(unicode::trim_unicode_space(signature));
    // Outer white space is trimmed first because the strict decoder would refuse it.
    if (!decoded || !core::is_valid_utf8(*decoded)) return false;
    auto line = third_line(*decoded);
    if (!line || line->size() < kTrustedPrefix.size() || line->substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
        return false;
    // The trusted comment is read as tab-separated fields. The first one starting with "file:"
    // decides alone, and a comment without one is a mismatch.
    for (std::string_view field : core::split_text(line->substr(kTrustedPrefix.size()), '\t')) {
        if (field.rfind("file:", 0) != 0) continue;
        std::string_view file = field.substr(5);
        // The closing underscore keeps one version from matching the start of another: the prefix
        // for 1.2.1 does not fit a file of 1.2.10.
        const std::string prefix = std::string(core::kProductName) + "_" + std::string(version_text) + "_";
        return file.size() >= prefix.size() && file.substr(0, prefix.size()) == prefix;
    }
    return false;
}

// The key of a minisign public key file: "Ed", an 8-byte key id, 32 bytes.
struct PublicKey {
    std::string key_id;
    std::string key;
};

std::optional<PublicKey> read_public_key(std::string_view pubkey_base64) {
    auto file = decode_base64_strict(unicode::trim_unicode_space(pubkey_base64));
    if (!file) return std::nullopt;
    auto lines = lines_of(*file);
    if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return std::nullopt;
    auto raw = decode_base64_strict(lines[1]);
    // 2 + 8 + 32 = 42 bytes. With the size fixed here, the text from offset 10 is exactly the 32
    // key bytes that the verification reads without a length.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    return PublicKey{raw->substr(2, 8), raw->substr(10)};
}

// A minisign signature file: its signature's key id must be ours and the
// global signature must cover the signature and the trusted comment.
bool trusted_comment_verifies(std::string_view signature, const PublicKey& pk) {
    auto decoded = decode_base64_strict(unicode::trim_unicode_space(signature));
    if (!decoded) return false;
    auto lines = lines_of(*decoded);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() < 4 || lines[2].rfind(kTrustedPrefix, 0) != 0) return false;
    auto sig = decode_base64_strict(lines[1]);
    auto global = decode_base64_strict(lines[3]);
    // 74 bytes are the 2-byte algorithm, the 8-byte key id and a 64-byte signature. The global one
    // is a bare signature, and its size must be right because the verify call takes no length for
    // it.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return false;
    // Minisign writes "Ed" for a signature over the file itself and "ED" for one over its hash.
    // Either will do, as only the global signature is verified here.
    if ((sig->compare(0, 2, "Ed") != 0 && sig->compare(0, 2, "ED") != 0) || sig->substr(2, 8) != pk.key_id) return false;
    // The signed message is the 64 signature bytes followed by the comment without its prefix.
    // This ties the two together: a comment moved over from another signature no longer verifies.
    std::string signed_text = sig->substr(10) + std::string(lines[2].substr(kTrustedPrefix.size()));
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                       reinterpret_cast<const unsigned char*>(pk.key.data())) == 0;
}

// ---- the resource table of offered updates ----

std::mutex g_resources_mutex;
// Keyed by window label and rid together, so a rid handed to one window is not found from another.
// Guarded by g_resources_mutex.
std::map<std::pair<std::string, std::uint32_t>, UpdateRelease>& resources() {
    static auto* r = new std::map<std::pair<std::string, std::uint32_t>, UpdateRelease>;
    return *r;
}
// Atomic, so checks running at the same time draw different rids without taking a lock.
std::atomic<std::uint32_t> g_next_rid{1};

Result<net::HttpClient> manifest_client(const UpdaterConfig& config) {
    net::ClientOptions options;
    options.connect_timeout_s = 10;
    options.total_timeout_s = 30;
    options.ca_file = config.ca_file;
    auto limit = net::limited_redirects(5);
    // A returned text refuses the redirect. The scheme is tested first, then the limit of five
    // decides; limit is captured by value because the callback outlives this function.
    options.redirects = [limit](const std::vector<std::string>& visited,
                                const std::string& target) -> std::optional<std::string> {
        if (target.rfind("https://", 0) != 0) return std::string("redirect away from HTTPS");
        return limit(visited, target);
    };
    return net::build_client(options);
}

}  // namespace

Reply update_check(Call& call) {
    // Copied under the lock, so the mutex is free during a fetch that may take up to 30 seconds.
    UpdaterConfig config;
    {
        std::lock_guard<std::mutex> lock(g_config_mutex);
        config = config_slot();
    }
    if (config.endpoints.empty()) return fail(std::string(kNoEndpoints));
    // Only the first endpoint is asked; further ones are not tried when it fails.
    const std::string& endpoint = config.endpoints.front();
    auto parsed_url = net::parse_url(endpoint);
    if (!parsed_url || parsed_url->scheme != "https") return fail(std::string(kNotHttps));
    // Tested before the fetch, so an unusable key gets its own error without any network traffic.
    // verify_manifest_signatures reads the key again for itself.
    if (!read_public_key(config.pubkey)) return fail(std::string(kBadPubkey));
    auto client = manifest_client(config);
    if (!client) return client.err();

    auto response = client->fetch(net::Request(endpoint), kManifestLimit);
    if (!response) return fail("Network error: " + response.error().text());
    if (response->head.status < 200 || response->head.status > 299) return fail(std::string(kInvalidRelease));
    auto release = parse_update_manifest(response->body);
    if (!release) return release.err();
    if (Status verified = verify_manifest_signatures(*release, config.pubkey); !verified) return verified.err();

    // core::kVersion has to be a text that parse_semver accepts, as the result is used directly.
    SemVer current = *parse_semver(core::kVersion);
    // Copied out and called after the lock is released, so a comparator that takes time or
    // installs another one does not block on this mutex.
    UpdateComparator comparator;
    {
        std::lock_guard<std::mutex> lock(g_comparator_mutex);
        comparator = comparator_slot();
    }
    // Null tells the page that there is nothing to offer; it also stands for a release the
    // comparator turned down.
    if (!comparator || !comparator(current, *release)) return Json(nullptr);

    // install_offered_update works out its label in the same way, with the same "main" fallback;
    // the two must agree or the offer is not found.
    const std::string label = call.webview ? call.webview->window_label() : std::string("main");
    std::uint32_t rid = g_next_rid.fetch_add(1);
    Json out = Json::object();
    out["rid"] = rid;
    out["currentVersion"] = semver_text(current);
    out["version"] = semver_text(release->version);
    out["date"] = nullptr;
    out["body"] = release->notes ? Json(*release->notes) : Json(nullptr);
    // The reply is filled from the release before the table takes it over by move below.
    out["rawJson"] = release->raw;
    {
        std::lock_guard<std::mutex> lock(g_resources_mutex);
        resources().emplace(std::make_pair(label, rid), std::move(*release));
    }
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The variable does not hide the namespace of the same name: before "::" only namespaces and
    // types are looked up, so core::split_text still resolves.
    std::string_view core = text;
    // The build part is cut off first because it may contain a hyphen: in "1.2.3+a-b", looking for
    // the hyphen first would take "b" for a pre-release.
    std::size_t plus = core.find('+');
    if (plus != std::string_view::npos) {
        for (std::string_view id : core::split_text(core.substr(plus + 1), '.')) {
            if (!valid_identifier(id)) return std::nullopt;
            v.build.emplace_back(id);
        }
        core = core.substr(0, plus);
    }
    std::size_t dash = core.find('-');
    if (dash != std::string_view::npos) {
        for (std::string_view id : core::split_text(core.substr(dash + 1), '.')) {
            // Numeric pre-release identifiers may not have leading zeros, though build identifiers
            // may: "1.0.0-01" is refused and "1.0.0+01" accepted.
            if (!valid_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
            v.pre.emplace_back(id);
        }
        core = core.substr(0, dash);
    }
    auto parts = core::split_text(core, '.');
    // Exactly three numbers are needed: "1.2" fails here, and "v1.2.3" fails in parse_number.
    if (parts.size() != 3) return std::nullopt;
    auto a = parse_number(parts[0]), b = parse_number(parts[1]), c = parse_number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::string semver_text(const SemVer& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    // An empty list adds nothing, not even its lead character, so the text of a parsed version is
    // again the text it came from.
    auto join = [&](const std::vector<std::string>& ids, char lead) {
        if (ids.empty()) return;
        out.push_back(lead);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) out.push_back('.');
            out += ids[i];
        }
    };
    join(v.pre, '-');
    join(v.build, '+');
    return out;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (int c = compare_pre(a.pre, b.pre)) return c;
    // Build parts decide when all else is equal, so 1.2.3+2 counts as newer than 1.2.3+1, although
    // SemVer's own precedence ignores them.
    return compare_build(a.build, b.build);
}

bool check_update_installer_name(const UpdateRelease& release) {
    const std::string version = semver_text(release.version);
    // An empty "platforms" object gives a release without entries; it is turned down here instead
    // of passing for want of a mismatch.
    bool ok = !release.entries.empty();
    for (const UpdateEntry& entry : release.entries) {
        if (!ok) break;
        // Each entry has to name the announced version, not only the one for this platform; the
        // loop ends at the first that does not.
        ok = signature_names_installer(entry.signature, version);
    }
    if (!ok) LOG_WARN("[Update] Version {} announced, but its signature is for another installer: ignored", version);
    return ok;
}

bool update_version_comparator(const SemVer& current, const UpdateRelease& release) {
    // The same or an older version ends here, so the warning about a foreign installer is logged
    // only for versions that are really newer.
    if (compare_semver(release.version, current) <= 0) return false;
    return check_update_installer_name(release);
}

void install_update_comparator(UpdateComparator comparator) {
    std::lock_guard<std::mutex> lock(g_comparator_mutex);
    // Replaces the earlier comparator; an empty one makes update_check answer null from then on.
    comparator_slot() = std::move(comparator);
}

UpdaterConfig updater_config() {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    return config_slot();
}

Status verify_manifest_signatures(const UpdateRelease& release, std::string_view pubkey_base64) {
    auto pk = read_public_key(pubkey_base64);
    if (!pk) return fail(std::string(kBadPubkey));
    // One entry that does not verify refuses the whole manifest, whichever platform it is for.
    for (const UpdateEntry& entry : release.entries)
        if (!trusted_comment_verifies(entry.signature, *pk)) return fail(std::string(kBadSignature));
    return {};
}

Result<UpdateRelease> parse_update_manifest(std::string_view text) {
    // The manifest is copied into the offer's reply, and copying or writing
    // out a value recurses once per level: containers nested deeper than a
    // command's arguments may be are refused while parsing, so that no copy
    // of this document recurses without bound. The callback's depth counts
    // the containers around the one that opens (0 for the document itself,
    // level 1).
    bool too_deep = false;
    auto bound_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // Depth counts from 0, so with a limit of 3 the depths 0 to 2 may open and depth 3, the
        // fourth level, is refused.
        if (opens && static_cast<std::size_t>(depth) >= core::kMaxArgDepth) {
            too_deep = true;
            // Returning false only drops this container and parsing goes on, so the flag is what
            // keeps a document with a piece missing from being taken as complete.
            return false;
        }
        return true;
    };
    // The last argument turns exceptions off: malformed text gives a discarded value, tested
    // below.
    Json doc = Json::parse(text.begin(), text.end(), bound_depth, false);
    if (too_deep) LOG_WARN("[Update] Manifest nested deeper than {} levels: refused", core::kMaxArgDepth);
    if (too_deep || doc.is_discarded() || !doc.is_object()) return fail(std::string(kInvalidRelease));
    UpdateRelease release;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return fail(std::string(kInvalidRelease));
    auto parsed = parse_semver(version->get<std::string>());
    if (!parsed) return fail(std::string(kInvalidRelease));
    release.version = std::move(*parsed);
    // Notes are optional; a value that is not a string is passed over without refusing the
    // manifest.
    if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string()) release.notes = notes->get<std::string>();
    auto read_entry = [](const Json& e, std::string platform) -> std::optional<UpdateEntry> {
        if (!e.is_object()) return std::nullopt;
        auto url = e.find("url");
        auto sig = e.find("signature");
        if (url == e.end() || !url->is_string() || sig == e.end() || !sig->is_string()) return std::nullopt;
        return UpdateEntry{std::move(platform), url->get<std::string>(), sig->get<std::string>()};
    };
    // Two layouts are accepted: a "platforms" object with one entry per platform, or a single url
    // and signature at the top level, kept under an empty platform name.
    if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
        if (!platforms->is_object()) return fail(std::string(kInvalidRelease));
        release.has_platforms = true;
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            auto entry = read_entry(it.value(), it.key());
            // One malformed entry refuses the manifest, even if the others are complete.
            if (!entry) return fail(std::string(kInvalidRelease));
            release.entries.push_back(std::move(*entry));
        }
    } else {
        auto entry = read_entry(doc, "");
        if (!entry) return fail(std::string(kInvalidRelease));
        release.entries.push_back(std::move(*entry));
    }
    // Moved last, because the lookups above point into doc.
    release.raw = std::move(doc);
    return release;
}

std::optional<UpdateRelease> take_pending_update(const std::string& window_label, std::uint32_t rid) {
    std::lock_guard<std::mutex> lock(g_resources_mutex);
    auto it = resources().find({window_label, rid});
    if (it == resources().end()) return std::nullopt;
    // Moved out before the erase destroys the stored release. A second call with the same rid
    // finds nothing.
    UpdateRelease out = std::move(it->second);
    resources().erase(it);
    return out;
}

bool holds_pending_update(const std::string& window_label, std::uint32_t rid) {
    std::lock_guard<std::mutex> lock(g_resources_mutex);
    return resources().count({window_label, rid}) != 0;
}

// The offered update stays in the table: the banner's retry asks again with
// the same rid and must hear the same answer.
Reply install_offered_update(Call& call) {
    const std::string label = call.webview ? call.webview->window_label() : std::string("main");
    // Either way the reply is an error; the lookup decides which text the page gets.
    if (!holds_pending_update(label, call.u32("rid"))) return fail(std::string(kNoPendingUpdate));
    return fail(std::string(kInstallUnsupported));
}

namespace testing {
void set_updater_config(UpdaterConfig config) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    // Replaces the configuration as a whole; a check already under way keeps the copy it took.
    config_slot() = std::move(config);
}
}  // namespace testing

}  // namespace zoq::settings
