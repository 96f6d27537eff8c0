// The schema of the open spreadsheet, read from the local copy or the service and parsed, and the
// service's description of it replaced. What the parts are handed of both (the schema waited
// for, the description fetched once) is in async_store.cpp, beside the neighbours that hand it.
#include "store/async/async_store.h"

#include "parser/parser.h"
#include "store/back/back_store.h"
#include "store/back/spreadsheet_infos.h"
#include "store/files/abstract_files_store.h"
#include "store/files/local_names.h"
#include "model/sheet.h"
#include "platform/logger.h"
#include "utils/user_error.h"

namespace gridlark {

namespace {
const QString kSchemaServiceSheet = QStringLiteral("_METADATAS");
bool schemaServiceReachable(const std::shared_ptr<BackStore>& service) { return service && service->isAvailable(); }
}  // namespace

Task<void> AsyncStore::loadMetadatas(bool localOnly) {
    std::optional<SheetGrid> grid;
    const bool local = !schemaServiceReachable(backStore_) || localOnly;
    if (local) {
        grid = co_await filesStore_->loadSheetFile(LocalNames::kMetadatasSheet);
    } else {
        SheetGrid rows = co_await backStore_->getMetadatasDatasRows();
        co_await filesStore_->saveSheetFile(LocalNames::kMetadatasSheet, rows);
        grid = std::move(rows);
    }
    // No local file: the previous schema stays (none at the first start).
    if (!grid) co_return;

    auto metadatas = std::make_shared<MetaDatas>();
    const Parser parser;
    metadatas->forms = parser.parseForms(*grid);
    metadatas->descriptors = parser.parseDescriptors(*grid);
    DeletedLabels deleted = parser.parseDeletedLabels(*grid);
    metadatas->deletedSheets = std::move(deleted.deletedSheets);
    metadatas->deletedColumns = std::move(deleted.deletedColumns);

    QString revision;
    if (schemaServiceReachable(backStore_) && !localOnly) {
        auto infos = co_await getSpreadsheetInfos();
        if (infos) {
            auto it = infos->sheets.find(kSchemaServiceSheet);
            if (it != infos->sheets.end()) revision = it->second.revision;
        }
    }
    metadatasCache_ = MetaDatasCache{revision, std::move(metadatas)};
    schemaChanged_.notifyAll();
}

void AsyncStore::sheetCopyNotSaved(const QString& sheet, std::exception_ptr error) {
    // The rows in use are the service's; only the local copy for the next start is behind, and
    // the next read of the sheet downloads it again.
    (void)sheet;
    synchroniser_.saveError(error, ErrorPhase::update);
}

Task<std::shared_ptr<const SheetDescriptor>> AsyncStore::loadDescriptor(QString sheet) {
    auto metadatas = co_await getMetadatas();
    auto it = metadatas->descriptors.find(sheet);
    if (it == metadatas->descriptors.end()) co_return std::shared_ptr<const SheetDescriptor>();
    // Shares ownership with the schema, which is never edited in place.
    co_return std::shared_ptr<const SheetDescriptor>(metadatas, &it->second);
}

Task<void> AsyncStore::_refreshSpreadsheetCacheAndSheet(std::shared_ptr<const SpreadsheetInfos> infos) {
    if (infos) {
        spreadsheetInfos_ = std::move(infos);
    } else {
        auto fresh = co_await backStore_->getSpreadsheetInfos();
        spreadsheetInfos_ = std::make_shared<const SpreadsheetInfos>(std::move(fresh));
    }
}

}  // namespace gridlark
