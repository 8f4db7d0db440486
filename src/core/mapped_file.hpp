// Memory that a reader goes through once, forwards: parts of files mapped
// privately, and the pages of any memory the reader is done with given back
// to the system, so that the whole of a large text never counts at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zoq::core {

// The system's page size.
std::size_t page_size();

// Gives back to the system the memory of [data + from, data + to), which the
// reader has read and will not read again, in whole units of `unit` bytes (a
// power of two): from the unit that holds `from` (the reader was done with
// the bytes before it) to the last one that ends at or before `to`; a unit
// that begins before `data` is not the reader's and stays. Returns the offset
// from `data` up to which memory was given back (0 when none was).
std::size_t give_back_read(const void* data, std::size_t from, std::size_t to, std::size_t unit);

// The bytes [offset, offset + size) of an open file, mapped privately. A
// writable mapping takes writes in memory only, page by page, and never
// changes the file. Only moved; unmapped when destroyed.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(int fd, std::uint64_t offset, std::size_t size, bool writable);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return base_ != nullptr; }
    // The byte at `offset` of the file.
    char* data() const { return base_ ? base_ + skip_ : nullptr; }
    std::size_t size() const { return length_ - skip_; }
    // Gives back the pages before data() + upto, which the reader does not
    // come back to, except those holding the first `kept_` bytes (bytes
    // written in place, which giving back would lose).
    void release(std::size_t upto);
    void keep_first(std::size_t bytes) { kept_ = bytes; }

private:
    char* base_ = nullptr;  // the page that holds `offset`
    std::size_t length_ = 0, skip_ = 0, released_ = 0, kept_ = 0;
};

}  // namespace zoq::core
