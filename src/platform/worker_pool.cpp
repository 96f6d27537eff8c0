#include "platform/worker_pool.h"

#include <QThreadPool>

namespace gridlark {

namespace {
// As many threads as Qt's own pool would have: the cores this process may run on.
Q_GLOBAL_STATIC(QThreadPool, applicationWorkers)
}  // namespace

QThreadPool* workerPool() { return applicationWorkers(); }

}  // namespace gridlark
