/*
 * Turns "#" paths into a list of hops and walks these depth first over the rows of the sheets,
 * giving one combination for each complete chain of rows. Planning settles which sheet holds the
 * link column of each hop, and a cache can keep the plan while the sheets it was read from stay
 * the same. Running a request enters a combination into the variables and keeps it if the
 * expression is true. A request of a single backward hop has a shorter way that returns row
 * positions without evaluating the expression. Hop keys such as #A#B tie plan, combinations and
 * variables together.
 */
#include "filters/requests.h"

#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "errors/filter_exceptions.h"
#include "filters/sheet_access.h"
#include "filters/store_api.h"
#include "errors/store_exceptions.h"

#include <QRegularExpression>

#include <memory>

namespace gridlark {

namespace sa = sheet_access;

// The result points into subRequests, so a later push_back may invalidate it; planning uses it
// only as a yes or no.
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
    // A path without a bracket is its own key and skips the regular expression. Bracket text that
    // is not of the quoted form stays in the key.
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
    // "^([^\[]+)(?:\['([^']+)'\])?$": a name without "[", then optionally a bracket part.
    const qsizetype open = segment.indexOf(QLatin1Char('['));
    if (open < 0) return {segment, std::nullopt};
    const qsizetype n = segment.size();
    // The shortest bracket part, "['x']", has five characters; testing the length first also keeps
    // the indexes that follow in range. For "A['x']", open is 1 and n is 6, so the column is
    // mid(3, 1), "x".
    if (open == 0 || n - open < 5 || segment[open + 1] != QLatin1Char('\'') || segment[n - 2] != QLatin1Char('\'') ||
        segment[n - 1] != QLatin1Char(']'))
        return {segment, std::nullopt};
    const QString column = segment.mid(open + 2, n - open - 4);
    // A quote inside the column breaks the pattern, and the whole segment is then taken as the
    // sheet code.
    if (column.contains(QLatin1Char('\''))) return {segment, std::nullopt};
    return {segment.left(open), column};
}

namespace {

// The sheets of a request are read through the variables' memory of them when the request runs
// on the variables' own store.
struct SheetReader {
    StoreApi& store;
    const EvalVariables& variables;
    RequestPlanCache* record = nullptr;  // notes each sheet read
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& code) const {
        auto sheet = &store == variables.store ? variables.sheetDatas(code) : store.getSheetDatas(code);
        // The cache holds weak pointers, so remembering a plan does not keep its sheets alive. A
        // sheet read for several hops is listed several times.
        if (record) record->sheets.emplace_back(code, sheet);
        return sheet;
    }
};

JoinedRequest buildPlan(const QStringList& references, const SheetReader& reader, const EvalVariables& variables);

// Without a named column, the link must be unique over both directions together. One forward link
// gives a hop that reads the column in "from", one backward link a hop that reads it in "target";
// none raises unreachable, and two or more raise ambiguous. If both ends are the same sheet, a
// Reference column pointing back to it counts once in each direction, so such a hop has to name
// its column.
void addDetectedHop(JoinedRequest& request, const QString& key, const QString& from, const QString& target,
                    const SheetReader& store) {
    // Each sheet is held while its columns are read: a store may hand out sheets it does not keep.
    const auto fromSheet = store.getSheetDatas(from);
    const auto targetSheet = store.getSheetDatas(target);
    QStringList forward, backward;
    for (const auto& [code, column] : sa::columns(*fromSheet))
        if (column.type == ColumnType::Reference && column.reference == target) forward << code;
    for (const auto& [code, column] : sa::columns(*targetSheet))
        if (column.reference == from) backward << code;
    if (forward.size() + backward.size() > 1) throw FilterAmbiguousRelationShip(from, target, forward + backward);
    if (forward.size() == 1)
        request.subRequests.push_back({key, from, forward.first()});
    else if (backward.size() == 1)
        request.subRequests.push_back({key, target, backward.first()});
    else
        throw FilterUnreachableRelationShip(from, target);
}

// The target sheet is tried first, so a column code that links in both directions gives a backward
// hop. The "from" sheet is read, and noted for the cache, only when the target does not settle the
// matter; a plan that never looked at it cannot depend on it.
void addExplicitHop(JoinedRequest& request, const QString& key, const QString& from, const QString& target,
                    const QString& column, const SheetReader& store) {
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
    throw FilterInvalidExplicitColumn(target, column, from);
}

