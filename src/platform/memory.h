#pragma once
// What the allocator keeps of memory already freed.

namespace gridlark {

// Gives the free memory the allocator still holds back to the system, where the allocator keeps
// it: after a large piece of work has let go of its buffers, they would otherwise stay counted
// to the application. Takes a moment on a large heap: call it on a worker thread.
void releaseFreeMemory();

}  // namespace gridlark
