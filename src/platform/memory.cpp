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

// `length` bytes of fresh addresses that start on a large page: the system maps a large page only
// where the address is a multiple of its size. Mapped a large page longer, then cut.
void* mapAligned(size_t length, int protection, int flags) {
    void* raw = mmap(nullptr, length + kLargePageBytes, protection, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargePageBytes - 1) & ~std::uintptr_t(kLargePageBytes - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + length;
    if (start + length + kLargePageBytes > tail)
        munmap(reinterpret_cast<void*>(tail), start + length + kLargePageBytes - tail);
    return reinterpret_cast<void*>(aligned);
}

void* mapLarge(size_t bytes) {
    const size_t length = mappedBytes(bytes);
    void* data = mapAligned(length, PROT_READ | PROT_WRITE, 0);
    // Advice only: where the system refuses it, the buffer gets the usual pages.
    madvise(data, length, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    // The usual pages past the last large page, made at once rather than one fault each as they
    // are written: a buffer is nearly always written whole soon after it is made (a growing one
    // asks for whole large pages, largeRoom). Advice only, as above.
    const size_t whole = bytes & ~(kLargePageBytes - 1);
    if (length > whole) madvise(static_cast<char*>(data) + whole, length - whole, MADV_POPULATE_WRITE);
#endif
    return data;
}

// The mapping of a large buffer made `newLength` long; its pages move with it, nothing is copied.
// Grown where the addresses past it are free, else moved to addresses of its own that start on a
// large page: the system would choose any page, and large pages moved off a multiple of their
// size would be cut into usual ones, as would every page the buffer writes afterwards.
void* remapLarge(void* data, size_t oldLength, size_t newLength) {
    // Shrunk, or grown into free addresses: in place.
    if (mremap(data, oldLength, newLength, 0) != MAP_FAILED) return data;
    if (newLength < oldLength) throw std::bad_alloc();
    void* target = mapAligned(newLength, PROT_NONE, MAP_NORESERVE);
    void* moved = mremap(data, oldLength, newLength, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
        munmap(target, newLength);
        throw std::bad_alloc();
    }
    return moved;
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

size_t largeRoom(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
    if (isLarge(bytes)) return (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
#endif
    return bytes;
}

void* reallocateLarge(void* data, size_t oldBytes, size_t newBytes) {
    if (!data) return allocateLarge(newBytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MREMAP_MAYMOVE)
    if (isLarge(oldBytes) && isLarge(newBytes)) {
        const size_t oldLength = mappedBytes(oldBytes);
        const size_t newLength = mappedBytes(newBytes);
        return newLength == oldLength ? data : remapLarge(data, oldLength, newLength);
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
