// View lists: the rows of a view after its condition and the parent filter, with their virtual
// values and reference labels, sorted; a search answers from the whole list (kept lists).
#include "store/front/front_store.h"

#include "errors/app_exception.h"
#include "errors/filter_exceptions.h"
#include "errors/store_exceptions.h"
#include "filters/ast.h"
#include "filters/expression_label_translator.h"
#include "filters/filter_parser.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "platform/logger.h"
#include "platform/worker.h"
#include "store/front/front_store_list_search.h"
#include "store/front/front_store_list_walk.h"
#include "store/front/front_store_lists_parts.h"
#include "store/view_lists/list_search.h"
#include "store/view_lists/view_condition.h"

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace gridlark {

namespace {

using listing::ListCondition;
using listing::RememberedRows;

const QString kAllColumns = QStringLiteral("All columns");
const QString kSingleRow = QStringLiteral("Single row");

FormDescriptor allColumnsView(const QString& sheet, const SheetDescriptor& descriptor, const QString& label) {
    FormDescriptor view;
    view.sheetName = sheet;
    view.label = label;
    for (const auto& [code, column] : descriptor.columns) view.columns << code;
    for (const auto& [code, column] : descriptor.virtualColumns) view.columns << code;
    view.sortAscending = true;
    return view;
}

// Whether evaluating the text may read a "#" path, itself or through the virtual columns it may
// read (a code that occurs in it counts as read).
bool mayReachPaths(const QString& text, const VirtualColumnMap& virtuals) {
    if (text.contains(QLatin1Char('#'))) return true;
    QStringList reaching;
    for (const auto& [code, column] : virtuals)
        if (column.expression.contains(QLatin1Char('#'))) reaching << code;
    // The columns that read those, until no more are found.
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [code, column] : virtuals) {
            if (reaching.contains(code)) continue;
            const QString& expression = column.expression;
            if (std::any_of(reaching.begin(), reaching.end(),
                            [&](const QString& r) { return expression.contains(r); })) {
                reaching << code;
                grown = true;
            }
        }
    }
    return std::any_of(reaching.begin(), reaching.end(), [&](const QString& r) { return text.contains(r); });
}

// What decides the rows a list's condition keeps, besides the rows themselves.
QString keptRowsRequest(const QString& sheet, const QString& condition, const Context& context,
                        const QStringList& forcedVirtuals, bool conditionFirst) {
    const QChar separator(0x1F);
    QString request =
        sheet + separator + condition + separator + context.sheetName.value_or(QString()) + separator +
        (context.sheetName ? QStringLiteral("1") : QStringLiteral("0")) + context.rowKey.value_or(QString()) +
        separator + (context.rowKey ? QStringLiteral("1") : QStringLiteral("0")) + separator +
        forcedVirtuals.join(separator) + separator + (conditionFirst ? QStringLiteral("1") : QStringLiteral("0"));
    return request;
}

// The view a list shows, and whether it is one of the schema's views (the parent filter applies
// to those only).
struct ChosenView {
    FormDescriptor view;
    bool stored = false;
};

ChosenView chooseView(const MetaDatas& metadatas, const std::optional<QString>& sheet, int index,
                      const LoadListOptions& options) {
    const SheetDescriptor* givenSheet = nullptr;
    if (sheet) {
        auto it = metadatas.descriptors.find(*sheet);
        if (it != metadatas.descriptors.end()) givenSheet = &it->second;
    }
    ChosenView chosen;
    if (options.overrideForm) {
        chosen.view = *options.overrideForm;
    } else if (index == -1) {
        if (!givenSheet) throw StoreSheetException(sheet.value_or(QString()));
        chosen.view = allColumnsView(*sheet, *givenSheet, kAllColumns);
    } else {
        const QList<FormDescriptor> empty;
        const QList<FormDescriptor>& candidates =
            sheet ? (givenSheet ? givenSheet->formDescriptors : empty) : metadatas.forms;
        if (index < 0 || index >= candidates.size()) throw StoreViewException();
        chosen.view = candidates.at(index);
        chosen.stored = true;
    }
    return chosen;
}

