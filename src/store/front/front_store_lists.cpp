// View lists: the rows of a view after its condition, the parent filter and the search, with
// their virtual values and reference labels, sorted.
#include "store/front/front_store.h"

#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/expression_label_translator.h"
#include "filters/filter_exceptions.h"
#include "filters/filter_parser.h"
#include "store/front/sheet.h"
#include "store/front/sheet_datas.h"
#include "store/front/store_exceptions.h"
#include "store/front/ui_value.h"
#include "store/view_lists/list_search.h"
#include "store/view_lists/list_sorter.h"
#include "store/view_lists/reference_labels.h"
#include "store/view_lists/view_condition.h"
#include "utils/app_exception.h"
#include "utils/logger.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string_view>
#include <exception>
#include <system_error>
#include <thread>

namespace gridlark {

namespace {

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

// The evaluation variables of one row; the translator is shared by every row of a list.
EvalVariables rowVariables(const SheetDatas& datas, const QString& sheet, int row, StoreApi* store,
                           std::shared_ptr<ExpressionLabelTranslator> translator) {
    EvalVariables variables;
    variables.entries.reserve(qsizetype(datas.columns.size()) + 4);
    const SheetRow* cells = row >= 0 ? &datas.datas.at(row) : nullptr;
    std::ptrdiff_t position = 0;
    for (const auto& [code, column] : datas.columns) variables.setRaw(code, cells ? cells->text(code, position++) : std::nullopt);
    variables.columns = &datas.columns;
    variables.currentSheet = sheet;
    if (row >= 0 && row < datas.virtualValues.size()) {
        for (const auto& [code, value] : datas.virtualValues[row]) {
            if (!value.isNone()) variables.virtualColumns->insert(code, value);
        }
    }
    variables.store = store;
    variables.labelTranslator = std::move(translator);
    return variables;
}

// One variables map for every row of a list. Each row is bound in place (its cells are read
// where they are, not copied) and whatever the previous row's evaluation added (rows reached
// through "#" paths, computed virtual values) is dropped, so each row is evaluated as on a
// fresh map holding its cells. The walk over the rows is synchronous: the store cannot change
// during it, so the sheets that evaluation reads are looked up once for the whole list.
class ListRowVariables {
public:
    ListRowVariables(const SheetDatas& datas, const QString& sheet, StoreApi* store,
                     std::shared_ptr<ExpressionLabelTranslator> translator)
        : datas_(datas) {
        variables_.columns = &datas.columns;
        variables_.currentSheet = sheet;
        variables_.store = store;
        variables_.labelTranslator = std::move(translator);
    }

    EvalVariables& forRow(int row) {
        EvalVariables& v = variables_;
        v.bindRow(&datas_.datas.at(row), /*keepSheets=*/true);
        if (row < datas_.virtualValues.size()) {
            for (const auto& [code, value] : datas_.virtualValues[row]) {
                if (!value.isNone()) v.virtualColumns->insert(code, value);
            }
        }
        if (v.virtualInProgress && !v.virtualInProgress->isEmpty()) v.virtualInProgress->clear();
        return v;
    }

private:
    const SheetDatas& datas_;
    EvalVariables variables_;
};

QString lineDisplayText(const UIValue& value) { return value.getFormattedValue().text; }

// A column read on every line of a list. Lines usually hold their cells in the same order, with
// keys that share one text: the entry at the place found last is tried first, compared by the
// address of its text, before the map's lookup.
struct LineColumn {
    QString code;
    bool reference = false;
    std::ptrdiff_t position = -1;

