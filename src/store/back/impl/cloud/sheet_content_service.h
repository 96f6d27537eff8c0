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

    explicit SheetContentService(std::shared_ptr<CloudAccount> account);

    // The service's message, or the default one. Refusals keep the answer's body.
    Task<QString> appendMultipleRows(qint64 sheetId, SheetGrid rows, QString dataChecksum);
    Task<QString> updateRow(qint64 sheetId, QStringList values, QString dataChecksum);
    // 200 or 204; a refusal carries no body.
    Task<void> deleteSheet(qint64 sheetId);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
