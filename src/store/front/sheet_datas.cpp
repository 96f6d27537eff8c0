#include "store/front/sheet_datas.h"

namespace gridlark {

SheetDatas::SheetDatas(QList<SheetRow> datas, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
                       QString primaryKeyColumn, QStringList refDisplayName)
    : datas(std::move(datas)),
      columns(std::move(columns)),
      virtualColumns(std::move(virtualColumns)),
      primaryKeyColumn(std::move(primaryKeyColumn)),
      refDisplayName(std::move(refDisplayName)) {
    for (const auto& [code, column] : this->columns) {
        if (!column.reference.isEmpty()) _foreignKeyIndexes.insert({code, {}});
    }
    primaryIndexs.reserve(this->datas.size());
    for (int i = 0; i < int(this->datas.size()); ++i) {
        const SheetRow& row = std::as_const(this->datas)[i];
        auto keyCell = row.find(this->primaryKeyColumn);
        if (keyCell == row.end()) continue;  // a row without key is in neither index
        const QString& key = keyCell->second.rawValue();
        primaryIndexs.insert(key, i);
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.find(index->first);
            if (cell == row.end() || cell->second.rawValue().isEmpty()) continue;
            index.value()[cell->second.rawValue()].append(key);
        }
    }
}

std::optional<int> SheetDatas::getIndiceByPrimaryKey(const QString& key) const {
    auto it = primaryIndexs.constFind(key);
    if (it == primaryIndexs.constEnd()) return std::nullopt;
    return *it;
}

const SheetRow* SheetDatas::getDataByPrimaryKey(const QString& key) const {
    auto index = getIndiceByPrimaryKey(key);
    return index ? &datas[*index] : nullptr;
}

QList<const SheetRow*> SheetDatas::getDatasByForeignKey(const QString& column, const QString& key) const {
    QList<const SheetRow*> rows;
    auto index = _foreignKeyIndexes.find(column);
    if (index == _foreignKeyIndexes.end()) {
        for (const SheetRow& row : datas) {
            auto cell = row.find(column);
            if (cell != row.end() && cell->second.rawValue() == key) rows.append(&row);
        }
        return rows;
    }
    auto keys = index->second.constFind(key);
    if (keys == index->second.constEnd()) return rows;
    rows.reserve(keys->size());
    for (const QString& referencing : *keys) {
        auto at = primaryIndexs.constFind(referencing);
        if (at != primaryIndexs.constEnd()) rows.append(&datas[*at]);
    }
    return rows;
}

}  // namespace gridlark
