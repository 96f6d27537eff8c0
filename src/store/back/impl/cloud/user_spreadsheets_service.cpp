/*
 * Implements the spreadsheet operations as thin layers over a few helpers. requestOf makes the
 * request with method, path, headers and account; the operation adds its query, body or file; then
 * oneSpreadsheet or spreadsheetList sends it and reads the JSON answer into SpreadsheetDTO.
 * Deleting and exporting call RestCall::expect directly, as their answers are not spreadsheet
 * records. The request is moved into the sending step, so it must be complete by then. account_ is
 * the only state, and the operations do not depend on each other's order.
 */
#include "store/back/impl/cloud/user_spreadsheets_service.h"

#include "platform/json.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/files/file_update.h"

namespace gridlark {

namespace {

// The tail brings its own leading "/": id 7 with "/copy" gives "/spreadsheets/7/copy", and without
// a tail "/spreadsheets/7".
QString spreadsheetPath(qint64 id, const char* tail = "") {
    return QStringLiteral("/spreadsheets/") + QString::number(id) + QLatin1String(tail);
}

// The default headers suit JSON requests; deleting and exporting ask for the token alone, and the
// ZIP import for the multipart set. The request shares ownership of the account, so it stays alive
// while the request does.
RestRequest requestOf(const std::shared_ptr<CloudAccount>& account, QByteArray method, QString path,
                      HeaderSet headers = HeaderSet::jsonWithToken) {
    RestRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headerSet = headers;
    request.account = account;
    return request;
}

void addFilter(RestRequest& request, const std::optional<QString>& filter) {
    if (filter && !filter->isEmpty()) request.query.append({QStringLiteral("filter"), *filter});
}

// All three members are written even when empty, as "". Since updateSpreadsheet uses this too, a
// caller that changes one of them sends the other two along with it.
Json spreadsheetBody(const QString& name, const QString& description, const QString& language) {
    Json body = Json::object();
    body["name"] = toStd(name);
    body["description"] = toStd(description);
    body["language"] = toStd(language);
    return body;
}

// Arguments of a coroutine are never made inside a co_await expression: GCC 12 may destroy
// such temporaries twice.
Task<SpreadsheetDTO> oneSpreadsheet(RestRequest request, int successStatus, bool keepBody) {
    // successStatus is matched exactly, so callers pass 201 where the service creates and 200
    // where it reads or updates. With keepBody false a refusal carries its status without the
    // answer's text.
    auto sending = RestCall::expect(std::move(request), successStatus, keepBody);
    const RestAnswer answer = co_await std::move(sending);
    co_return SpreadsheetDTO::fromJson(answer.json());
}

Task<QList<SpreadsheetDTO>> spreadsheetList(RestRequest request, bool keepBody) {
    auto sending = RestCall::expect(std::move(request), 200, keepBody);
    const RestAnswer answer = co_await std::move(sending);
    const Json json = answer.json();
    // An empty array is a valid answer and gives an empty list; any other JSON value, such as an
    // object wrapped around the list, throws here.
    if (!json.is_array()) throw JsonTypeError("the list of spreadsheets is not a JSON array");
    QList<SpreadsheetDTO> result;
    result.reserve(qsizetype(json.size()));
    // An item that fails to read ends the whole call, so no partial list is returned.
    for (const Json& item : json) result.append(SpreadsheetDTO::fromJson(item));
    co_return result;
}

}  // namespace

UserSpreadsheetsService::UserSpreadsheetsService(std::shared_ptr<CloudAccount> account)
    : account_(std::move(account)) {}

Task<QList<SpreadsheetDTO>> UserSpreadsheetsService::getUserSpreadsheets(std::optional<QString> filter) {
    RestRequest request = requestOf(account_, "GET", QStringLiteral("/spreadsheets"));
    addFilter(request, filter);
    auto listing = spreadsheetList(std::move(request), false);
    co_return co_await std::move(listing);
}

Task<QList<SpreadsheetDTO>> UserSpreadsheetsService::getPublicSpreadsheets(std::optional<QString> filter) {
    RestRequest request = requestOf(account_, "GET", QStringLiteral("/spreadsheets/public"));
    addFilter(request, filter);
    // Keeps the text of a refusal, where getUserSpreadsheets keeps only its status.
    auto listing = spreadsheetList(std::move(request), true);
    co_return co_await std::move(listing);
}

Task<SpreadsheetDTO> UserSpreadsheetsService::getSpreadsheetById(qint64 id) {
    auto reading = oneSpreadsheet(requestOf(account_, "GET", spreadsheetPath(id)), 200, false);
    co_return co_await std::move(reading);
}

Task<SpreadsheetDTO> UserSpreadsheetsService::createSpreadsheet(QString name, QString description, QString language) {
    RestRequest request = requestOf(account_, "POST", QStringLiteral("/spreadsheets"));
    request.setJsonBody(spreadsheetBody(name, description, language));
    auto creating = oneSpreadsheet(std::move(request), 201, true);
    co_return co_await std::move(creating);
}

Task<SpreadsheetDTO> UserSpreadsheetsService::updateSpreadsheet(qint64 id, QString name, QString description,
                                                                QString language, std::optional<QString> newOwnerMail) {
    RestRequest request = requestOf(account_, "PUT", spreadsheetPath(id));
    Json body = spreadsheetBody(name, description, language);
    // Tested for presence, not for emptiness: an address that is given but empty is still sent, as
    // "".
    if (newOwnerMail) body["newOwnerMail"] = toStd(*newOwnerMail);
    request.setJsonBody(body);
    auto updating = oneSpreadsheet(std::move(request), 200, true);
    co_return co_await std::move(updating);
}

Task<void> UserSpreadsheetsService::deleteSpreadsheet(qint64 id) {
    auto deleting =
        RestCall::expect(requestOf(account_, "DELETE", spreadsheetPath(id), HeaderSet::tokenOnly), 204, true);
    co_await std::move(deleting);
}

Task<SpreadsheetDTO> UserSpreadsheetsService::copySpreadsheet(qint64 id, bool copyPermissions, QString newName) {
    RestRequest request = requestOf(account_, "POST", spreadsheetPath(id, "/copy"));
    // Both options travel in the query, not in a body, and are left out at their defaults: a copy
    // with neither sends no query at all.
    if (!newName.isEmpty()) request.query.append({QStringLiteral("newName"), newName});
    if (copyPermissions) request.query.append({QStringLiteral("copyPermissions"), QStringLiteral("true")});
    auto copying = oneSpreadsheet(std::move(request), 201, true);
    co_return co_await std::move(copying);
}

Task<SpreadsheetDTO> UserSpreadsheetsService::importFromZip(QByteArray archive, QString fileName) {
    RestRequest request =
        requestOf(account_, "POST", QStringLiteral("/spreadsheets/import/zip"), HeaderSet::multipartWithToken);
    // The file goes with the multipart header set chosen above; change the two together. Success
    // here is 200, not the 201 of creating and copying.
    request.file = MultipartFile{fileName, archive, QStringLiteral("application/octet-stream")};
    auto importing = oneSpreadsheet(std::move(request), 200, true);
    co_return co_await std::move(importing);
}

Task<QByteArray> UserSpreadsheetsService::exportToZip(qint64 id) {
    RestRequest request = requestOf(account_, "GET", spreadsheetPath(id, "/export/zip"), HeaderSet::tokenOnly);
    // Archives get their own size limit for the answer. It has to be set before the request is
    // moved into the call below.
    request.answerLimit = RestRequest::kArchiveAnswerLimit;
    auto sending = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(sending);
    // The body is returned unparsed, which is why this does not go through oneSpreadsheet.
    co_return answer.body;
}

}  // namespace gridlark
