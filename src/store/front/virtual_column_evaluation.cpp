/*
 * Finds the row by its key, gathers its stored cells as variables, lays the overrides over them
 * and evaluates the column's expression with the result.
 */
#include "store/front/virtual_column_evaluation.h"

#include "filters/eval_variables.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "utils/user_error.h"

namespace gridlark {

Task<QString> evaluateVirtualColumn(Context parentContext, VirtualColumnDescriptor column, QString rowKey,
                                    QString sheet, std::shared_ptr<FrontStore> store, RowValues overrides) {
    try {
        // datas is held across the await below, so the row number found here belongs to the same
        // object that prepareVariables reads.
        std::shared_ptr<const SheetDatas> datas = store->getDatas(sheet);
        const std::optional<int> row = datas->getIndiceByPrimaryKey(rowKey);
        if (!row) co_return QString();
        EvalVariables variables = co_await store->prepareVariables(datas, sheet, *row);
        // Set after the stored cells, so that a code present in both ends up with the override.
        for (const auto& [code, text] : overrides) variables.setRaw(code, text);
        const EvalValue value = store->evalExpression(column.expression, variables, parentContext);
        co_return value.isNone() ? QString() : value.toText();
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
        co_return QString();
    }
}

}  // namespace gridlark
