#pragma once
// The same rows, given as plain texts in the column map's order, held as compact cells or as maps
// of values.
#include "model/sheet_datas.h"
#include "model/ui_value.h"

#include <QList>
#include <QStringList>
#include <memory>
#include <vector>

namespace gridlark::test {

inline SheetDatas compactSheetOf(const PersistentColumnMap& map, const QList<QStringList>& rows) {
    QStringList codes;
    std::vector<UIValue> prototypes;
    for (const auto& [code, descriptor] : map) {
        codes << code;
        prototypes.push_back(UIValue::fromRawValue(QString(), &descriptor));
    }
    auto cells = std::make_unique<CompactCells>(codes, std::move(prototypes));
    QList<SheetRow> built;
    for (const QStringList& texts : rows) {
        built.emplace_back(cells.get(), cells->appendRow(texts));
    }
    return SheetDatas(std::move(cells), std::move(built), map, {}, "ID", {"NAME"});
}

inline SheetDatas plainSheetOf(const PersistentColumnMap& map, const QList<QStringList>& rows) {
    QList<SheetRow> built;
    for (const QStringList& cells : rows) {
        SheetRow& row = built.emplace_back();
        qsizetype i = 0;
        for (const auto& [code, descriptor] : map) row.insert({code, UIValue::fromRawValue(cells[i++], &descriptor)});
    }
    return SheetDatas(std::move(built), map, {}, "ID", {"NAME"});
}

}  // namespace gridlark::test
