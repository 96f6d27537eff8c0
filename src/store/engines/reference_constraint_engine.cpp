/*
 * Works out which reference columns of a row restrict each other because the sheets they point to
 * lead to a common ancestor, and finds cells that no longer fit. A breadth-first walk gives the
 * ancestors of a sheet, and pairRule joins two walks into one shared ancestor with a path from
 * each side. constraintsFor turns such pairs into expected keys, matches tests a candidate against
 * them, and dependentsToClear applies both to the dependents of a changed column. Schema and cells
 * come through the source; exceptions in the sheet's descriptor can disable, pin or unorder a
 * pair.
 */
#include "store/engines/reference_constraint_engine.h"

#include <algorithm>
#include <deque>

namespace gridlark {

namespace {

// Far distance and total both start above any reachable depth.
constexpr int kUnreached = 1 << 30;

// The pointer leads into the descriptor, so the caller has to hold the descriptor for as long as
// it uses the column.
const PersistentColumnDescriptor* findColumn(const SheetDescriptor& descriptor, const QString& code) {
    auto it = descriptor.columns.find(code);
    return it == descriptor.columns.end() ? nullptr : &it->second;
}

// Null covers both an unknown code and a column that is not a reference; callers treat the two
// alike.
const PersistentColumnDescriptor* findReferenceColumn(const SheetDescriptor& descriptor, const QString& code) {
    const PersistentColumnDescriptor* column = findColumn(descriptor, code);
    return column && column->isReferenceColumn() ? column : nullptr;
}

// A pair exception names exactly two columns, in either order.
bool appliesToPair(const ReferenceConstraintException& exception, const QString& a, const QString& b) {
    return exception.columns.size() == 2 && exception.columns.contains(a) && exception.columns.contains(b);
}

bool hasPairException(const SheetDescriptor& descriptor, RefExceptionKind kind, const QString& a, const QString& b) {
    return std::any_of(descriptor.referenceConstraintExceptions.begin(), descriptor.referenceConstraintExceptions.end(),
                       [&](const ReferenceConstraintException& e) { return e.kind == kind && appliesToPair(e, a, b); });
}

}  // namespace

// ---- InMemoryReferenceMetaSource --------------------------------------------------------------

InMemoryReferenceMetaSource::InMemoryReferenceMetaSource(MetaDatas meta)
    : meta_(std::make_shared<const MetaDatas>(std::move(meta))) {}

// A null schema becomes an empty one, so descriptor can follow meta_ without a test.
InMemoryReferenceMetaSource::InMemoryReferenceMetaSource(std::shared_ptr<const MetaDatas> meta)
    : meta_(meta ? std::move(meta) : std::make_shared<const MetaDatas>()) {}

// An unknown sheet gives a null pointer, which the engine's methods answer with an empty result or
// no further steps.
Task<std::shared_ptr<const SheetDescriptor>> InMemoryReferenceMetaSource::descriptor(QString sheet) {
    auto it = meta_->descriptors.find(sheet);
    if (it == meta_->descriptors.end()) co_return std::shared_ptr<const SheetDescriptor>();
    // Shares ownership of the whole schema; no copy of the descriptor.
    co_return std::shared_ptr<const SheetDescriptor>(meta_, &it->second);
}

// This source has a schema but no rows. A path with at least one step cannot be resolved through
// it, while questions about the schema alone, such as pairDrivers, need no cells.
Task<std::optional<QString>> InMemoryReferenceMetaSource::field(QString, QString, QString) { co_return std::nullopt; }

// ---- ReferenceConstraintEngine ----------------------------------------------------------------

ReferenceConstraintEngine::ReferenceConstraintEngine(std::shared_ptr<ReferenceMetaSource> source)
    : source_(std::move(source)) {}

// Merges the columns of all leaf exceptions into one set. A leaf column is neither followed in the
// walk up nor paired with another column.
QSet<QString> ReferenceConstraintEngine::_leafColumns(const SheetDescriptor& descriptor) {
    QSet<QString> leaves;
    for (const ReferenceConstraintException& e : descriptor.referenceConstraintExceptions) {
        if (e.kind != RefExceptionKind::leaf) continue;
        for (const QString& column : e.columns) leaves.insert(column);
    }
    return leaves;
}

bool ReferenceConstraintEngine::_isPairDisabled(const SheetDescriptor& descriptor, const QString& a, const QString& b) {
    return hasPairException(descriptor, RefExceptionKind::disablePair, a, b);
}

bool ReferenceConstraintEngine::_isPairUnordered(const SheetDescriptor& descriptor, const QString& a,
                                                 const QString& b) {
    return hasPairException(descriptor, RefExceptionKind::unorderedPair, a, b);
}

std::optional<QString> ReferenceConstraintEngine::_pinnedAncestor(const SheetDescriptor& descriptor, const QString& a,
                                                                  const QString& b) {
    // The first applicable pin decides, even when it names no level.
    for (const ReferenceConstraintException& e : descriptor.referenceConstraintExceptions) {
        // When the level is missing or not shared, pairRule goes on as if there were no pin; a
        // later pin for the same two columns is not consulted.
        if (e.kind == RefExceptionKind::pinLevel && appliesToPair(e, a, b)) return e.level;
    }
    return std::nullopt;
}

// Records the sheets reachable over reference columns that are not leaves, each with its depth and
// the columns to follow. If Orders points to City and City to Country, the walk from Orders gives
// City at depth 1 and Country at depth 2, with the path Orders.city, City.country. The start is
// recorded only when a cycle leads back to it.
Task<ReferenceConstraintEngine::Ancestors> ReferenceConstraintEngine::_ancestors(QString sheet) {
    struct QueueEntry {
        QString sheet;
        int depth;
        ConstraintPath path;
    };
    Ancestors result;
    // The start counts as visited from the beginning. Each sheet is thus queued at most once, and
    // the walk ends even when references form a cycle.
    QSet<QString> visited{sheet};
    std::deque<QueueEntry> queue{QueueEntry{sheet, 0, {}}};
    while (!queue.empty()) {
        QueueEntry entry = std::move(queue.front());
        queue.pop_front();
        const auto descriptor = co_await source_->descriptor(entry.sheet);
        // A sheet the source does not know stays recorded as a target but leads no further.
        if (!descriptor) continue;
        const QSet<QString> leaves = _leafColumns(*descriptor);
        for (const auto& [code, column] : descriptor->columns) {
            if (!column.isReferenceColumn() || leaves.contains(code)) continue;
            ConstraintPath path = entry.path;
            path.append(ConstraintStep{entry.sheet, code});
            const QString& target = column.reference;
            const int depth = entry.depth + 1;
            auto known = result.find(target);
            // Breadth first: the first path found is among the shortest, and of equal paths the
            // first found stays. A recorded sheet keeps its place in the order.
            if (known == result.end())
                result.insert({target, AncestorInfo{depth, path}});
            else if (depth < known->second.depth)
                known.value() = AncestorInfo{depth, path};
            if (!visited.contains(target)) {
                visited.insert(target);
                // The path can be moved here because the result took its own copy above.
                queue.push_back(QueueEntry{target, depth, std::move(path)});
            }
        }
    }
    co_return result;
}

// Adds the sheet itself to its ancestors, so that a column pointing straight at the shared
// ancestor can pair with one that reaches it in several steps.
ReferenceConstraintEngine::Distances ReferenceConstraintEngine::_withSelf(const QString& sheet,
                                                                          const Ancestors& ancestors) {
    Distances distances;
    distances.insert({sheet, 0});
    // A cycle back to the sheet replaces its 0 with the cycle's length, in the first place.
    for (const auto& [code, info] : ancestors) distances.insert_or_assign(code, info.depth);
    return distances;
}

// Keeps the order of the first map. _nearest lets the earlier entry win a full tie, so swapping
// the two sides can change which ancestor is chosen.
QStringList ReferenceConstraintEngine::sharedKeys(const Distances& first, const Distances& second) {
    QStringList shared;
    for (const auto& [code, depth] : first) {
        if (second.contains(code)) shared.append(code);
    }
    return shared;
}

std::optional<ConstraintPath> ReferenceConstraintEngine::_pathTo(const QString& from, const QString& to,
                                                                 const Ancestors& ancestors) {
    // Tested before the lookup, so a cycle recorded among the ancestors never lengthens the way
    // from a sheet to itself.
    if (from == to) return ConstraintPath{};
    auto it = ancestors.find(to);
    if (it == ancestors.end()) return std::nullopt;
    return it->second.path;
}

std::optional<QString> ReferenceConstraintEngine::_nearest(const QStringList& shared, const Distances& first,
                                                           const Distances& second) {
    std::optional<QString> best;
    int bestFar = kUnreached;
    int bestTotal = kUnreached;
    // Distances 1 and 3 have far 3, while 2 and 2 have far 2, so the second ancestor wins although
    // both total 4. Between 2 and 2 and 0 and 2 the far values are equal, and the total of 2 beats
    // 4.
    for (const QString& sheet : shared) {
        const int a = first.at(sheet);
        const int b = second.at(sheet);
        const int far = std::max(a, b);
        const int total = a + b;
        // The ancestor both columns reach soonest; on a tie the one with less walking overall.
        if (far < bestFar || (far == bestFar && total < bestTotal)) {
            best = sheet;
            bestFar = far;
            bestTotal = total;
        }
    }
    return best;
}

// Reads one cell per step: the key reached so far picks the row in the step's sheet, and that
// row's cell in the step's column is the next key. An empty path returns the key unchanged. A
// missing or empty cell ends the walk with nothing, which also guarantees that the next round has
// a key to use.
Task<std::optional<QString>> ReferenceConstraintEngine::_resolveKey(ConstraintPath path, QString key) {
    std::optional<QString> current = key;
    for (const ConstraintStep& step : path) {
        current = co_await source_->field(step.sheet, *current, step.column);
        if (!current || current->isEmpty()) co_return std::nullopt;
    }
    co_return current;
}

// Decides whether two reference columns of a sheet pair, and at which ancestor. If a points to
// City, b to Country, and City has a column country pointing to Country, the distances are City 0
// and Country 1 against Country 0. Country is the shared ancestor, a's path is the single step
// City.country, and b's path is empty.
Task<std::optional<ReferenceConstraintEngine::PairPaths>> ReferenceConstraintEngine::pairRule(
    std::shared_ptr<const SheetDescriptor> descriptor, QString a, QString b, std::optional<Ancestors> firstAncestors) {
    const PersistentColumnDescriptor* columnA = findReferenceColumn(*descriptor, a);
    const PersistentColumnDescriptor* columnB = findReferenceColumn(*descriptor, b);
    if (!columnA || !columnB || a == b) co_return std::nullopt;
    const QSet<QString> leaves = _leafColumns(*descriptor);
    if (leaves.contains(a) || leaves.contains(b) || _isPairDisabled(*descriptor, a, b)) co_return std::nullopt;

    const QString sheetA = columnA->reference;
    const QString sheetB = columnB->reference;
    Ancestors ancestorsA;
    // A caller that tests one column against many hands in that column's ancestors and saves
    // repeating the walk. They must be those of the sheet that a points to, since the distances
    // and the first path are built from them.
    if (firstAncestors)
        ancestorsA = std::move(*firstAncestors);
    else
        ancestorsA = co_await _ancestors(sheetA);
    const Ancestors ancestorsB = co_await _ancestors(sheetB);
    const Distances distancesA = _withSelf(sheetA, ancestorsA);
    const Distances distancesB = _withSelf(sheetB, ancestorsB);
    const QStringList shared = sharedKeys(distancesA, distancesB);
    if (shared.isEmpty()) co_return std::nullopt;

    std::optional<QString> pin = _pinnedAncestor(*descriptor, a, b);
    // A pin to a sheet that both sides do not reach is dropped. The nearest ancestor then takes
    // its place, unless both columns point to the same sheet, in which case they do not pair.
    if (pin && !shared.contains(*pin)) pin.reset();
    // Two columns to the same sheet pair only when pinned: unpinned they would always have to
    // hold the same row.
    if (!pin && sheetA != sheetB) pin = _nearest(shared, distancesA, distancesB);
    if (!pin) co_return std::nullopt;

    auto pathA = _pathTo(sheetA, *pin, ancestorsA);
    auto pathB = _pathTo(sheetB, *pin, ancestorsB);
    if (!pathA || !pathB) co_return std::nullopt;
    co_return PairPaths{*pin, std::move(*pathA), std::move(*pathB)};
}

Task<QList<ReferenceConstraint>> ReferenceConstraintEngine::constraintsFor(QString sheet, QString column,
                                                                           RowValues rowValues) {
    QList<ReferenceConstraint> constraints;
    const auto descriptor = co_await source_->descriptor(sheet);
    if (!descriptor) co_return constraints;
    const PersistentColumnDescriptor* target = findReferenceColumn(*descriptor, column);
    const QSet<QString> leaves = _leafColumns(*descriptor);
    if (!target || leaves.contains(column)) co_return constraints;
    const Ancestors targetAncestors = co_await _ancestors(target->reference);

    for (const auto& [code, other] : descriptor->columns) {
        if (code == column || !other.isReferenceColumn() || leaves.contains(code) ||
            _isPairDisabled(*descriptor, column, code))
            continue;
        // Empty partners are passed over before pairRule, which spares the walk over their
        // ancestors.
        auto value = rowValues.find(code);
        if (value == rowValues.end() || value->second.isEmpty()) continue;
        // pairRule moves the ancestors out of its own argument, so each partner gets a copy and
        // targetAncestors stays whole for the next one.
        const std::optional<Ancestors> ancestors = targetAncestors;
        const auto pair = co_await pairRule(descriptor, column, code, ancestors);
        if (!pair) continue;
        // The partner's value, followed up to the shared ancestor, is the key the candidate must
        // reach; a value that cannot be followed constrains nothing.
        const auto key = co_await _resolveKey(pair->secondPath, value->second);
        if (key) constraints.append(ReferenceConstraint{pair->firstPath, *key});
    }
    co_return constraints;
}

// Answers from the schema alone, whatever a row holds. constraintsFor can give fewer entries for
// the same column, since it also needs a filled partner whose path resolves.
Task<QStringList> ReferenceConstraintEngine::constrainingColumns(QString sheet, QString column) {
    QStringList codes;
    const auto descriptor = co_await source_->descriptor(sheet);
    if (!descriptor) co_return codes;
    const PersistentColumnDescriptor* target = findReferenceColumn(*descriptor, column);
    const QSet<QString> leaves = _leafColumns(*descriptor);
    if (!target || leaves.contains(column)) co_return codes;
    const Ancestors targetAncestors = co_await _ancestors(target->reference);
    for (const auto& [code, other] : descriptor->columns) {
        if (code == column || !other.isReferenceColumn() || leaves.contains(code) ||
            _isPairDisabled(*descriptor, column, code))
            continue;
        const std::optional<Ancestors> ancestors = targetAncestors;
        const auto pair = co_await pairRule(descriptor, column, code, ancestors);
        if (pair) codes.append(code);
    }
    co_return codes;
}

// Restricts the column by a given row of some sheet instead of by the other cells of its own row.
// The candidate must lead up to contextKey in contextSheet; when that sheet cannot be reached,
// there is no constraint. Pair exceptions play no part here, but a leaf column stays unrestricted.
Task<QList<ReferenceConstraint>> ReferenceConstraintEngine::constraintsForContext(QString sheet, QString column,
                                                                                  QString contextSheet,
                                                                                  QString contextKey) {
    QList<ReferenceConstraint> constraints;
    if (contextSheet.isEmpty() || contextKey.isEmpty()) co_return constraints;
    const auto descriptor = co_await source_->descriptor(sheet);
    if (!descriptor) co_return constraints;
    const PersistentColumnDescriptor* target = findReferenceColumn(*descriptor, column);
    if (!target || _leafColumns(*descriptor).contains(column)) co_return constraints;
    std::optional<ConstraintPath> path;
    if (contextSheet == target->reference) {
        // The empty path means that the candidate itself must equal contextKey, and no walk is
        // needed to find that out.
        path = ConstraintPath{};
    } else {
        const Ancestors ancestors = co_await _ancestors(target->reference);
        path = _pathTo(target->reference, contextSheet, ancestors);
    }
    if (path) constraints.append(ReferenceConstraint{std::move(*path), contextKey});
    co_return constraints;
}

// All constraints have to hold, so an empty list accepts any candidate, and the first miss ends
// the reading of cells.
Task<bool> ReferenceConstraintEngine::matches(QList<ReferenceConstraint> constraints, QString candidate,
                                              bool skipUnresolvable) {
    for (const ReferenceConstraint& constraint : constraints) {
        const auto reached = co_await _resolveKey(constraint.path, candidate);
        if (!reached && skipUnresolvable) continue;
        // Without skipUnresolvable a path that leads nowhere also ends up here, and nothing is
        // unequal to any expected key, so the candidate is refused.
        if (reached != constraint.expectedKey) co_return false;
    }
    co_return true;
}

// The result follows the order of a's walk, with a itself in first place when it is shared.
Task<QStringList> ReferenceConstraintEngine::sharedAncestors(QString a, QString b) {
    const Distances first = _withSelf(a, co_await _ancestors(a));
    const Distances second = _withSelf(b, co_await _ancestors(b));
    co_return sharedKeys(first, second);
}

Task<std::optional<ReferencePairTopology>> ReferenceConstraintEngine::pairTopology(QString sheet, QString columnA,
                                                                                   QString columnB) {
    const auto descriptor = co_await source_->descriptor(sheet);
    if (!descriptor) co_return std::nullopt;
    // With no ancestors handed in, pairRule walks both sides itself. The first path of the result
    // belongs to columnA and the second to columnB.
    const std::optional<Ancestors> noAncestors;
    const auto pair = co_await pairRule(descriptor, columnA, columnB, noAncestors);
    if (!pair) co_return std::nullopt;
    co_return ReferencePairTopology{pair->ancestor, pair->firstPath, pair->secondPath};
}

// Gives each pair a direction by column order: the earlier column drives the later one. Links
// therefore never form a cycle, which dependentsToClear relies on when it decides the columns in
// that order. A column without drivers has no entry in the result.
Task<ColumnLinks> ReferenceConstraintEngine::pairDrivers(QString sheet) {
    ColumnLinks drivers;
    const auto descriptor = co_await source_->descriptor(sheet);
    if (!descriptor) co_return drivers;
    QStringList cols;
    for (const auto& [code, column] : descriptor->columns) {
        // The key column takes no part as driver or dependent, even when it is itself a reference.
        if (column.isReferenceColumn() && code != descriptor->primaryKeyColumn) cols.append(code);
    }
    const qsizetype n = cols.size();
    // ancestor[j][i], j < i: the shared ancestor of the ordered pair, when it pairs.
    QList<QList<std::optional<QString>>> ancestor(n, QList<std::optional<QString>>(n));
    for (qsizetype i = 0; i < n; ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            // The cell stays empty, so neither column drives the other, and the pair cannot cover
            // a later one either. constraintsFor does not look at this exception, so the two still
            // restrict each other's candidates.
            if (_isPairUnordered(*descriptor, cols[j], cols[i])) continue;
            const auto topology = co_await pairTopology(sheet, cols[j], cols[i]);
            if (topology) ancestor[j][i] = topology->ancestor;
        }
    }
    for (qsizetype i = 0; i < n; ++i) {
        for (qsizetype j = 0; j < i; ++j) {
            const std::optional<QString>& x = ancestor[j][i];
            if (!x) continue;
            // An earlier column pairing with both at the same ancestor already drives both.
            bool coveredByEarlier = false;
            // If columns A, B and C all pair at the same ancestor, A drives B and A drives C. The
            // link from B to C is left out, because A already pairs with both at that ancestor.
            for (qsizetype k = 0; k < j && !coveredByEarlier; ++k)
                coveredByEarlier = ancestor[k][j] == x && ancestor[k][i] == x;
            if (!coveredByEarlier) drivers[cols[i]].append(cols[j]);
        }
    }
    co_return drivers;
}

