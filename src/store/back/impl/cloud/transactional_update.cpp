/*
 * Sends a list of sheet operations to the service in one POST and returns the message of its
 * answer. execute obtains the token, sets the headers and has batchBody write the body, in place
 * or on a worker depending on rowCount. An operation can be written in two ways, as a JSON tree or
 * as text with its rows spliced in. Both take the other members from fieldsBeforeRows and
 * fieldsAfterRows, so a new member belongs in one of those two and then appears in both forms.
 */
#include "store/back/impl/cloud/transactional_update.h"

#include "platform/json.h"
#include "platform/preferences.h"
#include "platform/text.h"
#include "platform/worker.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/files/sheet_rows_json.h"

namespace gridlark {

namespace {

// Above this many rows a batch's JSON is written on a worker thread: a sheet's worth of rows
// takes the UI thread longer to write than the window may wait.
constexpr qsizetype kTransactionRowsWrittenInPlace = 2000;

Json textList(const QStringList& texts) {
    Json list = Json::array();
    for (const QString& text : texts) list.push_back(toStd(text));
    return list;
}

// The members written before "rows", then those written after it: the rows themselves are
// written apart, since a sheet's worth of them as a JSON tree costs far more than their text.
Json fieldsBeforeRows(const BatchOperation& operation) {
    // "type" and "sheetId" are set unconditionally, so this object is never empty; appendOperation
    // relies on that when it continues the text with a comma. Optional members without a value are
    // left out, not written as null, while a list that is set but empty is still written as [].
    Json object = Json::object();
    object["type"] = toStd(operation.type);
    object["sheetId"] = operation.sheetId;
    if (operation.columnIndex) object["columnIndex"] = *operation.columnIndex;
    if (operation.values) object["values"] = textList(*operation.values);
    return object;
}

Json fieldsAfterRows(const BatchOperation& operation) {
    Json object = Json::object();
    if (operation.direction) object["direction"] = toStd(*operation.direction);
    if (operation.spreadsheetId) object["spreadsheetId"] = *operation.spreadsheetId;
    if (operation.sheetName) object["sheetName"] = toStd(*operation.sheetName);
    if (operation.deleteRows) {
        Json rows = Json::array();
        for (const RowDeleteInfo& info : *operation.deleteRows) rows.push_back(rowDeleteInfoToJson(info));
        object["deleteRows"] = std::move(rows);
    }
    if (operation.insertRowsInfo) {
        Json rows = Json::array();
        for (const RowInsertInfo& info : *operation.insertRowsInfo) rows.push_back(rowInsertInfoToJson(info));
        // The member is named "insertRows", not after the field insertRowsInfo.
        object["insertRows"] = std::move(rows);
    }
    return object;
}

// The same text as batchOperationToJson's, with the rows written straight from the grid.
void appendOperation(QByteArray& out, const BatchOperation& operation) {
    if (!operation.rows) {
        out += toJsonBytes(batchOperationToJson(operation));
        return;
    }
    QByteArray before = toJsonBytes(fieldsBeforeRows(operation));
    // Removes the closing brace so that the object can go on: a text ending in 7} now ends in 7,
    // and ,"rows": follows it.
    before.chop(1);
    out += before;
    out += ",\"rows\":";
    out += sheetGridToJson(*operation.rows);
    const QByteArray after = toJsonBytes(fieldsAfterRows(operation));
    // An object without members is the two characters {}, and then only the closing brace is due.
    // Otherwise the opening brace is replaced by a comma: {"direction":"x"} is appended as
    // ,"direction":"x"} and its own brace closes the operation.
    if (after.size() > 2) {
        out += ',';
        out += QByteArrayView(after).sliced(1);
    } else {
        out += '}';
    }
}

}  // namespace

QByteArray batchBody(const QList<BatchOperation>& operations) {
    QByteArray out("{\"operations\":[");
    for (qsizetype i = 0; i < operations.size(); ++i) {
        // No comma before the first operation; an empty list gives {"operations":[]}.
        if (i) out += ',';
        appendOperation(out, operations[i]);
    }
    out += "]}";
    return out;
}

namespace {

// Adds up the written, deleted and inserted rows over the whole batch, so many small operations
// count like one large one: 1500 rows in one and 600 deletions in another make 2100, which is
// above the limit for writing in place. Column values are not counted.
qsizetype rowCount(const QList<BatchOperation>& operations) {
    qsizetype rows = 0;
    for (const BatchOperation& operation : operations) {
        if (operation.rows) rows += operation.rows->size();
        if (operation.deleteRows) rows += operation.deleteRows->size();
        if (operation.insertRowsInfo) rows += operation.insertRowsInfo->size();
    }
    return rows;
}

}  // namespace

Json rowDeleteInfoToJson(const RowDeleteInfo& info) {
    Json object = Json::object();
    object["sheetId"] = info.sheetId;
    object["expectedId"] = toStd(info.expectedId);
    return object;
}

Json rowInsertInfoToJson(const RowInsertInfo& info) {
    Json object = Json::object();
    object["rowIndex"] = info.rowIndex;
    object["values"] = textList(info.values);
    return object;
}

Json batchOperationToJson(const BatchOperation& operation) {
    Json object = fieldsBeforeRows(operation);
    if (operation.rows) {
        Json rows = Json::array();
        for (const QStringList& row : *operation.rows) rows.push_back(textList(row));
        object["rows"] = std::move(rows);
    }
    const Json after = fieldsAfterRows(operation);
    // The two groups share no key, so this overwrites nothing. A key put in both would be replaced
    // here but written twice by appendOperation, and the two forms would differ.
    for (const auto& [key, value] : after.items()) object[key] = value;
    return object;
}

TransactionalUpdate::TransactionalUpdate(std::shared_ptr<CloudAccount> account, bool batchCheck)
    : account_(std::move(account)), batchCheck_(batchCheck) {}

// An empty setting counts as not set, so the default word applies in both cases.
QString TransactionalUpdate::batchCheckWord() {
    const QString word = Preferences::getString(kBatchCheckWordSetting, QString());
    return word.isEmpty() ? kDefaultBatchCheckWord : word;
}

QString TransactionalUpdate::_computeBatchCheckHash(const QString& token) {
    // Token first, then the word, with nothing between them; another order or a separator would
    // give a different hash.
    return sha256Hex(token + batchCheckWord());
}

Task<QString> TransactionalUpdate::execute(QList<BatchOperation> operations, QString dataChecksum,
                                           std::optional<QString> appVersion) {
    // Both members are copied before the first co_await, so account_ and batchCheck_ are not read
    // again after the coroutine has been suspended.
    auto account = account_;
    const bool batchCheck = batchCheck_;
    auto tokenTask = account->token();
    // Awaited even when no batch check is wanted; if it throws, the call ends before a request is
    // built.
    const QString token = co_await std::move(tokenTask);

    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/sheets/batchUpdate");
    request.account = account;
    request.extraHeaders.append({QByteArrayLiteral("Gridlark-Data-Checksum"), dataChecksum.toUtf8()});
    if (appVersion) request.extraHeaders.append({QByteArrayLiteral("X-App-Version"), appVersion->toUtf8()});
    if (batchCheck)
        request.extraHeaders.append(
            {QByteArrayLiteral("Gridlark-batch-check"), _computeBatchCheckHash(token).toUtf8()});

    // Exactly 2000 rows are still written here, 2001 go to the worker. The count has to be taken
    // first, because the other branch moves the operations away.
    if (rowCount(operations) <= kTransactionRowsWrittenInPlace) {
        request.body = batchBody(operations);
    } else {
        // The operations go with the work, so that their rows are freed off the UI thread too.
        auto writing = runOnWorker([operations = std::move(operations)]() { return batchBody(operations); });
        // From here on operations may have been moved from, so nothing below may read it.
        request.body = co_await std::move(writing);
    }

    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    const Json reply = answer.json();
    if (reply.is_object() && reply.contains("message") && !reply["message"].is_null())
        co_return jsonString(reply, "message", kDefaultMessage);
    // Reached when the answer is not an object, or its "message" is absent or null; the update
    // still counts as done, since the status was accepted.
    co_return QString(kDefaultMessage);
}

}  // namespace gridlark
