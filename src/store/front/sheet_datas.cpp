#include "store/front/sheet_datas.h"

#include <QtConcurrent/QtConcurrentRun>
#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <limits>
#include <stdexcept>

namespace gridlark {

// ---- compact cells ------------------------------------------------------------------------------

CompactCells::CompactCells(QStringList codes, std::vector<UIValue> prototypes)
    : codes_(std::move(codes)), prototypes_(std::move(prototypes)), columns_(size_t(codes_.size())) {
    Q_ASSERT(prototypes_.size() == size_t(codes_.size()));
    positions_.reserve(codes_.size());
    for (int i = 0; i < int(codes_.size()); ++i) positions_.insert(codes_.at(i), i);
}

int CompactCells::appendRow() {
    for (Column& column : columns_) column.spans.emplace_back();
    return rows_++;
}

bool CompactCells::appendJsonRows(const QByteArray& text, int keyPosition) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(text.constData(), size_t(text.size())).get(document) != simdjson::SUCCESS) return false;
    simdjson::dom::array rows;
    if (document.get_array().get(rows) != simdjson::SUCCESS) return false;
    const size_t width = columns_.size();
    const size_t expected = size_t(rows_) + rows.size();
    // Most of the text is cell texts: each column gets its share of it at once.
    const size_t share = size_t(text.size()) / std::max<size_t>(width, 1);
    for (Column& column : columns_) {
        column.spans.reserve(expected);
        column.bytes.reserve(column.bytes.size() + share);
    }
    std::vector<std::string_view> cells(width);
    for (simdjson::dom::element rowValue : rows) {
        simdjson::dom::array row;
        if (rowValue.get_array().get(row) != simdjson::SUCCESS) return false;
        size_t count = 0;
        for (simdjson::dom::element cellValue : row) {
            std::string_view cell;
            if (cellValue.get_string().get(cell) != simdjson::SUCCESS) return false;
            if (count < width) cells[count] = cell;
            ++count;
        }
        const size_t filled = std::min(count, width);
        if (keyPosition >= 0 && (filled <= size_t(keyPosition) || cells[size_t(keyPosition)].empty())) continue;
        for (size_t c = 0; c < width; ++c) {
            Column& column = columns_[c];
            if (c >= filled || cells[c].empty()) {
                column.spans.emplace_back();
                continue;
            }
            const size_t offset = column.bytes.size();
            column.bytes.insert(column.bytes.end(), cells[c].begin(), cells[c].end());
            if (column.bytes.size() > std::numeric_limits<quint32>::max()) throw std::length_error("A column's texts exceed 4 GB");
            column.spans.push_back(Span{quint32(offset), quint32(cells[c].size())});
        }
        ++rows_;
    }
    return true;
}

void CompactCells::setText(int row, int column, QStringView text) {
    Column& target = columns_[size_t(column)];
    Span& span = target.spans[size_t(row)];
    target.unused += span.size;
    if (text.isEmpty()) {
        span = Span();
        return;
    }
    // Texts are written at the end; once most of a buffer is left over by edits, it is written
    // again with the texts in use only.
    if (target.unused > 4096 && target.unused > target.bytes.size() / 2) {
        std::vector<char> bytes;
        bytes.reserve(target.bytes.size() - target.unused + size_t(text.size()) * 3);
        for (Span& each : target.spans) {
            if (&each == &span) continue;
            const quint32 offset = quint32(bytes.size());
            bytes.insert(bytes.end(), target.bytes.begin() + each.offset, target.bytes.begin() + each.offset + each.size);
            each.offset = offset;
        }
        target.bytes = std::move(bytes);
        target.unused = 0;
    }
    const size_t offset = target.bytes.size();
    const char16_t* units = text.utf16();
    const qsizetype n = text.size();
    qsizetype ascii = 0;
    while (ascii < n && units[ascii] < 0x80) ++ascii;
    if (ascii == n) {
        target.bytes.insert(target.bytes.end(), units, units + n);  // each unit narrowed to its byte
    } else {
        const QByteArray utf8 = text.toUtf8();
        target.bytes.insert(target.bytes.end(), utf8.constBegin(), utf8.constEnd());
    }
    const size_t size = target.bytes.size() - offset;
    if (target.bytes.size() > std::numeric_limits<quint32>::max()) throw std::length_error("A column's texts exceed 4 GB");
    span = Span{quint32(offset), quint32(size)};
}

