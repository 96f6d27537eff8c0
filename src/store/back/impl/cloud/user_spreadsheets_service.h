#pragma once
// The client of the service's spreadsheets area: list, read, create, change, delete and copy
// whole spreadsheets, and move one in or out as a ZIP archive the service builds and reads.
// Each request carries the account's token and accepts exactly one success status; any other
// fails with BackStoreHttpException.
#include "platform/async.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;

class UserSpreadsheetsService {
public:
    explicit UserSpreadsheetsService(std::shared_ptr<CloudAccount> account);

    // A filter that is none or empty sends no query. A refusal keeps only its status.
    Task<QList<SpreadsheetDTO>> getUserSpreadsheets(std::optional<QString> filter);
    Task<QList<SpreadsheetDTO>> getPublicSpreadsheets(std::optional<QString> filter);
    // A refusal keeps only its status.
    Task<SpreadsheetDTO> getSpreadsheetById(qint64 id);
    Task<SpreadsheetDTO> createSpreadsheet(QString name, QString description, QString language);
    // The owner changes only when a new owner's address is given.
    Task<SpreadsheetDTO> updateSpreadsheet(qint64 id, QString name, QString description, QString language,
                                           std::optional<QString> newOwnerMail);
    Task<void> deleteSpreadsheet(qint64 id);
    // An empty new name lets the service choose it.
    Task<SpreadsheetDTO> copySpreadsheet(qint64 id, bool copyPermissions, QString newName);
    Task<SpreadsheetDTO> importFromZip(QByteArray archive, QString fileName);
    // The archive's bytes as received.
    Task<QByteArray> exportToZip(qint64 id);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
