/*
 * Builds the requests that append rows, write one row or delete a sheet, and turns each answer
 * into a message or an exception. The two writing calls encode cells as JSON strings, add the
 * caller's checksum header and go through RestCall::expect with 200; messageOf then picks the text
 * to return. Deletion goes through RestCall::send and judges the status itself. No state is kept
 * between calls.
 */
#include "store/back/impl/cloud/sheet_content_service.h"

#include "platform/json.h"
#include "platform/worker.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/rest_call.h"

namespace gridlark {

namespace {

Json rowJson(const QStringList& row) {
    Json cells = Json::array();
    for (const QString& cell : row) cells.push_back(cell.toStdString());
    return cells;
}

// Above this many rows the request is written on a worker thread: a sheet's worth of rows takes
// the UI thread longer to write than the window may wait.
constexpr qsizetype kRowsWrittenInPlace = 2000;

// Two rows of two cells give {"rows":[["a","1"],["b",""]]}: numbers stay quoted text. An empty
// grid still gives a "rows" member, holding an empty list.
QByteArray rowsBody(const SheetGrid& rows) {
    Json list = Json::array();
    for (const QStringList& row : rows) list.push_back(rowJson(row));
    Json body = Json::object();
    body["rows"] = std::move(list);
    return toJsonBytes(body);
}

// A blank body, an answer that is not an object and a "message" that is missing or not a string
// all give the fallback. Text that is not JSON throws JsonParseError from json(), even after a
// 200.
QString messageOf(const RestAnswer& answer, const QString& fallback) {
    if (answer.body.trimmed().isEmpty()) return fallback;
    const Json reply = answer.json();
    if (reply.is_object()) {
        auto it = reply.find("message");
        if (it != reply.end() && it->is_string()) return QString::fromStdString(it->get<std::string>());
    }
    return fallback;
}

QString sheetPath(qint64 sheetId) { return QStringLiteral("/sheets/%1").arg(sheetId); }

}  // namespace

Task<QString> SheetContentService::appendMultipleRows(std::shared_ptr<CloudAccount> account, qint64 sheetId,
                                                      SheetGrid rows, QString dataChecksum) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId) + QStringLiteral("/rows/multiple");
    request.account = std::move(account);
    request.extraHeaders.append({QByteArrayLiteral("Gridlark-Data-Checksum"), dataChecksum.toUtf8()});
    // 2000 rows are still written here, 2001 go to the worker. After that move `rows` must not be
    // read again.
    if (rows.size() <= kRowsWrittenInPlace) {
        request.body = rowsBody(rows);
    } else {
        // The rows go with the work, so that they are freed off the UI thread too.
        auto writing = runOnWorker([rows = std::move(rows)]() { return rowsBody(rows); });
        request.body = co_await std::move(writing);
    }
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    co_return messageOf(answer, kAppendedMessage);
}

// With the row {A: 1} replacing {A: 0, B: 2}, column A gives 1, B gives 2 and C the empty text. An
// empty cell in `row` counts as given, so it clears the old one.
QString SheetContentService::writtenCell(const QString& column, const RowValues& row, const RawRow* replaced) {
    if (auto given = row.find(column); given != row.end()) return given->second;
    if (!replaced) return QString();
    auto kept = replaced->find(column);
    return kept == replaced->end() ? QString() : kept->second;
}

Task<QString> SheetContentService::writeRow(std::shared_ptr<CloudAccount> account, qint64 sheetId, QStringList columns,
                                            RowValues row, std::optional<RawRow> replaced, QString dataChecksum) {
    // Points into this frame's own `replaced`, which is never moved from: the choice of message at
    // the end tests it again.
    const RawRow* kept = replaced ? &*replaced : nullptr;
    Json cells = Json::array();
    for (const QString& column : columns) cells.push_back(writtenCell(column, row, kept).toStdString());
    RestRequest request;
    request.account = std::move(account);
    request.extraHeaders.append({QByteArrayLiteral("Gridlark-Data-Checksum"), dataChecksum.toUtf8()});
    Json body = Json::object();
    // A replacement sends the bare cells as "values"; an append uses the multiple-rows path and so
    // wraps them in a list of one row, as in "rows":[["1","2"]].
    if (replaced) {
        request.method = "PUT";
        request.path = sheetPath(sheetId) + QStringLiteral("/rows");
        body["values"] = std::move(cells);
    } else {
        request.method = "POST";
        request.path = sheetPath(sheetId) + QStringLiteral("/rows/multiple");
        Json rows = Json::array();
        rows.push_back(std::move(cells));
        body["rows"] = std::move(rows);
    }
    request.setJsonBody(body);
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    co_return messageOf(answer, replaced ? kUpdatedMessage : kAppendedMessage);
}

Task<void> SheetContentService::deleteSheet(std::shared_ptr<CloudAccount> account, qint64 sheetId) {
    RestRequest request;
    request.method = "DELETE";
    request.path = sheetPath(sheetId);
    request.headerSet = HeaderSet::jsonWithToken;
    request.account = std::move(account);
    auto call = RestCall::send(std::move(request));
    const RestAnswer answer = co_await std::move(call);
    // Two statuses mean success here, while expect accepts one, hence send and this test.
    if (answer.statusCode != 200 && answer.statusCode != 204) throw BackStoreHttpException(answer.statusCode);
}

}  // namespace gridlark
