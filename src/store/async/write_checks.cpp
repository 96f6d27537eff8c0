/*
 * Tests a row write or a batch of removals against the rows already held, and throws a store
 * exception at the first rule that is broken. _checkConstraints gathers its arguments in a shared
 * Run, then either looks for rows still pointing at removed keys, or tests the new key, imported
 * references, unique tuples and pairs of reference columns in that order. The write checks read
 * through a RefDataSource backed by the loaded sheets or by raw rows, optionally showing one cell
 * with its future value. Sources reading raw rows share the memos of the call. RowWriteGuard
 * applies the checks to local rows and plans cascading removals.
 */
#include "store/async/write_checks.h"

#include "store/async/async_store.h"
#include "store/files/abstract_files_store.h"
#include "store/files/file_update.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "store/engines/sequence_engine.h"

#include <algorithm>

namespace gridlark {

namespace {

// Separates the parts of composite lookup keys. Without it the tuples ("ab", "c") and ("a", "bc")
// would both become "abc" and count as equal. Keys stay distinct as long as no part contains this
// character itself.
const QChar kNul(u'\0');

// An absent column reads as an empty string, so a caller cannot tell the two apart. The checks
// that use it treat both as no value.
QString checkedCellOf(const RawRow& row, const QString& column) {
    auto it = row.find(column);
    return it == row.end() ? QString() : it->second;
}

// Gives an empty string both for a column the write leaves out and for one it clears. Code that
// must tell these apart calls find on the values itself, because a column left out keeps its
// stored cell while a cleared one does not.
QString writeChecksCellOf(const RowValues& row, const QString& column) {
    auto it = row.find(column);
    return it == row.end() ? QString() : it->second;
}

// Returns null for a sheet the schema lacks. The schema pointer itself must not be null, which is
// why the RefDataSource constructor and _checkConstraints put an empty MetaDatas in place of a
// missing one.
std::shared_ptr<const SheetDescriptor> checkedDescriptorIn(const std::shared_ptr<const MetaDatas>& schema,
                                                           const QString& sheet) {
    auto it = schema->descriptors.find(sheet);
    if (it == schema->descriptors.end()) return nullptr;
    // Shares ownership of the whole schema; no copy of the descriptor.
    return std::shared_ptr<const SheetDescriptor>(schema, &it->second);
}

// The result points into the descriptor's own map, so it is valid only while the descriptor lives.
// It is null for an unknown code, and callers then fall back to the code or the plain value.
const PersistentColumnDescriptor* columnIn(const SheetDescriptor& descriptor, const QString& code) {
    auto it = descriptor.columns.find(code);
    return it == descriptor.columns.end() ? nullptr : &it->second;
}

}  // namespace

// ---- the store behind the checks ------------------------------------------------------------

std::shared_ptr<const MetaDatas> AsyncWriteCheckStore::cachedMetadatas() const { return store_->cachedMetadatas(); }

// When queued writes are wanted the memo must not be null, since it is consulted before anything
// is read. Without them the request goes straight to the store, which receives the memo as well.
Task<QList<RawRow>> AsyncWriteCheckStore::getDataCache(std::shared_ptr<RawRowsMemo> memo, QString sheet,
                                                       bool withQueued) {
    // The local rows are those of the cached sheet while it stands for the current queue:
    // reading the sheet copy and the queue again would give the same rows, much more slowly.
    if (withQueued && !memo->contains(sheet)) {
        std::optional<QList<RawRow>> cached = co_await store_->currentRawRows(sheet);
        if (cached) {
            QList<RawRow> rows = std::move(*cached);
            // The wait above may have let another reader file the same sheet, so this replaces an
            // entry instead of assuming there is none. Copying the list is cheap, as QList shares
            // its data until one side changes it.
            memo->insert_or_assign(sheet, rows);
            co_return rows;
        }
    }
    co_return co_await store_->getDataCache(std::move(memo), std::move(sheet), withQueued);
}

// A missing schema or a sheet outside it gives a null result without asking the store.
// LocalRefDataSource and _keyExists read null as a sheet with no rows.
Task<std::shared_ptr<const SheetDatas>> AsyncWriteCheckStore::getDatas(QString sheet) {
    const auto schema = store_->cachedMetadatas();
    if (!schema || !schema->descriptors.contains(sheet)) co_return std::shared_ptr<const SheetDatas>();
    co_return co_await store_->getDatas(std::move(sheet));
}

Task<std::shared_ptr<const SheetDatas>> AsyncWriteCheckStore::currentSheet(QString sheet) {
    co_return co_await store_->currentSheet(std::move(sheet));
}

std::optional<QList<qsizetype>> AsyncWriteCheckStore::knownPositions(const QList<RawRow>& rows, const QString& sheet,
                                                                     const QString& column,
                                                                     const QString& value) const {
    return store_->cachedPositions(rows, sheet, column, value);
}

// Nothing is returned when the store keeps no key index for exactly these rows.
// BackstoreRefDataSource::keyIndex then builds the positions itself, so both ways must agree on
// which row stands for a repeated key: the last one.
std::optional<QHash<QString, qsizetype>> AsyncWriteCheckStore::knownKeyPositions(const QList<RawRow>& rows,
                                                                                 const QString& sheet) const {
    if (auto kept = store_->keptKeyedRows(rows, sheet)) return kept->lastByKey;
    return std::nullopt;
}

Task<QList<FileUpdate>> AsyncWriteCheckStore::loadSheetUpdates() {
    co_return co_await store_->filesStore()->loadSheetUpdates();
}

// ---- row sources ----------------------------------------------------------------------------

RefDataSource::RefDataSource(std::shared_ptr<const MetaDatas> schema, std::optional<CellOverride> override)
    : schema_(schema ? std::move(schema) : std::make_shared<const MetaDatas>()), override_(std::move(override)) {}

Task<std::shared_ptr<const SheetDescriptor>> RefDataSource::descriptor(QString sheet) {
    co_return checkedDescriptorIn(schema_, sheet);
}

// The override is looked at first, so a source can answer as if one cell had already been written
// while the store stays untouched. It applies to this single-cell read; rows and columnValues in
// the two sources below return the cells as the store gives them.
Task<std::optional<QString>> RefDataSource::field(QString sheet, QString key, QString column) {
    if (override_ && override_->sheet == sheet && override_->key == key && override_->column == column) {
        co_return std::optional<QString>(override_->value);
    }
    co_return co_await storedField(std::move(sheet), std::move(key), std::move(column));
}

LocalRefDataSource::LocalRefDataSource(WriteCheckStore* store, std::shared_ptr<const MetaDatas> schema,
                                       std::optional<CellOverride> override)
    : RefDataSource(std::move(schema), std::move(override)), store_(store) {}

// Converts each loaded row to its raw form, which costs a pass over the whole sheet. columnValues
// is the cheaper choice when a few columns are enough.
Task<QList<RawRow>> LocalRefDataSource::rows(QString sheet) {
    QList<RawRow> rows;
    const auto datas = co_await store_->getDatas(sheet);
    if (!datas) co_return rows;
    rows.reserve(datas->datas.size());
    for (const SheetRow& row : datas->datas) rows.append(rawRowOf(row));
    co_return rows;
}

// The result is laid out by column: values[c][row], in the order the columns were asked for. Three
// rows and two columns give two lists of three cells. A missing cell is stored as an empty string
// so the lists stay aligned, and an unavailable sheet still gives one empty list per column, which
// lets callers use first() when they asked for at least one column.
Task<QList<QStringList>> LocalRefDataSource::columnValues(QString sheet, QStringList columns) {
    QList<QStringList> values(columns.size());
    const auto datas = co_await store_->getDatas(sheet);
    if (!datas) co_return values;
    for (QStringList& list : values) list.reserve(datas->datas.size());
    for (const SheetRow& row : datas->datas) {
        for (qsizetype c = 0; c < columns.size(); ++c) values[c].append(row.text(columns[c]).value_or(QString()));
    }
    co_return values;
}

// An unavailable sheet and an unknown key both give no value. The row pointer belongs to the sheet
// held in datas, so the text is taken out before that hold ends.
Task<std::optional<QString>> LocalRefDataSource::storedField(QString sheet, QString key, QString column) {
    const auto datas = co_await store_->getDatas(sheet);
    if (!datas) co_return std::nullopt;
    const SheetRow* row = datas->getDataByPrimaryKey(key);
    if (!row) co_return std::nullopt;
    std::optional<QString> text = row->text(column);
    co_return text;
}

// Sources given the same two memos share the sheets and key indexes already read. A null memo is
// replaced by a new private one, so the methods below use both without testing them.
BackstoreRefDataSource::BackstoreRefDataSource(WriteCheckStore* store, std::shared_ptr<const MetaDatas> schema,
                                               std::shared_ptr<RawRowsMemo> datasCache,
                                               std::shared_ptr<RowsByKeyMemo> byPkCache,
                                               std::optional<CellOverride> override)
    : RefDataSource(std::move(schema), std::move(override)),
      store_(store),
      datasCache_(datasCache ? std::move(datasCache) : newRawRowsMemo()),
      byPkCache_(byPkCache ? std::move(byPkCache) : std::make_shared<RowsByKeyMemo>()) {}

Task<QList<RawRow>> BackstoreRefDataSource::rows(QString sheet) {
    co_return co_await store_->getDataCache(datasCache_, std::move(sheet), false);
}

Task<QList<QStringList>> BackstoreRefDataSource::columnValues(QString sheet, QStringList columns) {
    const QList<RawRow> rows = co_await store_->getDataCache(datasCache_, std::move(sheet), false);
    QList<QStringList> values(columns.size());
    for (QStringList& list : values) list.reserve(rows.size());
    for (const RawRow& row : rows) {
        for (qsizetype c = 0; c < columns.size(); ++c) values[c].append(checkedCellOf(row, columns[c]));
    }
    co_return values;
}

// Finds or builds the map from key to row position for one sheet. The pointer returned leads into
// the shared memo and must not outlive it. It is null when the schema lacks the sheet, since the
// key column is then unknown.
Task<const RowKeyIndex*> BackstoreRefDataSource::keyIndex(QString sheet) {
    auto known = byPkCache_->find(sheet);
    if (known != byPkCache_->end()) co_return &known->second;
    const auto descriptor = checkedDescriptorIn(schema(), sheet);
    if (!descriptor) co_return nullptr;
    RowKeyIndex index;
    index.rows = co_await store_->getDataCache(datasCache_, sheet, false);
    // Positions mean something only for the very list they were made from, so the rows are passed
    // along and both are filed together in one RowKeyIndex.
    if (auto known = store_->knownKeyPositions(index.rows, sheet)) {
        index.positions = std::move(*known);
    } else {
        const QString& keyColumn = descriptor->primaryKeyColumn;
        // Inserting a key again replaces its position, so the last row wins: keys A, B, A give A
        // at 2 and B at 1. A row without the key column gets no position, though it stays in the
        // list.
        for (qsizetype i = 0; i < index.rows.size(); ++i) {
            auto key = index.rows[i].find(keyColumn);
            if (key != index.rows[i].end()) index.positions.insert(key->second, i);
        }
    }
    // Another reader of the same memo may have filed the sheet while this one was reading.
    auto filed = byPkCache_->try_emplace(sheet, std::move(index)).first;
    co_return &filed->second;
}

// Unlike columnValues, which fills gaps with empty strings, this gives no value when the sheet,
// the key or the cell is missing. _checkReferenceExistsConflicts relies on that difference to tell
// whether a target row exists.
Task<std::optional<QString>> BackstoreRefDataSource::storedField(QString sheet, QString key, QString column) {
    const RowKeyIndex* index = co_await keyIndex(sheet);
    if (!index) co_return std::nullopt;
    auto position = index->positions.constFind(key);
    if (position == index->positions.constEnd()) co_return std::nullopt;
    const RawRow& row = index->rows[*position];
    auto cell = row.find(column);
    if (cell == row.end()) co_return std::nullopt;
    co_return std::optional<QString>(cell->second);
}

// Asks the index alone, so a key is found whatever cells its row holds. A sheet the schema lacks
// counts as not having the key.
Task<bool> BackstoreRefDataSource::hasKey(QString sheet, QString key) {
    const RowKeyIndex* index = co_await keyIndex(sheet);
    co_return index && index->positions.contains(key);
}

// ---- the checks -----------------------------------------------------------------------------

// One call of _checkConstraints: its arguments, the schema it runs on and the written row's key.
struct WriteChecks::Run {
    QString sheet;
    // Holds just the columns being written. A column absent here keeps its stored cell, and the
    // checks read that cell when they need the complete row.
    RowValues values;
    bool fromBackstore = false;
    ConstraintCheckOptions options;
    std::shared_ptr<const MetaDatas> schema;
    std::shared_ptr<const SheetDescriptor> descriptor;  // null for a sheet the schema lacks
    // Empty when the sheet is unknown or the write gives no key. The duplicate, unique and pair
    // checks then let the write pass, because they have no row to compare with; the import check
    // goes on without looking for stored values.
    QString key;
};

// The choice of rows is a parameter of its own, not taken from the run, because the import check
// asks for the service's rows even when the run reads local ones. Sources over raw rows receive
// the run's memos; local ones read the loaded sheets and need none.
std::shared_ptr<RefDataSource> WriteChecks::makeSource(const Run& run, bool fromBackstore,
                                                       std::optional<CellOverride> override) const {
    if (fromBackstore) {
        return std::make_shared<BackstoreRefDataSource>(store_, run.schema, run.options.datasCache,
                                                        run.options.byPkCache, std::move(override));
    }
    return std::make_shared<LocalRefDataSource>(store_, run.schema, std::move(override));
}

// The order of the checks decides which exception the caller sees when several rules are broken: a
// create with a taken key and a clashing unique value is reported as a duplicate key. Nothing is
// collected, so the checks after the first failure do not run.
Task<void> WriteChecks::_checkConstraints(QString sheet, RowValues values, bool fromBackstore,
                                          ConstraintCheckOptions options) {
    auto run = std::make_shared<Run>();
    run->schema = store_->cachedMetadatas();
    if (!run->schema) run->schema = std::make_shared<const MetaDatas>();
    run->descriptor = checkedDescriptorIn(run->schema, sheet);
    // The key and the descriptor must be looked up before sheet and values are moved into the run
    // below.
    if (run->descriptor) run->key = writeChecksCellOf(values, run->descriptor->primaryKeyColumn);
    // One memo for every source of this call, so each sheet is read once.
    if (!options.datasCache) options.datasCache = newRawRowsMemo();
    if (!options.byPkCache) options.byPkCache = std::make_shared<RowsByKeyMemo>();
    run->sheet = std::move(sheet);
    run->values = std::move(values);
    run->fromBackstore = fromBackstore;
    run->options = std::move(options);

    // A removal is judged from options.removeBatch alone; the sheet and values arguments play no
    // part in it.
    if (run->options.operation == ConstraintOperation::remove) {
        co_await _checkRemoveReferencedConflicts(run);
        co_return;
    }
    co_await _checkDuplicateKey(run);
    // The presence of this set is what marks an import. An empty set still turns the check on, and
    // then any changed reference from the sheet to itself is refused.
    if (run->options.importSelfPks) co_await _checkReferenceExistsConflicts(run);
    co_await _checkUniqueConflicts(run);
    co_await _checkReferencePairConflicts(run);
}

// Accepts null memos, because the source over raw rows makes its own. The local path does not use
// them: it asks the loaded sheet directly, and a sheet that is unavailable has no keys.
Task<bool> WriteChecks::_keyExists(QString sheet, QString key, bool fromBackstore,
                                   std::shared_ptr<RawRowsMemo> datasCache, std::shared_ptr<RowsByKeyMemo> byPkCache) {
    if (fromBackstore) {
        BackstoreRefDataSource source(store_, store_->cachedMetadatas(), std::move(datasCache), std::move(byPkCache));
        co_return co_await source.hasKey(std::move(sheet), std::move(key));
    }
    const auto datas = co_await store_->getDatas(std::move(sheet));
    co_return datas && datas->getDataByPrimaryKey(key) != nullptr;
}

// Three cases pass without reading a row: an update, whose key is expected to exist already, a
// sheet the schema lacks, and a write that gives no key.
Task<void> WriteChecks::_checkDuplicateKey(std::shared_ptr<Run> run) {
    // A create never overwrites a row: its key must be new, locally and on the service.
    if (!run->options.creating || !run->descriptor || run->key.isEmpty()) co_return;
    const bool exists =
        co_await _keyExists(run->sheet, run->key, run->fromBackstore, run->options.datasCache, run->options.byPkCache);
    if (exists) throw StoreDuplicateKeyException(run->sheet, run->key);
}

// Builds the tuple the row will have after the write and looks for other rows holding it. Take a
// constraint on columns a and b, with row 5 stored as (x, 1). Writing only b = 2 compares (x, 2):
// if row 7 holds it the write is refused, and if row 5 is the sole holder it passes.
Task<void> WriteChecks::_checkUniqueConflicts(std::shared_ptr<Run> run) {
    if (!run->descriptor) co_return;
    const QList<UniqueConstraint> constraints = SequenceEngine::effectiveUniqueConstraints(*run->descriptor);
    if (constraints.isEmpty() || run->key.isEmpty()) co_return;
    const SheetDescriptor& descriptor = *run->descriptor;
    auto source = makeSource(*run, run->fromBackstore);

    for (const UniqueConstraint& constraint : constraints) {
        // A write that touches none of the constraint's columns leaves the stored tuple as it was,
        // so it cannot bring in a new clash.
        const bool written = std::any_of(constraint.columns.begin(), constraint.columns.end(),
                                         [&](const QString& c) { return run->values.contains(c); });
        if (!written) continue;
        QStringList tuple;
        bool complete = true;
        for (const QString& column : constraint.columns) {
            QString value;
            auto given = run->values.find(column);
            // A column given as empty counts as cleared and does not fall back to its stored cell,
            // which makes the tuple incomplete and ends the test of this constraint.
            if (given != run->values.end()) {
                value = given->second;
            } else {
                const std::optional<QString> storedValue = co_await source->field(run->sheet, run->key, column);
                value = storedValue.value_or(QString());
            }
            // A tuple with an empty member is never compared.
            if (value.isEmpty()) {
                complete = false;
                break;
            }
            tuple << value;
        }
        if (!complete) continue;

        QStringList holders;
        if (const auto memo = run->options.uniqueIndexCache) {
            // The columns are part of the key because one sheet can have several constraints:
            // sheet S with columns a and b is filed under S, a, b. A filed index is reused as it
            // stands, so checks sharing the memo judge the rows as they were when it was built.
            const QString indexKey = run->sheet + kNul + constraint.columns.join(kNul);
            auto known = memo->find(indexKey);
            if (known != memo->end()) {
                holders = known->second.value(tuple.join(kNul));
            } else {
                UniqueTupleIndex index = co_await _buildUniqueTupleIndex(
                    source, run->sheet, descriptor.primaryKeyColumn, constraint.columns);
                // The holders must be taken out before the index is moved into the memo on the
                // next line.
                holders = index.value(tuple.join(kNul));
                memo->try_emplace(indexKey, std::move(index));
            }
        } else {
            // An index used once costs more than the scan that answers the same question.
            holders =
                co_await _tupleHolders(source, run->sheet, descriptor.primaryKeyColumn, constraint.columns, tuple);
        }
        // A row compared with itself never conflicts: re-saving an unchanged row passes.
        const bool clash = std::any_of(holders.begin(), holders.end(), [&](const QString& k) { return k != run->key; });
        if (!clash) continue;
        QStringList columnLabels;
        for (const QString& column : constraint.columns) {
            const PersistentColumnDescriptor* c = columnIn(descriptor, column);
            columnLabels << (c ? c->label : column);
        }
        // Labels are worked out only once the write is refused, since each reference member may
        // need further reads.
        const QStringList valueLabels = co_await _uniqueValueLabels(source, run->descriptor, constraint.columns, tuple);
        throw StoreUniqueConflictException(run->sheet, descriptor.label, constraint.columns, columnLabels, valueLabels);
    }
}

// Tests that each reference an import changes leads to an existing row. References to the sheet
// itself are looked up in importSelfPks alone, not among stored rows, so that set has to name each
// key the caller accepts. This lets a row point at another row of the same import that is not
// stored yet.
Task<void> WriteChecks::_checkReferenceExistsConflicts(std::shared_ptr<Run> run) {
    if (!run->descriptor) co_return;
    const SheetDescriptor& descriptor = *run->descriptor;
    // Imports are checked against the service's rows whatever the caller reads otherwise.
    auto source = makeSource(*run, true);
    const QSet<QString> selfKeys = run->options.importSelfPks.value_or(QSet<QString>());

    for (const auto& [code, column] : descriptor.columns) {
        if (!column.isReferenceColumn() || code == descriptor.primaryKeyColumn) continue;
        const QString value = writeChecksCellOf(run->values, code);
        if (value.isEmpty()) continue;
        QString stored;
        if (!run->key.isEmpty()) {
            const std::optional<QString> storedValue = co_await source->field(run->sheet, run->key, code);
            stored = storedValue.value_or(QString());
        }
        // A reference equal to the stored one is not tested again, so a row whose target has since
        // gone can still be imported unchanged.
        if (value == stored) continue;

        const QString target = column.reference;
        bool found = false;
        QString targetLabel = target;
        if (target == run->sheet) {
            found = selfKeys.contains(value);
            targetLabel = descriptor.label;
        } else {
            const auto targetDescriptor = checkedDescriptorIn(run->schema, target);
            // A sheet the schema does not hold cannot be tested.
            if (!targetDescriptor) continue;
            targetLabel = targetDescriptor->label;
            // Reading the target's own key column serves as the existence test: a value comes back
            // only if a row with that key is there.
            const std::optional<QString> targetKey =
                co_await source->field(target, value, targetDescriptor->primaryKeyColumn);
            found = targetKey.has_value();
        }
        if (!found) throw StoreReferenceNotFoundException(descriptor.label, column.label, target, targetLabel, value);
    }
}

// For each reference the write sets, asks what the row's other references allow in that column and
// refuses a value outside it. With a = 1 written and b = 2 stored, the constraints that b = 2 puts
// on a are worked out, and 1 is tested against them. If the write passes for a changed column, the
// rows that depend on that cell are tested too.
Task<void> WriteChecks::_checkReferencePairConflicts(std::shared_ptr<Run> run) {
    if (!run->descriptor || run->key.isEmpty()) co_return;
    const SheetDescriptor& descriptor = *run->descriptor;
    auto source = makeSource(*run, run->fromBackstore);
    ReferenceConstraintEngine engine(source);

    for (const auto& [code, column] : descriptor.columns) {
        if (!column.isReferenceColumn() || code == descriptor.primaryKeyColumn) continue;
        const QString value = writeChecksCellOf(run->values, code);
        if (value.isEmpty()) continue;
        const std::optional<QString> storedValue = co_await source->field(run->sheet, run->key, code);
        const QString stored = storedValue.value_or(QString());
        const bool changed = value != stored;
        // Unchanged references are normally skipped, so an old mismatch does not block an
        // unrelated edit. With submittedScope set they are tested as well, but the dependent rows
        // further down are still visited for changed columns only.
        if (!changed && !run->options.submittedScope) continue;

        for (const auto& [otherCode, other] : descriptor.columns) {
            if (otherCode == code || !other.isReferenceColumn() || otherCode == descriptor.primaryKeyColumn) continue;
            QString otherValue;
            auto given = run->values.find(otherCode);
            if (given != run->values.end()) {
                otherValue = given->second;
            } else {
                const std::optional<QString> storedOther = co_await source->field(run->sheet, run->key, otherCode);
                otherValue = storedOther.value_or(QString());
            }
            if (otherValue.isEmpty()) continue;
            // One partner at a time goes to the engine, so a mismatch can be blamed on one column
            // and the exception can name both sides.
            RowValues partner;
            partner.insert({otherCode, otherValue});
            const QList<ReferenceConstraint> constraints = co_await engine.constraintsFor(run->sheet, code, partner);
            if (constraints.isEmpty()) continue;
            // A chain that cannot be followed from the value is not this write's conflict.
            if (co_await engine.matches(constraints, value, true)) continue;
            const QString valueLabel = co_await _referenceLabel(source, column.reference, value);
            const QString otherValueLabel = co_await _referenceLabel(source, other.reference, otherValue);
            throw StoreReferencePairConflictException(run->sheet, descriptor.label, code, otherCode, column.label,
                                                      other.label, valueLabel, otherValueLabel);
        }
        if (changed) {
            // The new source answers with the written value for this one cell, while the other
            // keeps giving the stored one. Together they provide the before and after that the
            // dependent check compares.
            auto after = makeSource(*run, run->fromBackstore, CellOverride{run->sheet, run->key, code, value});
            co_await _checkDependentConflicts(run->schema, run->sheet, code, after, source);
        }
    }
}

// Changing one cell can break rows that reach it through their own references, though those rows
// are not written. Every sheet of the schema is considered, and filters on the schema come before
// any row is read for the test. A pair is refused only if it held before the write and fails after
// it.
Task<void> WriteChecks::_checkDependentConflicts(std::shared_ptr<const MetaDatas> schema, QString changedSheet,
                                                 QString changedColumn, std::shared_ptr<RefDataSource> newSource,
                                                 std::shared_ptr<RefDataSource> oldSource) {
    ReferenceConstraintEngine newEngine(newSource);
    ReferenceConstraintEngine oldEngine(oldSource);
    const auto readsChangedCell = [&](const ConstraintPath& path) {
        return std::any_of(path.begin(), path.end(), [&](const ConstraintStep& step) {
            return step.sheet == changedSheet && step.column == changedColumn;
        });
    };

    for (const auto& [sheet, descriptor] : schema->descriptors) {
        // Every reference column, the key column included.
        QStringList references;
        for (const auto& [code, column] : descriptor.columns) {
            if (column.isReferenceColumn()) references << code;
        }
        // A mismatch needs two reference columns, so a sheet with fewer has nothing to test.
        if (references.size() < 2) continue;
        // A first filter: unless the changed sheet is in the lineage of at least one referenced
        // sheet, the cell cannot matter here and the pair paths need not be worked out.
        bool throughChanged = false;
        for (const QString& code : references) {
            const QString target = descriptor.columns.at(code).reference;
            const QStringList lineage = co_await newEngine.sharedAncestors(target, target);
            if (lineage.contains(changedSheet)) {
                throughChanged = true;
                break;
            }
        }
        if (!throughChanged) continue;

        // A pair whose paths never read the changed cell answers the same before and after the
        // write: a violation there existed before and is let pass. Only the other pairs are tested.
        QList<std::pair<qsizetype, qsizetype>> pairs;
        // Takes each pair once: three references give (0,1), (0,2) and (1,2). The numbers are
        // positions in references and also in the cells read below, since columnValues keeps the
        // order asked for.
        for (qsizetype j = 0; j < references.size(); ++j) {
            for (qsizetype k = j + 1; k < references.size(); ++k) {
                const auto topology = co_await newEngine.pairTopology(sheet, references[j], references[k]);
                if (topology && (readsChangedCell(topology->firstPath) || readsChangedCell(topology->secondPath))) {
                    pairs.append({j, k});
                }
            }
        }
        if (pairs.isEmpty()) continue;

        const QList<QStringList> cells = co_await newSource->columnValues(sheet, references);
        const qsizetype rowCount = cells.isEmpty() ? 0 : cells.first().size();
        // Value pairs already found sound: rows repeat them.
        QSet<QString> sound;
        for (qsizetype row = 0; row < rowCount; ++row) {
            for (const auto& [j, k] : pairs) {
                const QString& first = cells[j][row];
                const QString& second = cells[k][row];
                if (first.isEmpty() || second.isEmpty()) continue;
                // The column positions belong to the key because the same two values can agree for
                // one pair of columns and disagree for another.
                const QString seen = QString::number(j) + kNul + QString::number(k) + kNul + first + kNul + second;
                if (sound.contains(seen)) continue;
                RowValues partner;
                partner.insert({references[k], second});
                const auto after = co_await newEngine.constraintsFor(sheet, references[j], partner);
                const bool holdsAfter = after.isEmpty() || co_await newEngine.matches(after, first);
                bool heldBefore = true;
                if (!holdsAfter) {
                    // A row that was already inconsistent is not this write's doing.
                    const auto before = co_await oldEngine.constraintsFor(sheet, references[j], partner);
                    heldBefore = before.isEmpty() || co_await oldEngine.matches(before, first);
                }
                // Pairs that were already inconsistent are filed along with the good ones. The
                // verdict depends only on the two values and their columns, so later rows
                // repeating them would get the same answer.
                if (holdsAfter || !heldBefore) {
                    sound.insert(seen);
                    continue;
                }
                const PersistentColumnDescriptor& a = descriptor.columns.at(references[j]);
                const PersistentColumnDescriptor& b = descriptor.columns.at(references[k]);
                // Labels come from the old source, so the message shows the referenced rows as
                // they are stored, without the refused value.
                const QString firstLabel = co_await _referenceLabel(oldSource, a.reference, first);
                const QString secondLabel = co_await _referenceLabel(oldSource, b.reference, second);
                throw StoreReferencePairConflictException(sheet, descriptor.label, references[j], references[k],
                                                          a.label, b.label, firstLabel, secondLabel);
            }
        }
    }
}

// Refuses a batch when a row that stays behind references one of its keys through a column marked
// preventRemoveIfReferenced. Other reference columns are passed over here. It goes by the batch as
// given and does not extend it, so cascading removals must already be listed.
Task<void> WriteChecks::_checkRemoveReferencedConflicts(std::shared_ptr<Run> run) {
    const QList<ItemToRemove>& batch = run->options.removeBatch;
    if (batch.isEmpty()) co_return;
    OrderedMap<QString, QSet<QString>> removed;
    // Groups keys by sheet: the items (A, 1), (A, 2) and (B, 7) become A with {1, 2} and B with
    // {7}. The groups serve both as targets and, for the referencing sheet, as rows that no longer
    // count.
    for (const ItemToRemove& item : batch) removed[item.sheetName].insert(item.key);

    for (const auto& [sheet, descriptor] : run->schema->descriptors) {
        for (const auto& [code, column] : descriptor.columns) {
            if (!column.preventRemoveIfReferenced || column.reference.isEmpty()) continue;
            auto target = removed.find(column.reference);
            if (target == removed.end()) continue;
            const QSet<QString> targetKeys = target->second;
            auto own = removed.find(sheet);
            const QSet<QString> ownKeys = own == removed.end() ? QSet<QString>() : own->second;
            // The local rows as the store holds them loaded, when each has a key of its own: the
            // rows referencing a removed key are found through the column's index. The first in
            // sheet order is the one reported, as a pass over the rows would find it.
            std::shared_ptr<const SheetDatas> loaded;
            if (!run->fromBackstore) loaded = co_await store_->currentSheet(sheet);
            // Without the index, or when some rows do not have a key of their own, the slower scan
            // below decides instead.
            if (loaded && loaded->hasReferenceIndex(code) && loaded->keyCount() == loaded->datas.size()) {
                std::optional<std::pair<int, QString>> first;
                for (const QString& removedKey : targetKeys) {
                    if (removedKey.isEmpty()) continue;
                    const auto positions = loaded->referencingPositions(code, removedKey);
                    if (!positions) continue;
                    for (int position : *positions) {
                        // Relies on positions being in ascending order: once one is not before the
                        // best found, the later ones cannot be either. With 4 as the best so far,
                        // positions {2, 9} bring it down to 2, while {5, 9} stop at once.
                        if (first && first->first <= position) break;
                        const QString rowKey =
                            loaded->datas[position].text(descriptor.primaryKeyColumn).value_or(QString());
                        // Rows removed in the same batch never block each other.
                        if (ownKeys.contains(rowKey)) continue;
                        first = {position, removedKey};
                        break;
                    }
                }
                // What was found is kept as copies of the position and key, so the sheet can be
                // let go before throwing or moving on.
                loaded.reset();
                if (first)
                    throw StoreReferencedRecordException(column.reference, first->second, sheet, descriptor.label,
                                                         code);
                continue;
            }
            loaded.reset();
            // The memo, which _checkConstraints has made sure exists, is passed for each column,
            // so the columns of one sheet can share its rows. Queued writes are included unless
            // the run reads the service's rows.
            const QList<RawRow> rows =
                co_await store_->getDataCache(run->options.datasCache, sheet, !run->fromBackstore);
            for (const RawRow& row : rows) {
                const QString value = checkedCellOf(row, code);
                if (value.isEmpty() || !targetKeys.contains(value)) continue;
                // Rows removed in the same batch never block each other.
                if (ownKeys.contains(checkedCellOf(row, descriptor.primaryKeyColumn))) continue;
                throw StoreReferencedRecordException(column.reference, value, sheet, descriptor.label, code);
            }
        }
    }
}

// Finds the keys of the rows holding the tuple in one pass. The key column is asked for first, so
// cells[0] holds the keys and column c of the constraint is at cells[c + 1]; it also means there
// is at least one list to take the row count from. A key found on several rows is listed once.
Task<QStringList> WriteChecks::_tupleHolders(std::shared_ptr<RefDataSource> source, QString sheet, QString keyColumn,
                                             QStringList columns, QStringList tuple) {
    QStringList holders;
    QStringList asked = columns;
    asked.prepend(keyColumn);
    const QList<QStringList> cells = co_await source->columnValues(sheet, asked);
    const qsizetype rowCount = cells.first().size();
    for (qsizetype row = 0; row < rowCount; ++row) {
        bool holds = true;
        // The tuple has no empty member, so a row with one never holds it.
        for (qsizetype c = 0; c < tuple.size() && holds; ++c) holds = cells[c + 1][row] == tuple[c];
        if (holds && !holders.contains(cells[0][row])) holders << cells[0][row];
    }
    co_return holders;
}

// Does for all tuples of a sheet what _tupleHolders does for one, and must give the same holders.
// Rows 1 (a, b), 2 (a, b) and 3 (a, empty) produce a single entry, a and b, with keys 1 and 2. Row
// 3 is left out because incomplete tuples are not compared.
Task<UniqueTupleIndex> WriteChecks::_buildUniqueTupleIndex(std::shared_ptr<RefDataSource> source, QString sheet,
                                                           QString keyColumn, QStringList columns) {
    UniqueTupleIndex index;
    QStringList asked = columns;
    asked.prepend(keyColumn);
    const QList<QStringList> cells = co_await source->columnValues(sheet, asked);
    const qsizetype rowCount = cells.first().size();
    index.reserve(rowCount);
    QStringList tuple;
    for (qsizetype row = 0; row < rowCount; ++row) {
        tuple.clear();
        bool complete = true;
        // Starts at 1 to step over the key column and stops at the first empty member. The partly
        // filled tuple is then dropped and cleared for the next row.
        for (qsizetype c = 1; c < cells.size() && complete; ++c) {
            complete = !cells[c][row].isEmpty();
            tuple << cells[c][row];
        }
        if (!complete) continue;
        QStringList& keys = index[tuple.join(kNul)];
        if (!keys.contains(cells[0][row])) keys << cells[0][row];
    }
    co_return index;
}

// Labels match the columns by position, so tuple[i] must be the value of columns[i]. Reference
// members are shown by the label of the row they point at, the others as they are.
Task<QStringList> WriteChecks::_uniqueValueLabels(std::shared_ptr<RefDataSource> source,
                                                  std::shared_ptr<const SheetDescriptor> descriptor,
                                                  QStringList columns, QStringList tuple) {
    QStringList labels;
    for (qsizetype i = 0; i < columns.size(); ++i) {
        const PersistentColumnDescriptor* column = columnIn(*descriptor, columns[i]);
        if (column && column->isReferenceColumn()) {
            labels << co_await _referenceLabel(source, column->reference, tuple[i]);
        } else {
            labels << tuple[i];
        }
    }
    co_return labels;
}

// Falls back to the key itself whenever there is nothing better to show: an unknown sheet, no
// display columns, or display cells that are all missing or empty. Empty parts are dropped before
// joining, so "Blue", "" and "XL" give "Blue XL" with a single blank.
Task<QString> WriteChecks::_referenceLabel(std::shared_ptr<RefDataSource> source, QString sheet, QString key) {
    if (key.isEmpty()) co_return key;
    const auto descriptor = co_await source->descriptor(sheet);
    if (!descriptor || descriptor->refDisplayName.isEmpty()) co_return key;
    QStringList parts;
    for (const QString& column : descriptor->refDisplayName) {
        const std::optional<QString> shown = co_await source->field(sheet, key, column);
        const QString value = shown.value_or(QString());
        if (!value.isEmpty()) parts << value;
    }
    // One blank between parts, whatever separator the sheet shows its labels with.
    if (parts.isEmpty()) co_return key;
    co_return parts.join(QLatin1Char(' '));
}

// ---- the guard of the store's own writes ------------------------------------------------------

Task<void> RowWriteGuard::checkWrite(QString sheet, RowValues values, bool creating) {
    // Only creating is set, and the remaining options keep their defaults. The false passed below
    // selects the loaded local rows.
    ConstraintCheckOptions options;
    options.creating = creating;
    co_await checks_._checkConstraints(sheet, values, false, options);
}

// The memos serve only reads of the service's rows, so null ones are enough for this local lookup.
Task<bool> RowWriteGuard::keyExists(QString sheet, QString key) {
    const std::shared_ptr<RawRowsMemo> noMemo;
    const std::shared_ptr<RowsByKeyMemo> noKeyMemo;
    co_return co_await checks_._keyExists(sheet, key, false, noMemo, noKeyMemo);
}

Task<RemovalOutline> RowWriteGuard::planRemoval(std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                                bool withReferencesToClear) {
    auto plan = std::make_shared<RemovalPlan>();
    // An empty list differs from no list: it is the one sign the planner gets that references to
    // clear are wanted. The outline returned turns both into an empty list, so its reader cannot
    // tell "not asked" from "none found".
    if (withReferencesToClear) plan->referencesToClear = QList<ReferenceToClear>();
    // One memo for the plan and its check, so both judge the same rows.
    auto memo = newRawRowsMemo();
    // The cascade has to be worked out first, because the check that follows judges the full list
    // of items it puts in the plan. An exception from either step leaves the caller without an
    // outline.
    co_await planner_.prepareCascadeRemove(plan, metadatas, sheet, key, true, memo);
    co_await planner_.checkRemovePrevented(plan->items, true, memo);
    co_return RemovalOutline{plan->items, plan->referencesToClear.value_or(QList<ReferenceToClear>())};
}

}  // namespace gridlark
