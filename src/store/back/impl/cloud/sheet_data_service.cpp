/*
 * Carries a sheet's bulk exchanges with the service: ZIP export, media list, PDF report, and an
 * import that is extracted, then applied or cancelled. Each call fills a RestRequest with the
 * account held by the object, awaits RestCall and converts the answer. Import answers are read,
 * and the ZIP and apply bodies written, on a worker thread. The staging token in the extraction's
 * result is the one that applying or cancelling sends back. Running PDF requests also stand in one
 * process-wide list, through which abortPdfRequests ends them together.
 */
#include "store/back/impl/cloud/sheet_data_service.h"

#include "platform/json.h"
#include "platform/worker.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/files/sheet_rows_json.h"

#include <simdjson.h>

#include <optional>

namespace gridlark {

namespace {

// sheetPath(7, "pdf") gives "/sheets/7/pdf"; `rest` must come without a leading slash.
QString sheetPath(qint64 sheetId, const char* rest) {
    return QStringLiteral("/sheets/%1/").arg(sheetId) + QLatin1String(rest);
}

Json dataRowJson(const QStringList& row) {
    Json cells = Json::array();
    for (const QString& cell : row) cells.push_back(cell.toStdString());
    return cells;
}

// A JSON value as the text of a cell: a string as it is, null as the empty text, anything else
// its JSON text.
QString cellText(const Json& value) {
    // The number 3 becomes "3", true becomes "true" and [1,2] becomes "[1,2]"; a string comes
    // without its quotes.
    if (value.is_null()) return QString();
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QByteArray base64(const QByteArray& bytes) { return bytes.toBase64(QByteArray::Base64Encoding); }

// The view points into the simdjson parser's buffers and has no terminating zero, so the size is
// passed along. The copy made here lets the text outlive the parser.
QString textOf(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A member as the text of a cell (see cellText), or nothing when the member is absent.
std::optional<QString> memberText(simdjson::dom::object object, const char* key) {
    simdjson::dom::element value;
    // Absent and null are kept apart: without the member the caller leaves its default in place,
    // with null it gets the empty text.
    if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
    if (value.is_null()) return QString();
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) return textOf(text);
    return textOf(simdjson::minify(value));
}

}  // namespace

// Joins two small JSON objects around the rows' text, so that no JSON tree of a whole sheet is
// held in memory. It touches nothing but its arguments, which lets applyImport run it on a worker
// thread.
QByteArray SheetDataService::applyBody(const QString& mode, const QString& stagingToken, const QList<QStringList>& rows,
                                       const QList<int>& fileColumns, const QList<RowDeleteInfo>& cascadeDeletes,
                                       const QList<ResolvedReferenceClear>& referenceClears) {
    // The members around "rows" as a tree; the rows, which may be a whole sheet, as text.
    Json head = Json::object();
    head["mode"] = mode.toStdString();
    head["stagingToken"] = stagingToken.toStdString();
    Json tail = Json::object();
    Json columns = Json::array();
    // The three lists of the tail are created as arrays up front, so an empty one is sent as []
    // and not as null.
    for (int column : fileColumns) columns.push_back(column);
    tail["fileColumns"] = std::move(columns);
    Json cascade = Json::array();
    for (const RowDeleteInfo& info : cascadeDeletes) {
        Json entry = Json::object();
        entry["sheetId"] = info.sheetId;
        entry["expectedId"] = info.expectedId.toStdString();
        cascade.push_back(std::move(entry));
    }
    tail["cascadeDeletes"] = std::move(cascade);
    Json clears = Json::array();
    for (const ResolvedReferenceClear& clear : referenceClears) {
        Json entry = Json::object();
        entry["sheetId"] = clear.sheetId;
        entry["values"] = dataRowJson(clear.values);
        clears.push_back(std::move(entry));
    }
    tail["referenceClears"] = std::move(clears);
    QByteArray body = toJsonBytes(head);
    // The joining works on the bare braces. A head {"mode":"a","stagingToken":"t"} loses its
    // closing brace, ,"rows":[["1"]], follows, and the tail comes without its opening brace, its
    // last one closing the whole. Both objects must have at least one member, or a comma would be
    // left without a neighbour, and toJsonBytes must put nothing before or after the braces.
    body.chop(1);
    body += ",\"rows\":";
    body += sheetGridToJson(rows);
    body += ',';
    // The temporary bytes live until the end of this statement, long enough for the view to be
    // appended.
    body += QByteArrayView(toJsonBytes(tail)).sliced(1);
    return body;
}

// The answer {"version":5,"rows":[["a",1,null],7]} gives version 5 and two rows: "a", "1" and the
// empty text, then an empty row. Strings are copied out before the parser, which owns the
// document, goes away.
AppliedImport SheetDataService::appliedImport(const QByteArray& reply) {
    // Read the way the tree would be: anything but an object gives no rows, a row that is not a
    // list is an empty row, a cell is read as cellText reads it. A version that is not a whole
    // number is no version.
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    // The message takes simdjson's description of the error and none of the answer's text, in
    // keeping with RestAnswer::json.
    if (const auto error = parser.parse(reply.constData(), std::size_t(reply.size())).get(document))
        throw JsonParseError(std::string("the service's answer is not valid JSON: ") + simdjson::error_message(error));
    AppliedImport applied;
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return applied;
    std::int64_t version = 0;
    // The lookup and the type check share one error, so a missing version and one such as 5.0 or
    // "5" both leave the field as it was. The rows are read either way.
    if (object.at_key("version").get_int64().get(version) == simdjson::SUCCESS) applied.version = version;
    simdjson::dom::array rows;
    if (object.at_key("rows").get_array().get(rows) != simdjson::SUCCESS) return applied;
    // Only a hint to save reallocations: simdjson's count stops at 16,777,215 for larger arrays,
    // and the loop still appends every row.
    applied.rows.reserve(qsizetype(rows.size()));
    for (simdjson::dom::element rowValue : rows) {
        // The row is added before its type is known, so an unreadable one keeps its place and
        // later rows keep their positions. The reference holds until the next emplace_back, which
        // may move the list's elements.
        QStringList& cells = applied.rows.emplace_back();
        simdjson::dom::array row;
        if (rowValue.get_array().get(row) != simdjson::SUCCESS) continue;
        cells.reserve(qsizetype(row.size()));
        for (simdjson::dom::element cell : row) {
            std::string_view text;
            if (cell.get_string().get(text) == simdjson::SUCCESS)
                cells.append(textOf(text));
            else if (cell.is_null())
                cells.append(QString());
            else
                cells.append(textOf(simdjson::minify(cell)));
        }
    }
    return applied;
}

// Shares the cell rules of memberText: a missing "csv" or "stagingToken" leaves that field at its
// default, and so does an answer that is not an object. Invalid JSON throws instead.
ImportExtractResult SheetDataService::extractResult(const QByteArray& reply) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (const auto error = parser.parse(reply.constData(), std::size_t(reply.size())).get(document))
        throw JsonParseError(std::string("the service's answer is not valid JSON: ") + simdjson::error_message(error));
    ImportExtractResult result;
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return result;
    if (std::optional<QString> csv = memberText(object, "csv")) result.csv = std::move(*csv);
    if (std::optional<QString> token = memberText(object, "stagingToken")) result.stagingToken = std::move(*token);
    return result;
}

namespace {}  // namespace

SheetDataService::SheetDataService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

// The account is read before the first co_await; from there on the call works with its own frame
// and no member of the object.
Task<QByteArray> SheetDataService::buildExportZip(qint64 sheetId, QString csv, OrderedMap<QString, QString> medias) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "export/zip");
    request.account = account_;
    // The default limit of 64 MB would cut off an archive that carries media files; this one
    // allows 2 GB.
    request.answerLimit = RestRequest::kArchiveAnswerLimit;
    // A large sheet's CSV is tens of megabytes: its request body is written on a worker thread.
    auto writing = runOnWorker([csv = std::move(csv), medias = std::move(medias)]() {
        // Created as an object, so a sheet without medias sends "medias":{} and not null.
        Json mediaMap = Json::object();
        for (const auto& [reference, value] : medias) mediaMap[reference.toStdString()] = value.toStdString();
        Json body = Json::object();
        body["csv"] = csv.toStdString();
        body["medias"] = std::move(mediaMap);
        return toJsonBytes(body);
    });
    request.body = co_await std::move(writing);
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    // Anything but an archive (one with entries, or an empty one) would be saved as the user's
    // export, to fail only when opened.
    if (!answer.body.startsWith("PK\x03\x04") && !answer.body.startsWith("PK\x05\x06"))
        throw UnreadableAnswerException(QStringLiteral("the export is not a ZIP archive"));
    // `answer` is const and cannot be moved from; QByteArray shares its buffer, so this copies no
    // archive bytes.
    co_return QByteArray(answer.body);
}

