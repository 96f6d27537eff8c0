#include "store/front/sheet_datas.h"

#include <algorithm>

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

void SheetDatas::setCell(int row, const QString& column, UIValue value) {
    SheetRow& target = datas[row];
    auto cell = target.find(column);
    if (cell == target.end()) return;
    virtualValues.clear();
    auto index = _foreignKeyIndexes.find(column);
    auto keyCell = target.find(primaryKeyColumn);
    if (index == _foreignKeyIndexes.end() || keyCell == target.end() ||
        cell->second.rawValue() == value.rawValue()) {
        cell.value() = std::move(value);
        return;
    }
    const QString key = keyCell->second.rawValue();
    auto& byReferenced = index.value();
    if (const QString& old = cell->second.rawValue(); !old.isEmpty()) {
        auto keys = byReferenced.find(old);
        if (keys != byReferenced.end()) {
            keys->removeOne(key);
            if (keys->isEmpty()) byReferenced.erase(keys);
        }
    }
    if (const QString& referenced = value.rawValue(); !referenced.isEmpty()) {
        // Referencing keys stay in sheet order: the row goes before the first one after it.
        QStringList& keys = byReferenced[referenced];
        auto at = std::lower_bound(keys.begin(), keys.end(), row, [this](const QString& other, int position) {
            return primaryIndexs.value(other, -1) < position;
        });
        keys.insert(at, key);
    }
    cell.value() = std::move(value);
}

void SheetDatas::appendRow(SheetRow row) {
    const int position = int(datas.size());
    auto keyCell = row.find(primaryKeyColumn);
    if (keyCell != row.end()) {
        const QString& key = keyCell->second.rawValue();
        primaryIndexs.insert(key, position);
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.find(index->first);
            if (cell == row.end() || cell->second.rawValue().isEmpty()) continue;
            index.value()[cell->second.rawValue()].append(key);
        }
    }
    datas.append(std::move(row));
    virtualValues.clear();
}

void SheetDatas::removeRows(const QList<int>& rows) {
    if (rows.isEmpty()) return;
    for (int position : rows) {
        const SheetRow& row = std::as_const(datas)[position];
        auto keyCell = row.find(primaryKeyColumn);
        if (keyCell == row.end()) continue;
        const QString& key = keyCell->second.rawValue();
        primaryIndexs.remove(key);
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.find(index->first);
            if (cell == row.end() || cell->second.rawValue().isEmpty()) continue;
            auto keys = index.value().find(cell->second.rawValue());
            if (keys == index.value().end()) continue;
            keys->removeOne(key);
            if (keys->isEmpty()) index.value().erase(keys);
        }
    }
    // Close the gaps, then move the rows that shifted in the key index.
    int kept = rows.first();
    for (int position = rows.first(), next = 0; position < int(datas.size()); ++position) {
        if (next < rows.size() && rows[next] == position) {
            ++next;
            continue;
        }
        // Swapped, not moved: moving a row allocates, swapping two does not.
        if (kept != position) {
            using std::swap;
            swap(datas[kept], datas[position]);
        }
        ++kept;
    }
    datas.erase(datas.begin() + kept, datas.end());
    virtualValues.clear();
    // Every row after a removed one moves up by the number of removed rows before it. Walking
    // the index is much cheaper than reading every moved row's key again.
    for (auto it = primaryIndexs.begin(); it != primaryIndexs.end(); ++it) {
        if (it.value() > rows.first()) it.value() -= int(std::upper_bound(rows.begin(), rows.end(), it.value()) - rows.begin());
    }
}

}  // namespace gridlark
