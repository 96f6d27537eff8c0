#pragma once
// One dialog to create a spreadsheet or update the properties of the current one: a name, an
// optional description and, when updating, the owner's e-mail; the language is settled without
// being shown. The opener's callback talks to the service; its failure is shown in the dialog,
// which stays open with the values entered, and its success closes the dialog.
#include "platform/async.h"

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace gridlark {

class BusyButton;
class LabeledField;
class MessageBox;

struct EditSpreadsheetParams {
    std::optional<QString> initialName;
    std::optional<QString> initialDescription;
    std::optional<QString> initialLanguage;
    // Without it the dialog has no owner section.
    std::optional<QString> ownerEmail;
    bool isUpdate = false;
    bool canChangeOwner = false;
    // A click outside the dialog closes it (update mode).
    bool dismissible = false;
};

class EditSpreadsheetDialog : public QDialog {
    Q_OBJECT
public:
    // name, description, language, owner e-mail (update mode) or none (create mode).
    using OnSubmit = std::function<Task<void>(QString, QString, QString, std::optional<QString>)>;

    EditSpreadsheetDialog(EditSpreadsheetParams params, OnSubmit onSubmit, QWidget* parent);
    ~EditSpreadsheetDialog() override;

    static Task<void> show(QWidget* parent, EditSpreadsheetParams params, OnSubmit onSubmit);

    QString language() const { return language_; }
    Task<void> handleCreate();
    // Nothing while the call runs.
    void reject() override;

private:
    void ownerChanged();
    void setSaving(bool saving);

    EditSpreadsheetParams params_;
    OnSubmit onSubmit_;
    QString language_;
    bool saving_ = false;
    bool ownerEditing_ = false;
    bool ownerChanged_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    LabeledField* name_;
    QPlainTextEdit* description_;
    QLineEdit* owner_ = nullptr;
    QToolButton* ownerButton_ = nullptr;
    MessageBox* ownerWarning_ = nullptr;
    MessageBox* error_;
    QPushButton* cancel_;
    BusyButton* submit_;
};

}  // namespace gridlark
