// The rows of a loaded sheet, which read the compact cells in place.
#include "model/sheet_datas.h"

#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace gridlark {

// ---- rows ---------------------------------------------------------------------------------------

// ---- computed cells of a list's lines ------------------------------------------------------------

ListComputedCells::Held ListComputedCells::make(std::shared_ptr<const CompactCells> cells, QStringList codes,
                                                qsizetype lines, std::vector<UIValue> shapes) {
    // The first count is handed to Held, so the block is never passed about as a bare pointer.
    return Held(new ListComputedCells(std::move(cells), std::move(codes), lines, std::move(shapes)));
}

// Storage for all lines is reserved at once, but no string is constructed in it yet: addLine()
// does that line by line. For 1000 lines of 3 codes there is room for 3000 strings.
ListComputedCells::ListComputedCells(std::shared_ptr<const CompactCells> cells, QStringList codes, qsizetype lines,
                                     std::vector<UIValue> shapes)
    : owner_(std::move(cells)), codes_(std::move(codes)), shapes_(std::move(shapes)) {
    // Surplus shapes are cut and absent ones become default values, so every column number is a
    // valid index into shapes_.
    shapes_.resize(size_t(codes_.size()));
    for (UIValue& shape : shapes_) shape = shape.withRawValue(QString());
    if (codes_.isEmpty() || lines <= 0) return;
    if (lines > std::numeric_limits<int>::max()) throw std::length_error("too many lines in one block");
    room_ = int(lines);
    bytes_ = size_t(lines) * size_t(codes_.size()) * sizeof(QString);
    raws_ = static_cast<QString*>(allocateLarge(bytes_));
}

ListComputedCells::~ListComputedCells() {
    if (!raws_) return;
    // Only the lines handed out by addLine() hold constructed strings; the rest of the block is
    // raw memory and must not be destroyed.
    std::destroy_n(raws_, size_t(used_) * size_t(codes_.size()));
    freeLarge(raws_, bytes_);
}

int ListComputedCells::addLine() {
    if (!codes_.isEmpty()) {
        if (used_ >= room_) throw std::length_error("no room left in the block");
        std::uninitialized_default_construct_n(raws_ + at(used_, 0), size_t(codes_.size()));
    }
    return used_++;
}

// The text goes to raws_ in every case; the whole value is kept in others_ only when its shape
// differs from the column's. Such a value set at cell 7 gets an entry 7, and a value of the
// column's shape set there later removes it.
void ListComputedCells::set(int slot, int column, UIValue value) {
    const size_t cell = at(slot, column);
    raws_[cell] = value.rawValue();
    const auto place =
        std::lower_bound(others_.begin(), others_.end(), cell,
                         [](const std::pair<size_t, UIValue>& other, size_t c) { return other.first < c; });
    const bool listed = place != others_.end() && place->first == cell;
    if (value.hasShapeOf(shapes_[size_t(column)])) {
        if (listed) others_.erase(place);
    } else if (listed) {
        place->second = std::move(value);
    } else {
        // Inserting at the lower bound keeps others_ sorted by cell, which both binary searches
        // rely on.
        others_.emplace(place, cell, std::move(value));
    }
}

// Null means that the cell has its column's shape. The pointer leads into others_, so a later
// set() can change or remove what it points to.
const UIValue* ListComputedCells::otherAt(size_t cell) const {
    const auto place =
        std::lower_bound(others_.begin(), others_.end(), cell,
                         [](const std::pair<size_t, UIValue>& other, size_t c) { return other.first < c; });
    return place != others_.end() && place->first == cell ? &place->second : nullptr;
}

// ---- rows ---------------------------------------------------------------------------------------

HeldCell SheetRow::addedCell(const QString& code) const {
    // An Extra holds all added cells of its row, so a code not found in it is absent and no block
    // is asked.
    if (const Extra* own = extra()) {
        for (const value_type& cell : own->cells)
            if (cell.first == code) return HeldCell{&cell.second, &cell.second.rawValue()};
        return {};
    }
    if (const ListComputedCells* shared = block()) {
        const int column = shared->position(code);
        if (column < 0) return {};
        return HeldCell{&shared->shape(slot_, column), &shared->raw(slot_, column)};
    }
    return {};
}

