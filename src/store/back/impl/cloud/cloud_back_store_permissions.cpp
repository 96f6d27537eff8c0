// The sharing operations of the back store: the permissions of a spreadsheet and its public flag.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "store/back/impl/cloud/cloud_back_store_ids.h"
#include "store/back/impl/cloud/permissions_service.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Each runs inside the frame, the id conversion included; parameters by value.
Task<QList<SpreadsheetPermissionDTO>> listPermissions(PermissionsService service, QString spreadsheetId) {
    // Throws FormatError before the service is called: "12a" and " 12" fail the pattern, and
    // 9223372036854775808 passes it but overflows qint64. "007" is read as 7.
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.getPermissions(id);
    co_return co_await std::move(call);
}

// The service is taken by value so that it lives in this coroutine's frame for as long as the call
// made on it.
Task<void> grant(PermissionsService service, QString spreadsheetId, QString user, PermissionType type) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.grantPermission(type, id, std::move(user));
    co_await std::move(call);
}

Task<void> revoke(PermissionsService service, QString spreadsheetId, QString username) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    // The name is this frame's own copy, so it can be moved into the call; the id goes in its
    // converted form.
    auto call = service.revokePermission(id, std::move(username));
    co_await std::move(call);
}

Task<SpreadsheetDTO> publicAccess(PermissionsService service, QString spreadsheetId, bool isPublic) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    // The flag comes first here, unlike in this function's own parameters. bool and qint64 convert
    // into each other, so swapped arguments could compile and send the wrong id.
    auto call = service.setPublicAccess(isPublic, id);
    co_return co_await std::move(call);
}

}  // namespace

Task<QList<SpreadsheetPermissionDTO>> CloudBackStore::getPermissions(QString spreadsheetId) {
    Logger::debug(QStringLiteral("getPermissions: ") + spreadsheetId);
    // The text id is passed on unconverted, so a bad one fails while callService runs the
    // operation, on the same path as a failure of the request itself.
    auto operation = listPermissions(PermissionsService(account()), spreadsheetId);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<void> CloudBackStore::grantPermission(QString spreadsheetId, QString user, PermissionType type) {
    Logger::debug(QStringLiteral("grantPermission: ") + spreadsheetId + QStringLiteral(", user: ") + user +
                  QStringLiteral(", type: ") + permissionTypeText(type));
    // User and type go through unchecked; only the id is validated on this side, inside grant.
    auto operation = grant(PermissionsService(account()), spreadsheetId, user, type);
    auto framed = callService(std::move(operation));
    co_await std::move(framed);
}

Task<void> CloudBackStore::revokePermission(QString spreadsheetId, QString username) {
    Logger::debug(QStringLiteral("revokePermission: ") + spreadsheetId + QStringLiteral(", user: ") + username);
    // Completes without a value once the service has answered; a caller that shows the permissions
    // has to read them again with getPermissions.
    auto operation = revoke(PermissionsService(account()), spreadsheetId, username);
    auto framed = callService(std::move(operation));
    co_await std::move(framed);
}

Task<SpreadsheetDTO> CloudBackStore::setPublicAccess(QString spreadsheetId, bool isPublic) {
    Logger::debug(QStringLiteral("setPublicAccess: ") + spreadsheetId + QStringLiteral(", isPublic: ") +
                  (isPublic ? QStringLiteral("true") : QStringLiteral("false")));
    auto operation = publicAccess(PermissionsService(account()), spreadsheetId, isPublic);
    auto framed = callService(std::move(operation));
    // Returns the spreadsheet as the service describes it after the change, so the caller need not
    // assume that the flag it asked for is the one now set.
    co_return co_await std::move(framed);
}

}  // namespace gridlark
