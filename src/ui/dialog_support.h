#pragma once
// How the application's dialogs open and behave for a desktop user: window-modal without a
// nested event loop, as tall as their content within the screen and over their window, with the
// focus in their first field; and the rule their validation messages share.
#include <QString>
#include <functional>

class QDialog;
class QWidget;

namespace gridlark {

class LabeledField;

// A catalogue text as set on a button, action, menu, tab or check box. Those take a lone "&" as
// the mark of a keyboard shortcut and hide it ("Save & select" would read "Save _select"), so
// every "&" is doubled to be shown as itself.
QString literalMnemonicText(const QString& text);

// Opens `dialog` window-modal (QDialog::open: no nested event loop), whole on the screen, with the
// focus in its first field. Every opener of a dialog goes through it.
void openDialogWindow(QDialog* dialog);

// Gives the keyboard focus to the first visible, enabled field of `dialog` in the focus chain (a
// line or text editor, a spin box, a choice), unless the focus already is in a field. A dialog
// without fields keeps the focus its buttons got.
void focusFirstField(QWidget* dialog);

// Makes a dialog of fields as tall as its content asks at its width (the content of its scroll
// areas included), never taller than the screen's available height nor its own maximum, and keeps
// it on the screen. Dialogs built around a list keep the size they chose.
void fitDialogToContent(QWidget* dialog);

// Shrinks `dialog` to the screen's available area when it is larger, and once shown moves it so
// that it is whole on the screen.
void keepDialogOnScreen(QWidget* dialog);

// Once a submission has shown a message under `field`, every edit checks the field again with
// `rule` (the message for a text, empty when it passes): a fixed fault loses its message at
// once, a remaining one keeps an up-to-date message. No message appears while typing in a field
// that showed none.
void revalidateOnEdit(LabeledField* field, std::function<QString(const QString&)> rule);

}  // namespace gridlark
