// Maps offered to a reference to a location: the constraints that the row's other references
// put on the location row, carried through the location's reference to its map row.
#include "store/front/front_store.h"

#include "store/engines/annotation_engine.h"
#include "store/front/front_store_meta_source.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"

namespace gridlark {

namespace {

// The pin column of the sheet that the reference column points to, when that sheet places
// its rows on a map.
std::optional<PinColumn> locatedPin(const MetaDatas& metadatas, const QString& sheet, const QString& column) {
    // An unknown sheet, an unknown column and a column that references nothing all end as no pin,
    // so callers have one case to test.
    auto descriptor = metadatas.descriptors.find(sheet);
    if (descriptor == metadatas.descriptors.end()) return std::nullopt;
    auto reference = descriptor->second.columns.find(column);
    if (reference == descriptor->second.columns.end() || reference->second.reference.isEmpty()) return std::nullopt;
    return AnnotationEngine::pinColumnOf(metadatas.descriptors, reference->second.reference);
}

}  // namespace

// A constraint is a path of reference steps and the key expected at its end. Those that start with
// the location's own reference to its map are kept without that step, so that they read from the
// map row instead of the location. For example, a path of that step and a column B, expecting key
// 7, becomes the path B expecting 7; the step alone becomes an empty path, which expects the map
// row itself to be key 7.
Task<QList<ReferenceConstraint>> FrontStore::_constraintsForNewMap(ReferenceConstraintEngine engine, PinColumn pin,
                                                                   QString sheet, QString column, RowValues rowValues,
                                                                   Context context) {
    const QList<ReferenceConstraint> onLocation =
        co_await _constraintsForNewReference(engine, sheet, column, std::move(rowValues), std::move(context));
    const ConstraintStep toMap{pin.sheet, pin.descriptor ? pin.descriptor->annotationRef : QString()};
    QList<ReferenceConstraint> onMap;
    for (const ReferenceConstraint& constraint : onLocation) {
        // The empty test must come first, as first() needs a non-empty list. An empty path is
        // about the location row itself, and a path through another reference leads away from the
        // map, so neither limits the map.
        if (constraint.path.isEmpty() || constraint.path.first() != toMap) continue;
        onMap.append(ReferenceConstraint{constraint.path.mid(1), constraint.expectedKey});
    }
    co_return onMap;
}

// No value means that the column leads to no sheet with a pin, or that the pin has no map. An
// empty list is another answer: there is a map sheet, but none of its rows fits.
Task<std::optional<QList<MapCandidate>>> FrontStore::mapCandidatesForLocationReference(QString sheet, QString column,
                                                                                       RowValues rowValues,
                                                                                       Context context) {
    // Held by the coroutine itself, so the store stays alive across the awaits below.
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    const std::optional<PinColumn> pin = locatedPin(*metadatas, sheet, column);
    if (!pin) co_return std::nullopt;
    const std::optional<AnnotationMap> map = AnnotationEngine::mapFor(metadatas->descriptors, pin->sheet, pin->column);
    if (!map) co_return std::nullopt;

    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(store));
    const QList<ReferenceConstraint> constraints =
        co_await _constraintsForNewMap(engine, *pin, sheet, column, std::move(rowValues), std::move(context));
    // The loop below suspends at each match while it stands on a row: this shared pointer keeps
    // the rows alive until it ends.
    const std::shared_ptr<const SheetDatas> datas = getDatas(map->sheet);
    QStringList kept;
    for (const SheetRow& row : datas->datas) {
        const QString key = row.text(datas->primaryKeyColumn).value_or(QString());
        // A row without a key cannot be the target of a reference, so it is not offered.
        if (key.isEmpty()) continue;
        const bool fits = co_await engine.matches(constraints, key);
        if (fits) kept << key;
    }
    // Labels are read only for the rows that fit, and the candidates keep the order of the map
    // sheet's rows.
    QList<MapCandidate> candidates;
    for (const QString& key : kept) {
        QString label = co_await getReferenceLabel(map->sheet, key);
        candidates.append(MapCandidate{key, std::move(label)});
    }
    co_return candidates;
}

// Says whether a map created now could satisfy the row's other references. Longer paths do not
// prevent it, since they can be met by what the new map is given (see seedForNewMap).
Task<bool> FrontStore::canCreateMapForLocationReference(QString sheet, QString column, RowValues rowValues,
                                                        Context context) {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    const std::optional<PinColumn> pin = locatedPin(*metadatas, sheet, column);
    if (!pin) co_return false;
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(store));
    const QList<ReferenceConstraint> constraints =
        co_await _constraintsForNewMap(engine, *pin, sheet, column, std::move(rowValues), std::move(context));
    // An empty path names the one map row the location must lie on: a new map cannot be it.
    for (const ReferenceConstraint& constraint : constraints) {
        if (constraint.path.isEmpty()) co_return false;
    }
    co_return true;
}

// Splits the constraints on the map by path length: paths of one step become starting cell values,
// and the shortest of the longer ones gives the context. Empty paths are used by neither, so only
// canCreateMapForLocationReference tells that they rule a new map out.
Task<std::optional<NewMapSeed>> FrontStore::seedForNewMap(QString sheet, QString column, RowValues rowValues,
                                                          Context context) {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    const std::optional<PinColumn> pin = locatedPin(*metadatas, sheet, column);
    if (!pin) co_return std::nullopt;
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(store));
    QList<ReferenceConstraint> constraints =
        co_await _constraintsForNewMap(engine, *pin, sheet, column, std::move(rowValues), std::move(context));
    NewMapSeed result;
    // The seed is read before the next line moves the constraints away.
    result.seed = _seedFromConstraints(constraints);
    result.context = co_await _contextFromConstraints(engine, std::move(constraints));
    co_return result;
}

}  // namespace gridlark
