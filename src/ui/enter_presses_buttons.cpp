/*
 * Watches key events application-wide and replaces a plain Enter or Return on a focused button
 * with Space. A filter on the application object runs before the receiver: returning false lets
 * the event through unchanged, returning true ends its delivery.
 */
#include "ui/enter_presses_buttons.h"

#include <QKeyEvent>
#include <QCoreApplication>
#include <QPushButton>
#include <QToolButton>

namespace gridlark {

namespace {

class EnterPressesButtons : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        // The keypad's Enter carries KeypadModifier, so that one is ignored; Ctrl+Enter and the
        // like pass through.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !(qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button))) return false;
        if (!button->hasFocus() || !button->isEnabled()) return false;
        // The button gets Space's press and release in Enter's place: whatever Space does there
        // (a click, a menu) Enter does too.
        QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), key->isAutoRepeat());
        // This event passes through the same filter, which lets it go because its key is Space, so
        // there is no recursion.
        QCoreApplication::sendEvent(button, &space);
        return true;
    }
};

}  // namespace

void installEnterPressesButtons(QObject* application) {
    static const QString name = QStringLiteral("enterPressesButtons");
    // The named child of the application marks the filter as installed.
    if (!application || application->findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* filter = new EnterPressesButtons(application);
    filter->setObjectName(name);
    application->installEventFilter(filter);
}

}  // namespace gridlark
