/*
 * Lists, creates, copies, deletes and restores the saved versions of a spreadsheet. Each operation
 * builds one RestRequest on a path from versionsPath or versionPath, adds the account, and sends
 * it through RestCall::expect with the one status it accepts. Listing and creating answer version
 * records, while copying and restoring answer a whole spreadsheet. The operations share just
 * account_; the version ids they take are those of the spreadsheet named beside them.
 */
#include "store/back/impl/cloud/versions_service.h"

#include "platform/json.h"
#include "store/back/impl/cloud/record_reader.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"

namespace gridlark {

namespace {

QString versionsPath(qint64 spreadsheetId) { return QStringLiteral("/spreadsheets/%1/versions").arg(spreadsheetId); }

// Spreadsheet 7 and version 3 give "/spreadsheets/7/versions/3"; copying and restoring append
// their own word to it. Both ids have the same type, so the compiler does not notice when they are
// swapped.
QString versionPath(qint64 spreadsheetId, qint64 versionId) {
    return versionsPath(spreadsheetId) + QStringLiteral("/%1").arg(versionId);
}

}  // namespace

VersionsService::VersionsService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<QList<SpreadsheetVersionDTO>> VersionsService::getVersions(qint64 spreadsheetId) {
    RestRequest request;
    request.path = versionsPath(spreadsheetId);
    request.account = account_;
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    // The answer itself must be the array of versions, not an object that holds it.
    co_return RecordReader::readArray(answer.json(), "version", &SpreadsheetVersionDTO::fromJson);
}

Task<SpreadsheetVersionDTO> VersionsService::createVersion(qint64 spreadsheetId, std::optional<QString> name) {
    RestRequest request;
    request.method = "POST";
    request.path = versionsPath(spreadsheetId);
    request.account = account_;
    // Without a name the request has no body at all. A name that is present but empty is sent as
    // {"name":""}, unlike the empty newName of a copy, which is left out.
    if (name) {
        Json body = Json::object();
        body["name"] = toStd(*name);
        request.setJsonBody(body);
    }
    auto call = RestCall::expect(std::move(request), 201);
    const RestAnswer answer = co_await std::move(call);
    co_return SpreadsheetVersionDTO::fromJson(answer.json());
}

Task<SpreadsheetDTO> VersionsService::copyVersionToNewSpreadsheet(qint64 spreadsheetId, qint64 versionId,
                                                                  bool copyPermissions, QString newName) {
    RestRequest request;
    request.method = "POST";
    request.path = versionPath(spreadsheetId, versionId) + QStringLiteral("/copy");
    request.account = account_;
    if (!newName.isEmpty()) request.query.append({QStringLiteral("newName"), newName});
    if (copyPermissions) request.query.append({QStringLiteral("copyPermissions"), QStringLiteral("true")});
    // Expects 201 because the copy is a new spreadsheet, and that new one is what the answer
    // describes.
    auto call = RestCall::expect(std::move(request), 201);
    const RestAnswer answer = co_await std::move(call);
    co_return SpreadsheetDTO::fromJson(answer.json());
}

Task<void> VersionsService::deleteVersion(qint64 spreadsheetId, qint64 versionId) {
    RestRequest request;
    request.method = "DELETE";
    request.path = versionPath(spreadsheetId, versionId);
    // The request has no body, so it takes the token header alone; success is 204 and there is no
    // answer to read.
    request.headerSet = HeaderSet::tokenOnly;
    request.account = account_;
    auto call = RestCall::expect(std::move(request), 204);
    co_await std::move(call);
}

Task<SpreadsheetDTO> VersionsService::restoreVersion(qint64 spreadsheetId, qint64 versionId) {
    RestRequest request;
    request.method = "POST";
    request.path = versionPath(spreadsheetId, versionId) + QStringLiteral("/restore");
    request.account = account_;
    // Accepts 200, not 201 as copying does; the record returned is read from this same answer,
    // without a second request.
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    co_return SpreadsheetDTO::fromJson(answer.json());
}

}  // namespace gridlark
