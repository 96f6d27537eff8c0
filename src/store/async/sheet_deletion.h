#pragma once
// The deletion of a whole sheet of the open spreadsheet, with the rows that cascade from its
// rows and the references to them emptied, as one batch with the schema rewrite.
#include "platform/async.h"

#include <QString>
#include <memory>

namespace gridlark {

class AsyncStore;

// Fails with BackStoreHttpException 401 while the service is unavailable, and with
// StoreReferencedRecordException when a remaining row forbids the removal of one of its rows.
Task<void> deleteSheetOf(std::shared_ptr<AsyncStore> store, QString sheet);

}  // namespace gridlark
