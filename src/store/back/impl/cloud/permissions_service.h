#pragma once
// The permission requests of the spreadsheets area: who may see or change a spreadsheet, and
// whether it is public. Each request carries the account's token and accepts one status only;
// a refusal throws BackStoreHttpException with the answer's body. No time-out, no retry: the
// back store's call frame adds them.
#include "platform/async.h"
#include "store/back/impl/cloud/spreadsheet_permission_dto.h"

#include <QList>
#include <QString>
#include <memory>

namespace gridlark {

class CloudAccount;
struct SpreadsheetDTO;

class PermissionsService {
public:
    explicit PermissionsService(std::shared_ptr<CloudAccount> account);

    Task<QList<SpreadsheetPermissionDTO>> getPermissions(qint64 spreadsheetId);
    // `user` identifies the user as typed (an e-mail address or a user name), sent unchanged.
    Task<void> grantPermission(PermissionType type, qint64 spreadsheetId, QString user);
    // The user name goes into the path percent-encoded: a "/", "?" or "#" in it must not change
    // which address is asked.
    Task<void> revokePermission(qint64 spreadsheetId, QString username);
    Task<SpreadsheetDTO> setPublicAccess(bool isPublic, qint64 spreadsheetId);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