// A GET, the request's default method, with no body and hence no content type. An answer that is
// not an object gives an empty map, while one that is not JSON throws.
Task<OrderedMap<QString, QString>> SheetDataService::exportSheetMedias(qint64 sheetId) {
    RestRequest request;
    request.path = sheetPath(sheetId, "export/medias");
    request.headerSet = HeaderSet::tokenOnly;
    request.account = account_;
    request.answerLimit = RestRequest::kRowsAnswerLimit;
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    const Json reply = answer.json();
    OrderedMap<QString, QString> medias;
    if (reply.is_object()) {
        for (const auto& [reference, value] : reply.items()) {
            // Values that are not strings are kept as their JSON text and null as the empty text,
            // so no reference is dropped.
            medias.insert_or_assign(QString::fromStdString(reference), cellText(value));
        }
    }
    co_return medias;
}

// Each overlay goes one of two ways by its `media`. With an empty one, key k becomes
// "images":{"k":"<base64>"}; with media m it becomes
// "overlays":{"k":{"media":"m","png":"<base64>"}}. A key thus stands in one of the two maps, not
// both.
QByteArray SheetDataService::pdfBody(const QString& html, const OrderedMap<QString, PdfOverlay>& overlays) {
    Json body = Json::object();
    body["html"] = html.toStdString();
    Json images = Json::object();
    Json layers = Json::object();
    for (const auto& [key, overlay] : overlays) {
        if (overlay.media.isEmpty()) {
            images[key.toStdString()] = base64(overlay.png).toStdString();
        } else {
            Json layer = Json::object();
            layer["media"] = overlay.media.toStdString();
            layer["png"] = base64(overlay.png).toStdString();
            layers[key.toStdString()] = std::move(layer);
        }
    }
    // A map without entries is left out altogether, so a report without overlays sends "html"
    // alone.
    if (!images.empty()) body["images"] = std::move(images);
    if (!layers.empty()) body["overlays"] = std::move(layers);
    return toJsonBytes(body);
}

