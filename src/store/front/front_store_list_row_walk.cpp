// One walk over a list's rows: each row evaluated, the lines of those that pass written.
#include "store/front/front_store_list_row_walk.h"

#include "errors/filter_exceptions.h"
#include "errors/store_exceptions.h"
#include "filters/expression_label_translator.h"
#include "filters/filter_parser.h"
#include "model/error_variable.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "platform/locale_format.h"
#include "platform/logger.h"
#include "platform/memory.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <functional>

namespace gridlark {
namespace listing {

namespace {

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

}  // namespace

WalkAhead walkAhead(const SheetDatas& datas, const std::shared_ptr<const MetaDatas>& metadatas,
                    const QList<RowVirtualValues>& computed, const QString& listed, const ListCondition& condition,
                    bool parsed, StoreApi* evaluationStore, ReferenceLabels& labels,
                    std::shared_ptr<ExpressionLabelTranslator> translator, size_t labelParts,
                    const LabelsForPart& labelsForPart) {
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

RowWalk::RowWalk(StoreApi* evaluationStore, const SheetDatas& datas, QList<RowVirtualValues>& computed,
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
    for (const auto& [code, column] : datas.virtualColumns) labelCount_ += column.type == ColumnType::Reference ? 1 : 0;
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

void RowWalk::run(const std::optional<QList<int>>& rows, int from, int to, LineSink& lines) {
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

int RowWalk::passingRow(const std::optional<QList<int>>& rows, int n, int to) {
    const int i = rows ? rows->at(n) : n;
    if (!rows) indexed_.ahead(i, to);
    std::fill(computed_.begin(), computed_.end(), EvalValue());
    std::fill(hasComputed_.begin(), hasComputed_.end(), false);
    if ((parsedCondition_ || !condition_.forcedNodes.empty()) && !evaluate(i)) return -1;
    if (words_ && !mayHoldWords(i)) return -1;
    return i;
}

void RowWalk::select(const std::optional<QList<int>>& rows, int from, int to, Passed& passed) {
    for (int n = from; n < to; ++n) {
        const int i = passingRow(rows, n, to);
        if (i < 0) continue;
        passed.rows.push_back(i);
        passed.values.insert(passed.values.end(), computed_.begin(), computed_.end());
        passed.computed.insert(passed.computed.end(), hasComputed_.begin(), hasComputed_.end());
    }
}

void RowWalk::build(const Passed& passed, LineSink& lines) {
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

void RowWalk::keepRowsHolding(const listing::RowSearch& search) {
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

bool RowWalk::evaluatesItself(StoreApi& store, const QString& listed) const {
    try {
        return store.getSheetDatas(listed).get() == &datas_;
    } catch (const std::exception&) {
        return false;
    }
}

bool RowWalk::evaluate(int i) {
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

template <typename Raw>
bool RowWalk::showsNoMissingWord(const Searched& column, UIValue::Kind kind, Raw raw) const {
    if (column.kind != Searched::storedShown || (kind != column.shown && kind != UIValue::Kind::plain) ||
        words_->anyMissingOf(column.mayHold))
        return false;
    return listing::showsAsItIsOrInItsFormat(raw);
}

bool RowWalk::mayHoldWords(int i) {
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
                UIValue value = UIValue::fromRawValue(*raw, stored == datas_.columns.end() ? nullptr : &stored->second);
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

const std::vector<char>& RowWalk::storedTextsOf(const CompactCells& compact) {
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

bool RowWalk::holdsComputed(const RowVirtualValues& kept) const {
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

void RowWalk::appendLine(int i, LineSink& lines) {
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

}  // namespace listing
}  // namespace gridlark
