// The walks that build a list's lines: every row as it is, or each row's condition and computed
// columns evaluated, on the window thread or in parts on worker threads.
#include "store/front/front_store_list_walk.h"

#include "errors/filter_exceptions.h"
#include "errors/store_exceptions.h"
#include "filters/eval_variables.h"
#include "filters/expression_label_translator.h"
#include "filters/filter_parser.h"
#include "filters/row_arithmetic.h"
#include "model/error_variable.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "model/ui_value.h"
#include "platform/locale_format.h"
#include "platform/logger.h"
#include "platform/memory.h"
#include "platform/worker.h"
#include "store/front/front_store_list_plain.h"
#include "store/front/front_store_list_search.h"
#include "store/view_lists/reference_labels.h"

#include <QHash>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

namespace gridlark {

namespace {

using listing::fillPlainLine;
using listing::IndexedLabels;
using listing::indexedLabels;
using listing::InPlaceLines;
using listing::keptIndexedLabels;
using listing::LabelsForPart;
using listing::ListCondition;
using listing::PartLabels;
using listing::referenceColumnsOf;
using listing::RememberedRows;
using listing::sharedCodesOf;

// One variables map for every row of a list. Each row is bound in place (its cells are read
// where they are, not copied) and whatever the previous row's evaluation added (rows reached
// through "#" paths, computed virtual values) is dropped, so each row is evaluated as on a
// fresh map holding its cells. The walk over the rows is synchronous: the store cannot change
// during it, so the sheets that evaluation reads are looked up once for the whole list.
class ListRowVariables {
public:
    // `computed`: the sheet's computed values, by row.
    ListRowVariables(const SheetDatas& datas, const QList<RowVirtualValues>& computed, const QString& sheet,
                     StoreApi* store, std::shared_ptr<ExpressionLabelTranslator> translator)
        : datas_(datas), computed_(computed) {
        variables_.columns = &datas.columns;
        variables_.currentSheet = sheet;
        variables_.store = store;
        variables_.labelTranslator = std::move(translator);
    }

    EvalVariables& forRow(int row) {
        EvalVariables& v = variables_;
        v.bindRow(&datas_.datas.at(row), /*keepSheets=*/true);
        if (row < computed_.size()) {
            for (const RowVirtualValue& computed : computed_.at(row)) {
                if (!computed.value.isNone()) v.virtualColumns->insert(computed.code(), computed.value);
            }
        }
        if (v.virtualInProgress && !v.virtualInProgress->isEmpty()) v.virtualInProgress->clear();
        return v;
    }

private:
    const SheetDatas& datas_;
    const QList<RowVirtualValues>& computed_;
    EvalVariables variables_;
};

// The same condition with expressions of its own, for a walk over part of the rows on
// another thread.
ListCondition listConditionCopy(const ListCondition& condition) {
    ListCondition copy;
    copy.text = condition.text;
    copy.parentRows = condition.parentRows;
    copy.forcedVirtuals = condition.forcedVirtuals;
    for (auto it = copy.forcedVirtuals.crbegin(); it != copy.forcedVirtuals.crend(); ++it) {
        copy.forcedNodes.push_back(std::make_unique<Variable>(*it));
    }
    copy.conditionFirst = condition.conditionFirst;
    return copy;
}

// The sheets of the schema as loaded when a list began, read in place of the store by a list
// built away from the window thread: the store edits a copy of a sheet while a reader holds it,
// so these are the sheets as they were, whatever is edited meanwhile. A sheet that was not
// loaded is refused as the store refuses it.
class HeldSheets : public StoreApi {
public:
    HeldSheets(const std::shared_ptr<AsyncStore>& store, const MetaDatas& metadatas) {
        for (const auto& [code, descriptor] : metadatas.descriptors) {
            labels_.insert(code, descriptor.label.isEmpty() ? code : descriptor.label);
            try {
                sheets_.insert(code, store->getSheetDatas(code));
            } catch (const std::exception&) {
                // Not loaded: refused below.
            }
        }
    }

    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override {
        const auto found = sheets_.constFind(sheet);
        if (found == sheets_.constEnd())
            throw UnavailableSheetsException(QStringList{sheet}, QStringList{labels_.value(sheet, sheet)});
        return found.value();
    }

private:
    QHash<QString, std::shared_ptr<const SheetDatas>> sheets_;
    QHash<QString, QString> labels_;
};

// The computed cells of a list walked away from the window thread whose value is an error, to
// be shown once described on the window thread (the describer reads the window's language):
// by kind of error (expression, text, exception type), one error of that kind and its cells.
struct DeferredErrors {
    struct Kind {
        std::shared_ptr<const ErrorVariable> error;
        std::vector<std::pair<int, QString>> cells;  // line, column code
    };
    std::vector<Kind> kinds;
    QHash<QString, size_t> kindOf;