namespace {

// The PDF requests waiting for their answers, each listed while its call runs.
QList<std::shared_ptr<RequestAbort>>& pdfRequestsInFlight() {
    // Created at first use and shared by all objects of the class. No lock guards it, so the PDF
    // calls and abortPdfRequests must run on the same thread.
    static QList<std::shared_ptr<RequestAbort>> requests;
    return requests;
}

// Ties the listing to a scope: the entry leaves the list when the call returns, throws or has its
// frame destroyed. Copying is forbidden because each destructor removes an entry, and a copy would
// take out the one its original still needs.
struct InFlight {
    std::shared_ptr<RequestAbort> abort = std::make_shared<RequestAbort>();
    InFlight() { pdfRequestsInFlight().append(abort); }
    ~InFlight() { pdfRequestsInFlight().removeOne(abort); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

}  // namespace

void SheetDataService::abortPdfRequests() {
    // Loops over a copy: an abort may end a call at once, and its InFlight then removes itself
    // from the list. The copy also keeps each RequestAbort alive until the loop is over.
    const QList<std::shared_ptr<RequestAbort>> requests = pdfRequestsInFlight();
    for (const auto& request : requests) request->abort();
}

Task<QByteArray> SheetDataService::generatePdf(qint64 sheetId, QString html, OrderedMap<QString, PdfOverlay> overlays) {
    // Must live in the frame across the co_await: a temporary would leave the list before the
    // request was even sent, and abortPdfRequests would miss it.
    const InFlight inFlight;
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "pdf");
    request.account = account_;
    request.body = pdfBody(html, overlays);
    // The request and the list share one object, so an abort reaches the running connection and
    // this call fails with RequestAborted.
    request.abort = inFlight.abort;
    request.answerLimit = RestRequest::kReportAnswerLimit;
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    // Anything else would be handed to the user as their report, to fail only in their viewer.
    if (!answer.body.startsWith("%PDF-"))
        throw UnreadableAnswerException(QStringLiteral("the report is not a PDF document"));
    co_return QByteArray(answer.body);
}

// First step of an import: uploads the archive and returns the CSV text with the token of what the
// service has staged. `zip` is moved into the request, so no second copy of it is held here.
Task<ImportExtractResult> SheetDataService::extractImport(qint64 sheetId, QByteArray zip) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "import/extract");
    request.headerSet = HeaderSet::multipartWithToken;
    request.account = account_;
    request.file =
        MultipartFile{QStringLiteral("import.zip"), std::move(zip), QStringLiteral("application/octet-stream")};
    request.answerLimit = RestRequest::kRowsAnswerLimit;
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    // The answer carries the whole file's text: it is read off the UI thread.
    auto reading = runOnWorker([answer]() { return extractResult(answer.body); });
    // The worker's lambda has its own RestAnswer, sharing the body's buffer. A JsonParseError
    // raised there is meant for the caller awaiting this call.
    co_return co_await std::move(reading);
}

