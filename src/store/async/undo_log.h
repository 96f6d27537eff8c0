#pragma once
// The undo log of an open spreadsheet: the list of undoable records the grid's writes leave,
// replayed on the service under the synchroniser's service lock.
#include "store/async/snapshot.h"

namespace gridlark {

struct UndoLog {
    SnapshotManager snapshots;
};

}  // namespace gridlark
