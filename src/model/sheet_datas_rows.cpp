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

const SheetRow::value_type* SheetRow::findExtra(const QString& code) const {
    if (!extra()) return nullptr;
    for (const value_type& cell : extra()->cells)
        if (cell.first == code) return &cell;
    return nullptr;
}

void SheetRow::addCell(const QString& code, UIValue value) {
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

SheetRow::Extra* SheetRow::ownExtra() {
    Extra* shared = extra();
    if (shared->users.load(std::memory_order_acquire) == 1) return shared;
    auto* own = new Extra{shared->owner, shared->cells};
    release(shared);
    source_ = reinterpret_cast<quintptr>(own) | 1;
    return own;
}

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
        for (const value_type& cell : extra()->cells) cells.insert(cell);
    }
    return cells;
}

std::optional<QString> SheetRow::text(const QString& code, std::ptrdiff_t position) const {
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
