// View lists: the rows of a view after its condition, the parent filter and the search, with
// their virtual values and reference labels, sorted.
#include "store/front/front_store.h"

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
    const SheetRow& cells = datas.datas.at(row);
    variables.entries.reserve(qsizetype(datas.columns.size()) + 4);
    for (const auto& [code, column] : datas.columns) {
        auto cell = cells.find(code);
        if (cell == cells.end()) {
            variables.setRaw(code, std::nullopt);
        } else {
            variables.setRaw(code, cell->second.rawValue());
        }
    }
    variables.columns = &datas.columns;
    variables.currentSheet = sheet;
    if (row < datas.virtualValues.size()) {
        for (const auto& [code, value] : datas.virtualValues[row]) {
            if (!value.isNone()) variables.virtualColumns->insert(code, value);
        }
    }
    variables.store = store;
    variables.labelTranslator = std::move(translator);
    return variables;
}

QString lineDisplayText(const UIValue& value) { return value.getFormattedValue().text; }

// Stored numbers use the "en" symbols: a text of digits with "," grouping and an optional "."
// fraction reads the same with every pattern, without the general number reader.
std::optional<double> readGroupedDecimal(const QString& text) {
    const qsizetype n = text.size();
    if (n == 0) return std::nullopt;
    QString digits;
    digits.reserve(n);
    qsizetype i = 0;
    if (text[0] == QLatin1Char('-')) {
        digits += QLatin1Char('-');
        i = 1;
    }
    bool seenDigit = false, seenPoint = false;
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (c.unicode() >= '0' && c.unicode() <= '9') {
            digits += c;
            seenDigit = true;
        } else if (c == QLatin1Char(',') && !seenPoint && seenDigit) {
            continue;
        } else if (c == QLatin1Char('.') && !seenPoint) {
            digits += c;
            seenPoint = true;
        } else {
            return std::nullopt;
        }
    }
    if (!seenDigit) return std::nullopt;
    bool ok = false;
    const double value = digits.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

}  // namespace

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
    return evalExpressionAst(*parsed.root, variables, context);
}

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
    if (options.applyParentFilter && sheet && context.isComplete() && storedView) {
        const QString term = view.refCol.isEmpty()
                                 ? ViewCondition::never()
                                 : view.buildParentCondition(*context.sheetName, metadatas->descriptors);
        condition = ViewCondition::wrap(condition, term);
    }
    QSet<QString> computedVirtuals;
    for (const QString& code : view.columns) {
        if (datas->virtualColumns.contains(code) && !computedVirtuals.contains(code)) {
            computedVirtuals.insert(code);
            condition = ViewCondition::wrap(condition, code + QStringLiteral(" = ") + code);
        }
    }
    for (const ActionDescriptor& action : descriptor.actions) {
        if (datas->virtualColumns.contains(action.column) && !computedVirtuals.contains(action.column)) {
            computedVirtuals.insert(action.column);
            condition = ViewCondition::wrap(condition, action.column + QStringLiteral(" = ") + action.column);
        }
    }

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
    for (int i = 0; i < rowCount; ++i) {
        QHash<QString, EvalValue> computed;
        if (parsedCondition) {
            EvalVariables variables = rowVariables(*datas, listed, i, store.get(), translator);
            bool passes = false;
            try {
                EvalValue value = evalExpressionAst(*parsedCondition, variables, context);
                passes = value.isBool() && value.asBool();
            } catch (const std::exception&) {
                passes = false;
            }
            computed = *variables.virtualColumns;
            if (!passes) continue;
        }
        const SheetRow& cells = datas->datas.at(i);

        FilteredLine line;
        for (const auto& [code, target] : persistentReferences) {
            auto cell = cells.find(code);
            const QString raw = cell == cells.end() ? QString() : cell->second.rawValue();
            line.referenceLabels.insert_or_assign(code, labels.label(target, raw));
        }
        for (const auto& [code, column] : datas->virtualColumns) {
            if (column.type != ColumnType::Reference) continue;
            auto value = computed.constFind(code);
            if (value != computed.constEnd() && value->isText()) {
                line.referenceLabels.insert_or_assign(code, labels.label(column.reference, value->asText()));
            }
        }

        while (datas->virtualValues.size() <= i) datas->virtualValues.append(OrderedMap<QString, EvalValue>());
        OrderedMap<QString, EvalValue> kept;
        for (const auto& [code, column] : datas->virtualColumns) {
            auto value = computed.constFind(code);
            if (value != computed.constEnd()) kept.insert_or_assign(code, *value);
        }
        datas->virtualValues[i] = std::move(kept);

        line.values.reserve(cells.size() + datas->virtualColumns.size());
        for (const auto& [code, value] : cells) line.values.insert_or_assign(code, value.clone());
        for (const auto& [code, column] : datas->virtualColumns) {
            auto value = computed.constFind(code);
            const bool usable = value != computed.constEnd() && !value->isNone() && !value->isList();
            line.values.insert_or_assign(
                code, UIValue::fromTypedValue(usable ? *value : EvalValue::text(QString()), store.get(),
                                              column.typeDescriptor));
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
                    // The cached cell shows its text once per load, not once per list.
                    auto cell = cells.find(column.code);
                    if (cell != cells.end()) texts << lineDisplayText(cell->second);
                }
            }
            if (!ListSearch::matches(ListSearch::haystack(texts), words)) continue;
        }

        auto key = cells.find(descriptor.primaryKeyColumn);
        line.id = key == cells.end() ? QString() : key->second.rawValue();
        result.lines.append(std::move(line));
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
    for (const FilteredLine& line : list.lines) {
        if (kind == ListSorter::Kind::reference) {
            auto label = line.referenceLabels.find(column);
            keys.push_back(label == line.referenceLabels.end() ? std::nullopt
                                                                : std::optional<QString>(label->second));
        } else {
            auto value = line.values.find(column);
            keys.push_back(value == line.values.end() ? std::nullopt
                                                      : std::optional<QString>(value->second.rawValue()));
        }
    }
    const std::vector<int> order = ListSorter(kind, ascending, readNumber).order(keys);
    QList<FilteredLine> sorted;
    sorted.reserve(list.lines.size());
    for (int position : order) sorted.append(std::move(list.lines[position]));
    list.lines = std::move(sorted);
}

std::vector<int> FrontStore::searchLines(const ListDatas& list, const QString& search) {
    if (!list.searchIndex) {
        QList<QPair<QString, bool>> columns;  // code, shown by its reference label
        for (const QString& code : list.form.columns) {
            auto p = list.columns.find(code);
            if (p != list.columns.end()) {
                columns.append({code, p->second.type == ColumnType::Reference});
                continue;
            }
            auto v = list.virtualColumns.find(code);
            if (v != list.virtualColumns.end()) columns.append({code, v->second.type == ColumnType::Reference});
        }
        auto index = std::make_shared<std::vector<QString>>();
        index->reserve(size_t(list.lines.size()));
        for (const FilteredLine& line : list.lines) {
            QStringList texts;
            for (const auto& [code, reference] : columns) {
                if (reference) {
                    auto label = line.referenceLabels.find(code);
                    if (label != line.referenceLabels.end()) texts << label->second;
                } else if (auto value = line.values.find(code); value != line.values.end()) {
                    texts << lineDisplayText(value->second);
                }
            }
            index->push_back(ListSearch::haystack(texts));
        }
        list.searchIndex = std::move(index);
    }
    return ListSearch::filter(*list.searchIndex, search);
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