UIValue CompactCells::value(int row, int column) const { return prototypes_[size_t(column)].withRawValue(text(row, column)); }

SheetCells CompactCells::cells(int row) const {
    SheetCells cells;
    cells.reserve(size_t(codes_.size()));
    for (int column = 0; column < int(codes_.size()); ++column) cells.insert({codes_.at(column), value(row, column)});
    return cells;
}

void CompactCells::squeeze() {
    for (Column& column : columns_) {
        column.spans.shrink_to_fit();
        column.bytes.shrink_to_fit();
    }
}

// ---- rows ---------------------------------------------------------------------------------------

const SheetRow::value_type* SheetRow::findExtra(const QString& code) const {
    if (!extra_) return nullptr;
    for (const value_type& cell : extra_->cells)
        if (cell.first == code) return &cell;
    return nullptr;
}

void SheetRow::addCell(const QString& code, UIValue value) {
    if (cells_ && extra_ && cells_->position(code) < 0 && !map_.load(std::memory_order_relaxed)) {
        for (value_type& cell : extra_->cells) {
            if (cell.first == code) {
                cell.second = std::move(value);
                return;
            }
        }
        extra_->cells.emplace_back(code, std::move(value));
        return;
    }
    own().insert_or_assign(code, std::move(value));
}

const UIValue* SheetRow::heldValue(const QString& code) const {
    if (cells_) {
        const value_type* cell = findExtra(code);
        return cell ? &cell->second : nullptr;
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return nullptr;
    auto cell = map->find(code);
    return cell == map->end() ? nullptr : &cell->second;
}

SheetRow::Map SheetRow::compactMap() const {
    Map cells = cells_->cells(row_);
    if (extra_) {
        cells.reserve(cells.size() + extra_->cells.size());
        for (const value_type& cell : extra_->cells) cells.insert(cell);
    }
    return cells;
}

std::optional<QString> SheetRow::text(const QString& code, std::ptrdiff_t position) const {
    if (cells_) {
        const int column = cells_->position(code, position);
        if (column < 0) {
            const value_type* cell = findExtra(code);
            return cell ? std::optional<QString>(cell->second.rawValue()) : std::nullopt;
        }
        return cells_->text(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

std::optional<QString> SheetRow::text(const QString& code, size_t hash, std::ptrdiff_t position) const {
    if (cells_) return text(code, position);
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    if (position >= 0 && size_t(position) < map->size()) {
        auto candidate = map->nth(size_t(position));
        const QString& key = candidate->first;
        if (key.size() == code.size() && (key.constData() == code.constData() || key == code)) return candidate->second.rawValue();
    }
    auto cell = map->find(code, hash);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

std::optional<UIValue> SheetRow::value(const QString& code) const {
    if (cells_) {
        const int column = cells_->position(code);
        if (column < 0) {
            const value_type* cell = findExtra(code);
            return cell ? std::optional<UIValue>(cell->second) : std::nullopt;
        }
        return cells_->value(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second;
}

QStringList SheetRow::texts() const {
    QStringList texts;
    if (cells_) {
        texts.reserve(cells_->columnCount());
        for (int column = 0; column < cells_->columnCount(); ++column) texts << cells_->text(row_, column);
        if (extra_)
            for (const value_type& cell : extra_->cells) texts << cell.second.rawValue();
        return texts;
    }
    if (const Map* map = map_.load(std::memory_order_acquire)) {
        texts.reserve(qsizetype(map->size()));
        for (const auto& [code, value] : *map) texts << value.rawValue();
    }
    return texts;
}

QStringList SheetRow::codes() const {
    if (cells_) {
        QStringList codes = cells_->codes();
        if (extra_)
            for (const value_type& cell : extra_->cells) codes << cell.first;
        return codes;
    }
    QStringList codes;
    if (const Map* map = map_.load(std::memory_order_acquire)) {
        codes.reserve(qsizetype(map->size()));
        for (const auto& [code, value] : *map) codes << code;
    }
    return codes;
}

const SheetRow::Map& SheetRow::view() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return *map;
    if (!cells_) {
        static const Map empty;
        return empty;
    }
    // Two readers may make the map at once: the first one kept serves both.
    auto made = std::make_unique<Map>(compactMap());
    Map* expected = nullptr;
    if (map_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

SheetRow::Map& SheetRow::own() {
    Map* map = map_.load(std::memory_order_relaxed);
    if (cells_) {
        if (!map) {
            map = new Map(compactMap());
            map_.store(map, std::memory_order_relaxed);
        }
        cells_ = nullptr;
        delete std::exchange(extra_, nullptr);
    } else if (!map) {
        map = new Map;
        map_.store(map, std::memory_order_relaxed);
    }
    return *map;
}

SheetRow::Map* SheetRow::ownedCopy() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return new Map(*map);
    if (cells_) return new Map(compactMap());
    return nullptr;
}

// ---- sheet ----------------------------------------------------------------------------------------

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
      primaryIndexs(other.primaryIndexs),
      _compact(other._compact ? std::make_shared<CompactCells>(*other._compact) : nullptr),
      _integerKeys(other._integerKeys),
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

void SheetDatas::buildIndexes() {
    for (const auto& [code, column] : this->columns) {
        if (!column.reference.isEmpty()) _foreignKeyIndexes.insert({code, {}});
    }
    const CompactCells* compact = _compact.get();
    const int keyPosition = compact ? compact->position(primaryKeyColumn) : -1;
    // The primary index on another thread while this one makes the reference indexes, for a
    // large sheet whose keys can be told apart without it.
    struct KeyIndexes {
        QHash<QString, int> texts;
        QHash<qint64, int> integers;
        qsizetype keyed = 0;
    };
    auto keyIndex = [this, compact, keyPosition] {
        KeyIndexes made;
        made.texts.reserve(this->datas.size());
        for (int i = 0; i < int(this->datas.size()); ++i) {
            const SheetRow& row = std::as_const(this->datas)[i];
            std::optional<qint64> number;
            if (compact && row.compactCells() == compact) {
                if (keyPosition < 0) continue;  // a row without key is in neither index
                const QUtf8StringView key = compact->utf8(row.compactRow(), keyPosition);
                number = integerKeyOf(key);
                made.texts.insert(QString::fromUtf8(key), i);
            } else {
                auto key = row.text(primaryKeyColumn);
                if (!key) continue;
                number = integerKeyOf(*key);
                made.texts.insert(*key, i);
            }
            if (number) made.integers.insert(*number, i);
            ++made.keyed;
        }
        return made;
    };
    std::optional<KeyIndexes> made;
    if (this->datas.size() >= 50'000 && !_foreignKeyIndexes.empty()) {
        QFuture<KeyIndexes> future = QtConcurrent::run(keyIndex);
        const bool referencesMade = buildDistinctReferenceIndexes(keyPosition);
        made = future.takeResult();
        if (referencesMade) {
            if (made->keyed == made->texts.size()) {
                primaryIndexs = std::move(made->texts);
                _integerKeys = std::move(made->integers);
                return;
            }
            // A repeated key: the reference indexes are made again below, through the key index.
            for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) index.value().clear();
        }
    }
    if (!made) made = keyIndex();
    primaryIndexs = std::move(made->texts);
    _integerKeys = std::move(made->integers);
    const qsizetype keyed = made->keyed;
    // Under a repeated key a referencing row is found through its key, which names the last row
    // holding it.
    const bool distinct = keyed == primaryIndexs.size();
    if (distinct && buildDistinctReferenceIndexes(keyPosition)) return;
    QList<std::ptrdiff_t> positions;
    for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index)
        positions << (_compact ? _compact->position(index->first) : -1);
    for (int i = 0; i < int(this->datas.size()); ++i) {
        const SheetRow& row = std::as_const(this->datas)[i];
        auto key = row.text(primaryKeyColumn, keyPosition);
        if (!key) continue;
        const int position = distinct ? i : primaryIndexs.value(*key);
        qsizetype n = 0;
        for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index, ++n) {
            auto cell = row.text(index->first, positions[n]);
            if (!cell || cell->isEmpty()) continue;
            index.value()[*cell].append(position);
        }
    }
}

namespace {
// The index of one reference column over rows whose keys are all different (each row its own
// position). The cells are grouped by their bytes first, so that each referenced key becomes a
// text once, not once per referencing row.
QHash<QString, QList<int>> referenceIndexOf(const QList<SheetRow>& datas, const CompactCells& compact,
                                            const QString& keyColumn, const QString& code, int keyPosition) {
    const int column = compact.position(code);
    std::unordered_map<std::string_view, int> byBytes;
    std::vector<std::string_view> slotBytes;
    std::vector<QList<int>> slotRows;
    // Texts of rows that hold their own cells, grouped with the others when their bytes stand
    // for them exactly, else on their own.
    std::deque<QByteArray> ownBytes;
    QHash<QString, int> ownSlots;
    std::vector<std::optional<QString>> slotTexts;
    auto slotOf = [&](std::string_view bytes, std::optional<QString> text) {
        if (!text) {
            auto [at, added] = byBytes.try_emplace(bytes, int(slotRows.size()));
            if (!added) return at->second;
        }
        slotBytes.push_back(bytes);
        slotTexts.push_back(std::move(text));
        slotRows.emplace_back();
        return int(slotRows.size()) - 1;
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
        slotRows[size_t(slot)].append(i);
    }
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

std::optional<int> SheetDatas::indiceOfUtf8Key(QUtf8StringView key) const {
    if (const std::optional<qint64> number = integerKeyOf(key)) {
        auto it = _integerKeys.constFind(*number);
        if (it == _integerKeys.constEnd()) return std::nullopt;
        return *it;
    }
    return getIndiceByPrimaryKey(QString::fromUtf8(key));
}

std::optional<int> SheetDatas::getIndiceByPrimaryKey(const QString& key) const {
    if (const std::optional<qint64> number = integerKeyOf(key)) {
        auto it = _integerKeys.constFind(*number);
        if (it == _integerKeys.constEnd()) return std::nullopt;
        return *it;
    }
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
    auto store = [&] {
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
        primaryIndexs.insert(*key, position);
        if (const auto number = integerKeyOf(*key)) _integerKeys.insert(*number, position);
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
        primaryIndexs.remove(*key);
        if (const auto number = integerKeyOf(*key)) _integerKeys.remove(*number);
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
    for (auto it = primaryIndexs.begin(); it != primaryIndexs.end(); ++it) it.value() = shifted(it.value());
    for (auto it = _integerKeys.begin(); it != _integerKeys.end(); ++it) it.value() = shifted(it.value());
    for (auto index = _foreignKeyIndexes.begin(); index != _foreignKeyIndexes.end(); ++index) {
        for (auto positions = index.value().begin(); positions != index.value().end(); ++positions) {
            for (int& position : *positions) position = shifted(position);
        }
    }
    _caseFoldedKeys.clear();
}

}  // namespace gridlark
