#pragma once
// The threads the application's own long work runs on.

class QThreadPool;

namespace gridlark {

// Not Qt's global pool: Qt's painting cuts large fills into pieces that it runs on the global
// pool and waits for on the window's thread, so a piece queued behind a sheet being read or a
// list being built would hold the window until that work ends. Null once the process is ending.
QThreadPool* workerPool();

}  // namespace gridlark
