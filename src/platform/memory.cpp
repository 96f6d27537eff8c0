#include "platform/memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace gridlark {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void adviseLargePages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kLargePage = std::uintptr_t(2) << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kLargePage - 1) & ~(kLargePage - 1);
    const std::uintptr_t end = (start + size) & ~(kLargePage - 1);
    // Advice only: where the system refuses it, the buffer gets the usual pages.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
constexpr size_t kLargePageBytes = size_t(2) << 20;
// Below this a buffer comes from the usual allocator: a large page would hold it with most of its
// room to spare.
constexpr size_t kLargeBufferBytes = size_t(256) << 10;

bool isLarge(size_t bytes) { return bytes >= kLargeBufferBytes; }

size_t systemPageBytes() {
    static const size_t bytes = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? size_t(size) : size_t(4096);
    }();
    return bytes;
}

// A large buffer starts on a large page and ends on the first usual page past its bytes: the
// system maps a large page only where the mapping holds it whole, so its last part, short of a
// large page, gets the usual pages, resident only once written. Mapped to the next large page, a
// buffer a little past one would hold a second one whole as soon as a byte of it is written.
size_t mappedBytes(size_t bytes) { return (bytes + systemPageBytes() - 1) & ~(systemPageBytes() - 1); }

void* mapLarge(size_t bytes) {
    const size_t length = mappedBytes(bytes);
    // Mapped a large page longer, then cut to start on a large page: the system maps a large page
    // only where the address is a multiple of its size.
    void* raw = mmap(nullptr, length + kLargePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargePageBytes - 1) & ~std::uintptr_t(kLargePageBytes - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + length;
    if (start + length + kLargePageBytes > tail)
        munmap(reinterpret_cast<void*>(tail), start + length + kLargePageBytes - tail);
    // Advice only: where the system refuses it, the buffer gets the usual pages.
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}
#endif

}  // namespace

void* allocateLarge(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
    if (isLarge(bytes)) return mapLarge(bytes);
#endif
    void* data = std::malloc(std::max<size_t>(bytes, 1));
    if (!data) throw std::bad_alloc();
    return data;
}

void* reallocateLarge(void* data, size_t oldBytes, size_t newBytes) {
    if (!data) return allocateLarge(newBytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
    if (isLarge(oldBytes) && isLarge(newBytes)) {
        const size_t oldLength = mappedBytes(oldBytes);
        const size_t newLength = mappedBytes(newBytes);
        if (newLength != oldLength) {
            // The pages move with their mapping: nothing is copied.
            data = mremap(data, oldLength, newLength, MREMAP_MAYMOVE);
            if (data == MAP_FAILED) throw std::bad_alloc();
        }
        return data;
    }
    if (isLarge(oldBytes) || isLarge(newBytes)) {
        void* moved = allocateLarge(newBytes);
        std::memcpy(moved, data, std::min(oldBytes, newBytes));
        freeLarge(data, oldBytes);
        return moved;
    }
#else
    (void)oldBytes;
#endif
    void* moved = std::realloc(data, std::max<size_t>(newBytes, 1));
    if (!moved) throw std::bad_alloc();
    return moved;
}

void freeLarge(void* data, size_t bytes) noexcept {
    if (!data) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
    if (isLarge(bytes)) {
        munmap(data, mappedBytes(bytes));
        return;
    }
#else
    (void)bytes;
#endif
    std::free(data);
}

}  // namespace gridlark
