#pragma once
// One loaded sheet of the open spreadsheet. Replaced whole on every reload: a reader keeps the
// SheetDatas it took even when the entry moves on.
#include <QString>
#include <memory>

namespace gridlark {

class SheetDatas;

struct SheetAsyncCache {
    // The sheet's revision as the service listed it when the sheet was loaded, or "local".
    QString revision;
    // Rows are never edited; only the computed virtual values inside are (a mutable cache).
    std::shared_ptr<const SheetDatas> sheetDatas;
};

}  // namespace gridlark
