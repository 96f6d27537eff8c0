/*
 * Finds the media id in a cell's text, and gives the optional back store operations default bodies
 * that fail with an AppException naming the operation. A back store that supports one of these
 * operations overrides it.
 */
#include "store/back/back_store.h"

#include "errors/app_exception.h"

#include <QRegularExpression>

namespace gridlark {

const QRegularExpression& BackStore::mediaReferencePattern() {
    // The id may be empty, and its characters include the underscore, so "_media_a_media_b" is one
    // match with the id "a_media_b".
    static const QRegularExpression pattern(QStringLiteral("_media_([a-zA-Z0-9_-]*)"));
    return pattern;
}

std::optional<QString> BackStore::getIdFromUrl(const QString& text) {
    std::optional<QString> id;
    // Each match overwrites the one before: "_media_a1 _media_b2" gives "b2". A bare "_media_"
    // gives an empty id, not none.
    auto it = mediaReferencePattern().globalMatch(text);
    while (it.hasNext()) id = it.next().captured(1);
    return id;
}

namespace {
[[noreturn]] void notOffered(const char* operation) {
    throw AppException(QLatin1String(operation) + QStringLiteral(" is not available in this version"));
}
}  // namespace

// A back store whose buildsRecordRuns answers true must override this and removalOperations.
Task<QList<BatchOperation>> BackStore::rowWriteOperations(std::shared_ptr<const MetaDatas>, QString, RowValues, bool) {
    notOffered("rowWriteOperations");
    // Never reached, but co_return makes the function a coroutine, so the exception goes to the
    // Task's promise instead of leaving as an ordinary throw. The defaults below rely on the same.
    co_return QList<BatchOperation>();
}

Task<QList<BatchOperation>> BackStore::removalOperations(QList<ItemToRemove>, QList<ReferenceToClear>) {
    notOffered("removalOperations");
    co_return QList<BatchOperation>();
}

// Only the cloud service runs jobs on a sheet's data; other back stores refuse them clearly.
Task<void> BackStore::replaceSheetData(QString, SheetGrid, QList<BatchOperation>, QString) {
    notOffered("replaceSheetData");
    co_return;
}
Task<QByteArray> BackStore::buildExportZip(QString, QString, OrderedMap<QString, QString>) {
    notOffered("buildExportZip");
    co_return QByteArray();
}
Task<OrderedMap<QString, QString>> BackStore::exportSheetMedias(QString) {
    notOffered("exportSheetMedias");
    co_return OrderedMap<QString, QString>();
}
Task<QByteArray> BackStore::generateSheetPdf(QString, QString, OrderedMap<QString, PdfOverlay>) {
    notOffered("generateSheetPdf");
    co_return QByteArray();
}
Task<ImportExtractResult> BackStore::importExtract(QString, QByteArray) {
    notOffered("importExtract");
    co_return ImportExtractResult();
}
Task<QList<QStringList>> BackStore::importApply(QString, QString, QString, QList<QStringList>, QList<RowDeleteInfo>,
                                                QList<int>, QList<ReferenceToClear>, QString) {
    notOffered("importApply");
    co_return QList<QStringList>();
}
Task<void> BackStore::importCancel(QString, QString) {
    notOffered("importCancel");
    co_return;
}

}  // namespace gridlark
