#pragma once
// Dry-run validation: an expression is parsed and evaluated once against a made-up row of its
// sheet before it is accepted, and whatever fails becomes one message for the user.
#include "filters/eval_variables.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace gridlark {

class AppLocalizations;
class MockStoreApi;

// The variables of a dry run, with the substitute store they point to.
struct SampleVariables {
    std::shared_ptr<MockStoreApi> store;  // owns the schema that `variables.columns` points into
    EvalVariables variables;
};

// Variables for an expression that runs on `sheet`: the sample row's cells, the sheet's stored
// columns, the substitute store, a label translator and the dry-run flag. Raises
// UnavailableSheetsException when the schema has no such sheet.
SampleVariables buildSampleVariables(std::shared_ptr<const MetaDatas> metadatas, const QString& sheet);

// No message when the code-form text is blank or passes; otherwise one message. Never throws
// for a bad expression.
QStringList validateExpression(const QString& text, EvalVariables& variables, const AppLocalizations& localizations);

}  // namespace gridlark