// A reached row: its sheet (kept alive while the row is used) and the row.
struct RowRef {
    std::shared_ptr<const SheetDatas> sheet;
    const SheetRow* row = nullptr;
};

// A depth-first walk: visit() finds the rows of one hop, and reach() adds each to the chain and
// visits the next hop. Rows multiply along the way: three rows at the first hop with two each at
// the second give six combinations. The request and the variables must outlive the object, which
// serves one run, since run() moves the results out.
class Enumeration {
public:
    Enumeration(const JoinedRequest& request, const EvalVariables& variables, std::shared_ptr<const SheetDatas> current)
        : request_(request), variables_(variables), current_(std::move(current)) {}

    std::vector<RequestCombination> run() {
        // A request without hops gives no combinations, and the test keeps visit() from indexing
        // an empty list.
        if (!request_.subRequests.empty()) visit(0);
        return std::move(results_);
    }

private:
    const JoinedRequest& request_;
    const EvalVariables& variables_;
    std::shared_ptr<const SheetDatas> current_;
    RequestCombination cells_;
    // Kept in step with cells_: both are stacks of the hops of the present chain, pushed and
    // popped together in reach().
    std::vector<std::pair<QString, RowRef>> rows_;
    std::vector<RequestCombination> results_;

    const RowRef* rowAt(const QString& key) const {
        for (const auto& [k, r] : rows_)
            if (k == key) return &r;
        return nullptr;
    }

    // Adds the combination completed by `cell`, or records its row and goes one hop further.
    void reach(size_t depth, const QString& key, RequestResultCell cell, RowRef row) {
        // At the last hop the row itself is not needed, since nothing goes further from it. That
        // is why visit() may pass an empty RowRef there.
        if (depth + 1 == request_.subRequests.size()) {
            RequestCombination& done = results_.emplace_back();
            done.reserve(cells_.size() + 1);
            done.insert(done.end(), cells_.begin(), cells_.end());
            done.emplace_back(key, std::move(cell));
            return;
        }
        cells_.emplace_back(key, std::move(cell));
        rows_.emplace_back(key, std::move(row));
        visit(depth + 1);
        // Takes the hop off again, so that the next row at this depth starts from the same earlier
        // chain.
        rows_.pop_back();
        cells_.pop_back();
    }

    void visit(size_t depth) {
        const JoinedSubRequest& hop = request_.subRequests[depth];
        const QString& key = hop.key;
        const QString target = hop.targetSheet();
        std::optional<QString> startKey;
        QString previousKey;
        if (depth > 0) {
            // A later hop starts from the path it extends: "#A#B" gives "#A". So #A#B and #A#C
            // share the row of #A, while #C after #A gives an empty key and raises.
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
                        auto sheet = variables_.sheetDatas(cell.sheet);
                        if (const SheetRow* row = sa::row(*sheet, cell)) reach(depth, key, cell, {sheet, row});
                    }
                    // Returns even if the folded row was not found in its sheet: the hop then
                    // reaches nothing instead of going on to the linked rows.
                    return;
                }
            }
            // The current row is known through the variables, by the value of its primary key
            // column. If that value is not text, there is no start key and the hop reaches
            // nothing.
            EvalVariables::Lookup own = variables_.find(sa::primaryKeyColumn(*current_));
            if (EvalValue value = own.value(); value.isText()) startKey = value.asText();
        }
        if (!startKey) return;

        if (hop.isBackward()) {
            auto sheet = variables_.sheetDatas(target);
            const QString& primaryKey = sa::primaryKeyColumn(*sheet);
            // The hash and position of the key column are the same for all rows of the sheet, so
            // they are worked out once before the loop.
            const size_t keyHash = QStringHasher()(primaryKey);
            const std::ptrdiff_t keyPosition = sa::positionOf(*sheet, primaryKey, keyHash);
            for (const SheetRow* row : sa::referencingRows(*sheet, hop.explicitColumn, *startKey)) {
                auto rowKey = sa::raw(*row, primaryKey, keyHash, keyPosition);
                // A row without a primary key value is skipped, since the reached cell is
                // identified by that key.
                if (!rowKey) continue;
                reach(depth, key, sa::reached(target, *rowKey, sheet, row), {sheet, row});
            }
            return;
        }
        // A forward hop reaches at most one row, the one whose key the link column holds. A start
        // row that is not found, a link without a value, or a key that the target sheet lacks ends
        // the chain without a combination.
        const SheetRow* start = nullptr;
        if (depth == 0)
            start = sa::row(*current_, *startKey);
        else if (const RowRef* r = rowAt(previousKey))
            start = r->row;
        if (!start) return;
        auto link = sa::raw(*start, hop.explicitColumn);
        if (!link) return;
        auto sheet = variables_.sheetDatas(target);
        if (const SheetRow* row = sa::row(*sheet, *link))
            reach(depth, key, sa::reached(target, *link, sheet, row), {sheet, row});
    }
};

}  // namespace

