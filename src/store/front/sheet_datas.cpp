// A loaded sheet: its rows, their key and reference indexes, and the edits laid over them.
#include "store/front/sheet_datas.h"

#include "platform/memory.h"

#include <QAnyStringView>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace gridlark {

SheetDatas::SheetDatas(QList<SheetRow> datas, PersistentColumnMap columns, VirtualColumnMap virtualColumns,
                       QString primaryKeyColumn, QStringList refDisplayName)
    : SheetDatas(nullptr, std::move(datas), std::move(columns), std::move(virtualColumns), std::move(primaryKeyColumn),
                 std::move(refDisplayName)) {}

SheetDatas::SheetDatas(std::unique_ptr<CompactCells> cells, QList<SheetRow> datas, PersistentColumnMap columns,
                       VirtualColumnMap virtualColumns, QString primaryKeyColumn, QStringList refDisplayName)
    : datas(std::move(datas)),
      columns(std::move(columns)),
      virtualColumns(std::move(virtualColumns)),
      primaryKeyColumn(std::move(primaryKeyColumn)),
      refDisplayName(std::move(refDisplayName)),
      _compact(std::move(cells)) {
    buildIndexes();
}

SheetDatas::SheetDatas(const SheetDatas& other)
    : virtualValues(other.virtualValues),
      columns(other.columns),
      virtualColumns(other.virtualColumns),
      primaryKeyColumn(other.primaryKeyColumn),
      refDisplayName(other.refDisplayName),
      _compact(other._compact ? std::make_shared<CompactCells>(*other._compact) : nullptr),
      _keyIndex(other._keyIndex),
      _keyPosition(other._keyPosition),
      _foreignKeyIndexes(other._foreignKeyIndexes),
      _caseFoldedKeys(other._caseFoldedKeys) {
    datas.reserve(other.datas.capacity());
    for (const SheetRow& row : other.datas) {
        if (row.compactCells()) {
            datas.emplace_back(_compact.get(), row.compactRow());
        } else {
            datas.append(row);
        }
    }
}

void SheetDatas::detachCompactCells() {
    if (_compact.use_count() == 1) return;
    // Lists read these cells: they keep them as they are, and the rows read a copy from now on.
    const CompactCells* shared = _compact.get();
    _compact = std::make_shared<CompactCells>(*shared);
    for (qsizetype i = 0; i < datas.size(); ++i) {
        const SheetRow& row = std::as_const(datas)[i];
        if (row.compactCells() == shared) datas[i] = SheetRow(_compact.get(), row.compactRow());
    }
}

quint64 SheetDatas::nextGeneration() {
    static std::atomic<quint64> last{0};
    return ++last;
}

void SheetDatas::edited() {
    _generation = nextGeneration();
    keptListRows.clear();
}

SheetDatas::~SheetDatas() {
    // The rows read the compact cells: they go first.
    datas.clear();
}

namespace {
bool sameText(QUtf8StringView a, QUtf8StringView b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}
template <typename A, typename B>
bool sameText(A a, B b) {
    return QAnyStringView::equal(a, b);
}
}  // namespace

template <typename Use>
bool SheetDatas::withKeyOf(int row, Use use) const {
    const SheetRow& at = datas[row];
    const CompactCells* compact = _compact.get();
    if (compact && at.compactCells() == compact) {
        if (_keyPosition < 0) return false;
        use(compact->utf8(at.compactRow(), _keyPosition));
        return true;
    }
    const std::optional<QString> key = at.text(primaryKeyColumn);
    if (!key) return false;
    use(QStringView(*key));
    return true;
}

template <typename Key>
bool SheetDatas::keyIs(int row, Key key) const {
    bool same = false;
    withKeyOf(row, [&](auto held) { same = sameText(held, key); });
    return same;
}

template <typename Key>
std::optional<int> SheetDatas::rowOfKey(Key key) const {
    const int row = _keyIndex.find(KeyIndex::hashOf(key), [&](int candidate) { return keyIs(candidate, key); });
    return row < 0 ? std::nullopt : std::optional<int>(row);
}

void SheetDatas::fileKey(const QString& key, int row) {
    _keyIndex.insert(KeyIndex::hashOf(QStringView(key)), row, [&](int candidate) { return keyIs(candidate, QStringView(key)); });
}

