#pragma once
// Pairs of reference columns of one sheet whose referenced sheets lead, upwards through reference
// columns, to a common sheet: the two references of a row must agree on it (an inspection's room
// must lie in the inspection's site). The engine finds such pairs, the shared ancestor of each
// and the paths to it; it turns a row's value in one column into constraints on the rows that
// may be chosen in the other, tests candidates against them, and orders a sheet's reference
// columns into drivers and dependents. It keeps nothing between calls: every call reads the
// schema and the cells anew through its meta source.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "model/row_values.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

// What the engine reads: sheet descriptors and single cells. Failures of a source (a sheet whose
// rows cannot be loaded) pass through the engine to its caller.
class ReferenceMetaSource {
public:
    virtual ~ReferenceMetaSource() = default;
    // The sheet's descriptor, or null when there is no such sheet.
    virtual Task<std::shared_ptr<const SheetDescriptor>> descriptor(QString sheet) = 0;
    // The raw text of that column in the row of that sheet whose primary key is `key`; nothing
    // when there is no such row or cell.
    virtual Task<std::optional<QString>> field(QString sheet, QString key, QString column) = 0;
};

// A schema alone (topology only: keys never resolve). The sheet editor runs the engine over the
// schema being edited through it.
class InMemoryReferenceMetaSource : public ReferenceMetaSource {
public:
    explicit InMemoryReferenceMetaSource(MetaDatas meta);
    explicit InMemoryReferenceMetaSource(std::shared_ptr<const MetaDatas> meta);

    Task<std::shared_ptr<const SheetDescriptor>> descriptor(QString sheet) override;
    Task<std::optional<QString>> field(QString sheet, QString key, QString column) override;

private:
    std::shared_ptr<const MetaDatas> meta_;
};

// One hop: reading `column` in a row of `sheet` gives the key of a row of the column's
// referenced sheet.
struct ConstraintStep {
    QString sheet;
    QString column;
    bool operator==(const ConstraintStep& other) const = default;
};
using ConstraintPath = QList<ConstraintStep>;

// A candidate key satisfies it when following `path` from the candidate ends at `expectedKey`;
// with an empty path the candidate itself must be `expectedKey`.
struct ReferenceConstraint {
    ConstraintPath path;
    QString expectedKey;
    bool operator==(const ReferenceConstraint& other) const = default;
};

// The shared ancestor of a pair and the paths to it from each column's referenced sheet (empty
// when that referenced sheet is the ancestor).
struct ReferencePairTopology {
    QString ancestor;
    ConstraintPath firstPath;
    ConstraintPath secondPath;
    bool operator==(const ReferencePairTopology& other) const = default;
};

// Column code -> column codes (drivers of a dependent, or dependents of a driver).
using ColumnLinks = OrderedMap<QString, QStringList>;

class ReferenceConstraintEngine {
public:
    explicit ReferenceConstraintEngine(std::shared_ptr<ReferenceMetaSource> source);

    // Constraints that a row of `column`'s referenced sheet must satisfy, given the other
    // reference values of the row, in the column order of those other columns.
    Task<QList<ReferenceConstraint>> constraintsFor(QString sheet, QString column, RowValues rowValues);
    // The other reference columns whose values constraintsFor reads, in column order: the values of
    // any other column never change its answer.
    Task<QStringList> constrainingColumns(QString sheet, QString column);
    // At most one constraint tying candidates of `column` to the row `contextKey` of
    // `contextSheet`, which must be the referenced sheet or one of its ancestors.
    Task<QList<ReferenceConstraint>> constraintsForContext(QString sheet, QString column, QString contextSheet,
                                                           QString contextKey);
    // True when the candidate satisfies every constraint (an empty list matches every candidate).
    // A chain that cannot be followed from the candidate fails, unless skipUnresolvable.
    Task<bool> matches(QList<ReferenceConstraint> constraints, QString candidate, bool skipUnresolvable = false);
    // The sheets that are `a` or an ancestor of `a` and also `b` or an ancestor of `b`, in `a`'s
    // order (nearest first).
    Task<QStringList> sharedAncestors(QString a, QString b);
    Task<std::optional<ReferencePairTopology>> pairTopology(QString sheet, QString columnA, QString columnB);
    // Dependent column -> its driver columns; drivers always come earlier in column order.
    Task<ColumnLinks> pairDrivers(QString sheet);
    // Driver column -> its dependent columns.
    Task<ColumnLinks> pairDependents(QString sheet);

    // The reference columns to empty after `changedColumn`'s value changed: the columns reachable
    // from it through the inverted `drivers`, in column order, that are neither locked nor empty
    // and either have a driver already cleared or no longer match their drivers' constraints.
    Task<QStringList> dependentsToClear(QString sheet, QString changedColumn, RowValues rowValues, ColumnLinks drivers,
                                        QSet<QString> locked = {});
    // Every column reachable from `start` through `dependents`, each once, in order of discovery
    // (depth first); `start` itself only when a cycle leads back to it.
    static QStringList transitiveDependents(const ColumnLinks& dependents, const QString& start);
    // The sheet the constraint's last step leads to; nothing for an empty path or a step the
    // schema cannot follow.
    Task<std::optional<QString>> ancestorSheetOf(ReferenceConstraint constraint);

private:
    struct AncestorInfo {
        int depth = 0;
        ConstraintPath path;
    };
    using Ancestors = OrderedMap<QString, AncestorInfo>;
    using Distances = OrderedMap<QString, int>;
    struct PairPaths {
        QString ancestor;
        ConstraintPath firstPath;
        ConstraintPath secondPath;
    };

    Task<Ancestors> _ancestors(QString sheet);
    static Distances _withSelf(const QString& sheet, const Ancestors& ancestors);
    static QSet<QString> _leafColumns(const SheetDescriptor& descriptor);
    Task<std::optional<QString>> _resolveKey(ConstraintPath path, QString key);
    static std::optional<ConstraintPath> _pathTo(const QString& from, const QString& to, const Ancestors& ancestors);
    static std::optional<QString> _nearest(const QStringList& shared, const Distances& first, const Distances& second);
    static std::optional<QString> _pinnedAncestor(const SheetDescriptor& descriptor, const QString& a,
                                                  const QString& b);
    static bool _isPairDisabled(const SheetDescriptor& descriptor, const QString& a, const QString& b);
    static bool _isPairUnordered(const SheetDescriptor& descriptor, const QString& a, const QString& b);
    static QStringList sharedKeys(const Distances& first, const Distances& second);
    // The pair rule of two distinct reference columns a and b of one sheet. `firstAncestors` may
    // carry the ancestors of a's referenced sheet when the caller already has them.
    Task<std::optional<PairPaths>> pairRule(std::shared_ptr<const SheetDescriptor> descriptor, QString a, QString b,
                                            std::optional<Ancestors> firstAncestors);

    std::shared_ptr<ReferenceMetaSource> source_;
};

}  // namespace gridlark