// Turns the links of pairDrivers round, from each driver to the columns it drives.
Task<ColumnLinks> ReferenceConstraintEngine::pairDependents(QString sheet) {
    const ColumnLinks drivers = co_await pairDrivers(sheet);
    ColumnLinks dependents;
    for (const auto& [dependent, its] : drivers) {
        for (const QString& driver : its) dependents[driver].append(dependent);
    }
    co_return dependents;
}

// Collects direct and indirect dependents, each once, in the order they are found rather than in
// column order. The seen set ends the walk on cyclic links; the start appears in the result only
// if a link leads back to it.
QStringList ReferenceConstraintEngine::transitiveDependents(const ColumnLinks& dependents, const QString& start) {
    QStringList reached;
    QSet<QString> seen;
    QStringList stack{start};
    while (!stack.isEmpty()) {
        const QString current = stack.takeLast();
        auto it = dependents.find(current);
        if (it == dependents.end()) continue;
        for (const QString& next : it->second) {
            if (seen.contains(next)) continue;
            seen.insert(next);
            reached.append(next);
            stack.append(next);
        }
    }
    return reached;
}

// Lists the columns whose values no longer fit after changedColumn got its new value, which
// rowValues must already hold. Nothing is written here; the caller gets the codes to empty.
Task<QStringList> ReferenceConstraintEngine::dependentsToClear(QString sheet, QString changedColumn,
                                                               RowValues rowValues, ColumnLinks drivers,
                                                               QSet<QString> locked) {
    ColumnLinks dependents;
    for (const auto& [dependent, its] : drivers) {
        for (const QString& driver : its) dependents[driver].append(dependent);
    }
    QStringList reachable = transitiveDependents(dependents, changedColumn);
    // Nothing depends on the column: the source is not even asked for the sheet.
    if (reachable.isEmpty()) co_return QStringList();
    // Decided in column order, so a driver is settled before its dependents.
    if (const auto descriptor = co_await source_->descriptor(sheet)) {
        // Columns the sheet no longer has fall away in this step. If the sheet itself is unknown,
        // the order found by transitiveDependents stays.
        QStringList ordered;
        for (const auto& [code, column] : descriptor->columns) {
            if (reachable.contains(code)) ordered.append(code);
        }
        reachable = ordered;
    }
    auto valueOf = [&rowValues](const QString& column) {
        auto it = rowValues.find(column);
        return it == rowValues.end() ? QString() : it->second;
    };

    QSet<QString> cleared;
    // Emptying the changed column counts as clearing it, so its filled, unlocked direct dependents
    // are cleared without reading any cell.
    if (valueOf(changedColumn).isEmpty()) cleared.insert(changedColumn);
    QStringList toClear;
    for (const QString& column : reachable) {
        const QString value = valueOf(column);
        // A locked or already empty column is not added to cleared, so it does not by itself cause
        // its dependents to be cleared.
        if (locked.contains(column) || value.isEmpty()) continue;
        const QStringList its = drivers.contains(column) ? drivers.at(column) : QStringList();
        // Clearing passes down the chain: if A drives B and B drives C, and B is cleared because
        // it no longer fits A, then C goes too without a test of its own. This needs B to be
        // decided before C.
        bool clear = std::any_of(its.begin(), its.end(), [&](const QString& d) { return cleared.contains(d); });
        if (!clear) {
            // Only the column's drivers are handed on, so other filled cells of the row cannot
            // cause a clear. None of these drivers has been cleared, as that case was settled
            // above.
            RowValues driverValues;
            for (const QString& driver : its) {
                const QString driverValue = valueOf(driver);
                if (!driverValue.isEmpty()) driverValues.insert({driver, driverValue});
            }
            const auto constraints = co_await constraintsFor(sheet, column, std::move(driverValues));
            clear = !(co_await matches(constraints, value));
        }
        if (clear) {
            toClear.append(column);
            cleared.insert(column);
        }
    }
    co_return toClear;
}

// Names the sheet in which the expected key is a row: the one that the last column of the path
// points to. An empty path has no last step and gives nothing, since the constraint alone does not
// tell the sheet of the candidate.
Task<std::optional<QString>> ReferenceConstraintEngine::ancestorSheetOf(ReferenceConstraint constraint) {
    if (constraint.path.isEmpty()) co_return std::nullopt;
    const ConstraintStep last = constraint.path.last();
    const auto descriptor = co_await source_->descriptor(last.sheet);
    if (!descriptor) co_return std::nullopt;
    const PersistentColumnDescriptor* column = findColumn(*descriptor, last.column);
    if (!column || column->reference.isEmpty()) co_return std::nullopt;
    co_return column->reference;
}

}  // namespace gridlark
