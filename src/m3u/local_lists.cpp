// Device playlist upload (see local_lists.hpp). Every file of the folder is
// reached through the folder's descriptor (openat, fstatat, renameat,
// unlinkat) with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW, so a link put in place of
// the folder or of a list is refused instead of followed. Calls storage for
// the folder lock and the text of error kinds.
#include "m3u/local_lists.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/text.hpp"
#include "storage/db_files.hpp"
#include "storage/file_ops.hpp"

namespace zoq::m3u {
namespace {


// A descriptor closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // Leaves the source at -1, so its destructor closes nothing and the descriptor keeps a single
    // owner.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the very descriptor it is about to keep.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    // Descriptor 0 is valid, so the test is against negative values and not against zero.
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

core::Err io_error(int error) { return fail(local_list_io_error(std::error_code(error, std::generic_category()))); }

// The lists folder as a descriptor; a link in its place is refused.
Result<Fd> open_lists_dir(const fs::path& lists_dir, bool follow_link = false) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = ::open(lists_dir.c_str(), flags);
    if (fd < 0) {
        // Opening a link with these flags can fail as ELOOP or ENOTDIR, and ENOTDIR is also what a
        // plain file gives. The lstat tells the two apart, so that only a link gets the link text.
        if (errno == ELOOP || (errno == ENOTDIR && !follow_link)) {
            struct stat st{};
            if (::lstat(lists_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(std::string(kUnexpectedLink));
        }
        return io_error(errno);
    }
    return Fd(fd);
}

// Fails with the link text when the entry exists and is a symbolic link.
Status refuse_link_at(int dir, const std::string& name) {
    struct stat st{};
    // A missing entry, or one that can't be examined, passes here; the caller's next call on the
    // name reports that error.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(std::string(kUnexpectedLink));
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take fewer bytes than asked, so the loop goes on with what is left until
        // nothing remains.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Gives -1 for anything outside the alphabet, "=" included, so padding in a wrong place is refused
// like any other bad character.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Stem and extension of a file name as the pruning sees them: the extension
// is the text after the last "." unless that dot starts the name.
bool split_name(std::string_view name, std::string_view& stem, std::string_view& ext) {
    std::size_t dot = name.rfind('.');
    // ".part" has no stem and is not split, so the pruning leaves it alone; "a.b.m3u" gives "a.b"
    // and "m3u".
    if (dot == std::string_view::npos || dot == 0) return false;
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
    return true;
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                           nanoseconds(st.st_mtim.tv_nsec)));
}

// Removes stale unfinished uploads and, with keep_recent, all but the three newest finished lists.
// The files of current_id are neither removed nor counted. Failures are ignored: what can't be
// examined or deleted stays.
void prune_at(int dir, std::string_view current_id, bool keep_recent) {
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and the caller's dir stays open. A duplicate shares its read position with the original,
    // hence the rewind before reading.
    int listing = ::dup(dir);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    ::rewinddir(d);
    const auto now = std::chrono::system_clock::now();
    struct Finished {
        std::chrono::system_clock::time_point mtime;
        std::string name;
    };
    std::vector<Finished> finished;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;  // folders, links and the like stay
        std::string_view stem, ext;
        if (!split_name(name, stem, ext) || !core::is_valid_utf8(ext)) continue;
        // A stem that is not valid UTF-8 becomes empty and so can't match a 32-character id; the
        // file is still pruned by its extension.
        if (!core::is_valid_utf8(stem)) stem = {};
        if (stem == current_id) continue;
        if (ext == "m3u") {
            finished.push_back({mtime_of(st), std::string(name)});
        } else if (ext == "part") {
            const auto mtime = mtime_of(st);
            // A time in the future counts as fresh. The age is cut to whole seconds before
            // comparing: 3600.9 s gives 3600 and the file stays, 3601 s removes it.
            if (mtime < now &&
                std::chrono::duration_cast<std::chrono::seconds>(now - mtime) > std::chrono::seconds(3600))
                ::unlinkat(dir, e->d_name, 0);
        }
    }
    ::closedir(d);
    if (!keep_recent || finished.size() < 4) return;
    std::sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) {
        // Equal times fall back to the name, so the choice doesn't depend on the order of the
        // directory listing.
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
    });
    // Oldest first, sparing the last three: with five lists, indexes 0 and 1 go. Adding 3 to i
    // avoids an unsigned subtraction that could wrap.
    for (std::size_t i = 0; i + 3 < finished.size(); ++i) ::unlinkat(dir, finished[i].name.c_str(), 0);
}

