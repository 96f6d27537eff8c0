#include "store/files/abstract_files_store.h"

#include "platform/environment.h"
#include "store/files/file_store.h"
#include "store/files/web_files_store.h"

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
    if (grid) copy = SheetCopy{std::nullopt, std::move(*grid)};
    co_return copy;
}

std::shared_ptr<AbstractFilesStore> makeFilesStore(const QString& spreadsheetId) {
    if (isTestMode()) return std::make_shared<WebFilesStore>();
    return std::make_shared<FileStore>(spreadsheetId);
}

}  // namespace gridlark
