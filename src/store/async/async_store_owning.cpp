// The rows the back store reads of this store, found here so that it never walks the sheets
// itself: the row a write replaces, in the sheet copy under the queue, and a loaded row with the
// key of the row after it, for the undo records.
#include "store/async/async_store.h"

#include "store/back/back_store.h"
#include "model/sheet_datas.h"

namespace gridlark {

Task<std::optional<StoredRow>> AsyncStore::lastStoredRowWithKey(QString sheet, QString keyColumn, QString key) {
    auto memo = std::make_shared<RawRowsMemo>();
    // Read even for an empty key: a copy that cannot be read fails the write either way.
    const QList<RawRow> cached = co_await rawRows_->getDataCache(memo, sheet, false);
    std::optional<StoredRow> found;
    if (key.isEmpty()) co_return found;
    // One row copied; the list stays shared with the held copy.
    auto take = [&](qsizetype position) { found = StoredRow{int(position), cached.at(position)}; };
    if (auto kept = rawRows_->keptKeyedRows(cached, sheet)) {
        // The held copy's key index gives the last row holding the key, as the scan below does.
        auto last = kept->lastByKey.constFind(key);
        if (last != kept->lastByKey.constEnd()) take(*last);
        co_return found;
    }
    for (qsizetype i = cached.size() - 1; i >= 0; --i) {
        auto cell = cached[i].find(keyColumn);
        if (cell != cached[i].end() && cell->second == key) {
            take(i);
            break;
        }
    }
    co_return found;
}

std::optional<RowDataWithAnchor> AsyncStore::loadedRowWithAnchor(const QString& sheet, const QString& key) {
    const std::shared_ptr<const SheetDatas> datas = getSheetDatas(sheet);
    const std::optional<int> index = datas->getIndiceByPrimaryKey(key);
    if (!index || *index < 0 || *index >= datas->datas.size()) return std::nullopt;
    RowDataWithAnchor result;
    for (const auto& [code, value] : datas->datas[*index]) result.values.insert({code, value.rawValue()});
    if (*index + 1 < datas->datas.size()) {
        const SheetRow& next = datas->datas[*index + 1];
        auto cell = next.find(datas->primaryKeyColumn);
        if (cell != next.end()) result.anchor = cell->second.rawValue();
    }
    return result;
}

}  // namespace gridlark
