// A loaded sheet: its rows, their key and reference indexes, and the edits laid over them.
#include "model/sheet_datas.h"
#include "platform/worker_pool.h"

#include "platform/memory.h"
#include "platform/text_pool.h"

#include <QAnyStringView>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>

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
    // The hashes made while the cells were read served the indexes only.
    if (_compact) _compact->dropReadHashes();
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
      _referenceIndexes(other._referenceIndexes),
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

const QString* sharedColumnCode(const QString& code) {
    // A list's walk asks for the same few codes on every line: each thread remembers the last
    // ones it was given before taking the lock.
    struct Recent {
        QString code;
        const QString* shared = nullptr;
    };
    thread_local std::array<Recent, 4> recent;
    thread_local size_t nextRecent = 0;
    for (const Recent& seen : recent) {
        if (seen.shared && seen.code.size() == code.size() &&
            (seen.code.constData() == code.constData() || seen.code == code))
            return seen.shared;
    }
    // Never destroyed: lines held by statics may outlive any other static.
    static std::mutex& lock = *new std::mutex;
    static std::set<QString>& codes = *new std::set<QString>;
    const QString* shared = nullptr;
    {
        std::lock_guard<std::mutex> held(lock);
        shared = &*codes.insert(code).first;
    }
    recent[nextRecent] = {code, shared};
    nextRecent = (nextRecent + 1) % recent.size();
    return shared;
}

quint64 SheetDatas::nextGeneration() {
    static std::atomic<quint64> last{0};
    return ++last;
}

void SheetDatas::edited() {
    _generation = nextGeneration();
    keptListRows.clear();
    keptForLists.clear();
}

std::shared_ptr<const void> KeptForLists::find(const char* kind, const std::shared_ptr<const void>& metadatas,
                                               const std::vector<SheetGeneration>& sheets) const {
    std::lock_guard<std::mutex> held(lock_);
    for (const Kept& kept : kept_) {
        if (std::strcmp(kept.kind, kind) == 0)
            return kept.metadatas == metadatas && kept.sheets == sheets ? kept.made : nullptr;
    }
    return nullptr;
}

void KeptForLists::keep(const char* kind, std::shared_ptr<const void> metadatas, std::vector<SheetGeneration> sheets,
                        std::shared_ptr<const void> made) {
    Kept entry{kind, std::move(metadatas), std::move(sheets), std::move(made)};
    std::lock_guard<std::mutex> held(lock_);
    for (Kept& kept : kept_) {
        if (std::strcmp(kept.kind, kind) == 0) {
            // What it replaces is let go of once the lock is released.
            std::swap(kept, entry);
            return;
        }
    }
    kept_.push_back(std::move(entry));
}

