#pragma once
// Has the service render a report document as a PDF. The request names the sheet, sends the
// document and the plans it refers to, and answers the PDF bytes.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "store/pdf_overlay.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace gridlark {

class FrontStore;

using ReportOverlays = OrderedMap<QString, PdfOverlay>;
using ReportPdfRequest = std::function<Task<QByteArray>(QString sheet, QString html, ReportOverlays overlays)>;

// The request through the open spreadsheet's service. Fails with BackStoreHttpException 404
// "Sheet not found: " and the sheet when the service has no such sheet, and with the service's
// status and body when it refuses.
ReportPdfRequest servicePdfRequest(std::shared_ptr<FrontStore> store);

// The JSON body of the request: "html", then "images" for the complete plan drawings (empty
// media reference), then "overlays" for the marker layers of stored pictures.
QByteArray reportPdfRequestBody(const QString& html, const ReportOverlays& overlays);

}  // namespace gridlark