void SheetDatas::forgetKey(const QString& key) {
    _keyIndex.remove(KeyIndex::hashOf(QStringView(key)), [&](int candidate) { return keyIs(candidate, QStringView(key)); });
}

void SheetDatas::buildIndexes() {
    for (const auto& [code, column] : this->columns) {
        if (!column.reference.isEmpty()) _foreignKeyIndexes.insert({code, {}});
    }
    const CompactCells* compact = _compact.get();
    _keyPosition = compact ? compact->position(primaryKeyColumn) : -1;
    const int keyPosition = _keyPosition;
    // The key index on another thread while this one makes the reference indexes, for a large
    // sheet whose keys can be told apart without it.
    struct Keys {
        KeyIndex index;
        qsizetype keyed = 0;
    };
    auto keyIndex = [this] {
        Keys made;
        made.index.reserve(this->datas.size());
        for (int i = 0; i < int(this->datas.size()); ++i) {
            const bool keyed = withKeyOf(i, [&](auto key) {
                made.index.insert(KeyIndex::hashOf(key), i, [&](int candidate) { return keyIs(candidate, key); });
            });
            if (keyed) ++made.keyed;
        }
        return made;
    };
    std::optional<Keys> made;
    if (this->datas.size() >= 50'000 && !_foreignKeyIndexes.empty()) {
        QFuture<Keys> future = QtConcurrent::run(keyIndex);
        const bool referencesMade = buildDistinctReferenceIndexes(keyPosition);
        made = future.takeResult();
        if (referencesMade) {
            if (made->keyed == made->index.size()) {
                _keyIndex = std::move(made->index);
                return;
            }
            // A repeated key: the reference indexes are made again below, through the key index.
            for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) index.value().clear();
        }
    }
    if (!made) made = keyIndex();
    _keyIndex = std::move(made->index);
    const qsizetype keyed = made->keyed;
    // Under a repeated key a referencing row is found through its key, which names the last row
    // holding it.
    const bool distinct = keyed == _keyIndex.size();
    if (distinct && buildDistinctReferenceIndexes(keyPosition)) return;
    QList<std::ptrdiff_t> positions;
    for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index)
        positions << (_compact ? _compact->position(index->first) : -1);
    for (int i = 0; i < int(this->datas.size()); ++i) {
        const SheetRow& row = std::as_const(this->datas)[i];
        auto key = row.text(primaryKeyColumn, keyPosition);
        if (!key) continue;
        const int position = distinct ? i : rowOfKey(QStringView(*key)).value_or(i);
        qsizetype n = 0;
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index, ++n) {
            auto cell = row.text(index->first, positions[n]);
            if (!cell || cell->isEmpty()) continue;
            index.value()[*cell].append(position);
        }
    }
}

QHash<QString, int> SheetDatas::keyPositions() const {
    QHash<QString, int> positions;
    positions.reserve(_keyIndex.size());
    _keyIndex.forEach([&](int row) {
        withKeyOf(row, [&](auto key) { positions.insert(key.toString(), row); });
    });
    return positions;
}

size_t SheetDatas::indexBytes() const {
    size_t bytes = _keyIndex.heldBytes();
    for (const auto& [code, index] : _foreignKeyIndexes) {
        bytes += size_t(index.capacity()) * (sizeof(QString) + sizeof(QList<int>) + 2);
        for (auto it = index.cbegin(); it != index.cend(); ++it) {
            bytes += size_t(it.key().capacity()) * 2 + 16 + size_t(it.value().capacity()) * sizeof(int) + 16;
        }
    }
    return bytes;
}

