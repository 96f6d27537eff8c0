#pragma once
// The requests of the service's jobs on one sheet's data: the media names and the archive of an
// export, a PDF rendered from HTML, and an import in two steps (the archive staged and read
// back as CSV, then applied or dropped). Sheets are named by their service id; the caller looks
// it up. Each request carries the account's token; any status but the one accepted throws
// BackStoreHttpException with the status and the answer's text.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "store/back/back_store.h"
#include "store/back/sheet_data_jobs.h"
#include "model/pdf_overlay.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace gridlark {

class CloudAccount;

class SheetDataService {
public:
    explicit SheetDataService(std::shared_ptr<CloudAccount> account);

    Task<QByteArray> buildExportZip(qint64 sheetId, QString csv, OrderedMap<QString, QString> medias);
    // Media reference -> the text the service gives for it; any JSON value becomes its text.
    Task<OrderedMap<QString, QString>> exportSheetMedias(qint64 sheetId);
    Task<QByteArray> generatePdf(qint64 sheetId, QString html, OrderedMap<QString, PdfOverlay> overlays);
    // Gives up every PDF request of this application still waiting for its answer: each fails
    // with RequestAborted, and the service stops rendering it.
    static void abortPdfRequests();
    Task<ImportExtractResult> extractImport(qint64 sheetId, QByteArray zip);
    // The rows the service applied, each as texts, and the sheet's version when it says.
    Task<AppliedImport> applyImport(qint64 sheetId, QString mode, QString stagingToken, QList<QStringList> rows,
                                    QList<int> fileColumns, QList<RowDeleteInfo> cascadeDeletes,
                                    QList<ResolvedReferenceClear> referenceClears, QString dataChecksum);
    // Accepts 200 and 204. The token travels percent-encoded in the query.
    Task<void> cancelImport(qint64 sheetId, QString stagingToken);

    // The body of a PDF request: "html", then "images" for the overlays without a media
    // reference, then "overlays" for those with one; each of the two only when it has entries.
    static QByteArray pdfBody(const QString& html, const OrderedMap<QString, PdfOverlay>& overlays);
    // The body of an import's application: "mode", "stagingToken", "rows", "fileColumns",
    // "cascadeDeletes", "referenceClears".
    static QByteArray applyBody(const QString& mode, const QString& stagingToken, const QList<QStringList>& rows,
                                const QList<int>& fileColumns, const QList<RowDeleteInfo>& cascadeDeletes,
                                const QList<ResolvedReferenceClear>& referenceClears);
    // The answers of the two import steps. A cell that is not a string reads as its JSON text,
    // null as the empty text; an answer that is not JSON throws JsonParseError.
    static AppliedImport appliedImport(const QByteArray& reply);
    static ImportExtractResult extractResult(const QByteArray& reply);

private:
    std::shared_ptr<CloudAccount> account_;
};

}  // namespace gridlark
