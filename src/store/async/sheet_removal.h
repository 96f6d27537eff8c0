#pragma once
// The removal of every row of a sheet, alone or with the sheet itself. Both are planned here the
// same way (every row's cascade, the references of the rows that stay emptied, the removed rows
// kept with their place for undo) and go to the service as one batch.
#include "platform/async.h"

#include <QString>
#include <memory>

namespace gridlark {

class SheetChangeNeighbours;

// Both fail with BackStoreHttpException 401 while the service is unavailable, and with
// StoreReferencedRecordException when a remaining row forbids the removal of one of the rows.
// `store` is held to the end.

// Every row of the sheet goes, with the rows it cascades to, as one undoable deletion.
Task<void> removeEveryRowOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet);
// The sheet goes with its rows and their cascade, in one batch with the schema rewrite: its
// views, pinned exceptions, annotation wiring and report settings leave the schema and its
// labels are kept as tombstones.
Task<void> deleteSheetOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet);

}  // namespace gridlark
