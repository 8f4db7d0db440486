// Database names, folders and paths, and the registry of database files held
// open by this process. Pure functions over the compiled name patterns and
// the file system's metadata; nothing here creates, changes or deletes a file
// except remove_stale_companions. Calls RE2 and the sanitiser.
#include "storage/db_files.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/log.hpp"
#include "storage/file_ops.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "storage/log_target.hpp"

namespace zoq::storage {
namespace {
// The leading ^ and the $ that each caller puts in its suffix anchor the pattern at both ends.
// matches relies on this, because it searches for the pattern anywhere in the name.
std::string with_uuid(std::string_view prefix, std::string_view suffix) {
    return std::string("^") + std::string(prefix) + std::string(UUID_PATTERN) + std::string(suffix);
}

// Compiles a name pattern; one that does not compile is a programming error.
std::unique_ptr<RE2> compile_name_pattern(const std::string& pattern) {
    RE2::Options options;
    // RE2 would otherwise log the error itself; the fprintf below reports it once, just before the
    // abort.
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
        std::fprintf(stderr, "name pattern does not compile: %s\n", re->error().c_str());
        std::abort();
    }
    return re;
}

bool matches(const RE2& re, std::string_view name) {
    // PartialMatch accepts a hit inside a longer text, so a pattern without ^ and $ would let
    // through names with extra text around them. The StringPiece carries the length, so the name
    // needs no terminating zero.
    return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace

const std::string ACCOUNT_DB_NAME_PATTERN = with_uuid("zoqplayer_", "\\.db$");
const std::string INDEX_DB_NAME_PATTERN = with_uuid("zoqidx_", "\\.db$");
const std::string SOURCE_DB_NAME_PATTERN =
    std::string("^zoqcat_") + std::string(UUID_PATTERN) + "_" + std::string(UUID_PATTERN) + "\\.db$";

// Compiled on first use, shared by all threads.
bool is_account_db_name(std::string_view name) {
    static const auto re = compile_name_pattern(ACCOUNT_DB_NAME_PATTERN);
    return matches(*re, name);
}
bool is_index_db_name(std::string_view name) {
    static const auto re = compile_name_pattern(INDEX_DB_NAME_PATTERN);
    return matches(*re, name);
}
bool is_source_db_name(std::string_view name) {
    static const auto re = compile_name_pattern(SOURCE_DB_NAME_PATTERN);
    return matches(*re, name);
}

std::string invalid_db_name_text(std::string_view name) {
    return "Invalid database name rejected: " + std::string(name);
}

Status validate_db_name(std::string_view name) {
    // Index names match neither pattern, so connect_database and resolve_db_path, which both come
    // through here, refuse them.
    if (is_source_db_name(name) || is_account_db_name(name)) return {};
    return fail(invalid_db_name_text(name));
}

std::optional<std::string> index_db_name(std::string_view account_db_name) {
    if (!is_account_db_name(account_db_name)) return std::nullopt;
    constexpr std::string_view prefix = "zoqplayer_";
    constexpr std::string_view suffix = ".db";
    // An account name has 10 + 36 + 3 = 49 characters, so this takes 49 - 10 - 3 = 36 from
    // position 10, exactly the UUID. The check above keeps the subtraction from wrapping on a
    // short name.
    auto uuid = account_db_name.substr(prefix.size(), account_db_name.size() - prefix.size() - suffix.size());
    return "zoqidx_" + std::string(uuid) + ".db";
}

bool is_source_catalog_of(std::string_view prefix, std::string_view name) {
    // substr cuts its length to what the name holds, so a name shorter than the prefix compares
    // unequal and does not throw.
    return name.substr(0, prefix.size()) == prefix && is_source_db_name(name);
}

fs::path app_data_dir(const core::App&) {
    auto dir = core::app_config_dir();
    if (!dir) {
        std::fprintf(stderr, "Failed to get app data dir: %s\n", dir.error().c_str());
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers, hence the explicit flush before it.
        std::_Exit(101);
    }
    return *dir;
}

fs::path deletion_marker_path(const fs::path& folder, std::string_view name) {
    return folder / (std::string(name) + ".delete-pending");
}

std::array<std::string, 3> db_file_names(std::string_view name) {
    std::string n(name);
    return {n, n + "-wal", n + "-shm"};
}

bool is_deletion_pending(const fs::path& db_path) {
    if (!db_path.has_filename()) return false;
    std::string name = db_path.filename().string();
    if (!core::is_valid_utf8(name) || !is_source_db_name(name)) return false;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link under the marker's name still
    // counts as a marker. A status that cannot be read counts as no marker.
    auto st = fs::symlink_status(deletion_marker_path(db_path.parent_path(), name), ec);
    return !ec && fs::exists(st);
}

Result<fs::path> resolve_db_path(const fs::path& folder, std::string_view name) {
    // The check must come before the join: the anchored patterns admit no slash, so an accepted
    // name always stays directly inside the folder.
    ZOQ_TRY(validate_db_name(name));
    fs::path path = folder / std::string(name);
    if (is_deletion_pending(path)) return fail(std::string(kSourceCatalogDeleted));
    return path;
}

std::vector<std::string> list_source_catalogs(const fs::path& folder, std::string_view account_db_name) {
    std::vector<std::string> names;
    if (!is_account_db_name(account_db_name)) return names;
    // 10 is the length of "zoqplayer_" and 13 adds the 3 of ".db": a 49-character name gives the
    // 36 of the UUID.
    auto uuid = account_db_name.substr(10, account_db_name.size() - 13);
    std::string prefix = "zoqcat_" + std::string(uuid) + "_";
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return names;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!core::is_valid_utf8(name)) continue;
        constexpr std::string_view copy_tmp = ".copy-tmp";
        // Dropping the suffix before the name test turns "<name>.db.copy-tmp" into "<name>.db".
        // Companions such as "<name>.db-wal" keep their ending and fail the test, since the
        // pattern must end in ".db".
        if (name.size() >= copy_tmp.size() &&
            std::string_view(name).substr(name.size() - copy_tmp.size()) == copy_tmp)
            name.resize(name.size() - copy_tmp.size());
        if (is_source_catalog_of(prefix, name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    // A catalogue and its interrupted copy give the same name twice. unique drops only
    // neighbouring repeats, so the sort has to come first.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// ---- held files ----

namespace {
std::mutex g_held_mutex;
// Maps each key to its number of live leases; access it only under g_held_mutex. The map is never
// destroyed, so a lease that ends during process exit still finds it.
std::unordered_map<std::string, int>& held_files() {
    static auto* held = new std::unordered_map<std::string, int>();
    return *held;
}

// Brings different spellings of a path, relative or through links, to one key, so that a lease and
// a later deletion check meet on the same entry. weakly_canonical also accepts a file that does
// not exist yet; if it fails, the path is only tidied as text.
std::string held_key(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) p = path;
    fs::path canon = fs::weakly_canonical(p, ec);
    return (ec ? p.lexically_normal() : canon).string();
}

}  // namespace

// The key is computed before the lock is taken, so file system calls do not hold up other threads.
// Several leases on one file add up in the count.
HeldFileLease::HeldFileLease(const fs::path& db_path) : key_(held_key(db_path)) {
    std::lock_guard<std::mutex> lock(g_held_mutex);
    ++held_files()[key_];
}

HeldFileLease::~HeldFileLease() {
    // An empty key marks a lease that was default-constructed or moved from and has nothing to
    // give back.
    if (key_.empty()) return;
    std::lock_guard<std::mutex> lock(g_held_mutex);
    auto it = held_files().find(key_);
    // The entry goes when its last lease ends, because is_db_file_held tests only whether the key
    // is present, not its count.
    if (it != held_files().end() && --it->second <= 0) held_files().erase(it);
}

HeldFileLease::HeldFileLease(HeldFileLease&& other) noexcept : key_(std::move(other.key_)) {
    // A moved-from string need not be empty; without the clear, both leases could unregister the
    // same file.
    other.key_.clear();
}

HeldFileLease& HeldFileLease::operator=(HeldFileLease&& other) noexcept {
    if (this != &other) {
        // Takes over the old key and unregisters it at the end of this block. If both leases name
        // the same file, the count falls from 2 to 1 and the file stays held.
        HeldFileLease dropped(std::move(*this));
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

bool is_db_file_held(const fs::path& path) {
    std::string key = held_key(path);
    std::lock_guard<std::mutex> lock(g_held_mutex);
    const auto& held = held_files();
    if (held.count(key)) return true;
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        // For a held "x.db", the key "x.db-wal" loses its 4-character suffix and finds "x.db", so
        // the companion counts as held too.
        if (key.size() > suffix.size() && std::string_view(key).substr(key.size() - suffix.size()) == suffix &&
            held.count(key.substr(0, key.size() - suffix.size())))
            return true;
    }
    return false;
}

std::error_code delete_file(const fs::path& path) {
    // Linux would unlink an open file without complaint, so the registry is asked first and a held
    // file is reported as EBUSY. A file that is already gone counts as deleted.
    if (is_db_file_held(path)) return std::error_code(EBUSY, std::generic_category());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category());
    return {};
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    return !ec && fs::exists(st);
}

std::string os_error_text(const std::error_code& ec) {
    // For example, ENOENT gives "No such file or directory (os error 2)".
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
}

std::string_view error_kind_text(const std::error_code& ec) {
    struct Kind {
        int code;
        std::string_view text;
    };
    static constexpr Kind kKinds[] = {
        {EACCES, "permission denied"},        {EPERM, "permission denied"},
        {ENOENT, "entity not found"},         {EBUSY, "resource busy"},
        {EISDIR, "is a directory"},           {ENOTDIR, "not a directory"},
        {EROFS, "read-only filesystem or storage medium"},
        {EEXIST, "entity already exists"},    {ENOSPC, "no storage space"},
        {ETXTBSY, "executable file busy"},    {EINTR, "operation interrupted"},
        {ENAMETOOLONG, "invalid filename"},   {EIO, "uncategorized error"},
    };
    // The first row with the same code wins; a code not in the table gets the same text as EIO.
    for (const auto& k : kKinds)
        if (k.code == ec.value()) return k.text;
    return "uncategorized error";
}

Status remove_stale_companions(const fs::path& db_path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path companion = db_path;
        companion += suffix;
        // Links are not followed, so a dangling link with the companion's name is removed as well.
        if (!entry_exists(companion)) continue;
        // Going through delete_file means that a companion of a database still open in this
        // process gives EBUSY and stays in place. The first failure ends the loop, so "-shm" is
        // not tried after "-wal" fails.
        if (auto ec = delete_file(companion)) {
            return fail(core::sanitize_error_message("Failed to remove the leftover " + companion.filename().string() +
                                               " of a new database: " + os_error_text(ec)));
        }
        LOG_INFO("[Storage] Reste d'une ancienne base supprimé avant la création : {}",
                 companion.filename().string());
    }
    return {};
}

}  // namespace zoq::storage
