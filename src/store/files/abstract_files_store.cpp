/*
 * Supplies the fallback behaviour of a files store, built on the simpler operations that a
 * concrete store implements, and chooses which store a spreadsheet gets. The installed factory is
 * state shared by the whole program and is consulted at each makeFilesStore call.
 */
#include "store/files/abstract_files_store.h"

#include "errors/app_exception.h"
#include "store/files/file_store.h"
#include "store/files/sheet_file.h"

namespace gridlark {

QString pictureFormatName(PictureFormat format) {
    switch (format) {
    case PictureFormat::thumbnail: return QStringLiteral("PictureFormat.thumbnail");
    }
    return {};
}

Task<std::optional<AbstractFilesStore::SheetCopy>> AbstractFilesStore::loadSheetCopy(QString name) {
    std::optional<SheetGrid> grid = co_await loadSheetFile(std::move(name));
    std::optional<SheetCopy> copy;
    // The null file tells the reader to take the grid. An absent sheet stays nullopt, distinct
    // from an empty grid.
    if (grid) copy = SheetCopy{nullptr, std::move(*grid)};
    co_return copy;
}

Task<std::shared_ptr<const WrittenSheet>> AbstractFilesStore::saveSheetCopy(
    QString name, SheetGrid rows, std::shared_ptr<const WrittenSheet> previous) {
    (void)previous;
    co_await saveSheetFile(std::move(name), std::move(rows));
    co_return std::shared_ptr<const WrittenSheet>();
}

namespace {
FilesStoreFactory& installedFactory() {
    static FilesStoreFactory factory;
    return factory;
}
}  // namespace

std::shared_ptr<AbstractFilesStore> makeFilesStore(const QString& spreadsheetId) {
    if (installedFactory()) return installedFactory()(spreadsheetId);
    return std::make_shared<FileStore>(spreadsheetId);
}

void setFilesStoreFactory(FilesStoreFactory factory) { installedFactory() = std::move(factory); }

Task<QString> AbstractFilesStore::setUnreadableQueueAside() {
    throw AppException(QStringLiteral("This store keeps its queue in no file that could be set aside"));
    // Never reached, but it makes this function a coroutine, so the exception travels through the
    // task instead of leaving the call itself.
    co_return QString();
}

Task<void> AbstractFilesStore::removeSheetUpdates(qsizetype count) {
    // A removal that throws ends the loop, with the earlier records already dropped.
    for (qsizetype i = 0; i < count; ++i) co_await removeSheetUpdate();
}

}  // namespace gridlark
