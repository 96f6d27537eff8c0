#pragma once
// What the allocator keeps of memory already freed.

#include <cstddef>
#include <new>

namespace gridlark {

// Gives the free memory the allocator still holds back to the system, where the allocator keeps
// it: after a large piece of work has let go of its buffers, they would otherwise stay counted
// to the application. Takes a moment on a large heap: call it on a worker thread.
void releaseFreeMemory();

// Asks the system to back a large buffer not yet written with large pages, where it has them:
// each first write to a page of memory costs a fault, and a sheet's buffers are written all at
// once. Only whole large pages inside the buffer are affected.
void adviseLargePages(void* data, size_t size);

// Memory for a large buffer, taken from the system in large pages where it has them (its last
// part, short of a large page, in the usual ones): the first write to each page of memory costs a
// fault, on some machines dozens of microseconds, and a large page takes the fault of hundreds of
// pages. A buffer below 256 KB comes from the usual
// allocator. The memory is given back, or its size changed, with the size it was asked for, which
// tells where it came from. Throws std::bad_alloc when there is none.
void* allocateLarge(size_t bytes);
// The room to give a large buffer that grows to at least `bytes` and is written as it grows: to
// the end of its last large page, which it would otherwise hold in the usual pages, each written
// at the cost of a fault. Its size is `bytes` for a buffer that is not large. A buffer given back
// its unused room once grown (reallocateLarge) holds no more than its bytes.
size_t largeRoom(size_t bytes);
// Keeps the first min(oldBytes, newBytes) bytes, without copying where the system can move its
// pages instead; what a smaller size leaves out is given back at once.
void* reallocateLarge(void* data, size_t oldBytes, size_t newBytes);
void freeLarge(void* data, size_t bytes) noexcept;

// An allocator for the standard containers that takes their large buffers from allocateLarge.
template <typename T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
    T* allocate(size_t count) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        return static_cast<T*>(allocateLarge(count * sizeof(T)));
    }
    void deallocate(T* data, size_t count) noexcept { freeLarge(data, count * sizeof(T)); }
    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

// Asks for the memory at `data` ahead of its use: a hint, which changes nothing but when the
// memory comes (and nothing at all where the compiler offers no such hint).
inline void prefetchMemory(const void* data) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(data);
#else
    (void)data;
#endif
}

}  // namespace gridlark
