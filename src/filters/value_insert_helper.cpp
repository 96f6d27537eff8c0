/*
 * Offers a menu of the schema's sheets and turns the row picked from the chosen one into a quoted
 * literal for the owner's insert callback. action() builds its entries from the list sheets()
 * gives, a choice spawns insertValueFrom(), and that coroutine waits for the picker before it
 * quotes and inserts the key.
 */
#include "filters/value_insert_helper.h"

#include "l10n/app_localizations.h"
#include "model/sheet.h"

#include <QObject>
#include <QPointer>

#include <algorithm>

namespace gridlark {

namespace {
// Height of one sheet entry of the menu, in logical pixels.
constexpr int kMenuEntryHeight = 48;
}  // namespace

ValueInsertHelper::ValueInsertHelper(std::shared_ptr<const MetaDatas> metadatas,
                                     std::shared_ptr<ConditionValueSource> valueSource, InsertFn insert)
    : metadatas_(std::move(metadatas)), valueSource_(std::move(valueSource)), insert_(std::move(insert)) {}

QList<SheetChoice> ValueInsertHelper::sheets() const {
    QList<SheetChoice> result;
    if (!metadatas_) return result;
    for (const auto& [code, descriptor] : metadatas_->descriptors) result.append(SheetChoice{descriptor.label, code});
    // Sheets with equal labels keep the order in which the descriptors list them.
    std::stable_sort(result.begin(), result.end(),
                     [](const SheetChoice& a, const SheetChoice& b) { return a.label < b.label; });
    return result;
}

std::optional<ExpressionAction> ValueInsertHelper::action(QObject* screen, const AppLocalizations& localizations) {
    const QList<SheetChoice> choices = sheets();
    if (choices.isEmpty()) return std::nullopt;
    ExpressionAction a;
    a.icon = glyphIcon(QStringLiteral("\u201C"));
    a.label = localizations.exprEditorValue();
    a.itemBuilder = [choices] {
        QList<ExpressionMenuEntry> entries;
        for (const SheetChoice& c : choices) entries.append(ExpressionMenuEntry{c.name, c.label, kMenuEntryHeight});
        return entries;
    };
    // The screen is held weakly and reads as null once it is gone, but the helper is captured as a
    // plain pointer, so it must still be alive when an entry is chosen.
    a.onSelected = [this, screen = QPointer<QObject>(screen)](const QString& sheet) {
        spawn(insertValueFrom(screen.data(), sheet));
    };
    return a;
}

Task<void> ValueInsertHelper::insertValueFrom(QObject* screen, QString sheet) {
    // Copies: the helper may be destroyed while the picker is open.
    std::shared_ptr<ConditionValueSource> source = valueSource_;
    InsertFn insert = insert_;
    const std::optional<FormSuggestionItem> item = co_await source->pickReference(screen, sheet);
    if (!item || item->id.isEmpty() || !insert) co_return;
    insert(quoteLiteral(item->id));
}

// For example, ab becomes 'ab' and it's becomes "it's". A value with double quotes alone, such as
// 5", stays unchanged between single quotes, where nothing needs doubling.
QString ValueInsertHelper::quoteLiteral(const QString& value) {
    if (!value.contains(QLatin1Char('\''))) return QLatin1Char('\'') + value + QLatin1Char('\'');
    QString inner = value;
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

}  // namespace gridlark
