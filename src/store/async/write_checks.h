#pragma once
// The checks every row write passes before anything of it is stored or queued: unique tuples,
// referenced rows that must exist (imports), pairs of reference columns that must agree on a
// common ancestor row, rows of other sheets whose pairs a changed reference would break, and
// rows still referenced by rows that stay when others are removed. A conflict is thrown as a
// store exception and the write is refused whole. The checks change nothing but the memo maps
// their caller hands them, which only gain entries.
//
// They read either the local rows (the cached sheets, queued writes applied) or the last copy of
// the service's rows (without the queue), through WriteCheckStore, so the asynchronous store can
// own them and tests can give rows directly. RowWriteGuard, at the end, is what the store's own
// writes ask before they queue anything.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "store/async/cascade_planner.h"
#include "store/async/constraint_operation.h"
#include "store/async/raw_rows.h"
#include "store/back/back_store.h"
#include "store/engines/reference_constraint_engine.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace gridlark {

class AsyncStore;
class FileUpdate;
class SheetDatas;
class SheetDescriptor;
struct MetaDatas;

// What the checks and the removal planning read of the open spreadsheet.
class WriteCheckStore {
public:
    virtual ~WriteCheckStore() = default;
    // The schema as the store holds it now; null while none is loaded.
    virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
    // A sheet's rows read at most once per memo: with the queued writes applied, or the last copy
    // of the service's rows without them.
    virtual Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued) = 0;
    // The sheet as the screens see it (local copy, queue applied), loaded when absent; null when
    // the store has no data for it. The store loads a missing sheet under its cache lock: checks
    // against the local rows run before a write takes that lock, never inside it (removal checks
    // read through getDataCache and may run inside it).
    virtual Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet) = 0;
    // The queued records, oldest first.
    virtual Task<QList<FileUpdate>> loadSheetUpdates() = 0;
    // The local rows of the sheet as the store holds them loaded (the queued writes applied,
    // index-aligned with what getDataCache gives with them), read in place through the sheet's
    // key and reference indexes; null when the store cannot give them so. Let go of at once:
    // the store's next write would copy a sheet still held.
    virtual Task<std::shared_ptr<const SheetDatas>> currentSheet(QString sheet) {
        Q_UNUSED(sheet)
        co_return std::shared_ptr<const SheetDatas>();
    }
    // The positions, in row order, of the rows among `rows` (as getDataCache gave them with the
    // queue applied) whose cell in `column` holds `value`, when the store can tell them without
    // a scan; else none.
    virtual std::optional<QList<qsizetype>> knownPositions(const QList<RawRow>& rows, const QString& sheet,
                                                           const QString& column, const QString& value) const {
        Q_UNUSED(rows)
        Q_UNUSED(sheet)
        Q_UNUSED(column)
        Q_UNUSED(value)
        return std::nullopt;
    }
    // Where the last row holding each key is among `rows` (as getDataCache gave them without the
    // queue), when the store keeps that; else none.
    virtual std::optional<QHash<QString, qsizetype>> knownKeyPositions(const QList<RawRow>& rows,
                                                                       const QString& sheet) const {
        Q_UNUSED(rows)
        Q_UNUSED(sheet)
        return std::nullopt;
    }
};

// The asynchronous store seen through that interface. The store must outlive this object.
class AsyncWriteCheckStore : public WriteCheckStore {
public:
    explicit AsyncWriteCheckStore(AsyncStore* store) : store_(store) {}

    std::shared_ptr<const MetaDatas> cachedMetadatas() const override;
    Task<QList<RawRow>> getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet, bool withQueued) override;
    // A sheet the schema does not hold has no data; other failures to load pass through.
    Task<std::shared_ptr<const SheetDatas>> getDatas(QString sheet) override;
    Task<std::shared_ptr<const SheetDatas>> currentSheet(QString sheet) override;
    Task<QList<FileUpdate>> loadSheetUpdates() override;
    std::optional<QList<qsizetype>> knownPositions(const QList<RawRow>& rows, const QString& sheet,
                                                   const QString& column, const QString& value) const override;
    std::optional<QHash<QString, qsizetype>> knownKeyPositions(const QList<RawRow>& rows,
                                                               const QString& sheet) const override;

private:
    AsyncStore* store_;
};