    void add(const std::shared_ptr<const ErrorVariable>& error, int line, const QString& code) {
        QString key = error->expression() + QChar(0x1F) + error->errorText() + QChar(0x1F);
        try {
            if (error->error()) std::rethrow_exception(error->error());
        } catch (const std::exception& e) {
            key += QLatin1String(typeid(e).name());
        } catch (...) {
            // A failure of no known type adds nothing to the key: its text tells it apart.
        }
        kindFor(key, error).cells.emplace_back(line, code);
    }
    // Adds the cells of another part of the walk, whose lines come after `offset` lines.
    void merge(DeferredErrors other, int offset) {
        for (auto it = other.kindOf.cbegin(); it != other.kindOf.cend(); ++it) {
            Kind& from = other.kinds[it.value()];
            Kind& into = kindFor(it.key(), from.error);
            for (auto& [line, code] : from.cells) into.cells.emplace_back(line + offset, std::move(code));
        }
    }

private:
    Kind& kindFor(const QString& key, const std::shared_ptr<const ErrorVariable>& error) {
        auto found = kindOf.constFind(key);
        if (found == kindOf.constEnd()) {
            found = kindOf.insert(key, kinds.size());
            kinds.push_back(Kind{error, {}});
        }
        return kinds[found.value()];
    }
};

// What every part of a walk over a list's rows reads alike, made once before the walk: the
// labels read in the reference index and the folds computed ahead, when every row is evaluated
// without a condition.
struct WalkAhead {
    std::shared_ptr<const IndexedLabels> indexed = std::make_shared<const IndexedLabels>();
    std::shared_ptr<const std::vector<listing::FoldedAhead>> folded =
        std::make_shared<const std::vector<listing::FoldedAhead>>();
};

// The folds of every row computed ahead for the listed virtual columns, kept on the sheet for the
// next list of the same columns while the schema and every loaded sheet stay as they are: the
// list typed into after computed values were forgotten (a search begun again, another view of the
// same totals) folds nothing again. Kept only when made with no computed value of the sheet's,
// which leaves no row unfolded; a row whose value the sheet computes since is read there first.
std::shared_ptr<const std::vector<listing::FoldedAhead>> keptFoldsAhead(
    const SheetDatas& datas, const std::shared_ptr<const MetaDatas>& metadatas, StoreApi& sheets,
    const QList<RowVirtualValues>& computed, const QStringList& listed,
    const std::function<std::vector<listing::FoldedAhead>()>& fold) {
    struct Kept {
        QStringList listed;
        std::shared_ptr<const std::vector<listing::FoldedAhead>> folded;
    };
    static constexpr char kKind[] = "folds ahead";
    std::vector<SheetGeneration> madeFrom = listing::loadedSheets(*metadatas, sheets);
    if (const auto kept = std::static_pointer_cast<const Kept>(datas.keptForLists.find(kKind, metadatas, madeFrom));
        kept && kept->listed == listed)
        return kept->folded;
    auto folded = std::make_shared<const std::vector<listing::FoldedAhead>>(fold());
    if (!folded->empty() &&
        std::all_of(computed.begin(), computed.end(), [](const RowVirtualValues& row) { return row.isEmpty(); }))
        datas.keptForLists.keep(kKind, metadatas, std::move(madeFrom),
                                std::make_shared<const Kept>(Kept{listed, folded}));
    return folded;
}

// The labels are made on `labelParts` threads when `labelsForPart` is given.
WalkAhead walkAhead(const SheetDatas& datas, const std::shared_ptr<const MetaDatas>& metadatas,
                    const QList<RowVirtualValues>& computed, const QString& listed, const ListCondition& condition,
                    bool parsed, StoreApi* evaluationStore, ReferenceLabels& labels,
                    std::shared_ptr<ExpressionLabelTranslator> translator, size_t labelParts = 1,
                    const LabelsForPart& labelsForPart = {}) {
    WalkAhead ahead;
    if (parsed || condition.parentRows) return ahead;
    ahead.indexed = evaluationStore
                        ? keptIndexedLabels(datas, metadatas, *evaluationStore, labels, labelParts, labelsForPart)
                        : std::make_shared<const IndexedLabels>(
                              indexedLabels(datas, referenceColumnsOf(datas), labels, labelParts, labelsForPart));
    if (!condition.forcedNodes.empty() && !datas.datas.isEmpty()) {
        if (evaluationStore) {
            ahead.folded = keptFoldsAhead(datas, metadatas, *evaluationStore, computed, condition.forcedVirtuals, [&] {
                ListRowVariables variables(datas, computed, listed, evaluationStore, std::move(translator));
                return listing::foldAhead(datas, computed, condition.forcedVirtuals, variables.forRow(0));
            });
        } else {
            ListRowVariables variables(datas, computed, listed, evaluationStore, std::move(translator));
            ahead.folded = std::make_shared<const std::vector<listing::FoldedAhead>>(
                listing::foldAhead(datas, computed, condition.forcedVirtuals, variables.forRow(0)));
        }
    }
    return ahead;
}

// Whether two values are one: copies of each other (a text shared, a number equal bit for bit).
// Other kinds are never taken for the same.
bool sameValue(const EvalValue& a, const EvalValue& b) {
    if (a.isNone() || b.isNone()) return a.isNone() && b.isNone();
    if (a.isReal()) return b.isReal() && std::bit_cast<quint64>(a.asReal()) == std::bit_cast<quint64>(b.asReal());
    if (a.isInt()) return b.isInt() && a.asInt() == b.asInt();
    if (a.isBool()) return b.isBool() && a.asBool() == b.asBool();
    if (a.isText())
        return b.isText() && a.asText().size() == b.asText().size() && a.asText().constData() == b.asText().constData();
    if (a.isError()) return b.isError() && a.asError() == b.asError();
    return false;
}

// Where a walk writes its lines: after those of a list, or in place from a given line on, in
// lines made beforehand (the parts of a walk then write into one list and nothing is joined).
class LineSink {
public:
    explicit LineSink(QList<FilteredLine>& list) : list_(&list) {}
    explicit LineSink(FilteredLine* first) : first_(first) {}

