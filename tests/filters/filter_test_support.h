#pragma once
// Helpers shared by the expression tests: a compact text of a parse tree.
#include "filters/ast.h"
#include "errors/filter_exceptions.h"
#include "filters/filter_parser.h"

#include <QString>

namespace gridlark::test {

// Values as written, variables by name, operators infix in brackets, functions as Name(args),
// error nodes as !Missing(op) or !Count(name).
QString compactTree(const Expression& e);

// The compact tree of a text, or "fail: <message> @<position>".
QString parseCompact(const QString& text);

}  // namespace gridlark::test

#include "filters/eval_variables.h"
#include "filters/store_api.h"
#include "model/sheet_datas.h"

#include <QMap>

namespace gridlark::test {

// A column written as "CODE:TYPE" or "CODE:REFERENCE>SHEET" ("DATE+T" for a date with time,
// "NUMBER=pattern" for a number with its pattern).
// The first column is the key column.
struct SheetSpec {
    QString code;
    QStringList columns;
    QList<QStringList> rows;                                 // raw texts in column order; "~" for an absent cell
    QList<std::pair<QString, QString>> virtualColumns = {};  // code, expression
};

// Sheets served from memory; a sheet it lacks is not loaded.
class MemoryStore : public StoreApi {
public:
    explicit MemoryStore(const QList<SheetSpec>& sheets);
    std::shared_ptr<const SheetDatas> getSheetDatas(const QString& sheet) override;
    std::shared_ptr<const SheetDatas> sheet(const QString& code) const { return sheets_.value(code); }
    // Loads a sheet anew, as the store does when a sheet or the schema changes.
    void reload(const SheetSpec& sheet);
    // The variables of the row with that key, as a list or form of the sheet would give them.
    EvalVariables variablesFor(const QString& sheet, const QString& key);

private:
    QMap<QString, std::shared_ptr<const SheetDatas>> sheets_;
};

SheetDatas buildSheet(const SheetSpec& spec);

// The value's debug text, or "raise:" and the error's text.
QString evalText(const QString& expression, EvalVariables& variables);

}  // namespace gridlark::test
