#pragma once
// The store operations of the data management screen: the undo list's state and the structure
// changes, each on the open spreadsheet ("No spreadsheet defined" without one).
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "store/edits/metadata_utils.h"

#include <QList>
#include <QString>
#include <memory>

namespace gridlark {

class FrontStore;
class PersistentColumnDescriptor;

namespace gridops {
bool canUndo(FrontStore& store);
bool canRedo(FrontStore& store);
void clearUndoList(FrontStore& store);
Task<void> createBatchDatas(std::shared_ptr<FrontStore> store, QString sheet, QList<RowValues> rows);
Task<void> removeDataBatch(std::shared_ptr<FrontStore> store, QString sheet);
Task<void> addPersistentColumn(std::shared_ptr<FrontStore> store, QString sheet, int position,
                               PersistentColumnDescriptor column);
Task<void> deleteColumnFromSheet(std::shared_ptr<FrontStore> store, QString sheet, int position);
Task<void> moveColumnInSheet(std::shared_ptr<FrontStore> store, QString sheet, int position, QString direction);
Task<void> deleteSheet(std::shared_ptr<FrontStore> store, QString sheet);
// The schema edits' view of the open spreadsheet.
std::shared_ptr<SchemaEditStore> schemaEditStore(std::shared_ptr<FrontStore> store);
}  // namespace gridops

}  // namespace gridlark
