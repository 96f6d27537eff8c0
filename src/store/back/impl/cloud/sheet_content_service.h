#pragma once
// The row calls of one sheet: append rows, write one row (appended, or replacing the row found by
// its key inside the row), delete the sheet. The append and write calls carry the sheets checksum
// of the caller.
#include "model/row_values.h"
#include "platform/async.h"
#include "store/files/sheet_rows_json.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

class SheetContentService {
public:
    static inline const QString kAppendedMessage = QStringLiteral("Multiple rows appended successfully");
    static inline const QString kUpdatedMessage = QStringLiteral("Row updated successfully");

    // Each call keeps what it needs in its own frame: nothing need outlive it.
    // The service's message, or the default one. Refusals keep the answer's body.
    static Task<QString> appendMultipleRows(std::shared_ptr<CloudAccount> account, qint64 sheetId, SheetGrid rows,
                                            QString dataChecksum);
    // One row, written whole as the endpoints take it: in the sheet's column order (`columns`), the
    // row's cell, else the replaced row's, else the empty text. The body is written straight from
    // the row. Without a replaced row the row is appended; with one it replaces the row holding
    // its key.
    static Task<QString> writeRow(std::shared_ptr<CloudAccount> account, qint64 sheetId, QStringList columns,
                                  RowValues row, std::optional<RawRow> replaced, QString dataChecksum);
    // The cell writeRow sends in that column; `replaced` may be null.
    static QString writtenCell(const QString& column, const RowValues& row, const RawRow* replaced);
    // 200 or 204; a refusal carries no body.
    static Task<void> deleteSheet(std::shared_ptr<CloudAccount> account, qint64 sheetId);
};

}  // namespace gridlark
