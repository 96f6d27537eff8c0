#include "store/back/impl/cloud/sheet_data_service.h"

#include "platform/json.h"
#include "platform/worker.h"
#include "store/back/back_store_exceptions.h"
#include "store/back/impl/cloud/rest_call.h"

namespace gridlark {

namespace {

QString sheetPath(qint64 sheetId, const char* rest) {
    return QStringLiteral("/sheets/%1/").arg(sheetId) + QLatin1String(rest);
}

Json rowJson(const QStringList& row) {
    Json cells = Json::array();
    for (const QString& cell : row) cells.push_back(cell.toStdString());
    return cells;
}

// A JSON value as the text of a cell: a string as it is, null as the empty text, anything else
// its JSON text.
QString cellText(const Json& value) {
    if (value.is_null()) return QString();
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QByteArray base64(const QByteArray& bytes) { return bytes.toBase64(QByteArray::Base64Encoding); }

}  // namespace

SheetDataService::SheetDataService(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<QByteArray> SheetDataService::buildExportZip(qint64 sheetId, QString csv, OrderedMap<QString, QString> medias) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "export/zip");
    request.account = account_;
    // A large sheet's CSV is tens of megabytes: its request body is written on a worker thread.
    auto writing = runOnWorker([csv = std::move(csv), medias = std::move(medias)]() {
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
    co_return QByteArray(answer.body);
}

Task<OrderedMap<QString, QString>> SheetDataService::exportSheetMedias(qint64 sheetId) {
    RestRequest request;
    request.path = sheetPath(sheetId, "export/medias");
    request.headerSet = HeaderSet::tokenOnly;
    request.account = account_;
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    const Json reply = answer.json();
    OrderedMap<QString, QString> medias;
    if (reply.is_object()) {
        for (const auto& [reference, value] : reply.items()) {
            medias.insert_or_assign(QString::fromStdString(reference), cellText(value));
        }
    }
    co_return medias;
}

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
    if (!images.empty()) body["images"] = std::move(images);
    if (!layers.empty()) body["overlays"] = std::move(layers);
    return toJsonBytes(body);
}

Task<QByteArray> SheetDataService::generatePdf(qint64 sheetId, QString html, OrderedMap<QString, PdfOverlay> overlays) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "pdf");
    request.account = account_;
    request.body = pdfBody(html, overlays);
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    co_return QByteArray(answer.body);
}

Task<ImportExtractResult> SheetDataService::extractImport(qint64 sheetId, QByteArray zip) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "import/extract");
    request.headerSet = HeaderSet::multipartWithToken;
    request.account = account_;
    request.file = MultipartFile{QStringLiteral("import.zip"), std::move(zip), QStringLiteral("application/octet-stream")};
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    // The answer carries the whole file's text: it is read off the UI thread.
    auto reading = runOnWorker([answer]() {
        const Json reply = answer.json();
        ImportExtractResult result;
        if (reply.is_object()) {
            if (auto it = reply.find("csv"); it != reply.end()) result.csv = cellText(*it);
            if (auto it = reply.find("stagingToken"); it != reply.end()) result.stagingToken = cellText(*it);
        }
        return result;
    });
    co_return co_await std::move(reading);
}

Task<QList<QStringList>> SheetDataService::applyImport(qint64 sheetId, QString mode, QString stagingToken,
                                                       QList<QStringList> rows, QList<int> fileColumns,
                                                       QList<RowDeleteInfo> cascadeDeletes,
                                                       QList<ResolvedReferenceClear> referenceClears,
                                                       QString dataChecksum) {
    RestRequest request;
    request.method = "POST";
    request.path = sheetPath(sheetId, "import/apply");
    request.account = account_;
    request.extraHeaders.append({QByteArrayLiteral("Gridlark-Data-Checksum"), dataChecksum.toUtf8()});
    // A sheet's worth of rows goes each way: the request is written and the answer read on a
    // worker thread, and the rows sent are freed there too.
    auto writing = runOnWorker([mode = std::move(mode), stagingToken = std::move(stagingToken), rows = std::move(rows),
                                fileColumns = std::move(fileColumns), cascadeDeletes = std::move(cascadeDeletes),
                                referenceClears = std::move(referenceClears)]() {
        Json body = Json::object();
        body["mode"] = mode.toStdString();
        body["stagingToken"] = stagingToken.toStdString();
        Json rowList = Json::array();
        for (const QStringList& row : rows) rowList.push_back(rowJson(row));
        body["rows"] = std::move(rowList);
        Json columns = Json::array();
        for (int column : fileColumns) columns.push_back(column);
        body["fileColumns"] = std::move(columns);
        Json cascade = Json::array();
        for (const RowDeleteInfo& info : cascadeDeletes) {
            Json entry = Json::object();
            entry["sheetId"] = info.sheetId;
            entry["expectedId"] = info.expectedId.toStdString();
            cascade.push_back(std::move(entry));
        }
        body["cascadeDeletes"] = std::move(cascade);
        Json clears = Json::array();
        for (const ResolvedReferenceClear& clear : referenceClears) {
            Json entry = Json::object();
            entry["sheetId"] = clear.sheetId;
            entry["values"] = rowJson(clear.values);
            clears.push_back(std::move(entry));
        }
        body["referenceClears"] = std::move(clears);
        return toJsonBytes(body);
    });
    request.body = co_await std::move(writing);
    auto call = RestCall::expect(std::move(request), 200, true);
    const RestAnswer answer = co_await std::move(call);
    auto reading = runOnWorker([answer]() {
        const Json reply = answer.json();
        QList<QStringList> applied;
        if (reply.is_object()) {
            auto it = reply.find("rows");
            if (it != reply.end() && it->is_array()) {
                applied.reserve(qsizetype(it->size()));
                for (const Json& row : *it) {
                    QStringList cells;
                    if (row.is_array()) {
                        cells.reserve(qsizetype(row.size()));
                        for (const Json& cell : row) cells.append(cellText(cell));
                    }
                    applied.append(std::move(cells));
                }
            }
        }
        return applied;
    });
    co_return co_await std::move(reading);
}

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
        throw BackStoreHttpException(answer.statusCode, answer.text());
    }
}

}  // namespace gridlark
