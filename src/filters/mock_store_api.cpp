#include "filters/mock_store_api.h"

#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"

namespace gridlark {

namespace {

QString sampleRawText(const QString& type) {
    if (type == ColumnType::Number) return QStringLiteral("0");
    // A sample date is stored the way dates are stored, so that it reads as a date: written as
    // an expression it would read as no date, and valid conditions on dates would be refused.
    if (type == ColumnType::Date) return QStringLiteral("2024-01-01");
    return QStringLiteral("sample");
}

}  // namespace

MockStoreApi::MockStoreApi(std::shared_ptr<const MetaDatas> metadatas) : metadatas_(std::move(metadatas)) {}

std::shared_ptr<const SheetDatas> MockStoreApi::getSheetDatas(const QString& sheet) {
    const auto found = metadatas_->descriptors.find(sheet);
    if (found == metadatas_->descriptors.end()) throw UnavailableSheetsException(QStringList{sheet});
    const SheetDescriptor& descriptor = found->second;
    SheetRow row;
    for (const auto& [code, column] : descriptor.columns) row.insert({code, UIValue(sampleRawText(column.type))});
    return std::make_shared<const SheetDatas>(QList<SheetRow>{row}, descriptor.columns, descriptor.virtualColumns,
                                              descriptor.primaryKeyColumn, descriptor.refDisplayName);
}

}  // namespace gridlark