// Rows of one sheet indexed by key: a later row with the same key replaces an earlier one.
struct RowKeyIndex {
    QList<RawRow> rows;  // shares the memo's list
    QHash<QString, qsizetype> positions;
};
// Per sheet code, built once per memo.
using RowsByKeyMemo = OrderedMap<QString, RowKeyIndex>;
// Unique index key (sheet code and column codes joined with NUL) -> tuple text (members joined
// with NUL) -> keys of the rows holding that tuple, each once.
using UniqueTupleIndex = QHash<QString, QStringList>;
using UniqueIndexMemo = OrderedMap<QString, UniqueTupleIndex>;

// The cell a write is about to change, read as it will be after the write.
struct CellOverride {
    QString sheet;
    QString key;
    QString column;
    QString value;
};

// The rows the checks read, with the engine's view of the schema and single cells. `rows`
// ignores the override; `field` answers the override's cell with its value, even when that
// row does not exist yet.
class RefDataSource : public ReferenceMetaSource {
public:
    RefDataSource(std::shared_ptr<const MetaDatas> schema, std::optional<CellOverride> override);

    Task<std::shared_ptr<const SheetDescriptor>> descriptor(QString sheet) override;
    Task<std::optional<QString>> field(QString sheet, QString key, QString column) override;
    virtual Task<QList<RawRow>> rows(QString sheet) = 0;
    // The rows as columns: for each column asked, its cell in every row in row order, the empty
    // text where a row has none. Scans read only the cells they test, without copying rows.
    virtual Task<QList<QStringList>> columnValues(QString sheet, QStringList columns) = 0;

protected:
    // The stored cell, without the override.
    virtual Task<std::optional<QString>> storedField(QString sheet, QString key, QString column) = 0;
    const std::shared_ptr<const MetaDatas>& schema() const { return schema_; }

private:
    std::shared_ptr<const MetaDatas> schema_;
    std::optional<CellOverride> override_;
};

// The local rows: the cached sheets with the queued writes applied.
class LocalRefDataSource : public RefDataSource {
public:
    LocalRefDataSource(WriteCheckStore* store, std::shared_ptr<const MetaDatas> schema,
                       std::optional<CellOverride> override = std::nullopt);
    // Empty for a sheet without cached data.
    Task<QList<RawRow>> rows(QString sheet) override;
    Task<QList<QStringList>> columnValues(QString sheet, QStringList columns) override;

protected:
    Task<std::optional<QString>> storedField(QString sheet, QString key, QString column) override;

private:
    WriteCheckStore* store_;
};

// The service's last copy without the queue, each sheet read once through `datasCache` and
// indexed by key once through `byPkCache`.
class BackstoreRefDataSource : public RefDataSource {
public:
    // Null memos are made new.
    BackstoreRefDataSource(WriteCheckStore* store, std::shared_ptr<const MetaDatas> schema,
                           std::shared_ptr<RawRowsMemo> datasCache, std::shared_ptr<RowsByKeyMemo> byPkCache,
                           std::optional<CellOverride> override = std::nullopt);
    Task<QList<RawRow>> rows(QString sheet) override;
    Task<QList<QStringList>> columnValues(QString sheet, QStringList columns) override;
    // Whether any row of the sheet has that key.
    Task<bool> hasKey(QString sheet, QString key);

protected:
    Task<std::optional<QString>> storedField(QString sheet, QString key, QString column) override;

private:
    Task<const RowKeyIndex*> keyIndex(QString sheet);

    WriteCheckStore* store_;
    std::shared_ptr<RawRowsMemo> datasCache_;
    std::shared_ptr<RowsByKeyMemo> byPkCache_;
};

// The optional arguments of WriteChecks::_checkConstraints. Memos given by the caller are
// shared over a run of many rows so that each sheet is read, indexed and each unique index
// built once.
struct ConstraintCheckOptions {
    std::shared_ptr<RowsByKeyMemo> byPkCache;
    std::shared_ptr<RawRowsMemo> datasCache;
    // When given, referenced rows must exist; these keys count as rows of the written sheet.
    std::optional<QSet<QString>> importSelfPks;
    ConstraintOperation operation = ConstraintOperation::write;
    // The rows to remove, for the remove operation.
    QList<ItemToRemove> removeBatch;
    // True: the pairs of every submitted reference column are checked; false: only those whose
    // value differs from the stored one.
    bool submittedScope = true;
    std::shared_ptr<UniqueIndexMemo> uniqueIndexCache;
    // The row is new: a row with its key must not exist yet (StoreDuplicateKeyException).
    bool creating = false;
};

