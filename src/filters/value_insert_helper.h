#pragma once
// The "Value" button of the expression builders: the user chooses a sheet, picks one of its
// rows, and the row's key goes in at the cursor as a quoted text literal.
#include "filters/condition_value_source.h"
#include "filters/expression_action.h"
#include "platform/async.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace gridlark {

class AppLocalizations;
struct MetaDatas;

struct SheetChoice {
    QString label;  // the sheet's label in the schema
    QString name;   // the sheet's code

    bool operator==(const SheetChoice&) const = default;
};

class ValueInsertHelper {
public:
    using InsertFn = std::function<void(const QString&)>;

    // `insert` puts a text at the owner's cursor; it may be called after the owner has gone
    // when a picker outlives it, so it must check that its target is still there.
    ValueInsertHelper(std::shared_ptr<const MetaDatas> metadatas, std::shared_ptr<ConditionValueSource> valueSource,
                      InsertFn insert);

    // Every sheet of the schema, sorted by label in code-unit order.
    QList<SheetChoice> sheets() const;
    // The "Value" menu button, one 48-pixel entry per sheet (shown by label, chosen by code);
    // none when the schema has no sheet. The choice starts insertValueFrom over `screen`.
    std::optional<ExpressionAction> action(QObject* screen, const AppLocalizations& localizations);
    // Lets the user pick a row of `sheet` and inserts its quoted key; nothing for no choice or
    // an empty key. Touches nothing of this object after the pick, so the helper may go first.
    Task<void> insertValueFrom(QObject* screen, QString sheet);

    // The value between single quotes, or between double quotes when it holds a single quote.
    // A value holding both kinds also has its double quotes written twice, which the grammar
    // reads as one: the literal always reads back as the exact value.
    static QString quoteLiteral(const QString& value);

private:
    std::shared_ptr<const MetaDatas> metadatas_;
    std::shared_ptr<ConditionValueSource> valueSource_;
    InsertFn insert_;
};

}  // namespace gridlark
