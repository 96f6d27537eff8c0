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
                                                qsizetype lines) {
    return Held(new ListComputedCells(std::move(cells), std::move(codes), lines));
}

ListComputedCells::ListComputedCells(std::shared_ptr<const CompactCells> cells, QStringList codes, qsizetype lines)
    : owner_(std::move(cells)), codes_(std::move(codes)) {
    if (codes_.isEmpty() || lines <= 0) return;
    if (lines > std::numeric_limits<int>::max()) throw std::length_error("too many lines in one block");
    room_ = int(lines);
    bytes_ = size_t(lines) * size_t(codes_.size()) * sizeof(UIValue);
    values_ = static_cast<UIValue*>(allocateLarge(bytes_));
}

ListComputedCells::~ListComputedCells() {
    if (!values_) return;
    std::destroy_n(values_, size_t(used_) * size_t(codes_.size()));
    freeLarge(values_, bytes_);
}

int ListComputedCells::addLine() {
    if (!codes_.isEmpty()) {
        if (used_ >= room_) throw std::length_error("no room left in the block");
        std::uninitialized_value_construct_n(values_ + size_t(used_) * size_t(codes_.size()), size_t(codes_.size()));
    }
    return used_++;
}

// ---- rows ---------------------------------------------------------------------------------------

const UIValue* SheetRow::addedCell(const QString& code) const {
    if (const Extra* own = extra()) {
        for (const value_type& cell : own->cells)
            if (cell.first == code) return &cell.second;
        return nullptr;
    }
    if (const ListComputedCells* shared = block()) {
        const int column = shared->position(code);
        return column < 0 ? nullptr : &shared->cell(slot_, column);
    }
    return nullptr;
}

void SheetRow::addCell(const QString& code, UIValue value) {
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

SheetRow::Extra* SheetRow::ownExtra() {
    if (ListComputedCells* shared = block()) {
        // The cells of a block are the lines' own only together: this line's are copied out.
        auto* own = new Extra{shared->owner_, {}};
        own->cells.reserve(size_t(shared->codes_.size()));
        forEachAdded([&](const QString& code, const UIValue& value) { own->cells.emplace_back(code, value); });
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

const UIValue* SheetRow::heldValue(const QString& code) const {
    if (compactCells()) return addedCell(code);
    const Map* map = map_.load(std::memory_order_acquire);
    if (!map) return nullptr;
    auto cell = map->find(code);
    return cell == map->end() ? nullptr : &cell->second;
}

SheetRow::Map SheetRow::compactMap() const {
    Map cells = compactCells()->cells(row_);
    if (const size_type added = addedCount()) {
        cells.reserve(cells.size() + added);
        forEachAdded([&](const QString& code, const UIValue& value) { cells.insert({code, value}); });
    }
    return cells;
}

std::optional<QString> SheetRow::text(const QString& code, std::ptrdiff_t position) const {
    if (compactCells()) {
        const int column = compactCells()->position(code, position);
        if (column < 0) {
            const UIValue* cell = addedCell(code);
            return cell ? std::optional<QString>(cell->rawValue()) : std::nullopt;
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
            const UIValue* cell = addedCell(code);
            return cell ? std::optional<UIValue>(*cell) : std::nullopt;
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
        forEachAdded([&](const QString&, const UIValue& value) { texts << value.rawValue(); });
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
        forEachAdded([&](const QString& code, const UIValue&) { codes << code; });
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
    if (map_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *expected;
}

SheetRow::Map& SheetRow::own() {
    Map* map = map_.load(std::memory_order_relaxed);
    if (compactCells()) {
        if (!map) {
            map = new Map(compactMap());
            map_.store(map, std::memory_order_relaxed);
        }
        dropSource();
    } else if (!map) {
        map = new Map;
        map_.store(map, std::memory_order_relaxed);
    }
    return *map;
}

SheetRow::Map* SheetRow::ownedCopy() const {
    if (const Map* map = map_.load(std::memory_order_acquire)) return new Map(*map);
    if (compactCells()) return new Map(compactMap());
    return nullptr;
}

}  // namespace gridlark
