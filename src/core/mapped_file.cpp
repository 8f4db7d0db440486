// Mapped parts of files and read memory given back to the system.
#include "core/mapped_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zoq::core {

// Maps a byte range of a file and hands its pages back while a reader moves forward. The
// constructor widens the range down to a page start, release turns the reader's position into
// whole pages through give_back_read, and released_ carries the progress from one call to the
// next.
std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t give_back_read(const void* data, std::size_t from, std::size_t to, std::size_t unit) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // With data at 5000, unit 4096, from 0 and to 10000, first is 8192 and last 12288, so 7288 is
    // returned; passing that as the next from resumes exactly at 12288.
    const std::uintptr_t first = std::max((start + unit - 1) / unit, (start + from) / unit) * unit;
    const std::uintptr_t last = (start + to) / unit * unit;
    if (last <= first) return 0;
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    return last - start;
}

MappedFile::MappedFile(int fd, std::uint64_t offset, std::size_t size, bool writable) {
    // mmap needs a page-aligned file offset: with 4096-byte pages, offset 10000 maps from 8192 and
    // skip_ is 1808.
    const std::uint64_t from = offset / page_size() * page_size();
    skip_ = static_cast<std::size_t>(offset - from);
    length_ = skip_ + size;
    if (length_ == 0) return;
    void* p = ::mmap(nullptr, length_, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd,
                     static_cast<off_t>(from));
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    (void)::madvise(base_, length_, MADV_SEQUENTIAL);
}

MappedFile::~MappedFile() {
    if (base_) ::munmap(base_, length_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (base_) ::munmap(base_, length_);
        base_ = std::exchange(other.base_, nullptr);
        length_ = std::exchange(other.length_, 0);
        skip_ = std::exchange(other.skip_, 0);
        released_ = std::exchange(other.released_, 0);
        kept_ = std::exchange(other.kept_, 0);
    }
    return *this;
}

void MappedFile::release(std::size_t upto) {
    if (!base_) return;
    const std::size_t page = page_size();
    std::size_t from = released_;
    // Rounded up, so a page holding any kept byte stays: skip_ 100 and kept_ 5000 give 8192.
    if (kept_ > 0) from = std::max(from, (skip_ + kept_ + page - 1) / page * page);
    // The outer max preserves earlier progress when nothing is given back and the call returns 0.
    released_ = std::max(released_, give_back_read(base_, from, std::min(skip_ + upto, length_), page));
}

}  // namespace zoq::core
