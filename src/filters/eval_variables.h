#pragma once
// The variables an expression is evaluated with: the current row's cells and what evaluation
// needs to reach the rest of the spreadsheet. Evaluation writes the virtual values it computes
// and, through cross-sheet requests, the rows reached by "#" paths.
#include "filters/eval_value.h"
#include "store/front/sheet.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace gridlark {

class StoreApi;
class ExpressionLabelTranslator;

struct EvalVariables {
    // Each stored column code of the current sheet -> the row's raw text (none for no cell),
    // and each path key (#Purchase, #Purchase#Client) -> the RequestResultCell it reached.
    QHash<QString, EvalValue> entries;
    // The current sheet's stored columns (must outlive the evaluation); may be null.
    const PersistentColumnMap* columns = nullptr;
    std::optional<QString> currentSheet;
    // Virtual column code -> value computed for this row. Shared by the copies that aggregate
    // conditions make, so a value computed once serves the whole evaluation of the row.
    std::shared_ptr<QHash<QString, EvalValue>> virtualColumns = std::make_shared<QHash<QString, EvalValue>>();
    // The virtual columns being computed, to stop a column whose expression reaches itself.
    // Created by the first computation and shared by the copies made inside it.
    std::shared_ptr<QSet<QString>> virtualInProgress;
    StoreApi* store = nullptr;  // must outlive the evaluation; may be null
    std::shared_ptr<ExpressionLabelTranslator> labelTranslator;
    // The parent sheet code and parent row key of the current list or form, when known.
    std::optional<QString> sheetName;
    std::optional<QString> sheetItemId;
    bool mockEvaluation = false;       // a dry run
    bool aggregateRowContext = false;  // an aggregate's condition running for one related row

    bool has(const QString& key) const { return entries.contains(key); }
    void set(const QString& key, EvalValue value) { entries.insert(key, std::move(value)); }
    // Sets a column's raw text (none for an absent cell).
    void setRaw(const QString& column, const std::optional<QString>& raw) { entries.insert(column, EvalValue::fromOptional(raw)); }
};

}  // namespace gridlark
