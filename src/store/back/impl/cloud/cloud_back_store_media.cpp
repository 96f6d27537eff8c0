// The media operations of the back store: upload a picked file, download a media or its small
// image, and read what the media synchronisation needs of it, all in the open spreadsheet.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "store/back/impl/cloud/media_service.h"
#include "errors/store_exceptions.h"
#include "errors/app_exception.h"

namespace gridlark {

namespace {

// Each runs inside the frame, the id readings included; parameters by value.
Task<QString> uploading(const CloudBackStore* store, MediaService service, std::optional<QByteArray> bytes) {
    if (!bytes) throw AppException(QStringLiteral("No media bytes to upload"));
    const qint64 spreadsheetId = store->spreadsheetId();
    auto call = service.uploadMedia(std::move(*bytes), spreadsheetId);
    co_return co_await std::move(call);
}

Task<std::optional<QByteArray>> downloading(const CloudBackStore* store, MediaService service, QString reference,
                                            std::optional<QString> format) {
    const qint64 spreadsheetId = store->spreadsheetId();
    const qint64 mediaId = CloudBackStore::extractIdMedia(reference);
    auto call = service.downloadMedia(spreadsheetId, mediaId, std::move(format));
    std::optional<QByteArray> bytes = co_await std::move(call);
    co_return std::optional<QByteArray>(bytes);
}

Task<std::optional<FileInfos>> reading(const CloudBackStore* store, MediaService service, qint64 mediaId) {
    const qint64 spreadsheetId = store->spreadsheetId();
    auto call = service.getMedia(spreadsheetId, mediaId);
    const Media media = co_await std::move(call);
    co_return FileInfos{media.uploadedAt, media.fileSize.value_or(0), media.thumbnail};
}

}  // namespace

const QRegularExpression& CloudBackStore::exp() { return mediaReferencePattern(); }

qint64 CloudBackStore::extractIdMedia(const QString& text) {
    const std::optional<QString> id = getIdFromUrl(text);
    if (!id) throw StoreBadMediaId(QString());
    // Digits only, within range: the id goes into request paths and folder names.
    static const QRegularExpression kDigits(QStringLiteral("^[0-9]+$"));
    bool ok = false;
    const qint64 value = kDigits.match(*id).hasMatch() ? id->toLongLong(&ok) : 0;
    if (!ok) throw StoreBadMediaId(*id);
    return value;
}

Task<QString> CloudBackStore::saveMedia(std::optional<QByteArray> bytes) {
    auto operation = uploading(this, MediaService(account()), std::move(bytes));
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<std::optional<QByteArray>> CloudBackStore::readMedia(QString reference, std::optional<QString> format) {
    auto operation = downloading(this, MediaService(account()), std::move(reference), std::move(format));
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

Task<std::optional<FileInfos>> CloudBackStore::getFileInfos(QString reference) {
    const qint64 mediaId = extractIdMedia(reference);
    auto operation = reading(this, MediaService(account()), mediaId);
    auto framed = callService(std::move(operation));
    co_return co_await std::move(framed);
}

}  // namespace gridlark
