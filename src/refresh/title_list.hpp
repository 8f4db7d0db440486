// The guarded apply of one title list (title_list.cpp): films, series or live
// channels read once from the downloaded list file, compared with the stored
// rows by fingerprint and written in batches, behind the guards that keep a good
// catalogue when the provider answers badly. Also the list file's byte source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byte_source.hpp"
#include "core/result.hpp"
#include "refresh/store.hpp"

namespace zoq::refresh {

namespace fs = std::filesystem;

// ---- list files ----

inline constexpr std::uint64_t kListByteCap = 536'870'912;
inline constexpr std::uint64_t kStopPollBytes = 8'388'608;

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
    std::string utf8_carry_;  // the start of a character cut by the last read
    std::string utf8_scratch_;
    bool check_utf8(const char* data, std::size_t n, bool at_end);
};

// The item of a list as a row: the row with its lossy flag, or nothing when unreadable.
std::optional<RefreshRow> parse_refresh_item(ListKind kind, std::string_view raw);

// ---- apply ----

// Sets how many bytes of rows to write an apply holds from its one read of
// the list (past it, they are read from the list again as they are written);
// returns the previous value. For tests.
std::size_t set_held_row_bytes_for_tests(std::size_t bytes);

// A map from title ids to small values in one array of slots (open
// addressing, linear probing): no allocation per entry. The apply keeps two
// maps as large as the list; built of nodes, their allocations and frees were
// most of its time. Hash spreads the ids over the slots (a test gives one
// that places them where it wants).
struct IdMix {
    static std::uint64_t of(std::int64_t id) {
        std::uint64_t x = static_cast<std::uint64_t>(id);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return x;
    }
};
template <class V, class Hash = IdMix>
class IdMap {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for n entries without growing.
    void reserve(std::size_t n) {
        std::size_t want = 16;
        while (want / 4 * 3 < n) want *= 2;
        if (want > slots_.size()) rehash(want);
    }
    V* find(std::int64_t id) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            if (!used_[i]) return nullptr;
            if (slots_[i].id == id) return &slots_[i].value;
        }
    }
    const V* find(std::int64_t id) const { return const_cast<IdMap*>(this)->find(id); }
    bool contains(std::int64_t id) const { return find(id) != nullptr; }
    // The entry of id, added with v when missing; whether it was added.
    std::pair<V*, bool> try_emplace(std::int64_t id, const V& v) {
        if (size_ + 1 > slots_.size() / 4 * 3) rehash(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            if (!used_[i]) {
                used_[i] = 1;
                slots_[i] = Slot{id, v};
                ++size_;
                return {&slots_[i].value, true};
            }
            if (slots_[i].id == id) return {&slots_[i].value, false};
        }
    }
    V& operator[](std::int64_t id) { return *try_emplace(id, V{}).first; }
    // Removes id's entry, if any; the entries after it in its run move back
    // so that no probe meets a hole.
    bool erase(std::int64_t id) {
        if (slots_.empty()) return false;
        std::size_t i = home(id);
        for (;; i = (i + 1) & mask_) {
            if (!used_[i]) return false;
            if (slots_[i].id == id) break;
        }
        used_[i] = 0;
        --size_;
        for (std::size_t j = (i + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
            const std::size_t k = home(slots_[j].id);
            // The entry at j stays when its home lies cyclically in (i, j].
            const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            used_[i] = 1;
            used_[j] = 0;
            i = j;
        }
        return true;
    }
    void clear() {
        std::vector<Slot>().swap(slots_);
        std::vector<std::uint8_t>().swap(used_);
        size_ = 0;
        mask_ = 0;
    }
    // f(id, value) for every entry, in no particular order.
    template <class F>
    void for_each(F f) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (used_[i]) f(slots_[i].id, slots_[i].value);
    }

private:
    struct Slot {
        std::int64_t id = 0;
        V value{};
    };
    std::size_t home(std::int64_t id) const { return static_cast<std::size_t>(Hash::of(id)) & mask_; }
    void rehash(std::size_t capacity) {
        std::vector<Slot> old;
        std::vector<std::uint8_t> old_used;
        old.swap(slots_);
        old_used.swap(used_);
        slots_.assign(capacity, Slot{});
        used_.assign(capacity, 0);
        mask_ = capacity - 1;
        size_ = 0;
        for (std::size_t i = 0; i < old.size(); ++i)
            if (old_used[i]) try_emplace(old[i].id, old[i].value);
    }
    std::vector<Slot> slots_;
    std::vector<std::uint8_t> used_;  // 1 where slots_ holds an entry
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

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
    IdMap<CurrentRow> rows;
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
StepResult<ListReport> refresh_list(catalog::CatalogDb& db, ListKind kind, const fs::path& list_file, bool manual,
                                    const std::string& provider, const StopTest& stop, StoredRows stored = {});
StepResult<ListReport> apply_refresh_list(const fs::path& catalog, const fs::path& list_file,
                                          const std::string& provider, ListKind kind, bool manual,
                                          const StopTest& stop, StoredRows stored = {});

}  // namespace zoq::refresh
