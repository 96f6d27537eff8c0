#pragma once
// One loaded sheet of the open spreadsheet. Replaced whole on every reload, and the SheetDatas
// replaced by an edited copy on a write while a reader holds it: a reader keeps the SheetDatas
// it took even when the entry moves on.
#include <QString>
#include <QtGlobal>
#include <memory>

namespace gridlark {

class SheetDatas;
struct SheetOverlayState;

struct SheetAsyncCache {
    // The sheet's revision as the service listed it when the sheet was loaded, or "local".
    QString revision;
    // Rows are edited only while the cache alone holds the instance; the computed virtual values
    // inside are a mutable cache.
    std::shared_ptr<const SheetDatas> sheetDatas;
    // How the rows were laid together from the sheet copy and the queue, so that records queued
    // afterwards can be laid over them alone; none when every change must read the sheet again.
    std::shared_ptr<SheetOverlayState> overlay;
    // Which copy of the sheet the rows were read from (RawRows::copyId).
    quint64 copyId = 0;
};

}  // namespace gridlark