void KeptForLists::clear() {
    std::vector<Kept> dropped;
    std::lock_guard<std::mutex> held(lock_);
    dropped.swap(kept_);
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
bool SheetDatas::withCellOf(int row, const QString& column, int position, Use use) const {
    const SheetRow& at = datas[row];
    const CompactCells* compact = _compact.get();
    if (compact && at.compactCells() == compact) {
        if (position < 0) return false;
        use(compact->utf8(at.compactRow(), position));
        return true;
    }
    const std::optional<QString> cell = at.text(column);
    if (!cell) return false;
    use(QStringView(*cell));
    return true;
}

template <typename Use>
bool SheetDatas::withKeyOf(int row, Use use) const {
    return withCellOf(row, primaryKeyColumn, _keyPosition, use);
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
    _keyIndex.insert(KeyIndex::hashOf(QStringView(key)), row,
                     [&](int candidate) { return keyIs(candidate, QStringView(key)); });
}

void SheetDatas::forgetKey(const QString& key) {
    _keyIndex.remove(KeyIndex::hashOf(QStringView(key)),
                     [&](int candidate) { return keyIs(candidate, QStringView(key)); });
}

template <typename Key>
bool SheetDatas::cellIs(int row, const QString& column, int position, Key key) const {
    bool same = false;
    withCellOf(row, column, position, [&](auto held) { same = sameText(held, key); });
    return same;
}

template <typename Key>
std::optional<std::span<const int>> SheetDatas::referencedBy(const QString& column, const ReferenceIndex& index,
                                                             Key key) const {
    const int position = _compact ? _compact->position(column) : -1;
    const int group =
        index.find(KeyIndex::hashOf(key), [&](int holder) { return cellIs(holder, column, position, key); });
    if (group < 0) return std::nullopt;
    return index.positions(group);
}

void SheetDatas::fileReference(const QString& column, ReferenceIndex& index, const QString& cell, int row) {
    const int position = _compact ? _compact->position(column) : -1;
    index.add(KeyIndex::hashOf(QStringView(cell)), row,
              [&](int holder) { return cellIs(holder, column, position, QStringView(cell)); });
}

bool SheetDatas::forgetReference(const QString& column, ReferenceIndex& index, const QString& cell, int row) {
    const int position = _compact ? _compact->position(column) : -1;
    return index.remove(KeyIndex::hashOf(QStringView(cell)), row,
                        [&](int holder) { return cellIs(holder, column, position, QStringView(cell)); });
}

void SheetDatas::buildIndexes() {
    for (const auto& [code, column] : this->columns) {
        if (!column.reference.isEmpty()) _referenceIndexes.insert({code, {}});
    }
    const CompactCells* compact = _compact.get();
    _keyPosition = compact ? compact->position(primaryKeyColumn) : -1;
    struct Keys {
        KeyIndex index;
        qsizetype keyed = 0;
    };
    auto keyIndex = [this, compact] {
        Keys made;
        const int rows = int(this->datas.size());
        made.index.reserve(rows);
        // Each key is hashed a few rows ahead and the memory of its place asked for then: keys
        // are filed all over the index, and waiting for each place in turn costs more than the
        // rest of the work. A row of the compact cells whose keys were hashed as they were read
        // takes its hash from there, its cells left unread.
        const quint32* const readHashes = compact && _keyPosition >= 0 ? compact->readHashes(_keyPosition) : nullptr;
        constexpr int kAhead = 16;
        std::array<std::optional<quint32>, kAhead> ahead{};
        auto hashAhead = [&](int row) {
            std::optional<quint32>& next = ahead[size_t(row % kAhead)];
            next.reset();
            if (readHashes && this->datas[row].compactCells() == compact) {
                next = readHashes[this->datas[row].compactRow()];
                made.index.prefetch(*next);
                return;
            }
            withKeyOf(row, [&](auto key) {
                next = KeyIndex::hashOf(key);
                made.index.prefetch(*next);
            });
        };
        for (int i = 0; i < std::min(rows, kAhead); ++i) hashAhead(i);
        for (int i = 0; i < rows; ++i) {
            const std::optional<quint32> hash = ahead[size_t(i % kAhead)];
            if (i + kAhead < rows) hashAhead(i + kAhead);
            if (!hash) continue;
            // The row's key is read again only to tell it from a key of the same hash.
            made.index.insert(*hash, i, [&](int candidate) {
                bool same = false;
                withKeyOf(i, [&](auto key) { same = keyIs(candidate, key); });
                return same;
            });
            ++made.keyed;
        }
        return made;
    };
    // A large sheet's key index is made on another thread while this one makes the reference
    // indexes as if every key named one row, as they nearly always do.
    if (this->datas.size() >= 50'000 && !_referenceIndexes.empty()) {
        QFuture<Keys> future = QtConcurrent::run(workerPool(), keyIndex);
        buildReferenceIndexes(true);
        Keys made = future.takeResult();
        _keyIndex = std::move(made.index);
        // A repeated key: the reference indexes are made again, through the key index.
        if (made.keyed != _keyIndex.size()) buildReferenceIndexes(false);
        return;
    }
    Keys made = keyIndex();
    _keyIndex = std::move(made.index);
    buildReferenceIndexes(made.keyed == _keyIndex.size());
}

ReferenceIndex SheetDatas::referenceIndexOf(const QString& code, bool distinct) const {
    const int column = _compact ? _compact->position(code) : -1;
    const int rows = int(datas.size());
    ReferenceIndex index;
    std::vector<int, LargePageAllocator<int>> groupOfRow;
    groupOfRow.reserve(size_t(rows));
    // A short key of each group, copied beside the others while building: most rows reference
    // a key some earlier row did, and comparing with this copy saves reading the earlier row's
    // cell from anywhere in the sheet's memory. A longer key, or one of a row holding its own
    // cells, is read from its holder.
    struct ShortKey {
        char bytes[12];
        quint32 size;  // kLong: not copied
    };
    static constexpr quint32 kLong = ~quint32(0);
    std::vector<ShortKey, LargePageAllocator<ShortKey>> shortKeys;
    // Each row's cell is hashed a few rows ahead and the memory its lookup reads asked for then:
    // first its place in the index, then, once that place has come, the short key of the group
    // found there. Rows reference keys in no order, and waiting for each one's memory in turn
    // would cost more than all the rest.
    struct Ahead {
        quint32 hash = 0;
        bool filed = false;  // the row has a key and a reference cell that is not empty
        // The cell of a row that reads the compact cells, kept from the hashing to the filing:
        // finding it again costs as much as hashing it.
        QUtf8StringView compactCell;
        bool compact = false;
    };
    constexpr int kAhead = 16;
    std::array<Ahead, kAhead> ahead{};
    const CompactCells* const compact = _compact.get();
    auto hashAhead = [&](int row) {
        Ahead& next = ahead[size_t(row % kAhead)];
        next.filed = false;
        next.compact = false;
        // A row without key is in no index; a row that reads the compact cells has every column.
        if (compact && datas[row].compactCells() == compact) {
            if (_keyPosition < 0 || column < 0) return;
            const QUtf8StringView cell = compact->utf8(datas[row].compactRow(), column);
            if (cell.isEmpty()) return;
            next.hash = KeyIndex::hashOf(cell);
            next.filed = true;
            next.compactCell = cell;
            next.compact = true;
            index.prefetch(next.hash);
            return;
        }
        if (!withKeyOf(row, [](auto) {})) return;
        withCellOf(row, code, column, [&](auto cell) {
            if (cell.isEmpty()) return;
            next.hash = KeyIndex::hashOf(cell);
            next.filed = true;
            index.prefetch(next.hash);
        });
    };
    for (int i = 0; i < std::min(rows, kAhead); ++i) hashAhead(i);
    for (int i = 0; i < rows; ++i) {
        const Ahead now = ahead[size_t(i % kAhead)];
        if (i + kAhead < rows) hashAhead(i + kAhead);
        if (i + kAhead / 2 < rows) {
            if (const Ahead& half = ahead[size_t((i + kAhead / 2) % kAhead)]; half.filed) {
                const int likely = index.likelyGroup(half.hash);
                if (likely >= 0 && size_t(likely) < shortKeys.size()) prefetchMemory(&shortKeys[size_t(likely)]);
            }
        }
        int group = -1;
        auto file = [&](auto cell) {
            group = index.intern(now.hash, i, [&](int candidate) {
                const ShortKey& known = shortKeys[size_t(candidate)];
                if constexpr (std::is_same_v<decltype(cell), QUtf8StringView>) {
                    if (known.size != kLong)
                        return known.size == quint32(cell.size()) &&
                               std::memcmp(known.bytes, cell.data(), known.size) == 0;
                }
                return cellIs(index.holder(candidate), code, column, cell);
            });
            if (size_t(group) == shortKeys.size()) {
                ShortKey& made = shortKeys.emplace_back();
                made.size = kLong;
                if constexpr (std::is_same_v<decltype(cell), QUtf8StringView>) {
                    if (size_t(cell.size()) <= sizeof(made.bytes)) {
                        made.size = quint32(cell.size());
                        std::memcpy(made.bytes, cell.data(), size_t(cell.size()));
                    }
                }
            }
        };
        if (now.filed) {
            if (now.compact) {
                file(now.compactCell);
            } else {
                withCellOf(i, code, column, file);
            }
        }
        groupOfRow.push_back(group);
    }
    shortKeys = {};
    // Under a repeated key a referencing row is filed under the position its key names: the last
    // row holding it.
    index.place(groupOfRow, [&](int row) {
        if (distinct) return row;
        int position = row;
        withKeyOf(row, [&](auto key) { position = rowOfKey(key).value_or(row); });
        return position;
    });
    return index;
}

void SheetDatas::buildReferenceIndexes(bool distinct) {
    // A large sheet's columns are indexed side by side, the last one on this thread.
    const bool concurrently = datas.size() >= 50'000;
    std::vector<QFuture<void>> running;
    qsizetype left = qsizetype(_referenceIndexes.size());
    for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) {
        ReferenceIndex* made = &index.value();
        auto build = [this, made, code = index->first, distinct] { *made = referenceIndexOf(code, distinct); };
        if (concurrently && --left > 0) {
            running.push_back(QtConcurrent::run(workerPool(), std::move(build)));
        } else {
            build();
        }
    }
    for (QFuture<void>& each : running) each.waitForFinished();
}