ListCondition listCondition(const ChosenView& chosen, const std::optional<QString>& sheet, const Context& context,
                            const LoadListOptions& options, const MetaDatas& metadatas,
                            const SheetDescriptor& descriptor, const SheetDatas& datas) {
    const FormDescriptor& view = chosen.view;
    ListCondition condition;
    condition.text = view.condition;
    // The rows the parent filter can keep, when the reference index names them: a one-hop
    // filter "REF = CURRENT(...)" is true exactly for the rows whose reference cell equals the
    // parent key (texts compare regardless of letter case), and false or failing for the others,
    // so only those rows are evaluated.
    if (options.applyParentFilter && sheet && context.isComplete() && chosen.stored) {
        const QString term = view.refCol.isEmpty()
                                 ? ViewCondition::never()
                                 : view.buildParentCondition(*context.sheetName, metadatas.descriptors);
        condition.text = ViewCondition::wrap(condition.text, term);
        const QStringList path = view.refColPath();
        if (path.size() == 1 && term != ViewCondition::never()) {
            condition.parentRows = datas.rowsReferencingIgnoringCase(path.first(), *context.rowKey);
        }
    }
    // The virtual columns the view shows or its actions use are computed for every row that is
    // listed, each stored in the row's computed values, last one first: as if always-true
    // "X = X" terms were put around the condition, and a row whose column fails to compute is
    // left out. When the order cannot change a value, the condition goes first and the columns
    // are computed only for the rows that pass it.
    QStringList& forcedVirtuals = condition.forcedVirtuals;
    for (const QString& code : view.columns) {
        if (datas.virtualColumns.contains(code) && !forcedVirtuals.contains(code)) forcedVirtuals << code;
    }
    for (const ActionDescriptor& action : descriptor.actions) {
        if (datas.virtualColumns.contains(action.column) && !forcedVirtuals.contains(action.column)) {
            forcedVirtuals << action.column;
        }
    }
    for (auto it = forcedVirtuals.crbegin(); it != forcedVirtuals.crend(); ++it) {
        condition.forcedNodes.push_back(std::make_unique<Variable>(*it));
    }
    // Reading a "#" path leaves the rows it reached in the row's variables, where later reads of
    // paths find them: the condition goes first only when neither it nor a virtual column it may
    // read reaches a path, so that the order changes nothing.
    condition.conditionFirst = !condition.forcedNodes.empty() && !mayReachPaths(condition.text, datas.virtualColumns);
    return condition;
}

// The parsed condition; none for an empty one. A condition that cannot be read is noted in the
// list, which then lists nothing: showing every row would drop the parent filter and the view's
// own restriction.
ExpressionPtr parseCondition(const QString& condition, ListDatas& result) {
    ExpressionPtr parsedCondition;
    if (condition.isEmpty()) return parsedCondition;
    try {
        ParseResult parsed = filterParser().parse(condition);
        if (!parsed.ok()) throw FilterSyntaxException(parsed.failure.value_or(ParseFailure{}));
        parsedCondition = std::move(parsed.root);
    } catch (const UnavailableSheetsException& e) {
        Logger::error(QStringLiteral("Condition : ") + e.toString());
        result.conditionError = e.toString();
    } catch (const FilterException& e) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
        result.conditionError = e.text();
    }
    return parsedCondition;
}

RememberedRows rememberedRows(const QString& listed, const ListCondition& condition, bool parsed,
                              const Context& context, const std::shared_ptr<const MetaDatas>& metadatas,
                              StoreApi& store, const SheetDatas& datas) {
    RememberedRows remembered;
    remembered.request =
        keptRowsRequest(listed, condition.text, context, condition.forcedVirtuals, condition.conditionFirst);
    remembered.remember = parsed && !listing::readsTheClock(condition.text, *metadatas);
    if (remembered.remember) remembered.generations = listing::loadedSheets(*metadatas, store);
    remembered.metadatasKey = metadatas;
    if (remembered.remember) {
        for (const KeptListRows& kept : std::as_const(datas.keptListRows)) {
            if (kept.request == remembered.request && kept.metadatas == remembered.metadatasKey &&
                kept.sheets == remembered.generations)
                remembered.rows = &kept.rows;
        }
    }
    return remembered;
}