namespace {
// The index of one reference column over rows whose keys are all different (each row its own
// position). The cells are grouped by their bytes first, so that each referenced key becomes a
// text once, not once per referencing row.
QHash<QString, QList<int>> referenceIndexOf(const QList<SheetRow>& datas, const CompactCells& compact,
                                            const QString& keyColumn, const QString& code, int keyPosition) {
    const int column = compact.position(code);
    // Slots by their bytes: an index of slot numbers that reads the bytes in the slots.
    KeyIndex byBytes;
    std::vector<std::string_view> slotBytes;
    // How many rows reference each slot's key, and each referencing row with its slot.
    std::vector<qsizetype> slotSizes;
    std::vector<std::pair<int, int>> rowSlots;
    rowSlots.reserve(size_t(datas.size()));
    adviseLargePages(rowSlots.data(), rowSlots.capacity() * sizeof(rowSlots.front()));
    // Texts of rows that hold their own cells, grouped with the others when their bytes stand
    // for them exactly, else on their own.
    std::deque<QByteArray> ownBytes;
    QHash<QString, int> ownSlots;
    std::vector<std::optional<QString>> slotTexts;
    auto slotOf = [&](std::string_view bytes, std::optional<QString> text) {
        if (!text) {
            const quint32 hash = KeyIndex::hashOf(QUtf8StringView(bytes.data(), qsizetype(bytes.size())));
            const int known = byBytes.find(hash, [&](int slot) { return slotBytes[size_t(slot)] == bytes; });
            if (known >= 0) return known;
            byBytes.insert(hash, int(slotSizes.size()), [](int) { return false; });
        }
        slotBytes.push_back(bytes);
        slotTexts.push_back(std::move(text));
        slotSizes.push_back(0);
        return int(slotSizes.size()) - 1;
    };
    for (int i = 0; i < int(datas.size()); ++i) {
        const SheetRow& row = datas[i];
        int slot = -1;
        if (row.compactCells() == &compact) {
            if (keyPosition < 0 || column < 0) continue;  // a row without key is in no index
            const QUtf8StringView cell = compact.utf8(row.compactRow(), column);
            if (cell.isEmpty()) continue;
            slot = slotOf(std::string_view(cell.data(), size_t(cell.size())), std::nullopt);
        } else {
            if (!row.text(keyColumn)) continue;
            const auto cell = row.text(code);
            if (!cell || cell->isEmpty()) continue;
            QByteArray bytes = cell->toUtf8();
            if (QString::fromUtf8(bytes) == *cell) {
                ownBytes.push_back(std::move(bytes));
                slot = slotOf(std::string_view(ownBytes.back().constData(), size_t(ownBytes.back().size())), std::nullopt);
            } else {
                auto known = ownSlots.constFind(*cell);
                slot = known != ownSlots.constEnd() ? *known : slotOf({}, *cell);
                ownSlots.insert(*cell, slot);
            }
        }
        rowSlots.push_back({i, slot});
        ++slotSizes[size_t(slot)];
    }
    // Each key's positions in a list of their exact size: a sheet references many keys, most of
    // them a few times, and lists grown one position at a time keep room for more.
    std::vector<QList<int>> slotRows(slotSizes.size());
    for (size_t s = 0; s < slotSizes.size(); ++s) slotRows[s].reserve(slotSizes[s]);
    for (const auto& [row, slot] : rowSlots) slotRows[size_t(slot)].append(row);
    rowSlots = {};
    QHash<QString, QList<int>> made;
    made.reserve(qsizetype(slotRows.size()));
    for (size_t s = 0; s < slotRows.size(); ++s) {
        const QString key = slotTexts[s] ? *slotTexts[s] : QString::fromUtf8(slotBytes[s].data(), qsizetype(slotBytes[s].size()));
        made.insert(key, std::move(slotRows[s]));
    }
    return made;
}
}  // namespace

bool SheetDatas::buildDistinctReferenceIndexes(int keyPosition) {
    const CompactCells* compact = _compact.get();
    if (!compact) return false;
    // A large sheet's columns are indexed side by side, the last one on this thread.
    const bool concurrently = datas.size() >= 50'000;
    std::vector<QFuture<void>> running;
    qsizetype left = qsizetype(_foreignKeyIndexes.size());
    for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
        QHash<QString, QList<int>>* made = &index.value();
        auto build = [this, compact, keyPosition, made, code = index->first] {
            *made = referenceIndexOf(datas, *compact, primaryKeyColumn, code, keyPosition);
        };
        if (concurrently && --left > 0) {
            running.push_back(QtConcurrent::run(std::move(build)));
        } else {
            build();
        }
    }
    for (QFuture<void>& each : running) each.waitForFinished();
    return true;
}

bool SheetDatas::keysAllDistinct() const { return _keyIndex.size() == datas.size(); }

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