void SheetRow::addCell(const QString& code, UIValue value) {
    // A compact column is looked up first when reading, so an added cell under its code would stay
    // hidden. A map made by view() is a finished copy and would lack a cell put only in the Extra.
    // In both cases, and for a row without added cells so far, the row turns into a map instead.
    if (compactCells() && (extra() || block()) && compactCells()->position(code) < 0 &&
        !map_.load(std::memory_order_relaxed)) {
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

// Gives the row an Extra that no other row uses, copying a shared one first. The row must already
// have a block or an Extra, since with neither the pointer read below would be null.
SheetRow::Extra* SheetRow::ownExtra() {
    if (ListComputedCells* shared = block()) {
        // The cells of a block are the lines' own only together: this line's are copied out.
        auto* own = new Extra{shared->owner_, {}};
        own->cells.reserve(size_t(shared->codes_.size()));
        forEachAdded([&](const QString& code, const HeldCell& cell) { own->cells.emplace_back(code, cell.value()); });
        // Released only after the copying, which still reads the block through source_.
        shared->release();
        source_ = reinterpret_cast<quintptr>(own) | kExtraTag;
        return own;
    }
    Extra* shared = extra();
    if (shared->users.load(std::memory_order_acquire) == 1) return shared;
    auto* own = new Extra{shared->owner, shared->cells};
    release(shared);
    source_ = reinterpret_cast<quintptr>(own) | kExtraTag;
    return own;
}

// For a compact row only added cells are found here, so an empty result does not mean that the row
// lacks the code.
HeldCell SheetRow::heldCell(const QString& code) const {
    if (compactCells()) return addedCell(code);
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return {};
    auto cell = map->find(code);
    if (cell == map->end()) return {};
    return HeldCell{&cell->second, &cell->second.rawValue()};
}

SheetRow::Map SheetRow::compactMap() const {
    Map cells = compactCells()->cells(row_);
    if (const size_type added = addedCount()) {
        cells.reserve(cells.size() + added);
        // Added cells follow the compact ones, as they do in texts() and codes().
        forEachAdded([&](const QString& code, const HeldCell& cell) { cells.insert({code, cell.value()}); });
    }
    return cells;
}

std::optional<QString> SheetRow::text(const QString& code, std::ptrdiff_t position) const {
    if (compactCells()) {
        const int column = compactCells()->position(code, position);
        if (column < 0) {
            const HeldCell cell = addedCell(code);
            return cell ? std::optional<QString>(*cell.raw) : std::nullopt;
        }
        return compactCells()->text(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

// The position is a hint, tried first to spare the lookup. Position 3 in a map of 2 cells, or one
// holding another code, falls back to the lookup, for which the hash must be that of this code.
std::optional<QString> SheetRow::text(const QString& code, size_t hash, std::ptrdiff_t position) const {
    if (compactCells()) return text(code, position);
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    if (position >= 0 && size_t(position) < map->size()) {
        auto candidate = map->nth(size_t(position));
        const QString& key = candidate->first;
        if (key.size() == code.size() && (key.constData() == code.constData() || key == code))
            return candidate->second.rawValue();
    }
    auto cell = map->find(code, hash);
    if (cell == map->end()) return std::nullopt;
    return cell->second.rawValue();
}

std::optional<UIValue> SheetRow::value(const QString& code) const {
    if (compactCells()) {
        const int column = compactCells()->position(code);
        if (column < 0) {
            const HeldCell cell = addedCell(code);
            return cell ? std::optional<UIValue>(cell.value()) : std::nullopt;
        }
        return compactCells()->value(row_, column);
    }
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return std::nullopt;
    auto cell = map->find(code);
    if (cell == map->end()) return std::nullopt;
    return cell->second;
}

QStringList SheetRow::texts() const {
    QStringList texts;
    if (compactCells()) {
        texts = compactCells()->texts(row_);
        forEachAdded([&](const QString&, const HeldCell& cell) { texts << *cell.raw; });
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
        forEachAdded([&](const QString& code, const HeldCell&) { codes << code; });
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
    // The exchange must be the strong one: a spurious failure would leave expected null, and the
    // last line would dereference it. On a real failure expected holds the other reader's map and
    // made frees this one.
    if (map_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

SheetRow::Map& SheetRow::own() {
    // The relaxed order does not synchronize with other threads, so nobody may read the row
    // meanwhile. A map made by view() is reused, and references to it see the later changes.
    Map* map = map_.load(std::memory_order_relaxed);
    if (compactCells()) {
        if (!map) {
            map = new Map(compactMap());
            map_.store(map, std::memory_order_relaxed);
        }
        // The source may go only now that the map holds its cells; from here on readers use the
        // map.
        dropSource();
    } else if (!map) {
        map = new Map;
        map_.store(map, std::memory_order_relaxed);
    }
    return *map;
}

// The caller owns the copy. Null means that the row has neither a map nor compact cells.
SheetRow::Map* SheetRow::ownedCopy() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return new Map(*map);
    if (compactCells()) return new Map(compactMap());
    return nullptr;
}

}  // namespace gridlark
