#pragma once
// One walk over a list's rows, on the window thread or over a part of the rows on a worker
// thread: each row's condition and computed columns evaluated, and the lines of the rows that
// pass written with their labels, cells and computed values. The walks are planned and run in
// store/front/front_store_list_walk.cpp.
#include "filters/eval_variables.h"
#include "filters/row_arithmetic.h"
#include "model/error_variable.h"
#include "model/ui_value.h"
#include "store/front/front_store_list_plain.h"
#include "store/front/front_store_list_search.h"
#include "store/front/front_store_list_walk.h"
#include "store/view_lists/reference_labels.h"

#include <QHash>

#include <exception>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

namespace gridlark {

namespace listing {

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

// The labels read in the reference index and the folds computed ahead, once for the whole list
// (see the definition). The labels are made on `labelParts` threads when `labelsForPart` is given.
WalkAhead walkAhead(const SheetDatas& datas, const std::shared_ptr<const MetaDatas>& metadatas,
                    const QList<RowVirtualValues>& computed, const QString& listed, const ListCondition& condition,
                    bool parsed, StoreApi* evaluationStore, ReferenceLabels& labels,
                    std::shared_ptr<ExpressionLabelTranslator> translator, size_t labelParts = 1,
                    const LabelsForPart& labelsForPart = {});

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
            ReferenceLabels& labels, std::shared_ptr<ExpressionLabelTranslator> translator, WalkAhead& ahead);

    // Writes the lines of the rows that pass, of the evaluated rows (`rows`, or every row) from
    // `from` to `to`, one after the other where `lines` says.
    void run(const std::optional<QList<int>>& rows, int from, int to, LineSink& lines);

    // The `n`th row of the walk (of `rows`, or every row), its computed values made afresh; -1
    // when it fails the condition or cannot hold the searched words.
    int passingRow(const std::optional<QList<int>>& rows, int n, int to);

    // The rows that pass of the evaluated rows (`rows`, or every row) from `from` to `to`, each
    // with the values computed for it: `build` (on a walk of the same list) makes their lines.
    struct Passed {
        std::vector<int> rows;
        // By row passed, the value of each virtual column and whether it was computed.
        std::vector<EvalValue> values;
        std::vector<char> computed;
    };
    void select(const std::optional<QList<int>>& rows, int from, int to, Passed& passed);
    // The lines of the rows `select` passed, one after the other where `lines` says.
    void build(const Passed& passed, LineSink& lines);

    // From now on, only the rows that may hold every word of the search get a line: those whose
    // shown texts hold them, and those with a computed error (described only later, on the window
    // thread), to be searched once it is. A row left out writes no computed value.
    void keepRowsHolding(const listing::RowSearch& search);

    // The rows this walk kept, remembered when no row's evaluation was reported.
    QList<int> keptRows;
    bool reported = false;
    // Where computed cells holding an error go, shown empty meanwhile; null: shown at once.
    DeferredErrors* deferredErrors = nullptr;
    // Whether the values computed for the lines are written into the computed values given.
    bool writesComputed = true;

private:
    // Whether evaluation finds the listed sheet's computed columns in the sheet this walk reads.
    bool evaluatesItself(StoreApi& store, const QString& listed) const;

    // Evaluates the row's condition and the virtual columns the list computes; whether it passes.
    bool evaluate(int i);

    // Whether the row, its condition passed and its columns computed, may hold every word of
    // the search: the texts its line would show, read where they are, without making the line.
    bool mayHoldWords(int i);

    // By position in the compact cells, whether the column is a searched stored text shown as it
    // is (each read on its own otherwise).
    const std::vector<char>& storedTextsOf(const CompactCells& compact);

    // Whether the row's cache entry holds the values computed for it, in the same order.
    bool holdsComputed(const RowVirtualValues& kept) const;

    void appendLine(int i, LineSink& lines);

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
    bool showsNoMissingWord(const Searched& column, UIValue::Kind kind, Raw raw) const;
    std::vector<Searched> searched_;
    std::optional<listing::RowWords> words_;
    std::vector<QUtf8StringView> cellTexts_;
    std::vector<char> storedTexts_;
    const CompactCells* storedTextsIn_ = nullptr;
};

}  // namespace listing
}  // namespace gridlark
