#include "store/async/cascade_planner.h"

#include "store/async/write_checks.h"
#include "store/files/file_update.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "platform/logger.h"

#include <algorithm>
#include <vector>

namespace gridlark {

namespace {

QString cascadeCellOf(const RawRow& row, const QString& column) {
    auto it = row.find(column);
    return it == row.end() ? QString() : it->second;
}

const SheetDescriptor* descriptorIn(const std::shared_ptr<const MetaDatas>& schema, const QString& sheet) {
    if (!schema) return nullptr;
    auto it = schema->descriptors.find(sheet);
    return it == schema->descriptors.end() ? nullptr : &it->second;
}

// Positions of the rows by their value in `column`, built on first use. One chain of positions
// per value rather than one list each: a key column has as many values as rows.
const RemovalPlan::RowIndex& rowIndex(RemovalPlan& plan, const QString& sheet, const QString& column, bool withQueue,
                                      const QList<RawRow>& rows) {
    const QString name = sheet + QChar(u'\0') + column + (withQueue ? QLatin1Char('q') : QLatin1Char('s'));
    auto known = plan.rowIndexes.constFind(name);
    if (known != plan.rowIndexes.constEnd()) return *known;
    RemovalPlan::RowIndex index;
    index.last.reserve(rows.size());
    index.previous.resize(size_t(rows.size()), -1);
    const size_t hash = QStringHasher()(column);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        auto cell = rows[i].find(column, hash);
        const qsizetype known = index.last.size();
        qsizetype& slot = index.last[cell == rows[i].end() ? QString() : cell->second];
        if (index.last.size() == known) index.previous[size_t(i)] = slot;
        slot = i;
    }
    return *plan.rowIndexes.insert(name, std::move(index));
}

}  // namespace

QList<qsizetype> RemovalPlan::RowIndex::positionsOf(const QString& value) const {
    QList<qsizetype> positions;
    for (qsizetype at = last.value(value, -1); at >= 0; at = previous[size_t(at)]) positions.append(at);
    std::reverse(positions.begin(), positions.end());
    return positions;
}

// What planning a row leads to: another row to plan, or a reference to clear.
struct CascadePlanner::Step {
    QString sheet;
    QString key;
    std::optional<ReferenceToClear> clear;
};

Task<void> CascadePlanner::prepareCascadeRemove(std::shared_ptr<RemovalPlan> plan,
                                                std::shared_ptr<const MetaDatas> metadatas, QString sheet, QString key,
                                                bool withQueue, std::shared_ptr<RawRowsMemo> memo) {
    if (!memo) memo = newRawRowsMemo();
    if (!metadatas) metadatas = std::make_shared<const MetaDatas>();
    // Depth first with a stack of its own rather than recursion: a long chain of cascading rows
    // must not exhaust the call stack.
    struct Frame {
        QList<Step> steps;
        qsizetype next = 0;
    };
    std::vector<Frame> stack;
    auto first = co_await planRow(plan, metadatas, sheet, key, withQueue, memo);
    if (first) stack.push_back(Frame{std::move(*first)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.steps.size()) {
            stack.pop_back();
            continue;
        }
        const Step step = top.steps[top.next++];
        if (step.clear) {
            plan->referencesToClear->append(*step.clear);
            continue;
        }
        auto steps = co_await planRow(plan, metadatas, step.sheet, step.key, withQueue, memo);
        if (steps) stack.push_back(Frame{std::move(*steps)});
    }
}

