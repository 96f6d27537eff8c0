/*
 * Lists, grants and revokes the permissions of a spreadsheet and switches its public access. Each
 * method fills a RestRequest, hands it to RestCall::expect with its one success status, and reads
 * the answer if it returns something. Nothing is cached between calls: the account is the only
 * state, and a caller wanting the permissions after a change has to ask for them again.
 */
#include "store/back/impl/cloud/permissions_service.h"

#include "platform/json.h"
#include "store/back/impl/cloud/record_reader.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/back/impl/cloud/url_service.h"

namespace gridlark {

namespace {

QString permissionsPath(qint64 spreadsheetId) {
    return QStringLiteral("/spreadsheets/%1/permissions").arg(spreadsheetId);
}

}  // namespace

PermissionsService::PermissionsService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<QList<SpreadsheetPermissionDTO>> PermissionsService::getPermissions(qint64 spreadsheetId) {
    RestRequest request;
    request.path = permissionsPath(spreadsheetId);
    request.account = account_;
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    // One element that fails to read makes the whole list fail; an empty array gives an empty
    // list.
    co_return RecordReader::readArray(answer.json(), "permission", &SpreadsheetPermissionDTO::fromJson);
}

Task<void> PermissionsService::grantPermission(PermissionType type, qint64 spreadsheetId, QString user) {
    RestRequest request;
    request.method = "POST";
    request.path = permissionsPath(spreadsheetId);
    request.account = account_;
    Json body = Json::object();
    body["username"] = toStd(user);
    // The service's own spelling of the type, taken from permissionTypeWire, not the enum's
    // number.
    body["permissionType"] = toStd(permissionTypeWire(type));
    request.setJsonBody(body);
    auto call = RestCall::expect(std::move(request), 200);
    co_await std::move(call);
}

Task<void> PermissionsService::revokePermission(qint64 spreadsheetId, QString username) {
    RestRequest request;
    request.method = "DELETE";
    // Only the name is encoded, since the slashes before it separate the path: "a/b" on
    // spreadsheet 7 ends in "/7/permissions/a%2Fb".
    request.path = permissionsPath(spreadsheetId) + QLatin1Char('/') + UrlService::encodeComponent(username);
    // The request has no body, so it carries the token without a JSON Content-Type.
    request.headerSet = HeaderSet::tokenOnly;
    request.account = account_;
    // The comparison is exact: a 200 here would be thrown as a refusal.
    auto call = RestCall::expect(std::move(request), 204);
    co_await std::move(call);
}

Task<SpreadsheetDTO> PermissionsService::setPublicAccess(bool isPublic, qint64 spreadsheetId) {
    RestRequest request;
    request.method = "PUT";
    request.path = QStringLiteral("/spreadsheets/%1/public").arg(spreadsheetId);
    // The new value travels in the query as the text "true" or "false"; no body is set.
    request.query = {{QStringLiteral("isPublic"), isPublic ? QStringLiteral("true") : QStringLiteral("false")}};
    request.account = account_;
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    co_return SpreadsheetDTO::fromJson(answer.json());
}

}  // namespace gridlark
