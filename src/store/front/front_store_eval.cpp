// A row's evaluation variables and the evaluation of an expression for a row.
#include "store/front/front_store.h"

#include "filters/ast.h"
#include "filters/eval_variables.h"
#include "filters/expression_label_translator.h"
#include "errors/filter_exceptions.h"
#include "filters/filter_parser.h"
#include "errors/store_exceptions.h"
#include "model/sheet_datas.h"
#include "platform/logger.h"

#include <optional>

namespace gridlark {

namespace {

// The evaluation variables of one row; the translator is shared by every row of a list.
EvalVariables rowVariables(const SheetDatas& datas, const QString& sheet, int row, StoreApi* store,
                           std::shared_ptr<ExpressionLabelTranslator> translator) {
    EvalVariables variables;
    variables.entries.reserve(qsizetype(datas.columns.size()) + 4);
    const SheetRow* cells = row >= 0 ? &datas.datas.at(row) : nullptr;
    std::ptrdiff_t position = 0;
    for (const auto& [code, column] : datas.columns)
        variables.setRaw(code, cells ? cells->text(code, position++) : std::nullopt);
    variables.columns = &datas.columns;
    variables.currentSheet = sheet;
    if (row >= 0 && row < datas.virtualValues.size()) {
        for (const RowVirtualValue& computed : datas.virtualValues[row]) {
            if (!computed.value.isNone()) variables.virtualColumns->insert(computed.code(), computed.value);
        }
    }
    variables.store = store;
    variables.labelTranslator = std::move(translator);
    return variables;
}

}  // namespace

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

}  // namespace gridlark