namespace {
// Digits with an optional minus sign, no leading zero, no "-0", within 64 bits.
template <typename Char>
std::optional<qint64> integerOf(const Char* text, qsizetype size) {
    if (size == 0 || size > 20) return std::nullopt;
    qsizetype i = 0;
    const bool negative = text[0] == Char('-');
    if (negative) ++i;
    if (i == size) return std::nullopt;
    if (text[i] == Char('0') && (size - i > 1 || negative)) return std::nullopt;
    quint64 value = 0;
    for (; i < size; ++i) {
        const auto c = text[i];
        if (c < Char('0') || c > Char('9')) return std::nullopt;
        const quint64 digit = quint64(c - Char('0'));
        if (value > (std::numeric_limits<quint64>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    const quint64 limit = negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    if (value > limit) return std::nullopt;
    return negative ? qint64(0 - value) : qint64(value);
}
}  // namespace

std::optional<qint64> SheetDatas::integerKeyOf(QStringView key) { return integerOf(key.utf16(), key.size()); }

std::optional<qint64> SheetDatas::integerKeyOf(QUtf8StringView key) {
    return integerOf(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

std::optional<int> SheetDatas::indiceOfUtf8Key(QUtf8StringView key) const { return rowOfKey(key); }

std::optional<int> SheetDatas::getIndiceByPrimaryKey(const QString& key) const { return rowOfKey(QStringView(key)); }

const SheetRow* SheetDatas::getDataByPrimaryKey(const QString& key) const {
    auto index = getIndiceByPrimaryKey(key);
    return index ? &datas[*index] : nullptr;
}

QList<const SheetRow*> SheetDatas::getDatasByForeignKey(const QString& column, const QString& key) const {
    QList<const SheetRow*> rows;
    auto index = _foreignKeyIndexes.find(column);
    if (index == _foreignKeyIndexes.end()) {
        const std::ptrdiff_t position = _compact ? _compact->position(column) : -1;
        for (const SheetRow& row : datas) {
            auto cell = row.text(column, position);
            if (cell && *cell == key) rows.append(&row);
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
    const SheetRow& target = std::as_const(datas)[row];
    const auto current = target.text(column);
    if (!current) return;
    virtualValues.clear();
    edited();
    // A row whose key changes is filed under its new key; the old one is forgotten if it named
    // this row.
    std::optional<QString> newKey;
    if (column == primaryKeyColumn && *current != value.rawValue()) {
        if (rowOfKey(QStringView(*current)) == row) forgetKey(*current);
        newKey = value.rawValue();
    }
    auto store = [&] {
        auto refile = qScopeGuard([&] {
            if (newKey) fileKey(*newKey, row);
        });
        if (target.compactCells() == _compact.get() && _compact) {
            detachCompactCells();
            _compact->setText(target.compactRow(), _compact->position(column), value.rawValue());
            datas[row].forgetCells();
            return;
        }
        datas[row].find(column).value() = std::move(value);
    };
    auto index = _foreignKeyIndexes.find(column);
    if (index == _foreignKeyIndexes.end() || !target.contains(primaryKeyColumn) || *current == value.rawValue()) {
        store();
        return;
    }
    _caseFoldedKeys.clear();
    auto& byReferenced = index.value();
    if (const QString& old = *current; !old.isEmpty()) {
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
    store();
}

void SheetDatas::appendRow(SheetRow row) {
    const int position = int(datas.size());
    if (auto key = std::as_const(row).text(primaryKeyColumn)) {
        fileKey(*key, position);
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = std::as_const(row).text(index->first);
            if (!cell || cell->isEmpty()) continue;
            index.value()[*cell].append(position);
        }
    }
    datas.append(std::move(row));
    virtualValues.clear();
    edited();
    _caseFoldedKeys.clear();
}

void SheetDatas::removeRows(const QList<int>& rows) {
    if (rows.isEmpty()) return;
    edited();
    for (int position : rows) {
        const SheetRow& row = std::as_const(datas)[position];
        auto key = row.text(primaryKeyColumn);
        if (!key) continue;
        forgetKey(*key);
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
            auto cell = row.text(index->first);
            if (!cell || cell->isEmpty()) continue;
            auto positions = index.value().find(*cell);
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
    _keyIndex.movePositions(shifted);
    for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
        for (auto positions = index.value().begin(); positions != index.value().end(); ++positions) {
            for (int& position : *positions) position = shifted(position);
        }
    }
    _caseFoldedKeys.clear();
}

}  // namespace gridlark
