#pragma once
// The row calls of one sheet: append rows, replace one row (found by its key inside the row),
// delete the sheet. The append and update calls carry the sheets checksum of the caller.
#include "platform/async.h"
#include "store/files/sheet_rows_json.h"

#include <QString>
#include <QStringList>
#include <memory>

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
    static Task<QString> updateRow(std::shared_ptr<CloudAccount> account, qint64 sheetId, QStringList values,
                                   QString dataChecksum);
    // 200 or 204; a refusal carries no body.
    static Task<void> deleteSheet(std::shared_ptr<CloudAccount> account, qint64 sheetId);
};

}  // namespace gridlark
