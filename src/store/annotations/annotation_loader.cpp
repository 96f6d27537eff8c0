/*
 * Gathers what a map view shows from the store's cached rows. A picture field, a location row or
 * an annotation column is first resolved to a map and a map row key, then loadMap reads the
 * picture reference and title and has pinsOn scan the location sheets for rows pointing at that
 * key. The state lives in the store and the schema handed in; the loader keeps none, so each call
 * reads the rows afresh. Unsaved edits are not part of a load: withPending lays them over the pins
 * afterwards.
 */
#include "store/annotations/annotation_loader.h"

#include "store/front/front_store.h"
#include "model/sheet_datas.h"

#include <QHash>
#include <exception>

namespace gridlark {

namespace {

RowValues rawCells(const SheetRow& row) {
    RowValues cells;
    for (const auto& [code, value] : row) cells.insert_or_assign(code, value.rawValue());
    return cells;
}

// A missing column gives nullopt, while a present but empty cell gives an empty string, so callers
// test for both.
std::optional<QString> rawCell(const SheetRow& row, const QString& column) {
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    return it->second.rawValue();
}

}  // namespace

// Sheet and key must both match for a pin to be left out, so a row with the same key in another
// locations sheet keeps its pin.
QList<MapPin> LoadedMap::pinsExcept(const QString& sheet, const QString& rowKey) const {
    QList<MapPin> result;
    result.reserve(pins.size());
    for (const MapPin& pin : pins)
        if (!pin.isRow(sheet, rowKey)) result.append(pin);
    return result;
}

Task<LoadedMap> AnnotationLoader::loadMap(std::shared_ptr<FrontStore> store, std::shared_ptr<const MetaDatas> schema,
                                          AnnotationMap map, QString mapRowKey) {
    std::optional<QString> picture;
    // Only the picture lookup is guarded: a sheet that cannot be read leaves the map without a
    // picture, whereas a failure of the title or of the pins below passes to the caller.
    try {
        std::shared_ptr<const SheetDatas> datas = store->getDatas(map.sheet);
        if (const SheetRow* row = datas ? datas->getDataByPrimaryKey(mapRowKey) : nullptr) {
            std::optional<QString> raw = rawCell(*row, map.pictureColumn);
            if (raw && !raw->isEmpty()) picture = raw;
        }
    } catch (const std::exception&) {
        picture = std::nullopt;
    }
    QString title = co_await store->getReferenceLabel(map.sheet, mapRowKey);
    QList<MapPin> pins = co_await pinsOn(store, schema, map.sheet, map.pictureColumn, mapRowKey);
    // The map and its key are given away only here, after the title and pin lookups have read
    // them.
    co_return LoadedMap{std::move(map), std::move(mapRowKey), std::move(title), std::move(picture), std::move(pins)};
}

// Walks every pin column that targets this map and tests each row of its sheet. The filters run
// from cheap to costly: row key, reference cell, full key check, point, and last the label, which
// may suspend. The shared pointers to the schema and the rows are held across that wait, so the
// descriptor pointer and the row reference stay valid after it.
Task<QList<MapPin>> AnnotationLoader::pinsOn(std::shared_ptr<FrontStore> store, std::shared_ptr<const MetaDatas> schema,
                                             QString mapSheet, QString pictureColumn, QString mapRowKey) {
    QList<MapPin> pins;
    const QList<PinColumn> columns = AnnotationEngine::pinColumnsFor(schema->descriptors, mapSheet, pictureColumn);
    for (const PinColumn& pin : columns) {
        std::shared_ptr<const SheetDatas> datas;
        try {
            datas = store->getDatas(pin.sheet);
        } catch (const std::exception&) {
            // One unreadable locations sheet costs only its own pins; the remaining columns are
            // still scanned.
            continue;
        }
        if (!datas) continue;
        auto descriptorIt = schema->descriptors.find(pin.sheet);
        const SheetDescriptor* descriptor = descriptorIt == schema->descriptors.end() ? nullptr : &descriptorIt->second;
        std::optional<QString> labelColumn;
        // A dedicated label column can be looked up only when the annotation names a label and the
        // sheet's descriptor is known. Otherwise the label is computed from the row further down.
        if (pin.descriptor && !pin.descriptor->annotationLabel.isEmpty() && descriptor)
            labelColumn = FrontStore::spotLabelColumn(*descriptor, *pin.descriptor);
        const QString separator = descriptor ? descriptor->refDisplayNameSeparator : QStringLiteral(" ");
        const QString refColumn = pin.descriptor ? pin.descriptor->annotationRef : QString();
        for (int i = 0; i < datas->datas.size(); ++i) {
            const SheetRow& row = datas->datas[i];
            const std::optional<QString> key = rawCell(row, datas->primaryKeyColumn);
            if (!key || key->isEmpty()) continue;
            // The reference cell is read first: most rows of a large sheet sit on other maps.
            const std::optional<QString> ref = rawCell(row, refColumn);
            if (!ref || ref->isEmpty() || *ref != mapRowKey) continue;
            // The engine's own rule decides in the end which map a row belongs to. It needs a copy
            // of the whole row's raw values, so it runs only for rows whose reference cell already
            // matched.
            if (pin.mapRowKeyOf(rawCells(row)) != mapRowKey) continue;
            const std::optional<AnnotationPoint> point = AnnotationPoint::tryParse(rawCell(row, pin.column));
            // A row that refers to this map but has no parsable point cannot be placed and gives
            // no pin.
            if (!point) continue;
            std::optional<QString> label;
            if (labelColumn) {
                auto it = row.find(*labelColumn);
                if (it != row.end()) label = it->second.getFormattedValue().text;
            } else {
                // Each pin that gets this far has the same reference value, the map row itself, so
                // that column is left out of the computed label.
                const QSet<QString> exclude{refColumn};
                try {
                    const QSet<QString> noneVisited;
                    std::optional<QString> computed =
                        co_await store->getLabelInternal(datas, i, separator, exclude, noneVisited);
                    label = computed;
                } catch (const std::exception&) {
                    label = std::nullopt;
                }
            }
            // Catches both branches: an absent label cell, an empty text and a failed computation
            // all end in the default label made from the row key.
            if (!label || label->isEmpty()) label = FrontStore::getDefaultLabel(*key);
            pins.append(MapPin{pin.sheet, *key, pin.column, *label, *point});
        }
    }
    co_return pins;
}

Task<std::optional<LoadedMap>> AnnotationLoader::mapOfPicture(std::shared_ptr<FrontStore> store, QString sheet,
                                                              std::optional<QString> rowKey, QString pictureColumn) {
    if (!rowKey || rowKey->isEmpty()) co_return std::nullopt;
    // The result lives outside the try block: returning from inside it trips the compiler's
    // coroutine frame handling.
    std::optional<LoadedMap> result;
    // The schema wait and the whole load are inside the guard, so a failure in either reads as no
    // map.
    try {
        std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
        if (AnnotationEngine::isMap(schema->descriptors, sheet, pictureColumn)) {
            const AnnotationMap map{sheet, pictureColumn};
            LoadedMap loaded = co_await loadMap(store, schema, map, *rowKey);
            result = std::move(loaded);
        }
    } catch (const std::exception&) {
        result = std::nullopt;
    }
    co_return result;
}

Task<std::optional<RowOnMap>> AnnotationLoader::mapOfRow(std::shared_ptr<FrontStore> store, QString sheet,
                                                         QString rowKey) {
    std::optional<RowOnMap> result;
    try {
        std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
        std::optional<PinColumn> pin = AnnotationEngine::pinColumnOf(schema->descriptors, sheet);
        // Without a pin column no rows are fetched, so a non-null row below implies that pin is
        // set and may be dereferenced.
        std::shared_ptr<const SheetDatas> datas = pin ? store->getDatas(sheet) : nullptr;
        const SheetRow* row = datas ? datas->getDataByPrimaryKey(rowKey) : nullptr;
        std::optional<AnnotationPoint> point;
        std::optional<QString> mapRowKey;
        if (row) {
            const RowValues cells = rawCells(*row);
            auto cell = cells.find(pin->column);
            if (cell != cells.end()) point = AnnotationPoint::tryParse(cell->second);
            mapRowKey = pin->mapRowKeyOf(cells);
        }
        std::optional<AnnotationMap> map;
        // The map is looked up only when the row has both a readable point and a map key. A set
        // map therefore guarantees that the point, key and pin column used for the result are
        // present.
        if (point && mapRowKey) map = AnnotationEngine::mapFor(schema->descriptors, sheet, pin->column);
        if (map) {
            LoadedMap loaded = co_await loadMap(store, schema, *map, *mapRowKey);
            result = RowOnMap{std::move(loaded), *pin, *point};
        }
    } catch (const std::exception&) {
        result = std::nullopt;
    }
    co_return result;
}

// Has no guard of its own, unlike mapOfPicture and mapOfRow. An empty result means that the column
// has no map or the row key is missing, while a failed load arrives as an exception.
Task<std::optional<LoadedMap>> AnnotationLoader::loadFor(std::shared_ptr<FrontStore> store, QString column,
                                                         std::optional<QString> mapRowKey, QString sheet) {
    std::shared_ptr<const MetaDatas> schema = co_await store->getMetadatas();
    std::optional<AnnotationMap> map = AnnotationEngine::mapFor(schema->descriptors, sheet, column);
    if (!map || !mapRowKey || mapRowKey->isEmpty()) co_return std::nullopt;
    LoadedMap loaded = co_await loadMap(store, schema, *map, *mapRowKey);
    co_return loaded;
}

Task<std::optional<QByteArray>> AnnotationLoader::pictureOf(std::shared_ptr<FrontStore> store, const LoadedMap& map,
                                                            std::optional<QByteArray> given) {
    // Bytes handed over win over the stored file, and a map without a picture reference returns
    // whatever was given, which is then nothing.
    if (given || !map.picture) co_return given;
    // Copied before the wait, so the caller's map is not read again once this coroutine has
    // suspended.
    const std::optional<QString> picture = map.picture;
    try {
        std::optional<QByteArray> loaded = co_await store->loadFile(picture);
        co_return loaded;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Replays the changes in order over a hash of pins by row key, with a separate list for their
// order. With pins A, B, C and the changes delete A, move B, add D, the result is B, C, D. Each
// change sees the effect of those before it, so a key deleted and then added again moves to the
// end.
QList<MapPin> AnnotationLoader::withPending(const QList<MapPin>& pins, const QList<SpotChange>& pending,
                                            const PinColumn& pinColumn) {
    // Keys in first-seen order; a removed key leaves a hole that is skipped at the end.
    QList<QString> order;
    QHash<QString, MapPin> byKey;
    for (const MapPin& pin : pins) {
        // A key that occurs twice keeps its first place but shows the later pin.
        if (!byKey.contains(pin.rowKey)) order.append(pin.rowKey);
        byKey.insert(pin.rowKey, pin);
    }
    for (const SpotChange& change : pending) {
        if (change.deleted) {
            byKey.remove(change.id);
            order.removeAll(change.id);
            continue;
        }
        auto existing = byKey.constFind(change.id);
        std::optional<AnnotationPoint> point = change.point;
        // A change without a point, such as a new label alone, keeps the pin's present position.
        // If there is no such pin either, there is nowhere to draw it and the change is skipped.
        if (!point && existing != byKey.cend()) point = existing->point;
        if (!point) continue;
        QString label = change.label ? *change.label : existing != byKey.cend() ? existing->label : QString();
        // The iterator is used for the last time here, because the insert below may rehash the
        // table and invalidate it.
        if (existing == byKey.cend()) order.append(change.id);
        byKey.insert(change.id, MapPin{pinColumn.sheet, change.id, pinColumn.column, label, *point});
    }
    QList<MapPin> result;
    result.reserve(order.size());
    // Each key in the order list is also in the hash, since both are added to and removed from
    // together, so the lookup can be dereferenced unchecked.
    for (const QString& key : order) result.append(*byKey.constFind(key));
    return result;
}

}  // namespace gridlark
