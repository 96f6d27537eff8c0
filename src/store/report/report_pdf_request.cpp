/*
 * Turns a report's HTML and its overlay pictures into one POST to the sheet's pdf path and gives
 * back the bytes of the answer. The returned function starts a coroutine that finds the cloud back
 * store, resolves the sheet to its file id, builds the JSON body and passes the call to that store
 * to run.
 */
#include "store/report/report_pdf_request.h"

#include "platform/json.h"
#include "store/back/back_store_exceptions.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/rest_call.h"
#include "store/front/front_store.h"
#include "utils/app_exception.h"
#include "utils/logger.h"

namespace gridlark {

namespace {

Task<QByteArray> sendPdf(RestRequest request) {
    // Status 200 is the one expected here, so the body returned below is taken as the PDF itself.
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    co_return answer.body;
}

}  // namespace

QByteArray reportPdfRequestBody(const QString& html, const ReportOverlays& overlays) {
    Json body = Json::object();
    body["html"] = toStd(html);
    Json images = Json::object();
    Json layers = Json::object();
    for (const auto& [key, overlay] : overlays) {
        const std::string png = overlay.png.toBase64().toStdString();
        // The media reference alone picks the section: an overlay with none goes to "images" as
        // key and base64 text, one with a reference goes to "overlays" as an object of "media" and
        // "png".
        if (overlay.media.isEmpty()) {
            images[toStd(key)] = png;
        } else {
            Json layer = Json::object();
            layer["media"] = toStd(overlay.media);
            layer["png"] = png;
            layers[toStd(key)] = std::move(layer);
        }
    }
    // A section without entries is left out, so a report without overlays sends just "html".
    if (!images.empty()) body["images"] = std::move(images);
    if (!layers.empty()) body["overlays"] = std::move(layers);
    return toJsonBytes(body);
}

// A free coroutine: its arguments live in its frame, whoever holds the request.
static Task<QByteArray> requestPdf(std::shared_ptr<FrontStore> store, QString sheet, QString html, ReportOverlays overlays) {
    // Any other kind of back store ends here with 503, before a request is built.
    auto cloud = std::dynamic_pointer_cast<CloudBackStore>(store->backStore());
    if (!cloud) throw BackStoreHttpException(503, QStringLiteral("PDF reports are rendered by the service"));
    Logger::debug(QStringLiteral("generateSheetPdf ") + sheet + QStringLiteral(" html=") +
                  QString::number(html.size()) + QStringLiteral(" overlays=") + QString::number(overlays.size()));
    const std::optional<qint64> id = cloud->_getSheetFileId(sheet);
    if (!id) throw BackStoreHttpException(404, QStringLiteral("Sheet not found: ") + sheet);
    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/sheets/%1/pdf").arg(*id);
    request.account = cloud->account();
    request.body = reportPdfRequestBody(html, overlays);
    auto framed = cloud->callService(sendPdf(std::move(request)));
    co_return co_await std::move(framed);
}

// The returned function shares ownership of the store. Its back store is looked up on each call,
// so an unsuitable one fails at the request, not here.
ReportPdfRequest servicePdfRequest(std::shared_ptr<FrontStore> store) {
    return [store](QString sheet, QString html, ReportOverlays overlays) {
        return requestPdf(store, std::move(sheet), std::move(html), std::move(overlays));
    };
}

}  // namespace gridlark
