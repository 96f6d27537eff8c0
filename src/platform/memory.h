#pragma once
// What the allocator keeps of memory already freed.

#include <cstddef>

namespace gridlark {

// Gives the free memory the allocator still holds back to the system, where the allocator keeps
// it: after a large piece of work has let go of its buffers, they would otherwise stay counted
// to the application. Takes a moment on a large heap: call it on a worker thread.
void releaseFreeMemory();

// Asks the system to back a large buffer not yet written with large pages, where it has them:
// each first write to a page of memory costs a fault, and a sheet's buffers are written all at
// once. Only whole large pages inside the buffer are affected; a small buffer is left alone.
void adviseLargePages(void* data, size_t size);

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
