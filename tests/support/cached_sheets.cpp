/*
 * Turns a store's sheet cache into lines of text: for each sheet its rows, then its key index,
 * then one line per indexed reference column.
 */
#include "cached_sheets.h"

#include "model/sheet_datas.h"
#include "store/async/async_store.h"
#include "store_parts.h"

#include <QHash>

namespace gridlark::test {

QStringList cachedSheetsSnapshot(const AsyncStore& store) {
    QStringList lines;
    for (const auto& [sheet, cache] : test::StoreParts::sheetCache(store).entries()) {
        const SheetDatas& datas = *cache.sheetDatas;
        for (const SheetRow& row : datas.datas) {
            QStringList cells;
            for (const auto& [code, value] : row) {
                // The kind is written beside the text so that two values that read the same but
                // differ in kind give different lines.
                cells << code + QLatin1Char('=') + value.rawValue() + QLatin1Char('/') +
                             QString::number(int(value.kind()));
            }
            lines << sheet + QStringLiteral(" row ") + cells.join(QLatin1Char(','));
        }
        QStringList keys;
        const QHash<QString, int> positions = datas.keyPositions();
        for (auto it = positions.begin(); it != positions.end(); ++it) {
            keys << it.key() + QStringLiteral("->") + QString::number(it.value());
        }
        // QHash has no fixed order, so equal indexes could list their keys differently without the
        // sort.
        keys.sort();
        lines << sheet + QStringLiteral(" keys ") + keys.join(QLatin1Char(' '));
        for (const auto& [column, index] : datas.referencePositions()) {
            QStringList entries;
            for (auto it = index.begin(); it != index.end(); ++it) {
                QStringList positions;
                // Row positions are left unsorted: a different order within one reference shows up
                // as a difference. Rows 0 and 3 referring to C2 give "C2<-0+3".
                for (int position : it.value()) positions << QString::number(position);
                entries << it.key() + QStringLiteral("<-") + positions.join(QLatin1Char('+'));
            }
            entries.sort();
            lines << sheet + QLatin1Char(' ') + column + QStringLiteral(" refs ") + entries.join(QLatin1Char(' '));
        }
    }
    return lines;
}

}  // namespace gridlark::test
