#pragma once
// The version requests of the spreadsheets area: list, take, copy into a new spreadsheet,
// delete and restore named snapshots. Each request carries the account's token and accepts one
// status only; a refusal throws BackStoreHttpException with the answer's body. No time-out, no
// retry: the back store's call frame adds them.
#include "platform/async.h"
#include "store/back/impl/cloud/spreadsheet_version_dto.h"

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class CloudAccount;
struct SpreadsheetDTO;

class VersionsService {
public:
    explicit VersionsService(std::shared_ptr<CloudAccount> account);

    Task<QList<SpreadsheetVersionDTO>> getVersions(qint64 spreadsheetId);
    // Without a name the request has no body at all.
    Task<SpreadsheetVersionDTO> createVersion(qint64 spreadsheetId, std::optional<QString> name);
    // An empty name is not sent; copyPermissions is sent only when true.
    Task<SpreadsheetDTO> copyVersionToNewSpreadsheet(qint64 spreadsheetId, qint64 versionId, bool copyPermissions,
                                                     QString newName);
    Task<void> deleteVersion(qint64 spreadsheetId, qint64 versionId);
    Task<SpreadsheetDTO> restoreVersion(qint64 spreadsheetId, qint64 versionId);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
