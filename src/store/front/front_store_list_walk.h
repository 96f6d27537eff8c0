#pragma once
// The walks that build a list's lines from its sheet's rows, planned by the list sources: every
// row as it is, or each row's condition and computed columns evaluated, on the window thread or
// on worker threads over the sheets held when the list began.
#include "filters/ast.h"
#include "store/front/front_store_lists_parts.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

class ExpressionLabelTranslator;
class StoreApi;

namespace listing {

struct RowSearch;

// The condition a list's rows are kept by, and the virtual columns computed for them.
struct ListCondition {
    QString text;
    // The rows the condition can keep, when known before the walk; every row otherwise.
    std::optional<QList<int>> parentRows;
    QStringList forcedVirtuals;
    // The forced virtual columns, last one first.
    std::vector<std::unique_ptr<Variable>> forcedNodes;
    bool conditionFirst = false;
};

// The rows an earlier list kept for the same condition over the same rows: only those are
// evaluated again, and only for their virtual values, which the sheet keeps computed.
struct RememberedRows {
    QString request;
    // Whether this list's rows may be remembered (and an earlier list's used).
    bool remember = false;
    std::vector<SheetGeneration> generations;
    std::shared_ptr<const void> metadatasKey;
    const QList<int>* rows = nullptr;
};

// The sheets of the schema as loaded now, read in place of the store by a walk away from the
// window thread (see the definition).
std::shared_ptr<StoreApi> heldSheets(const std::shared_ptr<AsyncStore>& store, const MetaDatas& metadatas);

// The lines of every row of a sheet listed as it is (no condition, no parent filter, no computed
// column), built on worker threads.
Task<QList<FilteredLine>> listEveryRowAway(const std::shared_ptr<AsyncStore>& store,
                                           std::shared_ptr<const MetaDatas> metadatas,
                                           std::shared_ptr<const SheetDatas> datas, QString keyColumn);

// What the walk over the rows left besides its lines: the rows the condition kept, to be
// remembered when no row's evaluation was reported.
struct WalkedHere {
    QList<int> keptRows;
    bool reported = false;
};

// The walk over the rows on the window thread: the lines of the rows that pass appended to
// `lines`, the computed values written into the sheet's.
WalkedHere walkHere(AsyncStore* store, const std::shared_ptr<const MetaDatas>& metadatas, const SheetDatas& datas,
                    const SheetDescriptor& descriptor, const QString& listed, const Context& context,
                    const ListCondition& condition, Expression* parsedCondition, const RememberedRows& remembered,
                    std::shared_ptr<ExpressionLabelTranslator> translator, QList<FilteredLine>& lines);

// The folds of a list of every row of `datas` without a condition whose computed columns are
// `forcedVirtuals`, made over `sheets` (heldSheets) and kept on the sheet as that list's walk keeps
// them, its inputs let go.
void foldListAhead(const std::shared_ptr<StoreApi>& sheets, const std::shared_ptr<const MetaDatas>& metadatas,
                   const SheetDatas& datas, const QString& listed, const QStringList& forcedVirtuals);

// What a list whose rows are evaluated needs to be walked away from the window thread, owned
// by the worker alone (the sheets it holds are let go there).
struct AwayWalk {
    std::shared_ptr<const MetaDatas> metadatas;
    const SheetDescriptor* descriptor = nullptr;  // in metadatas
    std::shared_ptr<const SheetDatas> datas;
    std::shared_ptr<StoreApi> sheets;  // heldSheets
    QString listed;
    Context context;
    ListCondition condition;
    ExpressionPtr parsedCondition;
    RememberedRows remembered;
    std::shared_ptr<ExpressionLabelTranslator> translator;
    // The sheet's computed values when the list began; the walk adds its own.
    QList<RowVirtualValues> computed;
    // When given, only the rows whose shown texts hold every word of the search get a line.
    std::shared_ptr<const RowSearch> search;
};

struct WalkedAway {
    QList<FilteredLine> lines;
    QList<int> keptRows;
    bool reported = false;
    // The sheet's computed values with those of the walk (as they were, for a search).
    QList<RowVirtualValues> computed;
};

// The walk over the rows on worker threads, on the sheets as they were when the list began
// (evaluation reads them, never the store) and with computed values of its own.
Task<WalkedAway> walkAway(std::shared_ptr<AwayWalk> job);

}  // namespace listing
}  // namespace gridlark
