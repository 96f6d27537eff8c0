// The key index of a loaded sheet and its rows, which read the compact cells in place.
#include "store/front/sheet_datas.h"

#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace gridlark {

// ---- key index ----------------------------------------------------------------------------------

namespace {
// The hash of a sequence of code points: the same for a text in UTF-8 and in UTF-16.
struct PointHash {
    quint64 state = 0xcbf29ce484222325ull;
    // The exclusive-or comes before the multiplication, so the order of the points counts: "ab"
    // and "ba" give different states.
    void add(char32_t point) { state = (state ^ point) * 0x100000001b3ull; }
    quint32 finish() const {
        // Mixes the high bits downwards before the cut to 32 bits, because the index picks a slot
        // from the low bits of the hash.
        quint64 h = state;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 33;
        return quint32(h);
    }
};
}  // namespace

// Must give the same hash as the UTF-16 overload for the same text, or a key stored through one
// would not be found through the other. A change to either has to be made in both.
quint32 KeyIndex::hashOf(QUtf8StringView key) {
    PointHash hash;
    const auto* at = reinterpret_cast<const unsigned char*>(key.data());
    const auto* const end = at + key.size();
    while (at != end) {
        const unsigned char first = *at;
        if (first < 0x80) {
            hash.add(first);
            ++at;
            continue;
        }
        // The texts hashed are well-formed UTF-8; a stray byte stands for itself, out of the range
        // of code points.
        const int size = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        // Also catches a sequence cut off by the end of the text, so the loop below never reads
        // past it. A lone byte 0x80 is hashed as 0x110080, above the last code point 0x10FFFF.
        if (size == 1 || end - at < size) {
            hash.add(0x110000 + first);
            ++at;
            continue;
        }
        // The shift leaves only the payload bits of the lead byte. For C3 A9 the size is 2 and the
        // mask 0x1F, which gives 3; the next byte adds 0x29, and (3 << 6) | 0x29 is 0xE9.
        char32_t point = first & (0x7F >> size);
        for (int i = 1; i < size; ++i) point = (point << 6) | (at[i] & 0x3F);
        hash.add(point);
        at += size;
    }
    return hash.finish();
}

quint32 KeyIndex::hashOf(QStringView key) {
    PointHash hash;
    const char16_t* at = key.utf16();
    const char16_t* const end = at + key.size();
    while (at != end) {
        const char16_t unit = *at++;
        // A pair is joined into one point because UTF-8 holds it as one four-byte sequence.
        // Testing for the end first keeps a high surrogate in last place from reading beyond the
        // text.
        if (QChar::isHighSurrogate(unit) && at != end && QChar::isLowSurrogate(*at)) {
            hash.add(QChar::surrogateToUcs4(unit, *at++));
        } else {
            hash.add(unit);  // a lone surrogate stands for itself: no UTF-8 text holds it
        }
    }
    return hash.finish();
}

void KeyIndex::reserve(qsizetype keys) {
    // Takes the total number of keys, not the number to add, and keeps the table at most three
    // quarters full: 16 slots serve 12 keys, and 13 make it grow to 32.
    if (size_t(keys) * 4 > slots_.size() * 3) grow(size_t(keys));
}

// The capacity stays a power of two so that the mask can stand in for a remainder. It must leave
// free slots, since an empty one is what ends a probe.
void KeyIndex::grow(size_t keys) {
    size_t capacity = 16;
    while (capacity * 3 < keys * 4) capacity *= 2;
    std::vector<Slot> fresh;
    fresh.reserve(capacity);
    // Comes between reserve and resize: the storage exists but its slots are not yet written, and
    // the resize fills it without moving it.
    adviseLargePages(fresh.data(), capacity * sizeof(Slot));
    fresh.resize(capacity);
    std::vector<Slot> old = std::exchange(slots_, std::move(fresh));
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
        if (slot.row < 0) continue;
        // The stored hash is enough to place an entry again, so growing needs no key text.
        size_t at = slot.hash & mask_;
        while (slots_[at].row >= 0) at = (at + 1) & mask_;
        slots_[at] = slot;
    }
}

// Expects an occupied slot. Just emptying it would cut the probe chain: with homes 5, 5 and 7 in
// slots 5, 6 and 7, erasing slot 5 moves the entry of slot 6 into it, leaves slot 7 alone and
// empties slot 6.
void KeyIndex::erase(size_t at) {
    // The entries after the gap that would no longer be found across it move into it.
    size_t gap = at;
    for (size_t next = (gap + 1) & mask_;; next = (next + 1) & mask_) {
        const Slot& slot = slots_[next];
        if (slot.row < 0) break;
        // The test has to allow for wrapping: in 16 slots, with the gap at 15 and the entry at 1,
        // home 0 stays while home 15 moves.
        const size_t home = slot.hash & mask_;
        // Whether `home` lies cyclically in (gap, next]: then the entry stays.
        const bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
        if (stays) continue;
        slots_[gap] = slot;
        gap = next;
    }
    slots_[gap] = Slot();
    --count_;
}

// ---- rows ---------------------------------------------------------------------------------------