class WriteChecks {
public:
    // The store must outlive the checks (the store that owns both).
    explicit WriteChecks(WriteCheckStore* store) : store_(store) {}

    // Completes when every check passes; fails with the first conflict found. `values` maps
    // column codes to the raw texts written (key included); empty for a removal.
    Task<void> _checkConstraints(QString sheet, RowValues values, bool fromBackstore,
                                 ConstraintCheckOptions options = {});

    // Whether the sheet holds a row with that key, in the local rows or the service's copy.
    Task<bool> _keyExists(QString sheet, QString key, bool fromBackstore, std::shared_ptr<RawRowsMemo> datasCache = {},
                          std::shared_ptr<RowsByKeyMemo> byPkCache = {});

private:
    struct Run;

    Task<void> _checkDuplicateKey(std::shared_ptr<Run> run);
    Task<void> _checkUniqueConflicts(std::shared_ptr<Run> run);
    Task<void> _checkReferenceExistsConflicts(std::shared_ptr<Run> run);
    Task<void> _checkReferencePairConflicts(std::shared_ptr<Run> run);
    Task<void> _checkDependentConflicts(std::shared_ptr<const MetaDatas> schema, QString changedSheet,
                                        QString changedColumn, std::shared_ptr<RefDataSource> newSource,
                                        std::shared_ptr<RefDataSource> oldSource);
    Task<void> _checkRemoveReferencedConflicts(std::shared_ptr<Run> run);
    // The keys of the rows holding the tuple, each once, without building an index.
    static Task<QStringList> _tupleHolders(std::shared_ptr<RefDataSource> source, QString sheet, QString keyColumn,
                                           QStringList columns, QStringList tuple);
    static Task<UniqueTupleIndex> _buildUniqueTupleIndex(std::shared_ptr<RefDataSource> source, QString sheet,
                                                         QString keyColumn, QStringList columns);
    static Task<QStringList> _uniqueValueLabels(std::shared_ptr<RefDataSource> source,
                                                std::shared_ptr<const SheetDescriptor> descriptor, QStringList columns,
                                                QStringList tuple);
    static Task<QString> _referenceLabel(std::shared_ptr<RefDataSource> source, QString sheet, QString key);

    std::shared_ptr<RefDataSource> makeSource(const Run& run, bool fromBackstore,
                                              std::optional<CellOverride> override = std::nullopt) const;

    WriteCheckStore* store_;
};

// What a removal takes with it, read from the local rows (queued writes applied).
struct RemovalOutline {
    // The removed row first, then the rows it cascades to, depth first.
    QList<ItemToRemove> items;
    // References that rows which stay hold to a removed row and that must be emptied.
    QList<ReferenceToClear> referencesToClear;
};

// What a row write of the store asks before it changes anything, against the local rows: whether
// the row may be written (unique tuples, reference pairs, a key already taken), whether a key is in
// use, and what removing a row takes with it. Each call reads the rows afresh: a write must see
// every record queued before it. The store owns one and must outlive it.
class RowWriteGuard {
public:
    explicit RowWriteGuard(AsyncStore* store) : rows_(store), checks_(&rows_), planner_(&rows_, &checks_) {}
    RowWriteGuard(const RowWriteGuard&) = delete;
    RowWriteGuard& operator=(const RowWriteGuard&) = delete;

    // Throws the first conflict of the row against the local rows. `creating`: a row with the
    // row's key must not exist yet (StoreDuplicateKeyException).
    Task<void> checkWrite(QString sheet, RowValues values, bool creating);
    // Whether the local rows of the sheet hold a row with that key.
    Task<bool> keyExists(QString sheet, QString key);
    // Plans the removal of the row with that key from the local rows, then checks that no row
    // that stays forbids it (StoreReferencedRecordException). StoreRecordException when the row
    // is not there.
    Task<RemovalOutline> planRemoval(std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                     bool withReferencesToClear);

private:
    AsyncWriteCheckStore rows_;
    WriteChecks checks_;
    CascadePlanner planner_;
};

}  // namespace gridlark
