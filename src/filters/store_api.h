#pragma once
// What evaluation asks of a store: the loaded rows of a sheet.
#include <QString>

#include <memory>

namespace gridlark {

class SheetDatas;

class StoreApi {
public:
    virtual ~StoreApi() = default;
    // The rows of the sheet; raises UnavailableSheetsException when the sheet is not loaded.
    virtual std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) = 0;
};

}  // namespace gridlark