Task<std::optional<QList<CascadePlanner::Step>>> CascadePlanner::planRow(std::shared_ptr<RemovalPlan> plan,
                                                                         std::shared_ptr<const MetaDatas> metadatas,
                                                                         QString sheet, QString key, bool withQueue,
                                                                         std::shared_ptr<RawRowsMemo> memo) {
    // A row reached through several paths, or again through a cycle, is planned once.
    const QString visit = sheet + QLatin1Char(' ') + key;
    if (plan->visited.contains(visit)) co_return std::nullopt;
    plan->visited.insert(visit);

    const std::shared_ptr<const MetaDatas> cached = store_->cachedMetadatas();
    const SheetDescriptor* given = descriptorIn(metadatas, sheet);
    if (!given) throw StoreSheetException(sheet);
    const QString keyColumn = given->primaryKeyColumn;

    // The local rows as the store holds them loaded answer through their indexes: a removal from
    // a long sheet then never makes every row of it plain. An empty key, which rows without a
    // key cell match, is looked for among the plain rows.
    std::shared_ptr<const SheetDatas> loaded;
    if (withQueue && !key.isEmpty()) loaded = co_await store_->currentSheet(sheet);
    QList<RawRow> rows;
    std::optional<qsizetype> found;
    if (loaded) {
        if (const std::optional<int> at = loaded->getIndiceByPrimaryKey(key)) found = *at;
    } else {
        rows = co_await store_->getDataCache(memo, sheet, withQueue);
        // The last row with that key, as the key indexes of a sheet do.
        found = lastPositionOfKey(*plan, sheet, keyColumn, withQueue, rows, key);
    }
    if (!found) {
        co_await logQueue(keyColumn);
        const SheetDescriptor* known = descriptorIn(cached, sheet);
        throw StoreRecordException(sheet, key, known ? std::optional<QString>(known->label) : std::nullopt);
    }
    const qsizetype position = *found;
    // Read without detaching: the memo shares the list.
    const RawRow row = loaded ? rawRowOf(loaded->datas[position]) : rows.at(position);
    loaded.reset();
    rows = {};
    plan->items.append(ItemToRemove{sheet, cascadeCellOf(row, keyColumn), int(position), int(position + 1)});

    const SheetDescriptor* stored = descriptorIn(cached, sheet);
    if (!stored) throw StoreSheetException(sheet);
    for (const auto& [code, column] : stored->columns) {
        if (column.type != ColumnType::Picture && column.type != ColumnType::Document) continue;
        auto cell = row.find(code);
        plan->media.append(cell == row.end() ? std::nullopt : std::optional<QString>(cell->second));
    }

    QList<Step> steps;
    for (const auto& [referencing, descriptor] : metadatas->descriptors) {
        const QString& referencingKey = descriptor.primaryKeyColumn;
        for (const auto& [code, column] : descriptor.columns) {
            if (column.reference != sheet) continue;
            const bool clears = !column.cascadeDelete && column.clearReferenceOnDelete && plan->referencesToClear;
            // Other referencing rows keep their reference, unless the check refuses the removal.
            if (!column.cascadeDelete && !clears) continue;
            // The keys of the rows holding the removed key in that column, in row order.
            QStringList holding;
            std::shared_ptr<const SheetDatas> holders;
            if (withQueue && !key.isEmpty()) holders = co_await store_->currentSheet(referencing);
            if (holders && holders->hasReferenceIndex(code)) {
                // Rows without a key are not in the index; they are passed over below anyway.
                if (const auto positions = holders->referencingPositions(code, key)) {
                    for (int i : *positions) holding << holders->datas[i].text(referencingKey).value_or(QString());
                }
            } else {
                holders.reset();
                const QList<RawRow> candidates = co_await store_->getDataCache(memo, referencing, withQueue);
                for (qsizetype i : positionsIn(*plan, referencing, code, withQueue, candidates, key))
                    holding << cascadeCellOf(candidates[i], referencingKey);
            }
            holders.reset();
            for (const QString& candidateKey : std::as_const(holding)) {
                if (candidateKey.isEmpty()) continue;
                if (column.cascadeDelete)
                    steps.append(Step{referencing, candidateKey, std::nullopt});
                else
                    steps.append(Step{{}, {}, ReferenceToClear{referencing, candidateKey, code, key}});
            }
        }
    }
    co_return steps;
}

QList<qsizetype> CascadePlanner::positionsIn(RemovalPlan& plan, const QString& sheet, const QString& column,
                                             bool withQueue, const QList<RawRow>& rows, const QString& value) const {
    // The store's key indexes answer for its local rows without a pass over the sheet.
    if (withQueue) {
        if (auto known = store_->knownPositions(rows, sheet, column, value)) return *known;
    }
    return rowIndex(plan, sheet, column, withQueue, rows).positionsOf(value);
}

std::optional<qsizetype> CascadePlanner::lastPositionOfKey(RemovalPlan& plan, const QString& sheet,
                                                           const QString& keyColumn, bool withQueue,
                                                           const QList<RawRow>& rows, const QString& key) const {
    // The service's rows kept through a pass know where each key last is: a removal then costs
    // no pass over the sheet. Rows without a key cell are not among them, so an empty key, which
    // such rows match, is looked for the long way.
    if (!withQueue && !key.isEmpty()) {
        if (const auto kept = store_->knownKeyPositions(rows, sheet)) {
            auto at = kept->constFind(key);
            if (at == kept->constEnd()) return std::nullopt;
            return *at;
        }
    }
    const QList<qsizetype> withKey = positionsIn(plan, sheet, keyColumn, withQueue, rows, key);
    if (withKey.isEmpty()) return std::nullopt;
    return withKey.last();
}

Task<void> CascadePlanner::logQueue(QString keyColumn) {
    const QList<FileUpdate> queue = co_await store_->loadSheetUpdates();
    for (const FileUpdate& update : queue) {
        auto value = update.datas.find(keyColumn);
        Logger::debug(update.action + QLatin1Char(' ') + (value == update.datas.end() ? QString() : value->second));
    }
}

Task<void> CascadePlanner::checkRemovePrevented(QList<ItemToRemove> items, bool withQueue,
                                                std::shared_ptr<RawRowsMemo> memo) {
    if (items.isEmpty()) co_return;
    ConstraintCheckOptions options;
    options.operation = ConstraintOperation::remove;
    options.removeBatch = items;
    options.datasCache = std::move(memo);
    const RowValues noRow;
    co_await checks_->_checkConstraints(items.first().sheetName, noRow, !withQueue, std::move(options));
}

}  // namespace gridlark
