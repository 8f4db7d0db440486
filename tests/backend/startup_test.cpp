// The back end's process-wide allocator options.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "backend/startup.hpp"

namespace zoq::backend {
namespace {

// Whether a block of `bytes` got a mapping of its own (the allocator's count
// of mapped blocks rises while it is held).
bool mapped_on_its_own(std::size_t bytes) {
    const auto before = mallinfo2().hblks;
    void* p = std::malloc(bytes);
    if (!p) return false;
    std::memset(p, 1, bytes);
    const auto during = mallinfo2().hblks;
    std::free(p);
    return during > before;
}

// With the trim threshold set alone, glibc kept mapping every block from
// 128 KiB on: each poster job mapped and unmapped its buffers (a page fault
// per page, a TLB flush per unmap), three times slower than from the heap.
TEST(AllocatorOptions, APosterJobsBuffersComeFromTheHeap) {
    set_allocator_options();
    struct Case {
        const char* what;
        std::size_t bytes;
    } cases[] = {
        {"a 600x900 poster decoded at 3/8 scale, RGB", 225 * 338 * 3},
        {"its 185 px thumbnail, RGB", 185 * 278 * 3},
        {"a 600x900 poster decoded whole, RGBA", 600 * 900 * 4},
        {"a download buffer grown to 2 MiB", (2u << 20) + 1},
    };
    for (const auto& c : cases) EXPECT_FALSE(mapped_on_its_own(c.bytes)) << c.what;
}

// A channel switch frees the old channel's packets and pictures in the
// player's threads and allocates as much again: trimmed in between, every
// page of it was faulted in again during the next load.
TEST(AllocatorOptions, WhatAThreadFreesStaysWithItsHeapForTheNextLoad) {
    set_allocator_options();
    std::size_t held = 0, after_free = 0;
    std::thread([&] {
        // 24 MiB of packets of a feed (188-byte TS packets gathered into 64 KiB blocks).
        std::vector<void*> packets;
        for (int i = 0; i < 384; ++i) {
            packets.push_back(std::malloc(64 << 10));
            std::memset(packets.back(), 1, 64 << 10);
        }
        held = mallinfo2().arena;
        for (void* p : packets) std::free(p);
        after_free = mallinfo2().arena;
    }).join();
    EXPECT_GE(after_free + (1 << 20), held) << "held " << held << " bytes, kept " << after_free;
}

}  // namespace
}  // namespace zoq::backend