JoinedRequest RequestsMgr::buildJoinedRequest(const QStringList& references, StoreApi& store,
                                              const EvalVariables& variables) {
    return buildPlan(references, SheetReader{store, variables}, variables);
}

// The paths are not compared with those of the cached plan, so a cache must serve one expression
// only.
JoinedRequest RequestsMgr::buildJoinedRequest(const QStringList& references, const EvalVariables& variables,
                                              RequestPlanCache& cache) {
    if (!variables.store) throw RequestException(QStringLiteral("No store to run the request on"));
    if (cache.request && cache.currentSheet == variables.currentSheet) {
        bool same = true;
        for (const auto& [code, sheet] : cache.sheets) {
            auto known = sheet.lock();
            // Sheets are compared by identity: a sheet that has gone, or another object for the
            // same code, forces a new plan. The locked pointer keeps the old sheet alive during
            // the comparison, so a new one cannot share its address.
            if (!known || variables.sheetDatas(code) != known) {
                same = false;
                break;
            }
        }
        if (same) return *cache.request;
    }
    // Cleared before planning, because planning may raise: the cache then holds no plan and the
    // next call starts afresh. The sheet list must be emptied too, as the reader appends to it.
    cache.request.reset();
    cache.sheets.clear();
    cache.currentSheet = variables.currentSheet;
    JoinedRequest request = buildPlan(references, SheetReader{*variables.store, variables, &cache}, variables);
    cache.request = request;
    return request;
}

namespace {

JoinedRequest buildPlan(const QStringList& references, const SheetReader& reader, const EvalVariables& variables) {
    JoinedRequest request;
    const QString first = variables.currentSheet.value_or(QString());
    for (const QString& reference : references) {
        // The leading "#" is dropped so that the split gives no empty first segment: "#A['x']#B"
        // becomes "A['x']" and "B", with the running keys #A and #A#B.
        const QStringList segments = reference.mid(1).split(QLatin1Char('#'));
        QString runningKey;
        std::optional<QString> previous;
        for (const QString& segment : segments) {
            RequestsMgr::TableEntry entry = RequestsMgr::parseTableEntry(segment);
            runningKey += QLatin1Char('#') + entry.tableName;
            // A prefix shared by several paths is planned once, so the first mention of a key
            // decides its link column. It also puts each hop after the one it extends, as the
            // enumeration requires.
            if (!request.find(runningKey)) {
                const QString from = previous.value_or(first);
                if (entry.explicitColumn)
                    addExplicitHop(request, runningKey, from, entry.tableName, *entry.explicitColumn, reader);
                else
                    addDetectedHop(request, runningKey, from, entry.tableName, reader);
            }
            // Set even when the hop was already planned, since the next segment starts from this
            // sheet either way.
            previous = entry.tableName;
        }
    }
    return request;
}

}  // namespace

namespace {

// A request that only joins paths: "P = P", possibly joined by AND, for "#" paths P. A reached
// value always equals itself, so such a request is true for every combination unless reading a
// path raises, which depends on the sheets and columns read, the same for every combination.
bool joinsOnly(const Expression& e) {
    if (auto* b = dynamic_cast<const Binary*>(&e))
        return b->op() == QLatin1String("AND") && joinsOnly(*b->left()) && joinsOnly(*b->right());
    if (auto* eq = dynamic_cast<const EqualsBinary*>(&e)) {
        auto* l = dynamic_cast<const Variable*>(eq->left());
        auto* r = dynamic_cast<const Variable*>(eq->right());
        return l && r && l->name() == r->name() && l->name().startsWith(QLatin1Char('#'));
    }
    return false;
}

void enter(EvalVariables& variables, const RequestCombination& combination) {
    // All combinations of a request have the same keys, so entering one replaces every cell of the
    // one before.
    for (const auto& [key, cell] : combination) variables.entries.insert(key, EvalValue::cell(cell));
}

}  // namespace