QHash<QString, int> SheetDatas::keyPositions() const {
    QHash<QString, int> positions;
    positions.reserve(_keyIndex.size());
    _keyIndex.forEach([&](int row) { withKeyOf(row, [&](auto key) { positions.insert(key.toString(), row); }); });
    return positions;
}

std::optional<std::span<const int>> SheetDatas::referencingPositions(const QString& column, QStringView key) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return std::nullopt;
    return referencedBy(column, index->second, key).value_or(std::span<const int>());
}

bool SheetDatas::referencingPositionsOfEach(const QString& column, std::span<const QStringView> keys,
                                            std::span<std::span<const int>> into) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return false;
    const ReferenceIndex& groups = index->second;
    const CompactCells* const compact = _compact.get();
    const int position = compact ? compact->position(column) : -1;
    const size_t count = keys.size();
    std::vector<quint32> hashes(count);
    for (size_t k = 0; k < count; ++k) hashes[k] = KeyIndex::hashOf(keys[k]);
    // Each lookup reads the key's place in the index, its group, the row holding the group's key
    // (whose cell is compared with the key) and the group's positions, all anywhere in memory:
    // each is asked for a few keys ahead, once the one before it has come.
    constexpr size_t kPlace = 12, kGroup = 8, kHolder = 5, kCells = 2;
    for (size_t k = 0; k < std::min(count, kPlace); ++k) groups.prefetch(hashes[k]);
    for (size_t k = 0; k < count; ++k) {
        if (k + kPlace < count) groups.prefetch(hashes[k + kPlace]);
        if (k + kGroup < count) {
            if (const int group = groups.likelyGroup(hashes[k + kGroup]); group >= 0) groups.prefetchGroup(group);
        }
        if (k + kHolder < count) {
            if (const int group = groups.likelyGroup(hashes[k + kHolder]); group >= 0) {
                const int holder = groups.holder(group);
                if (holder >= 0 && holder < datas.size()) prefetchMemory(&datas[holder]);
                groups.prefetchPositions(group);
            }
        }
        if (compact && k + kCells < count) {
            if (const int group = groups.likelyGroup(hashes[k + kCells]); group >= 0) {
                const int holder = groups.holder(group);
                if (holder >= 0 && holder < datas.size() && datas[holder].compactCells() == compact)
                    compact->prefetchRow(datas[holder].compactRow());
            }
        }
        const QStringView key = keys[k];
        const int group = groups.find(hashes[k], [&](int holder) { return cellIs(holder, column, position, key); });
        into[k] = group < 0 ? std::span<const int>() : groups.positions(group);
    }
    return true;
}