// Second step of an import: sends the rows with the staging token and returns the rows and version
// the service answers. The parameters are moved into the worker's lambda and must not be read
// after it is made, which is why the checksum header is set before.
Task<AppliedImport> SheetDataService::applyImport(qint64 sheetId, QString mode, QString stagingToken,
                                                  QList<QStringList> rows, QList<int> fileColumns,
                                                  QList<RowDeleteInfo> cascadeDeletes,
                                                  QList<ResolvedReferenceClear> referenceClears, QString dataChecksum) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "import/apply");
    request.account = account_;
    request.answerLimit = RestRequest::kRowsAnswerLimit;
    request.extraHeaders.append({QByteArrayLiteral("Gridlark-Data-Checksum"), dataChecksum.toUtf8()});
    // A sheet's worth of rows goes each way: the request is written and the answer read on a
    // worker thread, and the rows sent are freed there too.
    auto writing = runOnWorker([mode = std::move(mode), stagingToken = std::move(stagingToken), rows = std::move(rows),
                                fileColumns = std::move(fileColumns), cascadeDeletes = std::move(cascadeDeletes),
                                referenceClears = std::move(referenceClears)]() {
        return applyBody(mode, stagingToken, rows, fileColumns, cascadeDeletes, referenceClears);
    });
    // The request is sent only once its body is complete; nothing has reached the service if
    // writing fails.
    request.body = co_await std::move(writing);
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    auto reading = runOnWorker([answer]() { return appliedImport(answer.body); });
    co_return co_await std::move(reading);
}

// The other way to end an import, giving up what is staged under the token. As with deleteSheet,
// 200 and 204 both succeed, so it uses send and tests the status itself.
Task<void> SheetDataService::cancelImport(qint64 sheetId, QString stagingToken) {
    RestRequest request;
    request.method = "DELETE";
    request.path = sheetPath(sheetId, "import/staging");
    request.headerSet = HeaderSet::tokenOnly;
    request.account = account_;
    // Query values are percent-encoded by the request: a token cannot add parameters.
    request.query.append({QStringLiteral("token"), stagingToken});
    auto call = RestCall::send(std::move(request));
    const RestAnswer answer = co_await std::move(call);
    if (answer.statusCode != 200 && answer.statusCode != 204) {
        // Unlike deleteSheet, the refusal keeps the answer's text and the requested wait, which
        // expect would otherwise have added.
        throw BackStoreHttpException(answer.statusCode, answer.text(), answer.retryAfter);
    }
}

}  // namespace gridlark
