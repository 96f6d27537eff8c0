#pragma once
// The outbox of an open spreadsheet: the queue of records that still have to reach the service
// (kept by the files store in the spreadsheet's local folder) and the removal that the undo
// window holds back at its head.
//
// Records are appended under the sheet cache's lock, so that no reader sees a record without its
// effect on the cached sheets; they leave the queue only once the service holds their effect.
#include "store/files/file_update.h"

#include <QList>
#include <functional>
#include <memory>

namespace gridlark {

struct Outbox {
    struct HeldRemoval {
        QList<FileUpdate> records;  // the "remove" record and its local-only records, in order
        qsizetype queuedAt = 0;     // the queue's length before they were appended
    };
    bool removalCancellable = false;
    quint64 cancelRemoveGeneration = 0;  // a new window or a closing stops older timers
    std::function<void()> cancelRemoveExpiredCallback;
    std::shared_ptr<HeldRemoval> heldRemoval;
};

}  // namespace gridlark
