#pragma once
// The creation of a sheet together with its first rows and its main view, as one batch with
// the schema rewrite.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace gridlark {

class SheetChangeNeighbours;
class SheetDescriptor;
struct FormDescriptor;

// The rows of a new sheet laid out in its column order, a missing cell as the empty text.
QList<QStringList> layOutNewSheetRows(const SheetDescriptor& descriptor, const QList<RowValues>& rows);
// Rows already in the sheet's column order made whole: each as wide as the sheet (cut or
// completed with empty texts), and a row without a key given a random one that no other row
// holds. Throws StoreDuplicateKeyException when two rows give the same key.
QList<QStringList> completeNewSheetRows(const QString& sheet, const SheetDescriptor& descriptor,
                                        QList<QStringList> rows);
// Both of the above. Throws StoreSheetException when the schema lacks the sheet's columns (no
// descriptor) and StoreDuplicateKeyException when two rows give the same key.
QList<QStringList> normalizeNewSheetRows(const QString& sheet, const SheetDescriptor& descriptor,
                                         QList<RowValues> rows);

// Stores the descriptor under the sheet's code, appends the view to the main views and sends
// the sheet, the schema and the rows in one batch once the queue has been sent; then refreshes
// and records the creation for undo. Fails with BackStoreHttpException 401 while the service is
// unavailable, and with the failure of the service or the network; nothing is recorded then.
// `store` is held to the end.
Task<void> createSheetWithDatasOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet,
                                  SheetDescriptor descriptor, FormDescriptor view, QList<RowValues> rows);
// The same with rows already in the descriptor's column order (see completeNewSheetRows).
Task<void> createSheetWithRowsOf(std::shared_ptr<SheetChangeNeighbours> store, QString sheet,
                                 SheetDescriptor descriptor, FormDescriptor view, QList<QStringList> rows);

}  // namespace gridlark
