// Service operations of the back store whose requests are not written yet. Each one fails
// clearly instead of answering something that looks like data; an operation moves out of this
// file when its requests are built.
#include "store/back/impl/cloud/cloud_back_store.h"

#include "utils/app_exception.h"

namespace gridlark {

namespace {
[[noreturn]] void notBuilt(const char* operation) {
    throw AppException(QStringLiteral("CloudBackStore::") + QLatin1String(operation) +
                       QStringLiteral(" is not available in this version"));
}
}  // namespace

std::optional<RowDataWithAnchor> CloudBackStore::getRowDataWithAnchor(const QString&, const QString&) {
    notBuilt("getRowDataWithAnchor");
}
Task<void> CloudBackStore::addColumnAndSaveMetadatas(QString, int, QStringList, SheetGrid, QString, bool) {
    notBuilt("addColumnAndSaveMetadatas");
    co_return;
}
Task<void> CloudBackStore::deleteColumnAndSaveMetadatas(QString, int, SheetGrid, QString, bool) {
    notBuilt("deleteColumnAndSaveMetadatas");
    co_return;
}
Task<void> CloudBackStore::moveColumnAndSaveMetadatas(QString, int, QString, SheetGrid, QString, bool) {
    notBuilt("moveColumnAndSaveMetadatas");
    co_return;
}

}  // namespace gridlark
