// Read memory given back to the system, and mapped parts of files: which
// bytes are given back (anonymous private memory reads as zeros once given
// back, file pages read as the file again), and what stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/mapped_file.hpp"
#include "harness_client.hpp"

using zoq::core::give_back_read;
using zoq::core::MappedFile;
using zoq::core::page_size;

namespace {

// Anonymous memory of `bytes` bytes, every one of them 'x'.
struct Filled {
    explicit Filled(std::size_t bytes) : size(bytes) {
        base = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memset(base, 'x', size);
    }
    ~Filled() { ::munmap(base, size); }
    // The offsets of the first and last byte read back as zero, from `data`.
    std::pair<std::ptrdiff_t, std::ptrdiff_t> zeros(const char* data) const {
        std::ptrdiff_t first = -1, last = -1;
        for (std::size_t i = 0; i < size; ++i)
            if (base[i] == 0) {
                if (first < 0) first = static_cast<std::ptrdiff_t>(i);
                last = static_cast<std::ptrdiff_t>(i);
            }
        const std::ptrdiff_t shift = data - base;
        return {first < 0 ? -1 : first - shift, last < 0 ? -1 : last - shift};
    }
    char* base;
    std::size_t size;
};

TEST(GiveBackRead, WholeUnitsOfTheReadRangeOnly) {
    const std::size_t page = page_size();
    struct Case {
        const char* what;
        std::size_t shift, from, to;  // data = base + shift
        std::ptrdiff_t first, last;   // given back, from data (-1: nothing)
        std::size_t returned;
    };
    const Case cases[] = {
        {"aligned, whole pages", 0, 0, 3 * page, 0, std::ptrdiff_t(3 * page) - 1, 3 * page},
        {"the end rounded down", 0, 0, 3 * page - 1, 0, std::ptrdiff_t(2 * page) - 1, 2 * page},
        {"from within a page: that page too", 0, page + 10, 3 * page, std::ptrdiff_t(page),
         std::ptrdiff_t(3 * page) - 1, 3 * page},
        {"less than a page read", 0, 0, page - 1, -1, -1, 0},
        {"a page that begins before data stays", 100, 0, 3 * page, std::ptrdiff_t(page) - 100,
         std::ptrdiff_t(3 * page) - 101, 3 * page - 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Filled mem(8 * page);
        const char* data = mem.base + c.shift;
        EXPECT_EQ(give_back_read(data, c.from, c.to, page), c.returned);
        const auto [first, last] = mem.zeros(data);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

TEST(MappedFile, PartOfAFileReleasedAsReadKeepingItsWrittenFirstByte) {
    zoq::test::TempDir dir;
    const std::string path = (dir.path() / "list.json").string();
    const std::size_t page = page_size();
    std::string text(4 * page, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::size_t start = page + 7;
    MappedFile part(fd, start, text.size() - start, true);
    ::close(fd);  // the mapping outlives the descriptor
    ASSERT_TRUE(part.ok());
    ASSERT_EQ(part.size(), text.size() - start);
    EXPECT_EQ(std::string(part.data(), 5), text.substr(start, 5));
    part.keep_first(1);
    part.data()[0] = '[';
    part.release(part.size());
    // The written byte's page stays as written; the rest reads as the file.
    EXPECT_EQ(part.data()[0], '[');
    EXPECT_EQ(std::string(part.data() + 1, part.size() - 1), text.substr(start + 1));

    MappedFile moved = std::move(part);
    EXPECT_FALSE(part.ok());
    EXPECT_EQ(moved.data()[0], '[');
}

}  // namespace
