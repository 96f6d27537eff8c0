#include "filters/requests.h"

#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/filter_exceptions.h"
#include "filters/sheet_access.h"
#include "filters/store_api.h"
#include "store/front/store_exceptions.h"

#include <QRegularExpression>

#include <memory>

namespace gridlark {

namespace sa = sheet_access;

const JoinedSubRequest* JoinedRequest::find(const QString& key) const {
    for (const auto& s : subRequests)
        if (s.key == key) return &s;
    return nullptr;
}

const RequestResultCell* findCell(const RequestCombination& combination, const QString& key) {
    for (const auto& [k, cell] : combination)
        if (k == key) return &cell;
    return nullptr;
}

QString pathKeyOf(const QString& path) {
    if (!path.contains(QLatin1Char('['))) return path;
    static const QRegularExpression bracketNotation(QStringLiteral("\\['[^']*'\\]"));
    QString key = path;
    key.remove(bracketNotation);
    return key;
}

QStringList RequestsMgr::collectTableReferences(const Expression& expression) {
    QStringList refs;
    expression.collectTableReferences(refs);
    return refs;
}

RequestsMgr::TableEntry RequestsMgr::parseTableEntry(const QString& segment) {
    static const QRegularExpression entry(QStringLiteral("^([^\\[]+)(?:\\['([^']+)'\\])?$"));
    auto m = entry.match(segment);
    if (!m.hasMatch()) return {segment, std::nullopt};
    TableEntry e{m.captured(1), std::nullopt};
    if (m.hasCaptured(2)) e.explicitColumn = m.captured(2);
    return e;
}

namespace {

void addDetectedHop(JoinedRequest& request, const QString& key, const QString& from, const QString& target,
                    StoreApi& store) {
    // Each sheet is held while its columns are read: a store may hand out sheets it does not keep.
    const auto fromSheet = store.getSheetDatas(from);
    const auto targetSheet = store.getSheetDatas(target);
    QStringList forward, backward;
    for (const auto& [code, column] : sa::columns(*fromSheet))
        if (column.type == ColumnType::Reference && column.reference == target) forward << code;
    for (const auto& [code, column] : sa::columns(*targetSheet))
        if (column.reference == from) backward << code;
    if (forward.size() + backward.size() > 1) throw FilterAmbiguousRelationShip(from, target, forward + backward);
    if (forward.size() == 1) request.subRequests.push_back({key, from, forward.first()});
    else if (backward.size() == 1) request.subRequests.push_back({key, target, backward.first()});
    else throw FilterUnreachableRelationShip(from, target);
}

void addExplicitHop(JoinedRequest& request, const QString& key, const QString& from, const QString& target,
                    const QString& column, StoreApi& store) {
    const auto targetSheet = store.getSheetDatas(target);
    const auto& targetColumns = sa::columns(*targetSheet);
    if (auto it = targetColumns.find(column); it != targetColumns.end() && it->second.reference == from) {
        request.subRequests.push_back({key, target, column});
        return;
    }
    const auto fromSheet = store.getSheetDatas(from);
    const auto& fromColumns = sa::columns(*fromSheet);
    if (auto it = fromColumns.find(column); it != fromColumns.end() && it->second.reference == target) {
        request.subRequests.push_back({key, from, column});
        return;
    }
    throw FilterInvalidColumnSpecification(target, column, from);
}

// A reached row: its sheet (kept alive while the row is used) and the row.
struct RowRef {
    std::shared_ptr<const SheetDatas> sheet;
    const SheetRow* row = nullptr;
};

class Enumeration {
public:
    Enumeration(const JoinedRequest& request, StoreApi& store, const EvalVariables& variables,
                std::shared_ptr<const SheetDatas> current)
        : request_(request), store_(store), variables_(variables), current_(std::move(current)) {}

    std::vector<RequestCombination> run() {
        if (!request_.subRequests.empty()) visit(0);
        return std::move(results_);
    }

private:
    const JoinedRequest& request_;
    StoreApi& store_;
    const EvalVariables& variables_;
    std::shared_ptr<const SheetDatas> current_;
    RequestCombination cells_;
    std::vector<std::pair<QString, RowRef>> rows_;
    std::vector<RequestCombination> results_;

    const RowRef* rowAt(const QString& key) const {
        for (const auto& [k, r] : rows_)
            if (k == key) return &r;
        return nullptr;
    }

