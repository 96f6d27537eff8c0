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
    qsizetype keyed = 0;
    for (int i = 0; i < int(this->datas.size()); ++i) {
        const SheetRow& row = std::as_const(this->datas)[i];
        auto keyCell = row.find(this->primaryKeyColumn);
        if (keyCell == row.end()) continue;  // a row without key is in neither index
        primaryIndexs.insert(keyCell->second.rawValue(), i);
        ++keyed;
    }
    // Under a repeated key a referencing row is found through its key, which names the last row
    // holding it.
    const bool distinct = keyed == primaryIndexs.size();
    for (int i = 0; i < int(this->datas.size()); ++i) {
        const SheetRow& row = std::as_const(this->datas)[i];
        auto keyCell = row.find(this->primaryKeyColumn);
        if (keyCell == row.end()) continue;
        const int position = distinct ? i : primaryIndexs.value(keyCell->second.rawValue());
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.find(index->first);
            if (cell == row.end() || cell->second.rawValue().isEmpty()) continue;
            index.value()[cell->second.rawValue()].append(position);
        }
    }
}

bool SheetDatas::keysAllDistinct() const { return primaryIndexs.size() == datas.size(); }

std::optional<QList<int>> SheetDatas::rowsReferencingIgnoringCase(const QString& column, const QString& key) const {
    auto index = _foreignKeyIndexes.find(column);
    if (index == _foreignKeyIndexes.end() || !keysAllDistinct()) return std::nullopt;
    auto folded = _caseFoldedKeys.find(column);
    if (folded == _caseFoldedKeys.end()) {
        QHash<QString, QStringList> byFolded;
        byFolded.reserve(index->second.size());
        for (auto it = index->second.cbegin(); it != index->second.cend(); ++it) byFolded[it.key().toUpper()].append(it.key());
        folded = _caseFoldedKeys.insert(column, std::move(byFolded));
    }
    QList<int> rows;
    auto written = folded->constFind(key.toUpper());
    if (written == folded->constEnd()) return rows;
    for (const QString& each : *written) rows += index->second.value(each);
    if (written->size() > 1) std::sort(rows.begin(), rows.end());
    return rows;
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
    auto positions = index->second.constFind(key);
    if (positions == index->second.constEnd()) return rows;
    rows.reserve(positions->size());
    for (int position : *positions) rows.append(&datas[position]);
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
    _caseFoldedKeys.clear();
    auto& byReferenced = index.value();
    if (const QString& old = cell->second.rawValue(); !old.isEmpty()) {
        auto positions = byReferenced.find(old);
        if (positions != byReferenced.end()) {
            positions->removeOne(row);
            if (positions->isEmpty()) byReferenced.erase(positions);
        }
    }
    if (const QString& referenced = value.rawValue(); !referenced.isEmpty()) {
        // Referencing rows stay in sheet order.
        QList<int>& positions = byReferenced[referenced];
        positions.insert(std::lower_bound(positions.begin(), positions.end(), row), row);
    }
    cell.value() = std::move(value);
}

void SheetDatas::appendRow(SheetRow row) {
    const int position = int(datas.size());
    auto keyCell = row.find(primaryKeyColumn);
    if (keyCell != row.end()) {
        primaryIndexs.insert(keyCell->second.rawValue(), position);
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.find(index->first);
            if (cell == row.end() || cell->second.rawValue().isEmpty()) continue;
            index.value()[cell->second.rawValue()].append(position);
        }
    }
    datas.append(std::move(row));
    virtualValues.clear();
    _caseFoldedKeys.clear();
}

void SheetDatas::removeRows(const QList<int>& rows) {
    if (rows.isEmpty()) return;
    for (int position : rows) {
        const SheetRow& row = std::as_const(datas)[position];
        auto keyCell = row.find(primaryKeyColumn);
        if (keyCell == row.end()) continue;
        primaryIndexs.remove(keyCell->second.rawValue());
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.find(index->first);
            if (cell == row.end() || cell->second.rawValue().isEmpty()) continue;
            auto positions = index.value().find(cell->second.rawValue());
            if (positions == index.value().end()) continue;
            positions->removeOne(position);
            if (positions->isEmpty()) index.value().erase(positions);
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
    auto shifted = [&rows](int position) {
        return position > rows.first() ? position - int(std::upper_bound(rows.begin(), rows.end(), position) - rows.begin())
                                       : position;
    };
    for (auto it = primaryIndexs.begin(); it != primaryIndexs.end(); ++it) it.value() = shifted(it.value());
    for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
        for (auto positions = index.value().begin(); positions != index.value().end(); ++positions) {
            for (int& position : *positions) position = shifted(position);
        }
    }
    _caseFoldedKeys.clear();
}

}  // namespace gridlark
