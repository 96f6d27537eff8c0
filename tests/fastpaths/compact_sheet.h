#pragma once
// The same rows, given as plain texts in the column map's order, held as compact cells or as maps
// of values.
#include "model/sheet_datas.h"
#include "model/ui_value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QStringList>
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace gridlark::test {

// Compact cells for the map's columns, no row yet.
inline std::unique_ptr<CompactCells> emptyCellsOf(const PersistentColumnMap& map) {
    QStringList codes;
    std::vector<UIValue> prototypes;
    for (const auto& [code, descriptor] : map) {
        codes << code;
        prototypes.push_back(UIValue::fromRawValue(QString(), &descriptor));
    }
    return std::make_unique<CompactCells>(codes, std::move(prototypes));
}

inline SheetDatas compactSheetOf(const PersistentColumnMap& map, const QList<QStringList>& rows) {
    auto cells = emptyCellsOf(map);
    QList<SheetRow> built;
    for (const QStringList& texts : rows) {
        built.emplace_back(cells.get(), cells->appendRow(texts));
    }
    return SheetDatas(std::move(cells), std::move(built), map, {}, "ID", {"NAME"});
}

// The same rows as the open reads a sheet copy: from the file's text (its "é" written as escapes),
// `pieceBytes` at a time, the keys hashed as they are read. A row whose key cell is empty is left
// out.
inline SheetDatas readSheetOf(const PersistentColumnMap& map, const QList<QStringList>& rows, qsizetype pieceBytes) {
    auto cells = emptyCellsOf(map);
    cells->hashWhileReading({cells->position("ID")});
    QJsonArray array;
    for (const QStringList& texts : rows) array.append(QJsonArray::fromStringList(texts));
    const QByteArray text = QJsonDocument(array).toJson(QJsonDocument::Compact).replace("\xC3\xA9", "\\u00e9");
    qsizetype offset = 0;
    auto source = [&](char* into, qint64 room) {
        const qint64 size = std::min<qint64>(room, text.size() - offset);
        std::memcpy(into, text.constData() + offset, size_t(size));
        offset += size;
        return size;
    };
    if (!cells->appendJsonRows(source, text.size(), cells->position("ID"), pieceBytes))
        throw std::runtime_error("the sheet's text does not read");
    QList<SheetRow> built;
    for (int row = 0; row < cells->rowCount(); ++row) built.emplace_back(cells.get(), row);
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