    // Adds the combination completed by `cell`, or records its row and goes one hop further.
    void reach(size_t depth, const QString& key, RequestResultCell cell, RowRef row) {
        cells_.emplace_back(key, std::move(cell));
        if (depth + 1 == request_.subRequests.size()) {
            results_.push_back(cells_);
        } else {
            rows_.emplace_back(key, std::move(row));
            visit(depth + 1);
            rows_.pop_back();
        }
        cells_.pop_back();
    }

    void visit(size_t depth) {
        const JoinedSubRequest& hop = request_.subRequests[depth];
        const QString& key = hop.key;
        const QString target = hop.targetSheet();
        std::optional<QString> startKey;
        QString previousKey;
        if (depth > 0) {
            previousKey = key.left(key.lastIndexOf(QLatin1Char('#')));
            const RequestResultCell* start = findCell(cells_, previousKey);
            if (!start)
                throw RequestException(QStringLiteral("The path ") + key +
                                       QStringLiteral(" does not extend an earlier path of the same request"));
            startKey = start->key;
        } else {
            if (variables_.aggregateRowContext) {
                auto it = variables_.entries.constFind(key);
                if (it != variables_.entries.constEnd() && it->isCell()) {
                    // Inside an aggregate's condition: the folded row is this hop's row.
                    RequestResultCell cell = it->asCell();
                    if (depth + 1 == request_.subRequests.size()) {
                        reach(depth, key, cell, {});
                    } else {
                        auto sheet = store_.getSheetDatas(cell.sheet);
                        if (const SheetRow* row = sa::row(*sheet, cell.key)) reach(depth, key, cell, {sheet, row});
                    }
                    return;
                }
            }
            auto it = variables_.entries.constFind(sa::primaryKeyColumn(*current_));
            if (it != variables_.entries.constEnd() && it->isText()) startKey = it->asText();
        }
        if (!startKey) return;

        if (hop.isBackward()) {
            auto sheet = store_.getSheetDatas(target);
            const QString& primaryKey = sa::primaryKeyColumn(*sheet);
            for (const SheetRow* row : sa::referencingRows(*sheet, hop.explicitColumn, *startKey)) {
                auto rowKey = sa::raw(*row, primaryKey);
                if (!rowKey) continue;
                reach(depth, key, RequestResultCell{target, *rowKey}, {sheet, row});
            }
            return;
        }
        const SheetRow* start = nullptr;
        if (depth == 0) start = sa::row(*current_, *startKey);
        else if (const RowRef* r = rowAt(previousKey)) start = r->row;
        if (!start) return;
        auto link = sa::raw(*start, hop.explicitColumn);
        if (!link) return;
        auto sheet = store_.getSheetDatas(target);
        if (const SheetRow* row = sa::row(*sheet, *link)) reach(depth, key, RequestResultCell{target, *link}, {sheet, row});
    }
};

}  // namespace

JoinedRequest RequestsMgr::buildJoinedRequest(const QStringList& references, StoreApi& store,
                                              const EvalVariables& variables) {
    JoinedRequest request;
    const QString first = variables.currentSheet.value_or(QString());
    for (const QString& reference : references) {
        const QStringList segments = reference.mid(1).split(QLatin1Char('#'));
        QString runningKey;
        std::optional<QString> previous;
        for (const QString& segment : segments) {
            TableEntry entry = parseTableEntry(segment);
            runningKey += QLatin1Char('#') + entry.tableName;
            if (!request.find(runningKey)) {
                const QString from = previous.value_or(first);
                if (entry.explicitColumn)
                    addExplicitHop(request, runningKey, from, entry.tableName, *entry.explicitColumn, store);
                else
                    addDetectedHop(request, runningKey, from, entry.tableName, store);
            }
            previous = entry.tableName;
        }
    }
    return request;
}

std::vector<RequestCombination> RequestsMgr::executeRequest(Expression& expression, EvalVariables& variables) {
    if (!variables.store) throw RequestException(QStringLiteral("No store to run the request on"));
    StoreApi& store = *variables.store;
    auto current = store.getSheetDatas(variables.currentSheet.value_or(QString()));
    JoinedRequest request = buildJoinedRequest(collectTableReferences(expression), store, variables);
    std::vector<RequestCombination> combinations = Enumeration(request, store, variables, current).run();
    std::vector<RequestCombination> kept;
    for (auto& combination : combinations) {
        for (const auto& [key, cell] : combination) variables.entries.insert(key, EvalValue::cell(cell));
        EvalValue v = expression.eval(variables);
        if (!v.isBool())
            throw RequestException(QStringLiteral("The condition of a request must be true or false: ") +
                                   expression.toString());
        if (v.asBool()) kept.push_back(std::move(combination));
    }
    return kept;
}

}  // namespace gridlark
