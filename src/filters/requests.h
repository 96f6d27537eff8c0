#pragma once
// Cross-sheet requests: the rows that "#" paths reach from the current row, through reference
// columns in either direction. A path is one or more segments "#" + sheet code, each with an
// optional "['column']" naming the link column of that hop; a hop's key is "#" and the sheet
// codes up to it joined with "#" (#A['x']#B has the hop keys #A and #A#B).
#include "model/eval_value.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace gridlark {

class Expression;
class SheetDatas;
class StoreApi;
struct EvalVariables;

struct JoinedSubRequest {
    QString key;             // the hop's path key
    QString tableName;       // the sheet that holds the link column
    QString explicitColumn;  // the link column
    // The hop's target sheet: the text after the last "#" of its key.
    QString targetSheet() const { return key.mid(key.lastIndexOf(QLatin1Char('#')) + 1); }
    // Backward when the link column belongs to the target sheet.
    bool isBackward() const { return tableName == targetSheet(); }
};

struct JoinedRequest {
    std::vector<JoinedSubRequest> subRequests;
    const JoinedSubRequest* find(const QString& key) const;
};

// One combination of reached rows: path key -> cell, one entry per hop, in hop order.
using RequestCombination = std::vector<std::pair<QString, RequestResultCell>>;
const RequestResultCell* findCell(const RequestCombination& combination, const QString& key);

// What a node keeps between runs of its request: the paths it uses and the plan, reused while
// the current sheet and the rows of every sheet the plan was read from stay the same.
struct RequestPlanCache {
    bool referencesKnown = false;
    QStringList references;
    std::optional<QString> currentSheet;
    std::vector<std::pair<QString, std::weak_ptr<const SheetDatas>>> sheets;
    std::optional<JoinedRequest> request;
};

class RequestsMgr {
public:
    // The paths that the expression uses, in order of first use.
    static QStringList collectTableReferences(const Expression& expression);
    // Plans the hops of the paths from the current sheet; raises FilterAmbiguousRelationShip,
    // FilterUnreachableRelationShip or FilterInvalidExplicitColumn.
    JoinedRequest buildJoinedRequest(const QStringList& references, StoreApi& store, const EvalVariables& variables);
    // The same through the variables' store, reusing the cached plan when it still holds.
    JoinedRequest buildJoinedRequest(const QStringList& references, const EvalVariables& variables,
                                     RequestPlanCache& cache);
    // The combinations of reached rows for which the expression is true. Writes the path keys of
    // each combination into the variables while evaluating it; the last one stays there.
    std::vector<RequestCombination> executeRequest(Expression& expression, EvalVariables& variables,
                                                   RequestPlanCache* cache = nullptr);

    // The rows that a request made of one backward hop reaches from the current row: its target
    // sheet and their positions there, in the order a full run reaches them. None when the
    // request is anything else; a plan that fails raises as executeRequest does.
    struct BackwardRows {
        QString key;        // the hop's path key
        QString sheetCode;  // its target sheet
        QString column;     // the link column, in the target sheet
        std::shared_ptr<const SheetDatas> sheet;
        // The positions in the sheet's rows: those its reference index holds (the sheet kept
        // alive above), else those a scan found.
        std::optional<std::span<const int>> indexed;
        QList<int> scanned;
        std::span<const int> positions() const {
            return indexed ? *indexed : std::span<const int>(scanned.constData(), size_t(scanned.size()));
        }
    };
    std::optional<BackwardRows> reachBackward(const Expression& expression, EvalVariables& variables,
                                              RequestPlanCache& cache);

    struct TableEntry {
        QString tableName;
        std::optional<QString> explicitColumn;
    };
    // "Sheet" or "Sheet['column']"; anything else is read as a sheet code without column.
    static TableEntry parseTableEntry(const QString& segment);
};

// The path key of a path: its text without bracket parts (#A['x']#B gives #A#B).
QString pathKeyOf(const QString& path);

}  // namespace gridlark