// Lets go of computed values on a worker thread: a large sheet's take long to free.
void freeAway(QList<RowVirtualValues> first, QList<RowVirtualValues> second) {
    if (first.isEmpty() && second.isEmpty()) return;
    workerPool()->start([first = std::move(first), second = std::move(second)]() mutable {
        first = {};
        second = {};
    });
}

// Remembers the rows a list's condition kept, for the next identical list.
void keepRows(const SheetDatas& datas, RememberedRows& remembered, QList<int> rows) {
    // A few requests per sheet: a screen shows few lists at once.
    constexpr qsizetype kKeptRequests = 8;
    if (datas.keptListRows.size() >= kKeptRequests) datas.keptListRows.removeFirst();
    datas.keptListRows.append(
        KeptListRows{remembered.request, remembered.metadatasKey, std::move(remembered.generations), std::move(rows)});
}

// The folds being made once a folder was read.
std::atomic<int>& foldingAhead() {
    static std::atomic<int> count = 0;
    return count;
}

}  // namespace

// ---- folds made once a folder is read ----------------------------------------------------------

void listing::foldListsAheadOnceOpened(const std::shared_ptr<AsyncStore>& store) {
    const std::shared_ptr<const MetaDatas> metadatas = store->cachedMetadatas();
    if (!metadatas) return;
    // By sheet: its rows as read now, and the computed columns its list of every column folds.
    struct Folded {
        QString listed;
        std::shared_ptr<const SheetDatas> datas;
        QStringList forcedVirtuals;
    };
    std::vector<Folded> folded;
    const LoadListOptions options;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        try {
            std::shared_ptr<const SheetDatas> datas = store->getSheetDatas(code);
            if (datas->datas.size() < rowsEvaluatedAway || datas->virtualColumns.empty()) continue;
            const ListCondition condition = listCondition(chooseView(*metadatas, code, -1, options), code,
                                                          Context::empty(), options, *metadatas, descriptor, *datas);
            // Only a list without a condition over every row folds ahead.
            if (!condition.text.isEmpty() || condition.parentRows || condition.forcedVirtuals.isEmpty()) continue;
            folded.push_back(Folded{code, std::move(datas), condition.forcedVirtuals});
        } catch (const std::exception&) {
            // A sheet that cannot be listed folds nothing.
        }
    }
    if (folded.empty()) return;
    ++foldingAhead();
    workerPool()->start([sheets = heldSheets(store, *metadatas), metadatas, folded = std::move(folded)] {
        for (const Folded& each : folded) {
            try {
                foldListAhead(sheets, metadatas, *each.datas, each.listed, each.forcedVirtuals);
            } catch (const std::exception&) {
                // The list folds as it is walked, and reports what fails.
            }
        }
        --foldingAhead();
    });
}

int listing::listsFoldingAhead() { return foldingAhead().load(); }

// ---- lists -----------------------------------------------------------------------------------

Task<ListDatas> FrontStore::loadList(std::optional<QString> sheet, int index, QString search, Context context,
                                     LoadListOptions options) {
    auto store = requireStore();
    if (!ListSearch::words(search).isEmpty()) {
        ListDatas found = co_await listing::searchList(store, sheet, index, search, context, options);
        co_return found;
    }
    Task<listing::LoadedLines> loading = listing::loadLines(store, sheet, index, context, options, nullptr);
    listing::LoadedLines loaded = co_await std::move(loading);
    co_return std::move(loaded.list);
}

