/*
 * Tries an expression on a sample row before it is put to use. buildSampleVariables gathers the
 * row, the schema and the substitute store, and validateExpression parses the text and evaluates
 * the tree against such variables, turning an exception into a message.
 */
#include "filters/expression_validation.h"

#include "filters/expression_label_translator.h"
#include "filters/filter_parser.h"
#include "filters/mock_store_api.h"
#include "filters/parser_error_translation.h"
#include "l10n/app_localizations.h"
#include "model/sheet_datas.h"

namespace gridlark {

SampleVariables buildSampleVariables(std::shared_ptr<const MetaDatas> metadatas, const QString& sheet) {
    SampleVariables sample;
    sample.store = std::make_shared<MockStoreApi>(metadatas);
    const auto datas = sample.store->getSheetDatas(sheet);
    EvalVariables& variables = sample.variables;
    if (!datas->datas.isEmpty()) {
        for (const auto& [code, cell] : datas->datas.front()) variables.set(code, EvalValue::text(cell.rawValue()));
    }
    variables.columns = &metadatas->descriptors.at(sheet).columns;
    variables.currentSheet = sheet;
    variables.virtualColumns = std::make_shared<ComputedValues>();
    // A plain pointer: the store in SampleVariables must live for as long as these variables are
    // in use.
    variables.store = sample.store.get();
    variables.mockEvaluation = true;
    variables.labelTranslator = labelTranslatorFor(metadatas, sheet);
    return sample;
}

QStringList validateExpression(const QString& text, EvalVariables& variables, const AppLocalizations& localizations) {
    if (text.trimmed().isEmpty()) return {};
    try {
        // Parsing stands inside the try because an unknown function name throws instead of giving
        // a failed result.
        const ParseResult parsed = filterParser().parse(text);
        if (!parsed.ok()) return {localizations.exprIncompleteSyntax()};
        // The value is dropped; what counts is whether evaluation throws.
        parsed.root->eval(variables);
        return {};
    } catch (...) {
        return {ParserErrorTranslation::translateWithPosition(localizations, std::current_exception(), text,
                                                              variables.labelTranslator.get())
                    .message};
    }
}

}  // namespace gridlark