// Only the paths of the expression are used: its condition is not evaluated, so the positions are
// not filtered by it.
std::optional<RequestsMgr::BackwardRows> RequestsMgr::reachBackward(const Expression& expression,
                                                                    EvalVariables& variables, RequestPlanCache& cache) {
    if (!variables.store) throw RequestException(QStringLiteral("No store to run the request on"));
    if (variables.aggregateRowContext) return std::nullopt;  // the hop's row may come from the fold
    auto current = variables.sheetDatas(variables.currentSheet.value_or(QString()));
    if (!cache.referencesKnown) {
        cache.references = collectTableReferences(expression);
        cache.referencesKnown = true;
    }
    const JoinedRequest request = buildJoinedRequest(cache.references, variables, cache);
    if (request.subRequests.size() != 1 || !request.subRequests.front().isBackward()) return std::nullopt;
    const JoinedSubRequest& hop = request.subRequests.front();
    BackwardRows reached{hop.key, hop.targetSheet(), hop.explicitColumn, nullptr, std::nullopt, {}};
    const EvalValue own = variables.find(sa::primaryKeyColumn(*current)).value();
    // Without a text key the request is still of the right form but reaches nothing: the answer is
    // an empty set of rows with a null sheet, not nullopt.
    if (!own.isText()) return reached;
    reached.sheet = variables.sheetDatas(reached.sheetCode);
    // The reference index holds the positions already, in sheet order: they are read in place.
    reached.indexed = reached.sheet->referencingPositions(hop.explicitColumn, own.asText());
    // An index answer is final even when it is empty; the scan runs only if the sheet gave no
    // answer from an index.
    if (reached.indexed) return reached;
    const SheetRow* first = reached.sheet->datas.constData();
    for (const SheetRow* row : sa::referencingRows(*reached.sheet, hop.explicitColumn, own.asText())) {
        // The scanned rows are pointers into the sheet's contiguous row array, so their distance
        // from its first element is the position: a row two elements on gives 2.
        reached.scanned.append(int(row - first));
    }
    return reached;
}

std::vector<RequestCombination> RequestsMgr::executeRequest(Expression& expression, EvalVariables& variables,
                                                            RequestPlanCache* cache) {
    if (!variables.store) throw RequestException(QStringLiteral("No store to run the request on"));
    StoreApi& store = *variables.store;
    auto current = variables.sheetDatas(variables.currentSheet.value_or(QString()));
    JoinedRequest request;
    if (cache) {
        if (!cache->referencesKnown) {
            cache->references = collectTableReferences(expression);
            cache->referencesKnown = true;
        }
        request = buildJoinedRequest(cache->references, variables, *cache);
    } else {
        request = buildJoinedRequest(collectTableReferences(expression), store, variables);
    }
    // The enumeration must be finished before the first check, because it reads the variables into
    // which check() writes.
    std::vector<RequestCombination> combinations = Enumeration(request, variables, current).run();
    auto check = [&](const RequestCombination& combination) {
        enter(variables, combination);
        EvalValue v = expression.eval(variables);
        // A result that is not a boolean raises instead of counting as false, so a malformed
        // condition does not pass for one without matches.
        if (!v.isBool())
            throw RequestException(QStringLiteral("The condition of a request must be true or false: ") +
                                   expression.toString());
        return v.asBool();
    };
    // A join is checked on its first combination only (the others give the same outcome); the
    // variables are left holding the last combination, as a full run leaves them.
    if (!combinations.empty() && joinsOnly(expression) && check(combinations.front())) {
        enter(variables, combinations.back());
        return combinations;
    }
    std::vector<RequestCombination> kept;
    for (auto& combination : combinations)
        if (check(combination)) kept.push_back(std::move(combination));
    return kept;
}

}  // namespace gridlark
