// The version operations of the back store: named snapshots of a spreadsheet on the service.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "store/back/impl/cloud/cloud_back_store_ids.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/back/impl/cloud/versions_service.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Each runs inside the frame, the id conversion included; parameters by value.
Task<QList<SpreadsheetVersionDTO>> listVersions(VersionsService service, QString spreadsheetId) {
    // Converting here, in the helper's body, makes a throw from the conversion part of the task
    // that callService receives, so it takes the same route as a failure of the request itself.
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.getVersions(id);
    co_return co_await std::move(call);
}

// A missing name travels on as nullopt, so the service client can still tell "no name" from an
// empty one.
Task<SpreadsheetVersionDTO> create(VersionsService service, QString spreadsheetId, std::optional<QString> name) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.createVersion(id, std::move(name));
    co_return co_await std::move(call);
}

// The client takes copyPermissions before the new name, the reverse of the parameter order here;
// keep both orders in mind when editing either call.
Task<SpreadsheetDTO> copyOne(VersionsService service, QString spreadsheetId, qint64 versionId, QString newName,
                             bool copyPermissions) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.copyVersionToNewSpreadsheet(id, versionId, copyPermissions, std::move(newName));
    co_return co_await std::move(call);
}

// There is no value to pass on, so the await only marks completion: it returns once the delete
// call has ended, or rethrows its error.
Task<void> removeOne(VersionsService service, QString spreadsheetId, qint64 versionId) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.deleteVersion(id, versionId);
    co_await std::move(call);
}

Task<SpreadsheetDTO> restore(VersionsService service, QString spreadsheetId, qint64 versionId) {
    const qint64 id = spreadsheetIdFromText(spreadsheetId);
    auto call = service.restoreVersion(id, versionId);
    co_return co_await std::move(call);
}

// Builds the log text shared by the operations on one version: "deleteVersion" with spreadsheet
// "42" and version 7 gives "deleteVersion: 42, versionId: 7".
QString idsLine(const char* operation, const QString& spreadsheetId, qint64 versionId) {
    return QLatin1String(operation) + QStringLiteral(": ") + spreadsheetId + QStringLiteral(", versionId: ") +
           QString::number(versionId);
}

}  // namespace

// The pattern of all five public methods: a helper task is built around a new client for the
// current account, callService wraps it, and the wrapped task is awaited. Each task has a named
// local, so none is built as a temporary inside the await.
Task<QList<SpreadsheetVersionDTO>> CloudBackStore::getVersions(QString spreadsheetId) {
    Logger::debug(QStringLiteral("getVersions: ") + spreadsheetId);
    auto operation = listVersions(VersionsService(account()), spreadsheetId);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<SpreadsheetVersionDTO> CloudBackStore::createVersion(QString spreadsheetId, std::optional<QString> name) {
    // An absent name is logged as "null", which reads the same as a version really named that.
    Logger::debug(QStringLiteral("createVersion: ") + spreadsheetId + QStringLiteral(", name: ") +
                  name.value_or(QStringLiteral("null")));
    auto operation = create(VersionsService(account()), spreadsheetId, name);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<SpreadsheetDTO> CloudBackStore::copyVersionToNewSpreadsheet(QString spreadsheetId, qint64 versionId,
                                                                 QString newName, bool copyPermissions) {
    Logger::debug(idsLine("copyVersionToNewSpreadsheet", spreadsheetId, versionId));
    auto operation = copyOne(VersionsService(account()), spreadsheetId, versionId, newName, copyPermissions);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<void> CloudBackStore::deleteVersion(QString spreadsheetId, qint64 versionId) {
    Logger::debug(idsLine("deleteVersion", spreadsheetId, versionId));
    auto operation = removeOne(VersionsService(account()), spreadsheetId, versionId);
    auto framed = callService(std::move(operation));
    co_await std::move(framed);
}

// The result is a spreadsheet, not a version entry: whatever the service answers to the restore is
// handed to the caller unchanged.
Task<SpreadsheetDTO> CloudBackStore::restoreVersion(QString spreadsheetId, qint64 versionId) {
    Logger::debug(idsLine("restoreVersion", spreadsheetId, versionId));
    auto operation = restore(VersionsService(account()), spreadsheetId, versionId);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

}  // namespace gridlark