    void reserve(qsizetype lines) {
        if (!list_) return;
        list_->reserve(list_->size() + lines);
        // Fresh memory, written line by line: in large pages where the system has them.
        adviseLargePages(list_->data(), size_t(list_->capacity()) * sizeof(FilteredLine));
    }
    FilteredLine& next() {
        ++written_;
        return list_ ? list_->emplace_back() : first_[written_ - 1];
    }
    // The lines written so far.
    int written() const { return written_; }

private:
    QList<FilteredLine>* list_ = nullptr;
    FilteredLine* first_ = nullptr;
    int written_ = 0;
};

// The walk over a list's rows: each row's condition and virtual columns evaluated, and a row
// that passes appended as a line with its labels, its cells and its computed values.
class RowWalk {
public:
    // Evaluation reads the sheets through `evaluationStore`; the rows' computed values are read
    // from and written to `computed` (the sheet's cache, or one of the walk's own).
    // `ahead` is made for the same list (walkAhead); walks over parts of the list share it.
    RowWalk(StoreApi* evaluationStore, const SheetDatas& datas, QList<RowVirtualValues>& computed,
            const SheetDescriptor& descriptor, const QString& listed, const Context& context,
            const ListCondition& condition, Expression* parsedCondition, const RememberedRows& remembered,
            ReferenceLabels& labels, std::shared_ptr<ExpressionLabelTranslator> translator, WalkAhead& ahead)
        : datas_(datas),
          cache_(computed),
          descriptor_(descriptor),
          context_(context),
          condition_(condition),
          parsedCondition_(parsedCondition),
          remembered_(remembered),
          labels_(labels),
          rowVariablesOfList_(datas, computed, listed, evaluationStore, std::move(translator)),
          compact_(datas.compactCells()),
          indexed_(*ahead.indexed),
          foldedAhead_(*ahead.folded) {
        // Column kinds read once for the whole walk.
        persistentReferences_ = referenceColumnsOf(datas);
        referenceCodes_ = sharedCodesOf(persistentReferences_);
        labelCount_ = size_t(persistentReferences_.size());
        for (const auto& [code, column] : datas.virtualColumns)
            labelCount_ += column.type == ColumnType::Reference ? 1 : 0;
        // The virtual columns by position, so a row's computed values are read in one pass. The
        // walks over the parts of a list run side by side, each writing every line's cells: each
        // walk copies the codes and counts its holds of the formats on its own, so that no count
        // shared by every line passes from one processor to the other at each cell.
        for (const auto& [code, column] : datas.virtualColumns) {
            virtualCodes_ << QString(code.constData(), code.size());
            sharedCodes_.push_back(sharedColumnCode(code));
            virtualColumns_.push_back(&column);
            std::shared_ptr<const NumberFormatDescriptor> number =
                std::dynamic_pointer_cast<const NumberFormatDescriptor>(column.typeDescriptor);
            if (number) {
                auto own = std::make_shared<std::shared_ptr<const NumberFormatDescriptor>>(number);
                number = std::shared_ptr<const NumberFormatDescriptor>(own, own->get());
            }
            // The column's stored format, found once for the walk (on the thread it runs on).
            sheetFormats_.push_back(number ? &getNumberFormatFromSheetLocale(*number) : nullptr);
            // What the column's cells usually are: a number, a date, else a plain text.
            if (number) {
                shapes_.push_back(UINumberValue(QString(), number));
            } else if (auto date = std::dynamic_pointer_cast<const DateSpecificDescriptor>(column.typeDescriptor)) {
                shapes_.push_back(UIDateValue(QString(), std::move(date)));
            } else {
                shapes_.push_back(UIValue());
            }
            numberFormats_.push_back(std::move(number));
        }
        computed_.resize(size_t(virtualCodes_.size()));
        hasComputed_.resize(computed_.size(), false);
        // Every column the list computes folded ahead: a row whose values are all folded takes
        // them as they are (see evaluate).
        if (!parsedCondition && evaluationStore && !condition.forcedVirtuals.isEmpty()) {
            for (const QString& code : condition.forcedVirtuals) {
                const qsizetype v = virtualCodes_.indexOf(code);
                const auto folded = std::find_if(foldedAhead_.begin(), foldedAhead_.end(),
                                                 [&](const listing::FoldedAhead& f) { return f.code == code; });
                if (v < 0 || folded == foldedAhead_.end() || datas.columns.contains(code)) {
                    foldedForced_.clear();
                    break;
                }
                foldedForced_.push_back({size_t(v), &*folded});
            }
        }
        // Every column the list computes, none folded ahead, read straight from the row's stored
        // numbers (see evaluate).
        if (!parsedCondition && evaluationStore && foldedAhead_.empty() && !condition.forcedVirtuals.isEmpty() &&
            evaluatesItself(*evaluationStore, listed)) {
            for (const QString& code : condition.forcedVirtuals) {
                const qsizetype v = virtualCodes_.indexOf(code);
                const auto column = datas.virtualColumns.find(code);
                std::optional<RowArithmetic> plan;
                if (v >= 0 && column != datas.virtualColumns.end() && !datas.columns.contains(code) &&
                    !column->second.expression.isEmpty()) {
                    const ExpressionPtr tree = filterParser().parse(column->second.expression).root;
                    if (tree) plan = RowArithmetic::plan(*tree, datas);
                }
                if (!plan || plan->cells() != compact_.get()) {
                    directForced_.clear();
                    break;
                }
                directForced_.push_back({size_t(v), std::move(*plan)});
            }
        }
    }

    // Writes the lines of the rows that pass, of the evaluated rows (`rows`, or every row) from
    // `from` to `to`, one after the other where `lines` says.
    void run(const std::optional<QList<int>>& rows, int from, int to, LineSink& lines) {
        const int rowCount = int(datas_.datas.size());
        // Lines are built in place: moving one would copy its maps' storage.
        lines.reserve(to - from);
        // Growing the cache one row at a time would move every row's map at each reallocation.
        if (writesComputed && cache_.size() < rowCount) cache_.reserve(rowCount);
        // The computed cells of the lines that read the compact cells, in one block.
        inPlace_.emplace(compact_, descriptor_.primaryKeyColumn, virtualCodes_, to - from, shapes_);
        for (int n = from; n < to; ++n)
            if (const int i = passingRow(rows, n, to); i >= 0) appendLine(i, lines);
    }

    // The `n`th row of the walk (of `rows`, or every row), its computed values made afresh; -1
    // when it fails the condition or cannot hold the searched words.
    int passingRow(const std::optional<QList<int>>& rows, int n, int to) {
        const int i = rows ? rows->at(n) : n;
        if (!rows) indexed_.ahead(i, to);
        std::fill(computed_.begin(), computed_.end(), EvalValue());
        std::fill(hasComputed_.begin(), hasComputed_.end(), false);
        if ((parsedCondition_ || !condition_.forcedNodes.empty()) && !evaluate(i)) return -1;
        if (words_ && !mayHoldWords(i)) return -1;
        return i;
    }