void SheetDatas::forEachReferencedKey(
    const QString& column, const std::function<void(const QString& key, std::span<const int> positions)>& visit) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return;
    const int position = _compact ? _compact->position(column) : -1;
    const ReferenceIndex& groups = index->second;
    groups.forEach([&](int group) {
        withCellOf(groups.holder(group), column, position,
                   [&](auto key) { visit(key.toString(), groups.positions(group)); });
    });
}

qsizetype SheetDatas::referencedKeyPlaces(const QString& column) const {
    auto index = _referenceIndexes.find(column);
    return index == _referenceIndexes.end() ? 0 : index->second.groupCount();
}

void SheetDatas::forEachReferencedKeyIn(
    const QString& column, qsizetype from, qsizetype to, TextPool& pool,
    const std::function<void(qsizetype place, const QString& key, std::span<const int> positions)>& visit) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return;
    const int position = _compact ? _compact->position(column) : -1;
    const ReferenceIndex& groups = index->second;
    groups.forEachIn(from, to, [&](int group) {
        withCellOf(groups.holder(group), column, position, [&](auto key) {
            if constexpr (std::is_same_v<decltype(key), QStringView>) {
                visit(group, pool.text(key), groups.positions(group));
            } else {
                visit(group, pool.fromUtf8(key), groups.positions(group));
            }
        });
    });
}

