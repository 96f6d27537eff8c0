#pragma once
// The frame of one field of a form: the label always raised above, the content with an
// underline, the field's buttons in a strip at the right end, and the validation error under
// it. A field validates only when its form asks (FormKey).
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace gridlark {

class FormFieldFrame : public QWidget {
    Q_OBJECT
public:
    FormFieldFrame(const QString& label, bool enabledLook, QWidget* parent = nullptr);

    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    // A round icon button of the strip; `iconName` is a theme icon name with a fallback.
    QToolButton* addButton(const QString& objectName, const QString& tooltip, const QIcon& icon);
    // Widens the strip for more buttons (100 px by default).
    void setStripWidth(int width);
    // Takes every button of the strip away, for a field that builds its strip again.
    void clearButtons();
    void setLabelShown(bool shown);

    // The field's check: the message of the first failing rule, or nothing.
    std::function<std::optional<QString>()> validator;
    // Called when the form saves its fields.
    std::function<void()> onSave;

    // Runs the validator and shows its message; true when valid.
    bool validate();
    void setErrorText(const std::optional<QString>& text);
    QString errorText() const;
    QString labelText() const;

private:
    QLabel* label_;
    QWidget* content_ = nullptr;
    QHBoxLayout* row_;
    QWidget* strip_;
    QHBoxLayout* stripLayout_;
    QLabel* error_;
};

// The fields of one form: validates and saves them all.
class FormKey {
public:
    void add(FormFieldFrame* field) { fields_.append(field); }
    void clear() { fields_.clear(); }
    // Puts `fresh` in the place of `old` (at the end when `old` is not among the fields).
    void replace(FormFieldFrame* old, FormFieldFrame* fresh);
    // Every field validates (each shows its own message); true when none failed.
    bool validate();
    void save();
    QList<FormFieldFrame*> fields() const;

private:
    QList<QPointer<FormFieldFrame>> fields_;
};

// An icon of the Material set by name, drawn from the bundled font when present, else a
// close standard icon.
QIcon materialIcon(const QString& name, const QColor& color = QColor(0x61, 0x61, 0x61), int size = 24);

}  // namespace gridlark
