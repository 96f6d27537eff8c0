#pragma once
// The value of a virtual column for one stored row, so that a row action or a form can use a
// computed value. It sits beside the store and the evaluator rather than in ActionLauncher,
// which knows neither.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "model/row_values.h"
#include "model/context.h"
#include "model/sheet.h"

#include <QString>

#include <memory>

namespace gridlark {

class FrontStore;

// The column's value for the row with key `rowKey` of `sheet`, evaluated under the parent
// context with the stored row's cells, each override (column code -> text) in place of its
// column's stored text. The text form of the value; "" when the row is absent, the value is
// none, or anything fails (the failure is logged).
Task<QString> evaluateVirtualColumn(Context parentContext, VirtualColumnDescriptor column, QString rowKey,
                                    QString sheet, std::shared_ptr<FrontStore> store, RowValues overrides = {});

}  // namespace gridlark
