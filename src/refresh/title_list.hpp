// The guarded apply of one title list (title_list.cpp): films, series or live
// channels read once from the downloaded list file, compared with the stored
// rows by fingerprint and written in batches, behind the guards that keep a good
// catalogue when the provider answers badly. Also the list file's byte source.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/byte_source.hpp"
#include "core/result.hpp"
#include "refresh/store.hpp"

namespace zoq::refresh {

namespace fs = std::filesystem;

// ---- list files ----

inline constexpr std::uint64_t kListByteCap = 536'870'912;
inline constexpr std::uint64_t kStopPollBytes = 8'388'608;

// A text checked for UTF-8 as it arrives in pieces: the start of a character
// that a piece cuts at its end is held back and checked with the next piece.
class Utf8Stream {
public:
    // False once the text so far is not valid UTF-8.
    bool feed(std::string_view piece);
    // Whether the whole text was valid UTF-8, with no character left cut.
    bool finish() const { return ok_ && carry_.empty(); }
    // Bytes at the end of the text so far that are not checked yet: the start
    // of a character that the last piece cut.
    std::size_t pending() const { return carry_.size(); }

private:
    std::string carry_;  // at most 3 bytes
    bool ok_ = true;
};

// What the download learnt of a list file's bytes as they arrived: whether
// they are valid UTF-8 throughout, so that the apply need not read the whole
// file once more to know it.
enum class ListUtf8 : std::uint8_t { Unchecked, Valid, Invalid };

// A list file as its download writes it, so that the apply reads the list
// behind the download's write position instead of after the download. The
// download tells what it wrote; the apply waits for it.
class ListFeed {
public:
    // Download side. A body begins to be written: false when one was begun
    // before (a second attempt), which the reader stops following; the file
    // must then be written anew under a new inode, so that the reader's view
    // of the first body's bytes is never cut short.
    bool begin_body();
    // The first `checked` bytes of the body are in the file and valid UTF-8.
    void wrote(std::uint64_t checked);
    // The bytes are not to be followed (they are not valid UTF-8).
    void give_up();
    // The download ended: `complete` when the whole body is in the file,
    // `valid_utf8` when it is valid UTF-8 throughout.
    void end(bool complete, bool valid_utf8);

    // Reader side.
    struct State {
        std::uint64_t checked = 0;
        bool given_up = false;
        bool ended = false, complete = false, valid_utf8 = false;
    };
    // Once at least `bytes` checked bytes are in the file, the download has
    // ended, or the feed was given up.
    State wait(std::uint64_t bytes);
    // Once the download has ended.
    State wait_end();
    // The file opened for reading, unless the feed was given up (-1); under
    // the feed's lock, so that a second body cannot replace the file meanwhile.
    int open_followed(const fs::path& file);

private:
    std::mutex m_;
    std::condition_variable cv_;
    State state_;
    bool began_ = false;
    std::uint64_t wanted_ = UINT64_MAX;  // what the waiting reader waits for
};

// The stop reason a byte source stored when its poll stopped the read.
struct StopSlot {
    std::optional<RefreshStop> reason;
};

// A decompressed (gzip or plain) list text from its first JSON byte, counting
// bytes against the 512 MiB cap and calling the stop test every 8 MiB.
class ListByteSource : public core::ByteSource {
public:
    ~ListByteSource() override;
    static Result<std::unique_ptr<ListByteSource>> open(const fs::path& path, StopTest stop, StopSlot& slot);
    Result<std::size_t> read(char* buffer, std::size_t capacity) override;

private:
    ListByteSource(StopTest stop, StopSlot& slot) : stop_(std::move(stop)), slot_(slot) {}
    Result<std::size_t> raw_read(char* buffer, std::size_t capacity);
    void* gz_ = nullptr;
    std::string head_;
    std::size_t head_pos_ = 0;
    StopTest stop_;
    StopSlot& slot_;
    std::uint64_t count_ = 0;
    std::uint64_t next_poll_ = kStopPollBytes;
    Utf8Stream utf8_;
};

// The item of a list as a row: the row with its lossy flag, or nothing when unreadable.
std::optional<RefreshRow> parse_refresh_item(ListKind kind, std::string_view raw);

// ---- apply ----

// Sets how many bytes of rows to write an apply holds from its one read of
// the list (past it, they are read from the list again as they are written);
// returns the previous value. For tests.
std::size_t set_held_row_bytes_for_tests(std::size_t bytes);

// A stored row as the apply compares it with its list item.
struct CurrentRow {
    std::uint64_t row_fp = 0, link_fp = 0, name_fp = 0;
    std::int64_t sort_order = 0;
    std::int64_t tmdb = 0;
};

// The stored rows of one title table, read before its list is: each id's
// row, the table's TMDB ids and name fingerprints (sorted, without repeats),
// or the error of the read, which counts only once the list has passed its
// own guards. `read` is false when nothing was read (the apply then reads).
struct StoredRows {
    bool read = false;
    std::unordered_map<std::int64_t, CurrentRow> rows;
    std::vector<std::int64_t> tmdb;
    std::uint64_t tmdb_count = 0;  // rows with a TMDB id, repeats counted
    std::vector<std::uint64_t> names;
    std::optional<ListApplyError> error;
};

StoredRows read_stored_rows(catalog::CatalogDb& db, ListKind kind);
// The same on a connection of its own, so that it can run while the list
// downloads; nothing read when the catalogue does not open.
StoredRows read_stored_rows_of(const fs::path& catalog, ListKind kind);

// `stored`: the table's rows read beforehand; read here when not given.
// `utf8`: what the list's download learnt of its bytes; checked here when
// unchecked.
// `feed`: the list's download, still going on; the list is read as it is
// written, and nothing is written to the catalogue unless the download
// completes (`utf8` is then what the download learnt). A download that does
// not complete gives a failure that the run does not report (it reports the
// download's error). `stored_later`: the stored rows being read meanwhile,
// taken in place of `stored` once the list is read.
StepResult<ListReport> refresh_list(catalog::CatalogDb& db, ListKind kind, const fs::path& list_file, bool manual,
                                    const std::string& provider, const StopTest& stop, StoredRows stored = {},
                                    ListUtf8 utf8 = ListUtf8::Unchecked, ListFeed* feed = nullptr,
                                    std::future<StoredRows>* stored_later = nullptr);
StepResult<ListReport> apply_refresh_list(const fs::path& catalog, const fs::path& list_file,
                                          const std::string& provider, ListKind kind, bool manual,
                                          const StopTest& stop, StoredRows stored = {},
                                          ListUtf8 utf8 = ListUtf8::Unchecked, ListFeed* feed = nullptr,
                                          std::future<StoredRows>* stored_later = nullptr);

}  // namespace zoq::refresh
