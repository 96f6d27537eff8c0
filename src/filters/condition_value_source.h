#pragma once
// Where the expression editors' "Value" button gets a row from: the user picks a row of a sheet
// and its key is inserted as a literal. The application answers with the reference dialog on the
// open spreadsheet; tests answer directly.
#include "platform/async.h"
#include "model/form_suggestion_item.h"

#include <QString>
#include <optional>

class QObject;

namespace gridlark {

class ConditionValueSource {
public:
    virtual ~ConditionValueSource() = default;
    // The chosen row of `sheet`, or none when the user chose nothing. `screen` is the widget the
    // picker opens over; it may be gone when the task resumes.
    virtual Task<std::optional<FormSuggestionItem>> pickReference(QObject* screen, QString sheet) = 0;
};

}  // namespace gridlark