    // The rows that pass of the evaluated rows (`rows`, or every row) from `from` to `to`, each
    // with the values computed for it: `build` (on a walk of the same list) makes their lines.
    struct Passed {
        std::vector<int> rows;
        // By row passed, the value of each virtual column and whether it was computed.
        std::vector<EvalValue> values;
        std::vector<char> computed;
    };
    void select(const std::optional<QList<int>>& rows, int from, int to, Passed& passed) {
        for (int n = from; n < to; ++n) {
            const int i = passingRow(rows, n, to);
            if (i < 0) continue;
            passed.rows.push_back(i);
            passed.values.insert(passed.values.end(), computed_.begin(), computed_.end());
            passed.computed.insert(passed.computed.end(), hasComputed_.begin(), hasComputed_.end());
        }
    }
    // The lines of the rows `select` passed, one after the other where `lines` says.
    void build(const Passed& passed, LineSink& lines) {
        const int rowCount = int(datas_.datas.size());
        if (writesComputed && cache_.size() < rowCount) cache_.reserve(rowCount);
        inPlace_.emplace(compact_, descriptor_.primaryKeyColumn, virtualCodes_, qsizetype(passed.rows.size()), shapes_);
        const size_t columns = computed_.size();
        for (size_t k = 0; k < passed.rows.size(); ++k) {
            std::copy_n(passed.values.begin() + std::ptrdiff_t(k * columns), columns, computed_.begin());
            for (size_t v = 0; v < columns; ++v) hasComputed_[v] = passed.computed[k * columns + v] != 0;
            appendLine(passed.rows[k], lines);
        }
    }

    // From now on, only the rows that may hold every word of the search get a line: those whose
    // shown texts hold them, and those with a computed error (described only later, on the window
    // thread), to be searched once it is. A row left out writes no computed value.
    void keepRowsHolding(const listing::RowSearch& search) {
        searched_.clear();
        storedTextsIn_ = nullptr;
        words_.emplace(search.text, search.columns.size());
        for (const listing::LineColumn& column : search.columns) {
            Searched kind{column, Searched::stored, -1, {}, UIValue::Kind::plain, nullptr};
            if (const qsizetype v = virtualCodes_.indexOf(column.code); v >= 0) {
                kind.kind = column.reference ? Searched::computedReference : Searched::computed;
                kind.index = v;
                if (kind.kind == Searched::computed && numberFormats_[size_t(v)])
                    kind.mayHold = words_->wordsANumberMayHold(*numberFormats_[size_t(v)]);
            } else if (column.reference) {
                kind.kind = Searched::storedReference;
                for (qsizetype r = 0; r < persistentReferences_.size(); ++r)
                    if (persistentReferences_[r].first == column.code) kind.index = r;
            } else if (const auto stored = datas_.columns.find(column.code); stored != datas_.columns.end()) {
                // A stored number or date: shown formatted.
                const TypeDescriptorPtr& type = stored->second.typeDescriptor;
                if (auto number = std::dynamic_pointer_cast<const NumberFormatDescriptor>(type);
                    number && stored->second.type == ColumnType::Number) {
                    kind.kind = Searched::storedShown;
                    kind.shown = UIValue::Kind::number;
                    kind.mayHold = words_->wordsANumberMayHold(*number);
                } else if (stored->second.type == ColumnType::Date) {
                    kind.kind = Searched::storedShown;
                    kind.shown = UIValue::Kind::date;
                    kind.mayHold = words_->wordsADateMayHold(getDateFormatWithDefaultFromUser(
                        std::dynamic_pointer_cast<const DateSpecificDescriptor>(type).get()));
                }
            }
            searched_.push_back(std::move(kind));
        }
        // A row is read until every word is found: the texts read as they are first, the labels
        // next, the formatted ones (stored, then computed) last.
        std::stable_sort(searched_.begin(), searched_.end(),
                         [](const Searched& a, const Searched& b) { return a.kind < b.kind; });
    }