const SheetRow::value_type* SheetRow::findExtra(const QString& code) const {
    if (!extra()) return nullptr;
    for (const value_type& cell : extra()->cells)
        if (cell.first == code) return &cell;
    return nullptr;
}

void SheetRow::addCell(const QString& code, UIValue value) {
    // A map already made would lack a cell added only to the extras, so such a row goes through
    // own() instead, as does one whose compact cells already have the column.
    if (compactCells() && extra() && compactCells()->position(code) < 0 && !map_.load(std::memory_order_relaxed)) {
        Extra* own = ownExtra();
        for (value_type& cell : own->cells) {
            if (cell.first == code) {
                cell.second = std::move(value);
                return;
            }
        }
        own->cells.emplace_back(code, std::move(value));
        return;
    }
    own().insert_or_assign(code, std::move(value));
}

// Copy on write: an Extra with other users is left untouched and this row gets its own. The row
// must already have one, as the pointer is used unchecked.
SheetRow::Extra* SheetRow::ownExtra() {
    Extra* shared = extra();
    if (shared->users.load(std::memory_order_acquire) == 1) return shared;
    // The copy is made before the release, while this row's use still keeps the shared one alive.
    auto* own = new Extra{shared->owner, shared->cells};
    release(shared);
    // The low bit marks the pointer as one to an Extra.
    source_ = reinterpret_cast<quintptr>(own) | 1;
    return own;
}

// Gives only values stored as such. Null does not prove the column absent: a cell in the compact
// cells also gives null, and value() finds it.
const UIValue* SheetRow::heldValue(const QString& code) const {
    if (compactCells()) {
        const value_type* cell = findExtra(code);
        return cell ? &cell->second : nullptr;
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return nullptr;
    auto cell = map->find(code);
    return cell == map->end() ? nullptr : &cell->second;
}

SheetRow::Map SheetRow::compactMap() const {
    Map cells = compactCells()->cells(row_);
    if (extra()) {
        cells.reserve(cells.size() + extra()->cells.size());
        // Inserting keeps a cell already there, so a compact cell wins over an extra one, as in
        // text().
        for (const value_type& cell : extra()->cells) cells.insert(cell);
    }
    return cells;
}

std::optional<QString> SheetRow::text(const QString& code, std::ptrdiff_t position) const {
    // The compact cells are read even if view() has made a map: both hold the same until own()
    // drops the source.
    if (compactCells()) {
        const int column = compactCells()->position(code, position);
        if (column < 0) {
            const value_type* cell = findExtra(code);
            return cell ? std::optional<QString>(cell->second.rawValue()) : std::nullopt;
        }
        return compactCells()->text(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

std::optional<QString> SheetRow::text(const QString& code, size_t hash, std::ptrdiff_t position) const {
    if (compactCells()) return text(code, position);
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    // The position is only a hint: a wrong or outdated one fails the key comparison and costs a
    // lookup by hash.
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
    if (compactCells()) {
        const int column = compactCells()->position(code);
        if (column < 0) {
            const value_type* cell = findExtra(code);
            return cell ? std::optional<UIValue>(cell->second) : std::nullopt;
        }
        return compactCells()->value(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second;
}

// Follows the same order as codes(), compact cells first and then extras, so the two lists match
// index by index.
QStringList SheetRow::texts() const {
    QStringList texts;
    if (compactCells()) {
        texts = compactCells()->texts(row_);
        if (extra())
            for (const value_type& cell : extra()->cells) texts << cell.second.rawValue();
        return texts;
    }
    if (const Map* map = map_.load(std::memory_order_acquire)) {
        texts.reserve(qsizetype(map->size()));
        for (const auto& [code, value] : *map) texts << value.rawValue();
    }
    return texts;
}

QStringList SheetRow::codes() const {
    if (compactCells()) {
        QStringList codes = compactCells()->codes();
        if (extra())
            for (const value_type& cell : extra()->cells) codes << cell.first;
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
    if (!compactCells()) {
        static const Map empty;
        return empty;
    }
    // Two readers may make the map at once: the first one kept serves both.
    auto made = std::make_unique<Map>(compactMap());
    Map* expected = nullptr;
    // On success the row takes over the map. On failure `expected` receives the map another reader
    // stored, and `made` frees the spare one.
    if (map_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

// Turns the row into one held by its map alone, reusing a map view() has made. The relaxed
// accesses rely on no other thread using the row.
SheetRow::Map& SheetRow::own() {
    Map* map = map_.load(std::memory_order_relaxed);
    if (compactCells()) {
        if (!map) {
            map = new Map(compactMap());
            map_.store(map, std::memory_order_relaxed);
        }
        // Only after the map is filled, since compactMap() reads the source.
        dropSource();
    } else if (!map) {
        map = new Map;
        map_.store(map, std::memory_order_relaxed);
    }
    return *map;
}

// The caller owns the result, which is null for a row with neither map nor compact cells.
SheetRow::Map* SheetRow::ownedCopy() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return new Map(*map);
    if (compactCells()) return new Map(compactMap());
    return nullptr;
}

}  // namespace gridlark
