// Paired references seen from a row being edited: which dependents a change invalidates, and
// what a row created from a reference field must start with so that it fits the row's other
// references.
#include "store/front/front_store.h"

#include "store/front/front_store_meta_source.h"

namespace gridlark {

// The engine is made for this one call over the store open now, so a spreadsheet opened later is
// not read through an older one.
Task<QStringList> FrontStore::referencePairDependentsToClear(QString sheet, QString changedColumn, RowValues rowValues,
                                                             ColumnLinks drivers, QSet<QString> locked) {
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(requireStore()));
    co_return co_await engine.dependentsToClear(sheet, changedColumn, std::move(rowValues), std::move(drivers),
                                                std::move(locked));
}

// Gathers the constraints of the row's own references first, then those of the context. The order
// counts in _seedFromConstraints, where the later of two values for a column wins.
Task<QList<ReferenceConstraint>> FrontStore::_constraintsForNewReference(ReferenceConstraintEngine engine,
                                                                         QString sheet, QString column,
                                                                         RowValues rowValues, Context context) {
    QList<ReferenceConstraint> constraints = co_await engine.constraintsFor(sheet, column, std::move(rowValues));
    // A context names a row only with both its sheet and its key; with one of them missing it adds
    // nothing.
    if (context.sheetName && context.rowKey) {
        constraints += co_await engine.constraintsForContext(sheet, column, *context.sheetName, *context.rowKey);
    }
    co_return constraints;
}

RowValues FrontStore::_seedFromConstraints(const QList<ReferenceConstraint>& constraints) {
    RowValues seed;
    for (const ReferenceConstraint& constraint : constraints) {
        // Only a path of one step names a column of the new row: the path A expecting 5 sets A to
        // 5. With the path A then B, the 5 belongs to the row that A points to, so it cannot be
        // written here.
        if (constraint.path.size() == 1) seed.insert_or_assign(constraint.path.first().column, constraint.expectedKey);
    }
    return seed;
}

// Takes the shortest path of two steps or more and returns the sheet it leads to, with the
// expected key, as the context. Shorter paths are left to _seedFromConstraints.
Task<std::optional<Context>> FrontStore::_contextFromConstraints(ReferenceConstraintEngine engine,
                                                                 QList<ReferenceConstraint> constraints) {
    const ReferenceConstraint* nearest = nullptr;
    for (const ReferenceConstraint& constraint : constraints) {
        if (constraint.path.size() < 2) continue;
        // The strict comparison keeps the first of equal lengths: of paths of 3, 2 and 2 steps,
        // the second is chosen.
        if (!nearest || constraint.path.size() < nearest->path.size()) nearest = &constraint;
    }
    if (!nearest) co_return std::nullopt;
    // The pointer stays valid across the await below because the list is the coroutine's own
    // parameter and is not changed after the loop.
    const QString key = nearest->expectedKey;
    const std::optional<QString> ancestor = co_await engine.ancestorSheetOf(*nearest);
    if (!ancestor) co_return std::nullopt;
    co_return Context{*ancestor, key};
}

Task<RowValues> FrontStore::seedValuesForNewReference(QString sheet, QString column, RowValues rowValues,
                                                      Context context) {
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(requireStore()));
    const auto constraints =
        co_await _constraintsForNewReference(engine, sheet, column, std::move(rowValues), std::move(context));
    co_return _seedFromConstraints(constraints);
}

// The counterpart of seedValuesForNewReference: the same constraints, but read for the row that
// the new one should be created under rather than for its cells.
Task<std::optional<Context>> FrontStore::contextForNewReference(QString sheet, QString column, RowValues rowValues,
                                                                Context context) {
    ReferenceConstraintEngine engine(std::make_shared<FrontStoreMetaSource>(requireStore()));
    auto constraints =
        co_await _constraintsForNewReference(engine, sheet, column, std::move(rowValues), std::move(context));
    co_return co_await _contextFromConstraints(engine, std::move(constraints));
}

}  // namespace gridlark