    // The rows this walk kept, remembered when no row's evaluation was reported.
    QList<int> keptRows;
    bool reported = false;
    // Where computed cells holding an error go, shown empty meanwhile; null: shown at once.
    DeferredErrors* deferredErrors = nullptr;
    // Whether the values computed for the lines are written into the computed values given.
    bool writesComputed = true;

private:
    // Whether evaluation finds the listed sheet's computed columns in the sheet this walk reads.
    bool evaluatesItself(StoreApi& store, const QString& listed) const {
        try {
            return store.getSheetDatas(listed).get() == &datas_;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Evaluates the row's condition and the virtual columns the list computes; whether it passes.
    bool evaluate(int i) {
        // A row the sheet keeps no computed value of, whose every column reads its stored numbers
        // alone: evaluating each would read the same cells and apply the same operators.
        if (!directForced_.empty() && (i >= cache_.size() || cache_.at(i).isEmpty())) {
            const SheetRow& row = datas_.datas.at(i);
            if (row.compactCells() == compact_.get()) {
                const bool direct = std::all_of(directForced_.begin(), directForced_.end(), [&](const DirectColumn& d) {
                    std::optional<EvalValue> value = d.plan.valueOf(row.compactRow());
                    if (!value) return false;
                    computed_[d.position] = std::move(*value);
                    return true;
                });
                if (direct) {
                    for (const DirectColumn& d : directForced_) hasComputed_[d.position] = true;
                    if (remembered_.remember && !remembered_.rows) keptRows.append(i);
                    return true;
                }
                std::fill(computed_.begin(), computed_.end(), EvalValue());
            }
        }
        // A row the sheet keeps no computed value of, whose every column was folded ahead: each
        // column's evaluation would find its folded value and give it as it is.
        if (!foldedForced_.empty() && (i >= cache_.size() || cache_.at(i).isEmpty())) {
            const bool folded = std::all_of(foldedForced_.begin(), foldedForced_.end(), [&](const FoldedColumn& f) {
                if (!f.ahead->known(i)) return false;
                computed_[f.position] = f.ahead->value(i);
                return !computed_[f.position].isNone();
            });
            if (folded) {
                for (const FoldedColumn& f : foldedForced_) hasComputed_[f.position] = true;
                if (remembered_.remember && !remembered_.rows) keptRows.append(i);
                return true;
            }
            std::fill(computed_.begin(), computed_.end(), EvalValue());
        }
        EvalVariables& variables = rowVariablesOfList_.forRow(i);
        for (const listing::FoldedAhead& ahead : foldedAhead_) {
            if (!ahead.known(i) || variables.virtualColumns->find(ahead.code)) continue;
            EvalValue value = ahead.value(i);
            if (!value.isNone()) variables.virtualColumns->insert(ahead.code, std::move(value));
        }
        if (context_.rowKey) variables.sheetItemId = context_.rowKey;
        if (context_.sheetName) variables.sheetName = context_.sheetName;
        const auto& forcedNodes = condition_.forcedNodes;
        const bool conditionFirst = condition_.conditionFirst;
        const QList<int>* remembered = remembered_.rows;
        bool passes = true;
        try {
            if (!conditionFirst) {
                for (const auto& node : forcedNodes) node->eval(variables);
            }
            if (parsedCondition_ && !remembered) {
                const EvalValue value = parsedCondition_->eval(variables);
                passes = value.isBool() && value.asBool();
            }
            if (passes && conditionFirst) {
                for (const auto& node : forcedNodes) node->eval(variables);
            }
        } catch (const UnavailableSheetsException& e) {
            Logger::error(QStringLiteral("Condition : ") + e.toString());
            passes = false;
            reported = true;
        } catch (const std::exception&) {
            passes = false;
        }
        for (const auto& [code, value] : *variables.virtualColumns) {
            const qsizetype position = virtualCodes_.indexOf(code);
            if (position < 0) continue;
            computed_[size_t(position)] = value;
            hasComputed_[size_t(position)] = true;
        }
        if (!passes) return false;
        if (remembered_.remember && !remembered) keptRows.append(i);
        return true;
    }

    // Whether the row, its condition passed and its columns computed, may hold every word of
    // the search: the texts its line would show, read where they are, without making the line.
    bool mayHoldWords(int i) {
        listing::RowWords& words = *words_;
        words.startRow();
        const SheetRow& cells = datas_.datas.at(i);
        const CompactCells* compact = cells.compactCells();
        bool cellsRead = false;
        // Whether the row's stored texts may hold a missing word, once asked (-1: not yet).
        int storedMayHold = -1;
        bool error = false;
        for (size_t k = 0; k < searched_.size() && !words.allFound(); ++k) {
            Searched& column = searched_[k];
            switch (column.kind) {
            case Searched::storedReference: {
                if (column.index < 0) break;
                if (const QString* label = indexed_.of(column.index, i)) {
                    words.text(*label);
                } else {
                    const auto& [code, sheet] = persistentReferences_[column.index];
                    words.text(labels_.label(sheet, cells.text(code).value_or(QString())));
                }
                break;
            }
            case Searched::computedReference: {
                const size_t v = size_t(column.index);
                if (hasComputed_[v] && computed_[v].isText())
                    words.text(labels_.label(virtualColumns_[v]->reference, computed_[v].asText()));
                break;
            }
            case Searched::stored:
            case Searched::storedShown: {
                if (compact) {
                    // Found once for the rows of the same cells.
                    if (compact != column.positionIn) {
                        column.line.compactPosition = compact->position(column.line.code, column.line.compactPosition);
                        column.positionIn = compact;
                    }
                    const int position = int(column.line.compactPosition);
                    if (position >= 0) {
                        if (!cellsRead) {
                            cellTexts_.resize(size_t(compact->columnCount()));
                            compact->utf8Row(cells.compactRow(), cellTexts_.data());
                            cellsRead = true;
                        }
                        const QUtf8StringView raw = cellTexts_[size_t(position)];
                        const UIValue& prototype = compact->prototype(position);
                        // The row's stored texts shown as they are, read together once: none of
                        // them holds a word still missing afterwards.
                        if (column.kind == Searched::stored && prototype.kind() == UIValue::Kind::plain) {
                            if (storedMayHold < 0) {
                                const char* first = cellTexts_.front().data();
                                const QUtf8StringView last = cellTexts_.back();
                                storedMayHold =
                                    words.findInStoredTexts(QByteArrayView(first, last.data() + last.size() - first),
                                                            cellTexts_, storedTextsOf(*compact))
                                        ? 0
                                        : 1;
                            }
                            if (storedMayHold == 0) break;
                        }
                        if (!showsNoMissingWord(column, prototype.kind(), raw)) words.stored(k, raw, prototype);
                        break;
                    }
                }
                if (!compact) {
                    if (const UIValue* value = column.line.in(cells);
                        value && !showsNoMissingWord(column, value->kind(), QStringView(value->rawValue())))
                        words.heldValue(k, *value);
                    break;
                }
                // A cell the compact cells lack, held by the row itself: a value of its column.
                if (const std::optional<QString> raw = cells.text(column.line.code); raw && !raw->isEmpty()) {
                    const auto stored = datas_.columns.find(column.line.code);
                    UIValue value =
                        UIValue::fromRawValue(*raw, stored == datas_.columns.end() ? nullptr : &stored->second);
                    if (!showsNoMissingWord(column, value.kind(), QStringView(*raw))) words.value(value);
                }
                break;
            }
            case Searched::computed: {
                // The cell appendLine makes.
                const size_t v = size_t(column.index);
                const EvalValue& value = computed_[v];
                const bool usable = hasComputed_[v] && !value.isNone() && !value.isList();
                if (deferredErrors && usable && value.isError()) {
                    error = true;
                    break;
                }
                const std::shared_ptr<const NumberFormatDescriptor>& number = numberFormats_[v];
                if (usable && number && value.isNumber()) {
                    const double d = value.asDouble();
                    if (std::isfinite(d) && !words.anyMissingOf(column.mayHold)) break;
                    char16_t written[NumberPattern::kShortTextChars];
                    const qsizetype size = formatNumberInto(*sheetFormats_[v], d, written);
                    words.value(UINumberValue(size >= 0 ? QString(reinterpret_cast<const QChar*>(written), size)
                                                        : formatToSheetFormat(*number, d),
                                              number));
                    break;
                }
                words.value(UIValue::fromTypedValue(usable ? value : EvalValue::text(QString()),
                                                    virtualColumns_[v]->typeDescriptor));
                break;
            }
            }
        }
        return words.allFound() || error;
    }

    // By position in the compact cells, whether the column is a searched stored text shown as it
    // is (each read on its own otherwise).
    const std::vector<char>& storedTextsOf(const CompactCells& compact) {
        if (storedTextsIn_ == &compact) return storedTexts_;
        storedTexts_.assign(size_t(compact.columnCount()), 0);
        for (const Searched& column : searched_) {
            if (column.kind != Searched::stored) continue;
            const int position = compact.position(column.line.code);
            if (position >= 0 && compact.prototype(position).kind() == UIValue::Kind::plain)
                storedTexts_[size_t(position)] = 1;
        }
        storedTextsIn_ = &compact;
        return storedTexts_;
    }

    // Whether the row's cache entry holds the values computed for it, in the same order.
    bool holdsComputed(const RowVirtualValues& kept) const {
        auto entry = kept.begin();
        for (qsizetype v = 0; v < virtualCodes_.size(); ++v) {
            if (!hasComputed_[size_t(v)]) continue;
            if (entry == kept.end() || entry->sharedCode != sharedCodes_[size_t(v)] ||
                !sameValue(entry->value, computed_[size_t(v)]))
                return false;
            ++entry;
        }
        return entry == kept.end();
    }

    void appendLine(int i, LineSink& lines) {
        FilteredLine& line = lines.next();
        if (labelCount_ > 0) line.referenceLabels.reserve(labelCount_);
        const int slot = fillPlainLine(
            line, datas_, i, *inPlace_, persistentReferences_, referenceCodes_, indexed_, descriptor_.primaryKeyColumn,
            [&](qsizetype r, const QString& key) { return labels_.label(persistentReferences_[r].second, key); });
        // The line's computed cells: in its slot of the block, or added to its own cells.
        auto setCell = [&](qsizetype v, UIValue value) {
            if (slot >= 0) {
                inPlace_->block->set(slot, int(v), std::move(value));
            } else {
                line.values.addCell(virtualCodes_[v], std::move(value));
            }
        };
        for (qsizetype v = 0; v < virtualCodes_.size(); ++v) {
            const VirtualColumnDescriptor& column = *virtualColumns_[size_t(v)];
            if (column.type == ColumnType::Reference && hasComputed_[size_t(v)] && computed_[size_t(v)].isText()) {
                line.referenceLabels.insert_or_assign(sharedCodes_[size_t(v)],
                                                      labels_.label(column.reference, computed_[size_t(v)].asText()));
            }
        }

        // The row's entry of the sheet's virtual-value cache, filled in place.
        if (writesComputed) {
            while (cache_.size() <= i) cache_.append(RowVirtualValues());
            RowVirtualValues& kept = cache_[i];
            // An entry that holds these very values is left as it is: rewriting it would copy the
            // storage it shares with the sheet's cache, a million times for a list loaded again.
            if (!holdsComputed(kept)) {
                kept.clear();
                for (qsizetype v = 0; v < virtualCodes_.size(); ++v) {
                    if (hasComputed_[size_t(v)]) kept.insert(sharedCodes_[size_t(v)], computed_[size_t(v)]);
                }
            }
        }

        for (qsizetype v = 0; v < virtualCodes_.size(); ++v) {
            const EvalValue& value = computed_[size_t(v)];
            const bool usable = hasComputed_[size_t(v)] && !value.isNone() && !value.isList();
            if (deferredErrors && usable && value.isError()) {
                deferredErrors->add(value.asError(), lines.written() - 1, virtualCodes_[v]);
                setCell(v, UIValue(QString()));
                continue;
            }
            const std::shared_ptr<const NumberFormatDescriptor>& number = numberFormats_[size_t(v)];
            if (usable && number && value.isNumber()) {
                // The value UIValue::fromTypedValue makes, the column's format found once for the
                // walk: looking it up for every row contends on its count with the other parts.
                // Its text written in the pool of a line that has one, else made on its own.
                char16_t written[NumberPattern::kShortTextChars];
                const qsizetype size =
                    slot >= 0 ? formatNumberInto(*sheetFormats_[size_t(v)], value.asDouble(), written) : -1;
                if (size >= 0) {
                    // The column's own kind and format: the block keeps the text alone.
                    inPlace_->block->setRaw(slot, int(v), inPlace_->texts.text(QStringView(written, size)));
                } else {
                    setCell(v, UINumberValue(formatToSheetFormat(*number, value.asDouble()), number));
                }
                continue;
            }
            setCell(v, UIValue::fromTypedValue(usable ? value : EvalValue::text(QString()),
                                               virtualColumns_[size_t(v)]->typeDescriptor));
        }
    }

    const SheetDatas& datas_;
    QList<RowVirtualValues>& cache_;
    const SheetDescriptor& descriptor_;
    const Context& context_;
    const ListCondition& condition_;
    Expression* parsedCondition_;
    const RememberedRows& remembered_;
    ReferenceLabels& labels_;
    ListRowVariables rowVariablesOfList_;
    const std::shared_ptr<const CompactCells> compact_;
    // The labels read in the reference index, with this walk's own copies of the shared ones.
    PartLabels indexed_;
    const std::vector<listing::FoldedAhead>& foldedAhead_;
    // By listed column, when every one was folded ahead: its place among the virtual columns and
    // its folded values.
    struct FoldedColumn {
        size_t position;
        const listing::FoldedAhead* ahead;
    };
    std::vector<FoldedColumn> foldedForced_;
    // By listed column, when every one reads stored numbers alone: its place among the virtual
    // columns and how it is read.
    struct DirectColumn {
        size_t position;
        RowArithmetic plan;
    };
    std::vector<DirectColumn> directForced_;
    QList<QPair<QString, QString>> persistentReferences_;  // code, referenced sheet
    std::vector<const QString*> referenceCodes_;           // their shared codes
    size_t labelCount_ = 0;
    QStringList virtualCodes_;
    // The same codes as lines and cache entries hold them.
    std::vector<const QString*> sharedCodes_;
    // By position, as virtualCodes_: the column, and its number format (null for another type).
    std::vector<const VirtualColumnDescriptor*> virtualColumns_;
    std::vector<std::shared_ptr<const NumberFormatDescriptor>> numberFormats_;
    std::vector<const NumberPattern*> sheetFormats_;
    // By position: a value of the column's usual kind and format, without text.
    std::vector<UIValue> shapes_;
    std::vector<EvalValue> computed_;
    std::vector<bool> hasComputed_;
    // The computed cells and texts of the lines of this walk that read the compact cells.
    std::optional<InPlaceLines> inPlace_;
    // The columns a search reads, when only the rows holding its words get a line.
    struct Searched {
        listing::LineColumn line;
        // The order the columns of a row are read in.
        enum Kind { stored, storedReference, computedReference, storedShown, computed } kind;
        // The place among the sheet's references (a stored reference) or its virtual columns.
        qsizetype index;
        // By word, for a computed number or a stored number or date: whether its shown text may
        // hold it.
        std::vector<char> mayHold;
        // The kind of value a stored number or date column shows.
        UIValue::Kind shown;
        // The compact cells the column's position was last found in.
        const CompactCells* positionIn = nullptr;
    };
    // Whether a stored cell of a number or date column (or shown as it is) cannot show any word
    // still missing: its raw text is short and holds no letter, so it is shown either as it is or
    // as a number or date of the column's format, whose letters `mayHold` accounts for. A longer
    // text could read as an infinite number.
    template <typename Raw>
    bool showsNoMissingWord(const Searched& column, UIValue::Kind kind, Raw raw) const {
        if (column.kind != Searched::storedShown || (kind != column.shown && kind != UIValue::Kind::plain) ||
            words_->anyMissingOf(column.mayHold))
            return false;
        return listing::showsAsItIsOrInItsFormat(raw);
    }
    std::vector<Searched> searched_;
    std::optional<listing::RowWords> words_;
    std::vector<QUtf8StringView> cellTexts_;
    std::vector<char> storedTexts_;
    const CompactCells* storedTextsIn_ = nullptr;
};

// A walk away's lines with the computed cells whose value is an error, still to be described.
struct WalkedWithErrors {
    listing::WalkedAway walked;
    DeferredErrors errors;
};

}  // namespace

namespace listing {

std::shared_ptr<StoreApi> heldSheets(const std::shared_ptr<AsyncStore>& store, const MetaDatas& metadatas) {
    return std::make_shared<HeldSheets>(store, metadatas);
}

WalkedHere walkHere(AsyncStore* store, const std::shared_ptr<const MetaDatas>& metadatas, const SheetDatas& datas,
                    const SheetDescriptor& descriptor, const QString& listed, const Context& context,
                    const ListCondition& condition, Expression* parsedCondition, const RememberedRows& remembered,
                    std::shared_ptr<ExpressionLabelTranslator> translator, QList<FilteredLine>& lines) {
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    WalkAhead ahead = walkAhead(datas, metadatas, datas.virtualValues, listed, condition, bool(parsedCondition), store,
                                labels, translator);
    RowWalk walk(store, datas, datas.virtualValues, descriptor, listed, context, condition, parsedCondition, remembered,
                 labels, translator, ahead);
    LineSink sink(lines);
    const qsizetype evaluatedRows = condition.parentRows ? condition.parentRows->size() : datas.datas.size();
    walk.run(condition.parentRows, 0, int(evaluatedRows), sink);
    return WalkedHere{std::move(walk.keptRows), walk.reported};
}

void foldListAhead(const std::shared_ptr<StoreApi>& sheets, const std::shared_ptr<const MetaDatas>& metadatas,
                   const SheetDatas& datas, const QString& listed, const QStringList& forcedVirtuals) {
    if (forcedVirtuals.isEmpty() || datas.datas.isEmpty()) return;
    // Made with no computed value of the sheet's: every row folded, and kept.
    const QList<RowVirtualValues> none;
    keptFoldsAhead(datas, metadatas, *sheets, none, forcedVirtuals, [&] {
        ListRowVariables variables(datas, none, listed, sheets.get(), labelTranslatorFor(metadatas, listed));
        return listing::foldAhead(datas, none, forcedVirtuals, variables.forRow(0), /*keepInputs=*/false);
    });
}

// The walk over the rows on a worker thread, on the sheets as they were when the list began
// (evaluation reads them, never the store) and with computed values of its own; the error cells
// are described on the window thread, then written into the lines on a worker.
Task<WalkedAway> walkAway(std::shared_ptr<AwayWalk> job) {
    std::shared_ptr<const listing::RowSearch> search = job->search;
    auto walk = [job = std::move(job)]() mutable {
        WalkedWithErrors walkedWithErrors;
        WalkedAway& walked = walkedWithErrors.walked;
        {
            AwayWalk& w = *job;
            auto sheetOf = [&w](const QString& sheet) { return w.sheets->getSheetDatas(sheet); };
            if (w.remembered.rows) w.remembered.rows = &*w.condition.parentRows;
            const int rowCount = int(w.datas->datas.size());
            const std::optional<QList<int>>& rows = w.condition.parentRows;
            const int evaluatedCount = rows ? int(rows->size()) : rowCount;
            // The walk's own computed values, sized once and made in parts: the parts of the walk
            // then write their rows in place. A search makes the lines of some rows only, the
            // whole list following: it reads the sheet's values and writes none.
            const bool writesComputed = !w.search;
            if (writesComputed) {
                const QList<RowVirtualValues> sheets = std::move(w.computed);
                const size_t count = size_t(std::max(rowCount, int(sheets.size())));
                const size_t madeParts = listing::searchThreads(count);
                const size_t madeStep = (count + madeParts - 1) / madeParts;
                listing::ListMadeInParts<RowVirtualValues> own(count, madeParts);
                listing::runParts(madeParts, [&](size_t p) {
                    const size_t start = std::min(count, p * madeStep);
                    own.make(p, start, std::min(count, start + madeStep),
                             [&](RowVirtualValues* first, size_t from, size_t to) {
                                 const size_t copied = std::clamp(size_t(sheets.size()), from, to);
                                 if (copied > from)
                                     std::uninitialized_copy_n(sheets.constData() + from, copied - from, first);
                                 std::uninitialized_value_construct_n(first + (copied - from), to - copied);
                             });
                });
                w.computed = own.take();
            }
            ReferenceLabels aheadLabels(w.metadatas, sheetOf);
            WalkAhead ahead =
                walkAhead(*w.datas, w.metadatas, w.computed, w.listed, w.condition, bool(w.parsedCondition),
                          w.sheets.get(), aheadLabels, w.translator, listing::searchThreads(size_t(rowCount)),
                          [&] { return ReferenceLabels(w.metadatas, sheetOf); });
            // The rows in parts on a few threads, each part with its own expressions and labels.
            const size_t parts = listing::searchThreads(size_t(evaluatedCount));
            const int step = int((size_t(evaluatedCount) + parts - 1) / parts);
            // Without a condition or a search every row is listed (but one whose computed column
            // fails): each part makes and writes its lines in place, in one list made for every row.
            const bool inPlace = !w.parsedCondition && !w.search;
            struct Part {
                int from = 0;
                int written = 0;
                QList<int> keptRows;
                bool reported = false;
                DeferredErrors errors;
            };
            std::vector<Part> done(parts);
            // Runs `walk` on part p's own walk over its rows, with its own expressions and labels.
            auto walkPart = [&](size_t p, const std::function<void(RowWalk&, int, int)>& walk) {
                const int from = std::min(evaluatedCount, int(p) * step);
                const int to = std::min(evaluatedCount, from + step);
                ListCondition condition = listConditionCopy(w.condition);
                ExpressionPtr parsed = w.parsedCondition ? filterParser().parse(w.condition.text).root : nullptr;
                ReferenceLabels labels(w.metadatas, sheetOf);
                RowWalk part(w.sheets.get(), *w.datas, w.computed, *w.descriptor, w.listed, w.context, condition,
                             parsed.get(), w.remembered, labels, labelTranslatorFor(w.metadatas, w.listed), ahead);
                part.deferredErrors = &done[p].errors;
                part.writesComputed = writesComputed;
                if (w.search) part.keepRowsHolding(*w.search);
                walk(part, from, to);
            };
            QList<FilteredLine> lines;
            if (inPlace) {
                listing::ListMadeInParts<FilteredLine> places(size_t(evaluatedCount), parts);
                listing::runParts(parts, [&](size_t p) {
                    walkPart(p, [&](RowWalk& part, int from, int to) {
                        FilteredLine* first =
                            places.make(p, size_t(from), size_t(to), [](FilteredLine* at, size_t begin, size_t end) {
                                std::uninitialized_default_construct_n(at, end - begin);
                            });
                        LineSink sink(first);
                        part.run(rows, from, to, sink);
                        done[p].from = from;
                        done[p].written = sink.written();
                        done[p].keptRows = std::move(part.keptRows);
                        done[p].reported = part.reported;
                    });
                });
                lines = places.take();
                // Moved only where a part left rows out.
                int offset = 0;
                for (const Part& part : done) {
                    if (offset != part.from) {
                        for (int k = 0; k < part.written; ++k) swap(lines[offset + k], lines[part.from + k]);
                    }
                    offset += part.written;
                }
                lines.resize(offset);
            } else {
                // Each part finds the rows that pass first; then, every part's count known, makes
                // their lines where they go in one list: a line moved would copy its maps' storage,
                // and every line written twice would be fresh memory twice.
                std::vector<RowWalk::Passed> passed(parts);
                listing::runParts(parts, [&](size_t p) {
                    walkPart(p, [&](RowWalk& part, int from, int to) {
                        part.select(rows, from, to, passed[p]);
                        done[p].keptRows = std::move(part.keptRows);
                        done[p].reported = part.reported;
                    });
                });
                std::vector<size_t> offsets(parts + 1, 0);
                for (size_t p = 0; p < parts; ++p) offsets[p + 1] = offsets[p] + passed[p].rows.size();
                listing::ListMadeInParts<FilteredLine> joined(offsets[parts], parts);
                listing::runParts(parts, [&](size_t p) {
                    walkPart(p, [&](RowWalk& part, int, int) {
                        FilteredLine* first =
                            joined.make(p, offsets[p], offsets[p + 1], [](FilteredLine* at, size_t begin, size_t end) {
                                std::uninitialized_default_construct_n(at, end - begin);
                            });
                        LineSink sink(first);
                        part.build(passed[p], sink);
                        done[p].written = sink.written();
                        passed[p] = RowWalk::Passed();
                    });
                });
                lines = joined.take();
            }
            int offset = 0;
            for (Part& part : done) {
                walkedWithErrors.errors.merge(std::move(part.errors), offset);
                offset += part.written;
                walked.keptRows += part.keptRows;
                walked.reported = walked.reported || part.reported;
            }
            walked.lines = std::move(lines);
            walked.computed = std::move(w.computed);
        }
        job.reset();
        return walkedWithErrors;
    };
    Task<WalkedWithErrors> running = runOnWorker(std::move(walk));
    WalkedWithErrors done = co_await std::move(running);
    if (done.errors.kinds.empty()) co_return std::move(done.walked);
    QStringList texts;
    for (const DeferredErrors::Kind& kind : done.errors.kinds) texts << kind.error->toText();
    auto describe = [done = std::move(done), texts, search = std::move(search)]() mutable {
        std::vector<int> described;
        for (size_t k = 0; k < done.errors.kinds.size(); ++k) {
            for (const auto& [line, code] : done.errors.kinds[k].cells) {
                done.walked.lines[line].values.addCell(code, UIValue(texts[qsizetype(k)]));
                described.push_back(line);
            }
        }
        // A search kept the lines with a computed error whatever it showed: those whose texts,
        // the error's now among them, do not hold every word go.
        if (search) {
            std::sort(described.begin(), described.end());
            described.erase(std::unique(described.begin(), described.end()), described.end());
            QList<FilteredLine>& lines = done.walked.lines;
            const std::vector<int> holding = listing::linesHoldingWords(lines, *search, described);
            std::vector<char> drop(size_t(lines.size()), 0);
            for (const int line : described) drop[size_t(line)] = 1;
            for (const int line : holding) drop[size_t(line)] = 0;
            qsizetype kept = 0;
            for (qsizetype line = 0; line < lines.size(); ++line) {
                if (drop[size_t(line)]) continue;
                if (kept != line) swap(lines[kept], lines[line]);
                ++kept;
            }
            lines.resize(kept);
        }
        return std::move(done.walked);
    };
    Task<WalkedAway> describing = runOnWorker(std::move(describe));
    co_return co_await std::move(describing);
}

}  // namespace listing
}  // namespace gridlark
