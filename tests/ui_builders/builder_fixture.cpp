/*
 * Turns short rows into sheet descriptors and drives an expression field from outside, finding its
 * buttons by object name and its menu entries by text. A sheet made by makeSheet goes into a
 * schema through addSheet, under the code that references and menus use. The menu helpers announce
 * the menu before they read it, and QueuedSource answers the picks that a chosen entry can lead
 * to.
 */
#include "builder_fixture.h"

#include <QAction>

namespace gridlark::test {

namespace {

// Types other than number and date, references included, share the general descriptor.
TypeDescriptorPtr typeDescriptorFor(const QString& type) {
    if (type == ColumnType::Number) return std::make_shared<NumberFormatDescriptor>();
    if (type == ColumnType::Date) return std::make_shared<DateSpecificDescriptor>();
    return std::make_shared<TypeSpecificDescriptor>();
}

}  // namespace

SheetDescriptor makeSheet(const char* label, std::initializer_list<ColumnRow> columns,
                          std::initializer_list<ColumnRow> virtualColumns) {
    PersistentColumnMap stored;
    for (const ColumnRow& c : columns) {
        const QString code = QString::fromUtf8(c.code);
        const QString type = QString::fromUtf8(c.type);
        // The column coded ID is the sheet's key, matching the key name given to the
        // SheetDescriptor below.
        const bool key = code == QLatin1String("ID");
        stored[code] = PersistentColumnDescriptor(code, type, typeDescriptorFor(type), QString::fromUtf8(c.label),
                                                  QString::fromUtf8(c.reference), key, false, false, key);
    }
    VirtualColumnMap computed;
    for (const ColumnRow& c : virtualColumns) {
        const QString code = QString::fromUtf8(c.code);
        const QString type = QString::fromUtf8(c.type);
        computed[code] = VirtualColumnDescriptor(code, type, QString::fromUtf8(c.label), typeDescriptorFor(type), {},
                                                 QStringLiteral("1"));
    }
    return SheetDescriptor(QString::fromUtf8(label), stored, computed, {}, QStringLiteral("A"), 1, QStringLiteral("Z"),
                           1000, QStringLiteral("ID"), {});
}

void addSheet(MetaDatas& schema, const char* code, SheetDescriptor sheet) {
    schema.descriptors[QString::fromUtf8(code)] = std::move(sheet);
}

// The sheet is noted before the queue is looked at, so a pick that gets no answer is recorded too.
// An empty key in the queue is still an answer, unlike an empty queue.
Task<std::optional<FormSuggestionItem>> QueuedSource::pickReference(QObject*, QString sheet) {
    asked << sheet;
    if (keys.isEmpty()) co_return std::nullopt;
    co_return FormSuggestionItem{keys.takeFirst(), QString(), false};
}

// The text travels in the event itself, so a character such as É needs no key code of its own.
void typeText(QWidget* widget, const QString& text) {
    for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

QWidget* openDialog(const char* objectName) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(objectName) && w->isVisible()) return w;
    return nullptr;
}

QStringList actionLabels(const ExpressionTextField* field) {
    QStringList labels;
    const QString prefix = QStringLiteral("expressionAction:");
    for (QToolButton* b : field->findChildren<QToolButton*>())
        if (b->objectName().startsWith(prefix)) labels << b->objectName().mid(prefix.size());
    return labels;
}

QToolButton* actionButton(const ExpressionTextField* field, const QString& label) {
    return field->findChild<QToolButton*>(QStringLiteral("expressionAction:") + label);
}

// The signal is emitted by hand so that a menu filled on opening has its entries, without popping
// it up. A null button or one without a menu gives an empty list.
QStringList menuEntries(QToolButton* button) {
    QStringList entries;
    if (!button || !button->menu()) return entries;
    emit button->menu()->aboutToShow();
    for (QAction* a : button->menu()->actions()) entries << a->text() + QLatin1Char('=') + a->data().toString();
    return entries;
}

void chooseMenuEntry(QToolButton* button, const QString& text) {
    ASSERT_TRUE(button && button->menu());
    emit button->menu()->aboutToShow();
    for (QAction* a : button->menu()->actions())
        if (a->text() == text) {
            // Returns at once, because the triggered action may change the menu whose actions are
            // being walked.
            a->trigger();
            return;
        }
    FAIL() << "no entry " << text.toStdString();
}

}  // namespace gridlark::test