    template <typename Map>
    const typename Map::mapped_type* in(const Map& map) {
        if (position >= 0 && size_t(position) < map.size()) {
            auto candidate = map.nth(size_t(position));
            const QString& key = candidate->first;
            if (key.size() == code.size() && (key.constData() == code.constData() || key == code)) return &candidate->second;
        }
        auto found = map.find(code);
        if (found == map.end()) return nullptr;
        position = found - map.begin();
        code = found->first;
        return &found->second;
    }
};

// Appends the joined texts of a line lower-cased as ListSearch::haystack lower-cases them text
// by text (case mapping works character by character and the line feed between texts stays),
// as UTF-8: a word occurs in a text exactly where its UTF-8 bytes occur in the text's. ASCII and
// the accented letters of Latin-1 are lower-cased here; any other letter goes through the full
// case mapping.
void appendLowerCasedUtf8(QByteArray& out, const QString& joined) {
    const QChar* data = joined.constData();
    const qsizetype n = joined.size();
    const qsizetype at = out.size();
    // Grown by doubling: a resize past the capacity reallocates to the exact size.
    if (at + 2 * n > out.capacity()) out.reserve(std::max(2 * out.capacity(), at + 2 * n));
    out.resize(at + 2 * n);
    char* target = out.data() + at;
    qsizetype written = 0;
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = data[i].unicode();
        if (c < 0x80) {
            target[written++] = char(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
        } else if (c < 0x100) {
            if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
            target[written++] = char(0xC0 | (c >> 6));
            target[written++] = char(0x80 | (c & 0x3F));
        } else {
            out.resize(at);
            out += joined.toLower().toUtf8();
            return;
        }
    }
    out.resize(at + written);
}

// Stored numbers use the "en" symbols: a text of digits with "," grouping and an optional "."
// fraction reads the same with every pattern, without the general number reader.
std::optional<double> readGroupedDecimal(const QString& text) {
    const qsizetype n = text.size();
    if (n == 0 || n > 64) return std::nullopt;
    char digits[72];
    int length = 0;
    qsizetype i = 0;
    if (text[0] == QLatin1Char('-')) {
        digits[length++] = '-';
        i = 1;
    }
    bool seenDigit = false, seenPoint = false;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c >= u'0' && c <= u'9') {
            digits[length++] = char(c);
            seenDigit = true;
        } else if (c == u',' && !seenPoint && seenDigit) {
            continue;
        } else if (c == u'.' && !seenPoint) {
            digits[length++] = '.';
            seenPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seenDigit) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(digits, digits + length, value);
    if (error != std::errc() || end != digits + length) return std::nullopt;
    return value;
}

// The lower-cased search texts that one thread reads, one after the other, and for each line
// read where its text is in them.
struct SearchTexts {
    struct Span {
        qsizetype line = 0;
        qsizetype start = 0;
        qsizetype length = 0;
    };
    QByteArray pool;
    std::vector<Span> spans;
};

// Reads the search texts of the lines at positions [first, last) of the reading order.
void readSearchTexts(const ListDatas& list, std::vector<LineColumn> columns, const std::pair<const void*, qsizetype>* first,
                     const std::pair<const void*, qsizetype>* last, SearchTexts& out) {
    out.pool.reserve((last - first) * 32);
    out.spans.reserve(size_t(last - first));
    // The shown forms of numbers and dates, by column and raw text: a column holds far fewer
    // different values than lines, and formatting one costs much more than finding it.
    constexpr qsizetype kShownMemoLimit = 1 << 16;
    std::vector<QHash<QString, QString>> shownByRaw(columns.size());
    // The texts of a line joined as ListSearch::haystack joins them, lower-cased at once.
    QString joined;
    for (auto it = first; it != last; ++it) {
        const qsizetype i = it->second;
        const FilteredLine& line = list.lines[i];
        joined.truncate(0);
        for (size_t c = 0; c < columns.size(); ++c) {
            LineColumn& column = columns[c];
            const QString* text = nullptr;
            if (column.reference) {
                text = column.in(line.referenceLabels);
            } else if (const UIValue* value = column.in(line.values)) {
                if (value->kind() == UIValue::Kind::plain || value->rawValue().isEmpty()) {
                    text = &value->getFormattedValue().text;
                } else {
                    QHash<QString, QString>& memo = shownByRaw[c];
                    auto known = memo.constFind(value->rawValue());
                    if (known == memo.constEnd()) {
                        text = &value->getFormattedValue().text;
                        if (memo.size() < kShownMemoLimit) memo.insert(value->rawValue(), *text);
                    } else {
                        text = &known.value();
                    }
                }
            }
            if (!text || text->isEmpty()) continue;
            if (!joined.isEmpty()) joined += QLatin1Char('\n');
            joined += *text;
        }
        const qsizetype start = out.pool.size();
        appendLowerCasedUtf8(out.pool, joined);
        out.spans.push_back({i, start, out.pool.size() - start});
    }
}

// Whether the line's text holds every word (each as UTF-8).
bool holdsEveryWord(std::string_view text, const std::vector<QByteArray>& words) {
    for (const QByteArray& word : words) {
        if (text.find(std::string_view(word.constData(), size_t(word.size()))) == std::string_view::npos) return false;
    }
    return true;
}

// Threads that read the search texts of a list of that many lines: one for a short list.
size_t searchThreads(size_t lines) {
    constexpr size_t linesPerThread = 4096;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(lines / linesPerThread, 1, std::min<size_t>(cores, 4));
}

}  // namespace