Task<listing::LoadedLines> listing::loadLines(std::shared_ptr<AsyncStore> store, std::optional<QString> sheet,
                                              int index, Context context, LoadListOptions options,
                                              std::shared_ptr<const RowSearch> search) {
    const qint64 started = nowMs();
    Logger::debug(QStringLiteral("front load list ") + sheet.value_or(QString()) + QLatin1Char(' ') +
                  QString::number(index) + (search ? QLatin1Char(' ') + search->text : QString()));
    auto metadatas = co_await store->getMetadatas();

    const ChosenView chosen = chooseView(*metadatas, sheet, index, options);
    const FormDescriptor& view = chosen.view;
    const QString listed = view.sheetName;
    auto descriptorIt = metadatas->descriptors.find(listed);
    if (descriptorIt == metadatas->descriptors.end()) throw StoreSheetException(listed);
    const SheetDescriptor& descriptor = descriptorIt->second;
    co_await store->waitForStoreCachesAvailable();
    std::shared_ptr<const SheetDatas> datas = store->getSheetDatas(listed);

    // The same list kept from its last load, while nothing it was made from changed.
    const listing::ListRequest request{sheet, index, context, options};
    if (std::optional<ListDatas> kept = listing::keptList(store, request, metadatas, *datas)) {
        Logger::debug(QStringLiteral("front load list kept nb items:") + QString::number(kept->lines.size()));
        LoadedLines loaded;
        loaded.list = std::move(*kept);
        co_return std::move(loaded);
    }
    // Every sheet as the list reads it: what is kept of the list is valid for these alone.
    std::vector<SheetGeneration> madeFrom = listing::loadedSheets(*metadatas, *store);

    ListCondition condition = listCondition(chosen, sheet, context, options, *metadatas, descriptor, *datas);

    ListDatas result;
    result.primaryKeyColumn = descriptor.primaryKeyColumn;
    result.columns = datas->columns;
    result.virtualColumns = datas->virtualColumns;
    result.form = view;
    result.doneColumn = descriptor.doneColumn;
    result.actions = descriptor.actions;

    ExpressionPtr parsedCondition = parseCondition(condition.text, result);
    if (result.conditionError) {
        Logger::debug(QStringLiteral("front load list nb items:0 duration:") + QString::number(nowMs() - started) +
                      QStringLiteral("ms"));
        LoadedLines loaded;
        loaded.list = std::move(result);
        co_return std::move(loaded);
    }

    auto translator = labelTranslatorFor(metadatas, listed);
    RememberedRows remembered =
        rememberedRows(listed, condition, bool(parsedCondition), context, metadatas, *store, *datas);
    if (remembered.rows) condition.parentRows = *remembered.rows;

    const bool everyRowAsItIs =
        !parsedCondition && !condition.parentRows && condition.forcedNodes.empty() && datas->virtualColumns.empty();
    const qsizetype evaluatedRows = condition.parentRows ? condition.parentRows->size() : datas->datas.size();
    const QString conditionText = condition.text;
    // A list whose rows were evaluated, or that a screen searches, is kept for the next load of
    // the same request, unless an evaluation was reported (a kept list reports nothing again).
    bool keep = options.prepareSearch || options.keepForSearch;
    bool searched = false;
    if (everyRowAsItIs && datas->datas.size() >= listing::rowsListedAway) {
        Task<QList<FilteredLine>> away =
            listing::listEveryRowAway(store, metadatas, datas, descriptor.primaryKeyColumn);
        result.lines = co_await std::move(away);
    } else if (evaluatedRows >= listing::rowsEvaluatedAway) {
        // What the walk computes joins the sheet's computed values only when nothing changed
        // meanwhile: no sheet edited or reloaded, no other list's values written. A search keeps
        // none (the whole list that follows does).
        const std::vector<SheetGeneration> sheetsBefore = listing::loadedSheets(*metadatas, *store);
        QList<RowVirtualValues> computedBefore = datas->virtualValues;
        // A search reads the view's columns.
        std::shared_ptr<const listing::RowSearch> rowSearch;
        if (search) {
            auto planned = std::make_shared<listing::RowSearch>(*search);
            planned->columns = listing::searchedColumns(result);
            rowSearch = std::move(planned);
        }
        auto job = std::make_shared<listing::AwayWalk>(
            listing::AwayWalk{metadatas, &descriptor, datas, listing::heldSheets(store, *metadatas), listed, context,
                              std::move(condition), std::move(parsedCondition), remembered, std::move(translator),
                              computedBefore, rowSearch});
        searched = bool(rowSearch);
        Task<listing::WalkedAway> away = listing::walkAway(std::move(job));
        listing::WalkedAway walked = co_await std::move(away);
        result.lines = std::move(walked.lines);
        if (!rowSearch && listing::loadedSheets(*metadatas, *store) == sheetsBefore &&
            datas->virtualValues.constData() == computedBefore.constData() &&
            datas->virtualValues.size() == computedBefore.size()) {
            std::swap(datas->virtualValues, walked.computed);
        }
        freeAway(std::move(walked.computed), std::move(computedBefore));
        // Only the lines a search keeps are not the list.
        keep = (keep || !everyRowAsItIs) && !walked.reported && !searched;
        if (remembered.remember && !remembered.rows && !walked.reported)
            keepRows(*datas, remembered, std::move(walked.keptRows));
    } else {
        listing::WalkedHere walk =
            listing::walkHere(store.get(), metadatas, *datas, descriptor, listed, context, condition,
                              parsedCondition.get(), remembered, std::move(translator), result.lines);
        keep = (keep || !everyRowAsItIs) && !walk.reported;
        if (remembered.remember && !remembered.rows && !walk.reported)
            keepRows(*datas, remembered, std::move(walk.keptRows));
    }

    if (options.sort && result.lines.size() >= listing::rowsListedAway) {
        // Ordering a long list takes the window far past a frame: it is done away, on the lines
        // owned here and the sheet as held, and handed back whole.
        auto sortAway = [lines = std::move(result), options, datas]() mutable {
            FrontStore::sortLines(lines, options, *datas);
            return std::move(lines);
        };
        Task<ListDatas> sorting = runOnWorker(std::move(sortAway));
        result = co_await std::move(sorting);
    } else if (options.sort) {
        FrontStore::sortLines(result, options, *datas);
    }
    if (keep) listing::keepList(store, request, conditionText, metadatas, std::move(madeFrom), *datas, result);

    Logger::debug(QStringLiteral("front load list nb items:") + QString::number(result.lines.size()) +
                  QStringLiteral(" duration:") + QString::number(nowMs() - started) + QStringLiteral("ms"));
    LoadedLines loaded;
    loaded.list = std::move(result);
    loaded.searched = searched;
    if (searched) {
        loaded.metadatas = metadatas;
        loaded.madeFrom = std::move(madeFrom);
        loaded.lasting = !listing::readsTheClock(conditionText, *metadatas);
    }
    co_return std::move(loaded);
}

Task<OrderedMap<QString, ListDatas>> FrontStore::loadListForEdition() {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    OrderedMap<QString, ListDatas> lists;
    const QString noSearch;
    const Context noContext = Context::empty();
    const LoadListOptions defaults;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        const std::optional<QString> listedSheet = code;
        ListDatas list = co_await loadList(listedSheet, -1, noSearch, noContext, defaults);
        lists.insert_or_assign(code, std::move(list));
    }
    co_return lists;
}

Task<ListDatas> FrontStore::loadListForSingleRow(QString sheet, QString key) {
    auto store = requireStore();
    auto descriptor = co_await store->loadDescriptor(sheet);
    if (!descriptor) throw StoreSheetException(sheet);
    FormDescriptor view = allColumnsView(sheet, *descriptor, kSingleRow);
    view.condition = descriptor->primaryKeyColumn + QStringLiteral(" = ") + ViewCondition::quoted(key);
    LoadListOptions options;
    options.overrideForm = view;
    const std::optional<QString> listed = sheet;
    const QString noSearch;
    const Context noContext = Context::empty();
    co_return co_await loadList(listed, -1, noSearch, noContext, options);
}

}  // namespace gridlark