fs::path lists_dir_of(const fs::path& data_dir) { return data_dir / std::string(kLocalListsFolder); }

}  // namespace

Status validate_local_list_id(std::string_view id) {
    // The id becomes a file name, so this check must come before any path is built. Lowercase hex
    // leaves no room for a slash or a dot, which keeps the name inside the folder.
    if (id.size() != 32) return fail(std::string(kInvalidLocalListId));
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(std::string(kInvalidLocalListId));
    return {};
}

Result<fs::path> local_list_part_path(const fs::path& data_dir, std::string_view id) {
    ZOQ_TRY(validate_local_list_id(id));
    return lists_dir_of(data_dir) / (std::string(id) + ".part");
}

Result<fs::path> local_list_path(const fs::path& data_dir, std::string_view id) {
    ZOQ_TRY(validate_local_list_id(id));
    return lists_dir_of(data_dir) / (std::string(id) + ".m3u");
}

std::string local_list_io_error(const std::error_code& ec) {
    return "local list: " + std::string(storage::error_kind_text(ec));
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    // Empty text passes and decodes to an empty string, since the loop doesn't run.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            // Padding counts only in the last two places of the last group; elsewhere "=" reaches
            // base64_value and fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. "TWE=" has 19, 22, 4 and a padding 0, so n is 0x4D6100:
        // the bytes 0x4D and 0x61 come out, and the zero low byte passes the padding check.
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        out += static_cast<char>(n >> 16);
        if (pad == 2) {
            // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, so one byte
            // has a single accepted spelling.
            if (n & 0xFFFF) return std::nullopt;  // bits beyond the last byte must be zero
            break;
        }
        out += static_cast<char>((n >> 8) & 0xFF);
        if (pad == 1) {
            if (n & 0xFF) return std::nullopt;
            break;
        }
        out += static_cast<char>(n & 0xFF);
    }
    return out;
}

Result<std::uint64_t> write_local_list_chunk(const fs::path& data_dir, std::string_view id, std::uint64_t offset,
                                             std::string_view data) {
    // The limit is on the base64 text, and is tested before any decoding work.
    if (data.size() > kMaxChunkText) return fail("chunk too large");
    auto bytes = decode_base64_strict(data);
    if (!bytes) return fail("invalid chunk");
    ZOQ_TRY(validate_local_list_id(id));
    const std::string part = std::string(id) + ".part";
    const fs::path lists_dir = lists_dir_of(data_dir);

    // Held from the size check to the end of the write, so two calls under this lock can't both
    // match the same offset and append twice.
    std::lock_guard<std::mutex> lock(storage::LOCAL_LISTS_LOCK);
    Fd file;
    Fd dir;
    // Offset 0 starts the upload afresh, dropping an earlier part of the same id. Later chunks
    // don't create the folder or the file, so both must already exist.
    if (offset == 0) {
        std::error_code ec;
        fs::create_directories(lists_dir, ec);
        if (ec) return fail(local_list_io_error(ec));
        auto opened = open_lists_dir(lists_dir);
        if (!opened) return opened.err();
        dir = std::move(opened).value();
        // Finished lists are spared here; they are thinned out only once a new list is complete.
        prune_at(dir.get(), id, false);
        // The old part has to go first because O_EXCL below fails on an existing name. Having none
        // is the normal case.
        if (::unlinkat(dir.get(), part.c_str(), 0) != 0 && errno != ENOENT) return io_error(errno);
        int fd = ::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return io_error(errno);
        file = Fd(fd);
    } else {
        auto opened = open_lists_dir(lists_dir);
        if (!opened) return opened.err();
        dir = std::move(opened).value();
        ZOQ_TRY(refuse_link_at(dir.get(), part));
        int fd = ::openat(dir.get(), part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Catches a link put in place between the check above and this open.
            if (errno == ELOOP) return fail(std::string(kUnexpectedLink));
            return io_error(errno);
        }
        file = Fd(fd);
        struct stat st{};
        if (::fstat(file.get(), &st) != 0) return io_error(errno);
        // The offset must equal the bytes already stored. With 3000 stored, 3000 is accepted,
        // while a repeated 2000 or a skipped-ahead 4000 fails and leaves the file as it was.
        if (static_cast<std::uint64_t>(st.st_size) != offset) return fail("chunk out of order");
    }
    const std::uint64_t total = offset + bytes->size();
    // Exactly the limit is allowed. Going over it deletes the part, so the upload can only begin
    // again at 0.
    if (total > kMaxLocalListBytes) {
        file.reset();
        ::unlinkat(dir.get(), part.c_str(), 0);
        return fail("list too large");
    }
    ZOQ_TRY(write_all(file.get(), *bytes));
    // This is the offset the next chunk must carry.
    return total;
}