// The lower-cased shown texts of a list's lines, one after the other as UTF-8, and what the last
// search found: a search that only adds to the words of the one before (the next keystroke)
// scans the lines that one kept.
struct SearchTextIndex {
    QByteArray pool;
    // Line i's text is pool[starts[i], starts[i + 1]).
    std::vector<qsizetype> starts;
    QStringList lastWords;
    std::vector<int> lastFound;
    bool searched = false;

    std::string_view text(int line) const {
        return std::string_view(pool.constData() + starts[size_t(line)], size_t(starts[size_t(line) + 1] - starts[size_t(line)]));
    }

    std::vector<int> filter(const QString& search) {
        const QStringList words = ListSearch::words(search);
        const int count = int(starts.size()) - 1;
        std::vector<int> found;
        if (words.isEmpty()) {
            found.resize(size_t(count));
            std::iota(found.begin(), found.end(), 0);
            return found;
        }
        // A line holding every new word holds every earlier word that is part of a new one.
        bool narrows = searched && !lastWords.isEmpty();
        for (const QString& earlier : std::as_const(lastWords)) {
            narrows = narrows && std::any_of(words.begin(), words.end(), [&](const QString& w) { return w.contains(earlier); });
        }
        std::vector<QByteArray> needles;
        for (const QString& word : words) needles.push_back(word.toUtf8());
        if (narrows) {
            found.reserve(lastFound.size());
            for (int line : lastFound)
                if (holdsEveryWord(text(line), needles)) found.push_back(line);
        } else {
            found.reserve(size_t(count));
            for (int line = 0; line < count; ++line)
                if (holdsEveryWord(text(line), needles)) found.push_back(line);
        }
        lastWords = words;
        lastFound = found;
        searched = true;
        return found;
    }
};

// ---- evaluation ------------------------------------------------------------------------------

Task<EvalVariables> FrontStore::prepareVariables(std::shared_ptr<const SheetDatas> datas, QString sheet, int row) {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    co_return rowVariables(*datas, sheet, row, store.get(), labelTranslatorFor(metadatas, sheet));
}

EvalValue FrontStore::evalExpressionAst(Expression& expression, EvalVariables& variables, const Context& context) {
    if (context.rowKey) variables.sheetItemId = context.rowKey;
    if (context.sheetName) variables.sheetName = context.sheetName;
    try {
        return expression.eval(variables);
    } catch (const UnavailableSheetsException& e) {
        Logger::error(QStringLiteral("Condition : ") + e.toString());
        return EvalValue();
    }
}

EvalValue FrontStore::evalExpression(const QString& expression, EvalVariables& variables, const Context& context) {
    ParseResult parsed;
    try {
        parsed = filterParser().parse(expression);
    } catch (const UnavailableSheetsException& e) {
        Logger::error(QStringLiteral("Condition : ") + e.toString());
        return EvalValue();
    } catch (const FilterException&) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
        return EvalValue();
    }
    if (!parsed.ok()) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
        return EvalValue();
    }
    // A text that does not read leaves the caller's variables as they were.
    const std::optional<QString> sheetItemId = variables.sheetItemId;
    const std::optional<QString> sheetName = variables.sheetName;
    try {
        return evalExpressionAst(*parsed.root, variables, context);
    } catch (const MissingOperandException&) {
        // The grammar keeps an operator without its operand, or a call with the wrong number
        // of arguments, as a node that fails when reached: a syntax error all the same.
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
    } catch (const WrongNumberOfParameters&) {
        Logger::error(QStringLiteral("Condition : incorrect syntax."));
    }
    variables.sheetItemId = sheetItemId;
    variables.sheetName = sheetName;
    return EvalValue();
}

namespace {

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
            if (std::any_of(reaching.begin(), reaching.end(), [&](const QString& r) { return column.expression.contains(r); })) {
                reaching << code;
                grown = true;
            }
        }
    }
    return std::any_of(reaching.begin(), reaching.end(), [&](const QString& r) { return text.contains(r); });
}

}  // namespace