bool SheetDatas::forEachReferencedRowIn(
    const QString& column, const SheetDatas& referenced, qsizetype from, qsizetype to,
    const std::function<void(std::span<const int> rows, std::span<const std::span<const int>> positions,
                             std::span<const int> places)>& visit) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end()) return false;
    const ReferenceIndex& groups = index->second;
    const int position = _compact ? _compact->position(column) : -1;
    const KeyIndex& keys = referenced._keyIndex;
    const CompactCells* const keyCells = referenced._compact.get();
    const QList<SheetRow>& keyRows = referenced.datas;
    constexpr size_t kBatch = 256;
    // A batch's keys: read in place from compact cells, else copied from the row's own cells.
    std::vector<QUtf8StringView> utf8(kBatch);
    std::vector<QString> utf16(kBatch);
    std::vector<char> wide(kBatch);
    std::vector<quint32> hashes(kBatch);
    std::vector<int> batchGroups(kBatch);
    std::vector<int> rows;
    std::vector<std::span<const int>> positions;
    std::vector<int> places;
    rows.reserve(kBatch);
    positions.reserve(kBatch);
    places.reserve(kBatch);
    to = std::min(to, groups.groupCount());
    for (qsizetype place = std::max<qsizetype>(from, 0); place < to;) {
        size_t count = 0;
        for (; place < to && count < kBatch; ++place) {
            const int holder = groups.holder(int(place));
            if (holder < 0) continue;
            const bool read = withCellOf(holder, column, position, [&](auto key) {
                if constexpr (std::is_same_v<decltype(key), QUtf8StringView>) {
                    utf8[count] = key;
                    wide[count] = 0;
                    hashes[count] = KeyIndex::hashOf(key);
                } else {
                    utf16[count] = key.toString();
                    wide[count] = 1;
                    hashes[count] = KeyIndex::hashOf(QStringView(utf16[count]));
                }
            });
            if (read) batchGroups[count++] = int(place);
        }
        // Each lookup reads the key's place in the referenced sheet's index, the row filed there,
        // where its cells lie and those cells (whose key is compared), all anywhere in memory:
        // each is asked for a few keys ahead, once the one before it has come.
        constexpr size_t kPlace = 16, kRow = 11, kStart = 7, kCells = 3;
        auto likelyRow = [&](size_t k) {
            const int row = keys.firstAt(hashes[k]);
            return row >= 0 && row < keyRows.size() ? row : -1;
        };
        for (size_t k = 0; k < std::min(count, kPlace); ++k) keys.prefetch(hashes[k]);
        rows.clear();
        positions.clear();
        places.clear();
        for (size_t k = 0; k < count; ++k) {
            if (k + kPlace < count) keys.prefetch(hashes[k + kPlace]);
            if (k + kRow < count) {
                if (const int row = likelyRow(k + kRow); row >= 0) prefetchMemory(&keyRows[row]);
            }
            if (keyCells && k + kStart < count) {
                if (const int row = likelyRow(k + kStart); row >= 0 && keyRows[row].compactCells() == keyCells)
                    keyCells->prefetchRowStart(keyRows[row].compactRow());
            }
            if (keyCells && k + kCells < count) {
                if (const int row = likelyRow(k + kCells); row >= 0 && keyRows[row].compactCells() == keyCells)
                    keyCells->prefetchRow(keyRows[row].compactRow());
            }
            const int row =
                wide[k] ? keys.find(hashes[k], [&](int c) { return referenced.keyIs(c, QStringView(utf16[k])); })
                        : keys.find(hashes[k], [&](int c) { return referenced.keyIs(c, utf8[k]); });
            if (row < 0) continue;
            rows.push_back(row);
            positions.push_back(groups.positions(batchGroups[k]));
            places.push_back(batchGroups[k]);
        }
        if (!rows.empty()) visit(rows, positions, places);
    }
    return true;
}

OrderedMap<QString, QHash<QString, QList<int>>> SheetDatas::referencePositions() const {
    OrderedMap<QString, QHash<QString, QList<int>>> made;
    for (const auto& [column, index] : _referenceIndexes) {
        QHash<QString, QList<int>>& byKey = made[column];
        forEachReferencedKey(column, [&](const QString& key, std::span<const int> positions) {
            byKey.insert(key, QList<int>(positions.begin(), positions.end()));
        });
    }
    return made;
}

size_t SheetDatas::indexBytes() const {
    size_t bytes = _keyIndex.heldBytes();
    for (const auto& [code, index] : _referenceIndexes) bytes += index.heldBytes();
    return bytes;
}

bool SheetDatas::keysAllDistinct() const { return _keyIndex.size() == datas.size(); }