Status finish_local_list(const fs::path& data_dir, std::string_view id) {
    ZOQ_TRY(validate_local_list_id(id));
    const std::string part = std::string(id) + ".part";
    const std::string list = std::string(id) + ".m3u";

    std::lock_guard<std::mutex> lock(storage::LOCAL_LISTS_LOCK);
    auto opened = open_lists_dir(lists_dir_of(data_dir));
    if (!opened) return opened.err();
    const int dir = opened->get();
    ZOQ_TRY(refuse_link_at(dir, part));
    ZOQ_TRY(refuse_link_at(dir, list));
    struct stat st{};
    if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error(errno);
    if (st.st_size == 0) {
        ::unlinkat(dir, part.c_str(), 0);
        return fail("empty list");
    }
    // The rename stays within one folder, so the list appears under its final name in one step,
    // replacing an earlier list of the same id.
    if (::renameat(dir, part.c_str(), dir, list.c_str()) != 0) return io_error(errno);
    // Runs after the rename, when the new list is in place. As its id is left out of the count, it
    // stays along with up to three others.
    prune_at(dir, id, true);
    return {};
}

Status abort_local_list(const fs::path& data_dir, std::string_view id) {
    ZOQ_TRY(validate_local_list_id(id));
    const std::string part = std::string(id) + ".part";
    std::lock_guard<std::mutex> lock(storage::LOCAL_LISTS_LOCK);
    // No link check: unlinking a name removes the link, never what it points to.
    Fd dir(::open(lists_dir_of(data_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without a folder there is nothing to abort, which counts as success, as does a missing part
    // below. Aborting twice is therefore no error.
    if (!dir) return errno == ENOENT ? Status() : Status(io_error(errno));
    if (::unlinkat(dir.get(), part.c_str(), 0) != 0 && errno != ENOENT) return io_error(errno);
    return {};
}

void prune_local_lists(const fs::path& lists_dir, std::string_view current_id, bool keep_recent) {
    Fd dir(::open(lists_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that is missing, is a link or can't be opened is skipped without a report.
    if (dir) prune_at(dir.get(), current_id, keep_recent);
}

Result<std::optional<std::string>> parse_local_list_url(std::string_view url) {
    // An empty optional means the address is of another kind; an error means it has the local
    // scheme but a bad id.
    if (url.size() < kLocalListScheme.size() || !core::starts_with_ascii_ci(url, kLocalListScheme))
        return std::optional<std::string>();
    std::string_view rest = url.substr(kLocalListScheme.size());
    // Text after a slash is ignored; without a slash, find gives npos and the whole rest is taken
    // as the id.
    std::string_view id = rest.substr(0, rest.find('/'));
    ZOQ_TRY(validate_local_list_id(id));
    return std::optional<std::string>(std::string(id));
}

Result<std::optional<fs::path>> open_local_list_copy(std::string_view url, const fs::path& data_dir) {
    auto parsed = parse_local_list_url(url);
    if (!parsed) return parsed.err();
    // Not a local list address, so the caller gets no path and no error.
    if (!*parsed) return std::optional<fs::path>();
    const std::string name = **parsed + ".m3u";
    const fs::path lists_dir = lists_dir_of(data_dir);
    Fd dir(::open(lists_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        struct stat st{};
        if (::lstat(lists_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(std::string(kUnexpectedLink));
        return fail(std::string(kLocalListMissing));
    }
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(std::string(kLocalListMissing));
    if (S_ISLNK(st.st_mode)) return fail(std::string(kUnexpectedLink));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kLocalListMissing));
    // Touch the list so that the pruning counts it among the recently used.
    Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    // A null time pointer sets the file times to now. The list is opened without truncation, so
    // its content is untouched, and a failure here only affects its place in the pruning order.
    if (file) ::futimens(file.get(), nullptr);
    return std::optional<fs::path>(lists_dir / name);
}

}  // namespace zoq::m3u