// ---- lists -----------------------------------------------------------------------------------

Task<ListDatas> FrontStore::loadList(std::optional<QString> sheet, int index, QString search, Context context,
                                     LoadListOptions options) {
    const qint64 started = nowMs();
    Logger::debug(QStringLiteral("front load list ") + sheet.value_or(QString()) + QLatin1Char(' ') +
                  QString::number(index) + QLatin1Char(' ') + search);
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();

    // The view.
    const SheetDescriptor* givenSheet = nullptr;
    if (sheet) {
        auto it = metadatas->descriptors.find(*sheet);
        if (it != metadatas->descriptors.end()) givenSheet = &it->second;
    }
    FormDescriptor view;
    bool storedView = false;
    if (options.overrideForm) {
        view = *options.overrideForm;
    } else if (index == -1) {
        if (!givenSheet) throw StoreSheetException(sheet.value_or(QString()));
        view = allColumnsView(*sheet, *givenSheet, kAllColumns);
    } else {
        const QList<FormDescriptor> empty;
        const QList<FormDescriptor>& candidates =
            sheet ? (givenSheet ? givenSheet->formDescriptors : empty) : metadatas->forms;
        if (index < 0 || index >= candidates.size()) throw StoreViewException();
        view = candidates.at(index);
        storedView = true;
    }

    const QString listed = view.sheetName;
    auto descriptorIt = metadatas->descriptors.find(listed);
    if (descriptorIt == metadatas->descriptors.end()) throw StoreSheetException(listed);
    const SheetDescriptor& descriptor = descriptorIt->second;
    co_await store->waitForStoreCachesAvailable();
    std::shared_ptr<const SheetDatas> datas = store->getSheetDatas(listed);

    // The condition text.
    QString condition = view.condition;
    // The rows the parent filter can keep, when the reference index names them: a one-hop
    // filter "REF = CURRENT(...)" is true exactly for the rows whose reference cell equals the
    // parent key (texts compare regardless of letter case), and false or failing for the others,
    // so only those rows are evaluated.
    std::optional<QList<int>> parentRows;
    if (options.applyParentFilter && sheet && context.isComplete() && storedView) {
        const QString term = view.refCol.isEmpty()
                                 ? ViewCondition::never()
                                 : view.buildParentCondition(*context.sheetName, metadatas->descriptors);
        condition = ViewCondition::wrap(condition, term);
        const QStringList path = view.refColPath();
        if (path.size() == 1 && term != ViewCondition::never()) {
            parentRows = datas->rowsReferencingIgnoringCase(path.first(), *context.rowKey);
        }
    }
    // The virtual columns the view shows or its actions use are computed for every row that is
    // listed, each stored in the row's computed values, last one first: as if always-true
    // "X = X" terms were put around the condition, and a row whose column fails to compute is
    // left out. When the order cannot change a value, the condition goes first and the columns
    // are computed only for the rows that pass it.
    QStringList forcedVirtuals;
    for (const QString& code : view.columns) {
        if (datas->virtualColumns.contains(code) && !forcedVirtuals.contains(code)) forcedVirtuals << code;
    }
    for (const ActionDescriptor& action : descriptor.actions) {
        if (datas->virtualColumns.contains(action.column) && !forcedVirtuals.contains(action.column)) {
            forcedVirtuals << action.column;
        }
    }
    std::vector<std::unique_ptr<Variable>> forcedNodes;
    for (auto it = forcedVirtuals.crbegin(); it != forcedVirtuals.crend(); ++it) {
        forcedNodes.push_back(std::make_unique<Variable>(*it));
    }
    // Reading a "#" path leaves the rows it reached in the row's variables, where later reads of
    // paths find them: the condition goes first only when neither it nor a virtual column it may
    // read reaches a path, so that the order changes nothing.
    const bool conditionFirst = !forcedNodes.empty() && !mayReachPaths(condition, datas->virtualColumns);

    ListDatas result;
    result.primaryKeyColumn = descriptor.primaryKeyColumn;
    result.columns = datas->columns;
    result.virtualColumns = datas->virtualColumns;
    result.form = view;
    result.doneColumn = descriptor.doneColumn;
    result.actions = descriptor.actions;

    // A condition that cannot be read lists nothing: showing every row would drop the parent
    // filter and the view's own restriction.
    ExpressionPtr parsedCondition;
    if (!condition.isEmpty()) {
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
        if (result.conditionError) {
            Logger::debug(QStringLiteral("front load list nb items:0 duration:") + QString::number(nowMs() - started) +
                          QStringLiteral("ms"));
            co_return result;
        }
    }

    auto translator = labelTranslatorFor(metadatas, listed);
    ReferenceLabels labels(metadatas, [store](const QString& s) { return store->getSheetDatas(s); });
    const QStringList words = ListSearch::words(search);

    // Column kinds read once for the whole walk.
    QList<QPair<QString, QString>> persistentReferences;  // code, referenced sheet
    for (const auto& [code, column] : datas->columns) {
        if (column.type == ColumnType::Reference) persistentReferences.append({code, column.reference});
    }
    struct SearchColumn {
        QString code;
        bool reference;
        bool virtualColumn;
    };
    QList<SearchColumn> searchColumns;
    if (!words.isEmpty()) {
        for (const QString& code : view.columns) {
            auto p = datas->columns.find(code);
            if (p != datas->columns.end()) {
                searchColumns.append({code, p->second.type == ColumnType::Reference, false});
                continue;
            }
            auto v = datas->virtualColumns.find(code);
            if (v != datas->virtualColumns.end()) {
                searchColumns.append({code, v->second.type == ColumnType::Reference, true});
            }
        }
    }

    const int rowCount = int(datas->datas.size());
    ListRowVariables rowVariablesOfList(*datas, listed, store.get(), translator);
    // The virtual columns by position, so a row's computed values are read in one pass.
    QStringList virtualCodes;
    for (const auto& [code, column] : datas->virtualColumns) virtualCodes << code;
    std::vector<EvalValue> computed(size_t(virtualCodes.size()));
    std::vector<bool> hasComputed(computed.size(), false);
    // Lines are built in place: moving one would copy its maps' storage.
    const int evaluatedCount = parentRows ? int(parentRows->size()) : rowCount;
    result.lines.reserve(evaluatedCount);
    // Growing the cache one row at a time would move every row's map at each reallocation.
    if (datas->virtualValues.size() < rowCount) datas->virtualValues.reserve(rowCount);
    for (int n = 0; n < evaluatedCount; ++n) {
        const int i = parentRows ? parentRows->at(n) : n;
        std::fill(computed.begin(), computed.end(), EvalValue());
        std::fill(hasComputed.begin(), hasComputed.end(), false);
        if (parsedCondition || !forcedNodes.empty()) {
            EvalVariables& variables = rowVariablesOfList.forRow(i);
            if (context.rowKey) variables.sheetItemId = context.rowKey;
            if (context.sheetName) variables.sheetName = context.sheetName;
            bool passes = true;
            try {
                if (!conditionFirst) {
                    for (const auto& node : forcedNodes) node->eval(variables);
                }
                if (parsedCondition) {
                    const EvalValue value = parsedCondition->eval(variables);
                    passes = value.isBool() && value.asBool();
                }
                if (passes && conditionFirst) {
                    for (const auto& node : forcedNodes) node->eval(variables);
                }
            } catch (const UnavailableSheetsException& e) {
                Logger::error(QStringLiteral("Condition : ") + e.toString());
                passes = false;
            } catch (const std::exception&) {
                passes = false;
            }
            for (const auto& [code, value] : *variables.virtualColumns) {
                const qsizetype position = virtualCodes.indexOf(code);
                if (position < 0) continue;
                computed[size_t(position)] = value;
                hasComputed[size_t(position)] = true;
            }
            if (!passes) continue;
        }
        const SheetRow& cells = datas->datas.at(i);

        FilteredLine& line = result.lines.emplace_back();
        for (const auto& [code, target] : persistentReferences) {
            line.referenceLabels.insert_or_assign(code, labels.label(target, cells.text(code).value_or(QString())));
        }
        for (qsizetype v = 0; v < virtualCodes.size(); ++v) {
            const VirtualColumnDescriptor& column = datas->virtualColumns.at(virtualCodes[v]);
            if (column.type == ColumnType::Reference && hasComputed[size_t(v)] && computed[size_t(v)].isText()) {
                line.referenceLabels.insert_or_assign(virtualCodes[v],
                                                      labels.label(column.reference, computed[size_t(v)].asText()));
            }
        }

        // The row's entry of the sheet's virtual-value cache, filled in place.
        while (datas->virtualValues.size() <= i) datas->virtualValues.append(RowVirtualValues());
        RowVirtualValues& kept = datas->virtualValues[i];
        kept.clear();
        for (qsizetype v = 0; v < virtualCodes.size(); ++v) {
            if (hasComputed[size_t(v)]) kept.insert({virtualCodes[v], computed[size_t(v)]});
        }

        line.values = cells;  // values are copied with their raw text; a shown form is the same text's
        for (qsizetype v = 0; v < virtualCodes.size(); ++v) {
            const EvalValue& value = computed[size_t(v)];
            const bool usable = hasComputed[size_t(v)] && !value.isNone() && !value.isList();
            line.values.insert_or_assign(
                virtualCodes[v], UIValue::fromTypedValue(usable ? value : EvalValue::text(QString()), store.get(),
                                                         datas->virtualColumns.at(virtualCodes[v]).typeDescriptor));
        }

        if (!words.isEmpty()) {
            QStringList texts;
            for (const SearchColumn& column : searchColumns) {
                if (column.reference) {
                    auto label = line.referenceLabels.find(column.code);
                    if (label != line.referenceLabels.end()) texts << label->second;
                } else if (column.virtualColumn) {
                    texts << lineDisplayText(line.values.at(column.code));
                } else {
                    auto cell = line.values.find(column.code);
                    if (cell != line.values.end()) texts << lineDisplayText(cell->second);
                }
            }
            if (!ListSearch::matches(ListSearch::haystack(texts), words)) {
                result.lines.removeLast();
                continue;
            }
        }

        line.id = cells.text(descriptor.primaryKeyColumn).value_or(QString());
    }

    if (options.sort) sortLines(result, options, *datas);

    Logger::debug(QStringLiteral("front load list nb items:") + QString::number(result.lines.size()) +
                  QStringLiteral(" duration:") + QString::number(nowMs() - started) + QStringLiteral("ms"));
    co_return result;
}

