// Large buffers come from the system in large pages, small ones from the usual allocator, and a
// change of size may move a buffer from one to the other: whatever the sizes, the bytes kept must
// be the bytes written, and every byte of the new size must be writable.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace gridlark::large_buffers_test {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

void fill(void* data, size_t bytes, unsigned seed) {
    auto* at = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
}

// The first byte that differs from what fill() wrote, `bytes` when none does.
size_t firstDifference(const void* data, size_t bytes, unsigned seed) {
    const auto* at = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i)
        if (at[i] != static_cast<unsigned char>((i * 131 + seed) >> 3)) return i;
    return bytes;
}

TEST(LargeBuffers, KeepTheirBytesThroughEveryChangeOfSize) {
    // Sizes on both sides of the usual allocator's limit and of whole large pages.
    const std::vector<size_t> sizes = {1,        100 * kKiB,   256 * kKiB - 1, 256 * kKiB,    kMiB,
                                       2 * kMiB, 2 * kMiB + 1, 4 * kMiB - 1,   5 * kMiB + 123};
    for (const size_t from : sizes) {
        for (const size_t to : sizes) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            void* data = allocateLarge(from);
            fill(data, from, 7);
            data = reallocateLarge(data, from, to);
            const size_t kept = std::min(from, to);
            EXPECT_EQ(firstDifference(data, kept, 7), kept);
            // The whole new size is there; back to the first size, the bytes rewritten are kept.
            fill(data, to, 11);
            EXPECT_EQ(firstDifference(data, to, 11), to);
            data = reallocateLarge(data, to, from);
            EXPECT_EQ(firstDifference(data, kept, 11), kept);
            fill(data, from, 13);
            EXPECT_EQ(firstDifference(data, from, 13), from);
            freeLarge(data, from);
        }
    }
    freeLarge(nullptr, 5 * kMiB);
}

// A container on large buffers holds what one on the usual allocator holds, grown past the limit
// value by value, copied, and shrunk back.
TEST(LargeBuffers, ContainersOnThemHoldWhatUsualContainersHold) {
    std::vector<int, LargePageAllocator<int>> large;
    std::vector<int> usual;
    for (int i = 0; i < 1'500'000; ++i) {
        large.push_back(i * 7 - 3);
        usual.push_back(i * 7 - 3);
    }
    EXPECT_TRUE(std::equal(large.begin(), large.end(), usual.begin(), usual.end()));
    const std::vector<int, LargePageAllocator<int>> copy = large;
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), usual.begin(), usual.end()));
    large.resize(1000);
    large.shrink_to_fit();
    usual.resize(1000);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), usual.begin(), usual.end()));
}

#if defined(__linux__)
// The process's resident bytes.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Buffers hold no more resident memory than their bytes, to the page: a large page a buffer holds
// in part would be resident whole once a byte of it is written, most of it for nothing.
TEST(LargeBuffers, HoldNoResidentMemoryPastTheirBytes) {
    struct Case {
        const char* name;
        size_t first;  // the size made first, every byte written
        size_t then;   // the size changed to, every byte written
    };
    const Case cases[] = {
        {"a little past a large page", 2 * kMiB + 1, 2 * kMiB + 1},
        {"a little past two large pages", 4 * kMiB + 100 * kKiB, 4 * kMiB + 100 * kKiB},
        {"grown past a large page", kMiB, 2 * kMiB + 300 * kKiB},
        {"shrunk into a large page", 5 * kMiB, 2 * kMiB + 300 * kKiB},
    };
    // Several buffers a case, so that a large page too many in each stands well above what the
    // process may allocate besides.
    constexpr int kBuffers = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<void*> buffers;
        const size_t before = residentBytes();
        for (int b = 0; b < kBuffers; ++b) {
            void* data = allocateLarge(c.first);
            fill(data, c.first, 3);
            buffers.push_back(reallocateLarge(data, c.first, c.then));
            fill(buffers.back(), c.then, 5);
        }
        const size_t added = residentBytes() - before;
        EXPECT_LE(added, kBuffers * (c.then + 64 * kKiB));
        for (void* data : buffers) {
            EXPECT_EQ(firstDifference(data, c.then, 5), c.then);
            freeLarge(data, c.then);
        }
    }
}
#endif

}  // namespace gridlark::large_buffers_test
