#pragma once
// Works out what removing one row takes with it: the rows that go too (reference columns marked
// cascadeDelete), the reference cells to empty (clearReferenceOnDelete) and the media values of
// the removed rows; then asks the write checks whether rows that stay still reference a planned
// row through a column that forbids it. Nothing is changed: the caller turns the plan into queued
// records, undo records or service operations, in the order plan, check, act.
#include "platform/async.h"
#include "store/async/raw_rows.h"
#include "store/back/back_store.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <vector>
#include <memory>
#include <optional>

namespace gridlark {

class WriteCheckStore;
class WriteChecks;
struct MetaDatas;

// A removal being planned. A caller that removes several rows as one removal plans each into the
// same plan: the visited rows, the lists and the reference clears are then shared.
struct RemovalPlan {
    // Depth first: a planned row, then at once the rows its removal cascades to.
    QList<ItemToRemove> items;
    // For every planned row, its value in each PICTURE and DOCUMENT column of its sheet, in
    // column order; absent and empty values included.
    QList<std::optional<QString>> media;
    // Absent: reference clears are not planned.
    std::optional<QList<ReferenceToClear>> referencesToClear;
    // Sheet code, a blank and the row's key, per row already planned.
    QSet<QString> visited;
    // Positions of a sheet's rows by their value in one column: built once per sheet and column,
    // so that planning many rows does not scan whole sheets for each. A plan reads its rows
    // through one memo.
    struct RowIndex {
        // Value -> position of the last row holding it.
        QHash<QString, qsizetype> last;
        // Position -> position of the previous row holding the same value, or -1.
        std::vector<qsizetype> previous;
        // The positions of the rows holding the value, in row order.
        QList<qsizetype> positionsOf(const QString& value) const;
    };
    QHash<QString, RowIndex> rowIndexes;
};

class CascadePlanner {
public:
    // The store and the checks must outlive the planner (the store that owns all three).
    CascadePlanner(WriteCheckStore* store, WriteChecks* checks) : store_(store), checks_(checks) {}

    // Plans the removal of the row of `sheet` whose key is `key`, reading the rows through the
    // memo: with the queued writes applied when `withQueue`, else the service's last copy. The
    // given schema says which columns reference which sheet; the store's own schema gives labels
    // and media columns. Fails with StoreRecordException when the row is not among the rows
    // read (the queue is logged first), with StoreSheetException when the store's schema (or the
    // given one, which names its key column) lacks the sheet. After a failure the plan may be
    // partial: callers discard it.
    Task<void> prepareCascadeRemove(std::shared_ptr<RemovalPlan> plan, std::shared_ptr<const MetaDatas> metadatas,
                                    QString sheet, QString key, bool withQueue, std::shared_ptr<RawRowsMemo> memo);

    // Completes when the planned rows may go; StoreReferencedRecordException when a row that
    // stays still references one of them through a column marked preventRemoveIfReferenced.
    // Pass the memo of the planning so that both see the same rows.
    Task<void> checkRemovePrevented(QList<ItemToRemove> items, bool withQueue, std::shared_ptr<RawRowsMemo> memo);

private:
    struct Step;
    // Plans one row (not yet visited) and returns what its removal leads to, in order.
    Task<std::optional<QList<Step>>> planRow(std::shared_ptr<RemovalPlan> plan,
                                             std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                             bool withQueue, std::shared_ptr<RawRowsMemo> memo);
    Task<void> logQueue(QString keyColumn);
    // Where the last row among `rows` holding `key` in the key column is; none when no row does.
    std::optional<qsizetype> lastPositionOfKey(RemovalPlan& plan, const QString& sheet, const QString& keyColumn,
                                               bool withQueue, const QList<RawRow>& rows, const QString& key) const;
    // Positions of the rows among `rows` whose cell in `column` holds `value`, in row order.
    QList<qsizetype> positionsIn(RemovalPlan& plan, const QString& sheet, const QString& column, bool withQueue,
                                 const QList<RawRow>& rows, const QString& value) const;

    WriteCheckStore* store_;
    WriteChecks* checks_;
};

}  // namespace gridlark