void FrontStore::sortLines(ListDatas& list, const LoadListOptions& options, const SheetDatas& datas) {
    QString column;
    bool ascending = options.sortAscending;
    if (options.sortColumnName) {
        column = *options.sortColumnName;
    } else if (!list.form.sortColumn.isEmpty()) {
        column = list.form.sortColumn;
        ascending = list.form.sortAscending;
    } else if (!list.form.columns.isEmpty()) {
        column = list.form.columns.first();
    }
    if (column.isEmpty()) return;

    auto meta = MetaColDescriptor::getDescriptor(datas.columns, datas.virtualColumns, column);
    const ListSorter::Kind kind = ListSorter::kindOfType(meta ? meta->type : QString());

    // Numbers read with the column's own format, so grouped or suffixed values keep their value.
    ListSorter::NumberReader readNumber;
    if (kind == ListSorter::Kind::number) {
        std::shared_ptr<const NumberFormatDescriptor> format;
        if (auto p = datas.columns.find(column); p != datas.columns.end()) {
            format = std::dynamic_pointer_cast<const NumberFormatDescriptor>(p->second.typeDescriptor);
        } else if (auto v = datas.virtualColumns.find(column); v != datas.virtualColumns.end()) {
            format = std::dynamic_pointer_cast<const NumberFormatDescriptor>(v->second.typeDescriptor);
        }
        readNumber = [format](const QString& text) -> std::optional<double> {
            if (auto plain = readGroupedDecimal(text)) return plain;
            if (!format) return std::nullopt;
            try {
                return parseFromSheet(*format, text);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
    }

    std::vector<std::optional<QString>> keys;
    keys.reserve(size_t(list.lines.size()));
    LineColumn sorted{column, kind == ListSorter::Kind::reference};
    for (const FilteredLine& line : list.lines) {
        if (sorted.reference) {
            const QString* label = sorted.in(line.referenceLabels);
            keys.push_back(label ? std::optional<QString>(*label) : std::nullopt);
        } else {
            const UIValue* value = sorted.in(line.values);
            keys.push_back(value ? std::optional<QString>(value->rawValue()) : std::nullopt);
        }
    }
    const std::vector<int> order = ListSorter(kind, ascending, readNumber).order(keys);
    // Applies the order by swapping lines along each cycle of the permutation: a swap exchanges
    // the maps' storage, where a move would allocate.
    std::vector<bool> placed(order.size(), false);
    for (size_t start = 0; start < order.size(); ++start) {
        if (placed[start]) continue;
        size_t position = start;
        while (true) {
            placed[position] = true;
            const size_t source = size_t(order[position]);
            if (source == start) break;
            swap(list.lines[qsizetype(position)], list.lines[qsizetype(source)]);
            position = source;
        }
    }
}

std::vector<int> FrontStore::searchLines(const ListDatas& list, const QString& search) {
    if (!list.searchIndex) {
        std::vector<LineColumn> columns;  // each shown by its text, or by its reference label
        for (const QString& code : list.form.columns) {
            auto p = list.columns.find(code);
            if (p != list.columns.end()) {
                columns.push_back({code, p->second.type == ColumnType::Reference});
                continue;
            }
            auto v = list.virtualColumns.find(code);
            if (v != list.virtualColumns.end()) columns.push_back({code, v->second.type == ColumnType::Reference});
        }
        // Sorting leaves the lines' cells where they were built: the lines are read in the order
        // of their cells in memory, which reads far faster than a random walk.
        const qsizetype count = list.lines.size();
        std::vector<std::pair<const void*, qsizetype>> order;
        order.reserve(size_t(count));
        for (qsizetype i = 0; i < count; ++i) {
            const SheetRow& values = list.lines[i].values;
            order.emplace_back(values.empty() ? nullptr : static_cast<const void*>(&*values.begin()), i);
        }
        std::sort(order.begin(), order.end());
        // A long list is read by a few threads, each over its own run of lines: reading waits on
        // memory far more than it computes. A line's cells (and the shown forms they keep) are
        // touched by one thread only; the formats are per thread.
        const size_t parts = searchThreads(size_t(count));
        std::vector<SearchTexts> texts(parts);
        std::vector<std::exception_ptr> errors(parts);
        const size_t step = (order.size() + parts - 1) / parts;
        auto readPart = [&](size_t part) {
            try {
                const size_t from = std::min(order.size(), part * step);
                const size_t to = std::min(order.size(), from + step);
                readSearchTexts(list, columns, order.data() + from, order.data() + to, texts[part]);
            } catch (...) {
                errors[part] = std::current_exception();
            }
        };
        std::vector<std::thread> threads;
        threads.reserve(parts);
        for (size_t part = 1; part < parts; ++part) {
            try {
                threads.emplace_back(readPart, part);
            } catch (const std::system_error&) {
                readPart(part);  // no thread to spare: read it here
            }
        }
        readPart(0);
        for (std::thread& thread : threads) thread.join();
        for (const std::exception_ptr& error : errors)
            if (error) std::rethrow_exception(error);
        struct Span {
            const QByteArray* pool = nullptr;
            qsizetype start = 0;
            qsizetype length = 0;
        };
        std::vector<Span> spans(static_cast<size_t>(count));
        qsizetype total = 0;
        for (const SearchTexts& part : texts) {
            total += part.pool.size();
            for (const auto& span : part.spans) spans[size_t(span.line)] = {&part.pool, span.start, span.length};
        }
        // Every keystroke scans the texts in line order: they are laid out in that order, in one
        // buffer.
        auto index = std::make_shared<SearchTextIndex>();
        index->pool.reserve(total);
        index->starts.reserve(size_t(count) + 1);
        for (const Span& span : spans) {
            index->starts.push_back(index->pool.size());
            if (span.length > 0) index->pool.append(span.pool->constData() + span.start, span.length);
        }
        index->starts.push_back(index->pool.size());
        list.searchIndex = std::move(index);
    }
    return list.searchIndex->filter(search);
}

Task<OrderedMap<QString, ListDatas>> FrontStore::loadListForEdition() {
    auto store = requireStore();
    auto metadatas = co_await store->getMetadatas();
    OrderedMap<QString, ListDatas> lists;
    for (const auto& [code, descriptor] : metadatas->descriptors) {
        ListDatas list = co_await loadList(code, -1, QString(), Context::empty());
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
    co_return co_await loadList(sheet, -1, QString(), Context::empty(), options);
}

}  // namespace gridlark