std::optional<QList<int>> SheetDatas::rowsReferencingIgnoringCase(const QString& column, const QString& key) const {
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end() || !keysAllDistinct()) return std::nullopt;
    const ReferenceIndex& groups = index->second;
    auto folded = _caseFoldedKeys.find(column);
    if (folded == _caseFoldedKeys.end()) {
        const int position = _compact ? _compact->position(column) : -1;
        QHash<QString, QList<int>> byFolded;
        byFolded.reserve(groups.size());
        groups.forEach([&](int group) {
            withCellOf(groups.holder(group), column, position,
                       [&](auto written) { byFolded[written.toString().toUpper()].append(group); });
        });
        folded = _caseFoldedKeys.insert(column, std::move(byFolded));
    }
    QList<int> rows;
    auto written = folded->constFind(key.toUpper());
    if (written == folded->constEnd()) return rows;
    for (const int group : *written) {
        for (const int position : groups.positions(group)) rows.append(position);
    }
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
    const quint64 limit =
        negative ? quint64(std::numeric_limits<qint64>::max()) + 1 : quint64(std::numeric_limits<qint64>::max());
    if (value > limit) return std::nullopt;
    return negative ? qint64(0 - value) : qint64(value);
}
}  // namespace

std::optional<qint64> SheetDatas::integerKeyOf(QStringView key) { return integerOf(key.utf16(), key.size()); }

std::optional<qint64> SheetDatas::integerKeyOf(QUtf8StringView key) {
    return integerOf(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

std::optional<int> SheetDatas::indiceOfUtf8Key(QUtf8StringView key) const { return rowOfKey(key); }

void SheetDatas::prefetchKeyLookup(QStringView key, int step) const {
    const quint32 hash = KeyIndex::hashOf(key);
    if (step == 0) {
        _keyIndex.prefetch(hash);
        return;
    }
    const int row = _keyIndex.firstAt(hash);
    if (row < 0 || row >= datas.size()) return;
    if (step == 1) {
        prefetchMemory(&datas[row]);
    } else if (_compact && datas[row].compactCells() == _compact.get()) {
        _compact->prefetchRow(datas[row].compactRow());
    }
}

std::optional<int> SheetDatas::getIndiceByPrimaryKey(const QString& key) const { return rowOfKey(QStringView(key)); }

const SheetRow* SheetDatas::getDataByPrimaryKey(const QString& key) const {
    auto index = getIndiceByPrimaryKey(key);
    return index ? &datas[*index] : nullptr;
}

QList<const SheetRow*> SheetDatas::getDatasByForeignKey(const QString& column, const QString& key) const {
    QList<const SheetRow*> rows;
    const std::optional<std::span<const int>> positions = referencingPositions(column, key);
    if (!positions) {
        const std::ptrdiff_t position = _compact ? _compact->position(column) : -1;
        for (const SheetRow& row : datas) {
            auto cell = row.text(column, position);
            if (cell && *cell == key) rows.append(&row);
        }
        return rows;
    }
    rows.reserve(qsizetype(positions->size()));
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
    auto index = _referenceIndexes.find(column);
    if (index == _referenceIndexes.end() || !target.contains(primaryKeyColumn) || *current == value.rawValue()) {
        store();
        return;
    }
    _caseFoldedKeys.clear();
    // The row leaves its old key's group while its cell still holds that key; a group it makes
    // for the new key reads the key from its cell once the text is stored.
    if (!current->isEmpty()) forgetReference(column, index.value(), *current, row);
    if (const QString referenced = value.rawValue(); !referenced.isEmpty())
        fileReference(column, index.value(), referenced, row);
    store();
}

void SheetDatas::appendRow(SheetRow row) {
    const int position = int(datas.size());
    QStringList cells;
    if (auto key = std::as_const(row).text(primaryKeyColumn)) {
        fileKey(*key, position);
        cells.reserve(qsizetype(_referenceIndexes.size()));
        for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) {
            cells.append(std::as_const(row).text(index->first).value_or(QString()));
        }
    }
    // The row is in place before its cells are filed: a key no other row references is read
    // from it.
    datas.append(std::move(row));
    qsizetype n = 0;
    for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end() && n < cells.size(); ++index, ++n) {
        if (!cells.at(n).isEmpty()) fileReference(index->first, index.value(), cells.at(n), position);
    }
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
        for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index) {
            auto cell = row.text(index->first);
            if (!cell || cell->isEmpty()) continue;
            forgetReference(index->first, index.value(), *cell, position);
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
        return position > rows.first()
                   ? position - int(std::upper_bound(rows.begin(), rows.end(), position) - rows.begin())
                   : position;
    };
    _keyIndex.movePositions(shifted);
    for (auto index = _referenceIndexes.begin(); index != _referenceIndexes.end(); ++index)
        index.value().movePositions(shifted);
    _caseFoldedKeys.clear();
}

}  // namespace gridlark
