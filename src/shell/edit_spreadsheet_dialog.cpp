/*
 * Shows one form for both creating and updating a spreadsheet and passes the entries to the
 * opener's callback. The parameters decide the titles, the starting values and whether the owner
 * can be seen or changed. Return in the name field and the submit button both start handleCreate,
 * which checks the name, locks the form, awaits the callback and closes on success. A failure
 * unlocks the form with the entries kept, so the user can try again. A shared flag guards the
 * steps after the wait against a dialog destroyed meanwhile.
 */
#include "shell/edit_spreadsheet_dialog.h"

#include "l10n/app_localizations.h"
#include "platform/environment.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

EditSpreadsheetDialog::EditSpreadsheetDialog(EditSpreadsheetParams params, OnSubmit onSubmit, QWidget* parent)
    : QDialog(parent), params_(std::move(params)), onSubmit_(std::move(onSubmit)) {
    setObjectName(QStringLiteral("editSpreadsheetDialog"));
    const AppLocalizations& loc = *AppLocalizations::of(parent);
    const QString title = params_.isUpdate ? loc.editSpreadsheetUpdateTitle() : loc.editSpreadsheetCreateTitle();
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title, this);
    QFont f = heading->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.2);
    heading->setFont(f);
    layout->addWidget(heading);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);

    name_ = new LabeledField(loc.editSpreadsheetName(), loc.editSpreadsheetNameHint(), this);
    name_->edit()->setObjectName(QStringLiteral("spreadsheetName"));
    layout->addWidget(name_);
    connect(name_->edit(), &QLineEdit::returnPressed, this, [this] { spawn(handleCreate()); });

    auto* descriptionLabel = new QLabel(loc.editSpreadsheetDescription(), this);
    description_ = new QPlainTextEdit(this);
    description_->setObjectName(QStringLiteral("spreadsheetDescription"));
    description_->setPlaceholderText(loc.editSpreadsheetDescriptionHint());
    // Tab moves on to the next field instead of entering a tab character in the description.
    description_->setTabChangesFocus(true);
    // Room for three lines of text plus 14 pixels: a line spacing of 16 gives a height of 62.
    description_->setFixedHeight(description_->fontMetrics().lineSpacing() * 3 + 14);
    descriptionLabel->setBuddy(description_);
    layout->addWidget(descriptionLabel);
    layout->addWidget(description_);

    // The owner's field and its warning are created together, and only when an address is given;
    // the edit button also needs canChangeOwner. This is why setSaving and handleCreate test these
    // pointers before using them.
    if (params_.ownerEmail) {
        auto* ownerLabel = new QLabel(loc.editSpreadsheetOwner(), this);
        layout->addWidget(ownerLabel);
        auto* row = new QHBoxLayout;
        owner_ = new QLineEdit(*params_.ownerEmail, this);
        owner_->setObjectName(QStringLiteral("spreadsheetOwner"));
        owner_->setReadOnly(true);
        ownerLabel->setBuddy(owner_);
        row->addWidget(owner_, 1);
        if (params_.canChangeOwner) {
            ownerButton_ = new QToolButton(this);
            ownerButton_->setObjectName(QStringLiteral("ownerEditButton"));
            ownerButton_->setIcon(Icons::icon(IconRole::edit));
            ownerButton_->setToolTip(loc.editSpreadsheetEdit());
            row->addWidget(ownerButton_);
            connect(ownerButton_, &QToolButton::clicked, this, [this] {
                const AppLocalizations& l = *AppLocalizations::of(this);
                // The button switches between editing and locking the field. The second click only
                // locks it again: the typed address stays in the field and reaches the callback
                // when the whole form is submitted.
                ownerEditing_ = !ownerEditing_;
                owner_->setReadOnly(!ownerEditing_);
                ownerButton_->setIcon(Icons::icon(ownerEditing_ ? IconRole::check : IconRole::edit));
                ownerButton_->setToolTip(ownerEditing_ ? l.editSpreadsheetSave() : l.editSpreadsheetEdit());
                if (ownerEditing_) owner_->setFocus();
            });
        }
        layout->addLayout(row);
        ownerWarning_ = new MessageBox(IconRole::warning, theme::warningColor(), this);
        ownerWarning_->setObjectName(QStringLiteral("ownerWarning"));
        ownerWarning_->setText(loc.editSpreadsheetOwnerWarning());
        ownerWarning_->hide();
        layout->addWidget(ownerWarning_);
        // Connected after the field received its first text, so filling it in does not count as a
        // change.
        connect(owner_, &QLineEdit::textChanged, this, &EditSpreadsheetDialog::ownerChanged);
    }

    error_ = new MessageBox(IconRole::error, theme::failureColor(), this);
    error_->setObjectName(QStringLiteral("editSpreadsheetError"));
    error_->hide();
    layout->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(loc.cancelLabel(), this);
    cancel_->setObjectName(QStringLiteral("editSpreadsheetCancel"));
    submit_ = new BusyButton(params_.isUpdate ? loc.editSpreadsheetUpdate() : loc.editSpreadsheetCreate(), this);
    submit_->setObjectName(QStringLiteral("editSpreadsheetSubmit"));
    submit_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(submit_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(submit_, &QPushButton::clicked, this, [this] { spawn(handleCreate()); });

    if (params_.initialName) name_->setText(*params_.initialName);
    if (params_.initialDescription) description_->setPlainText(*params_.initialDescription);
    QString language = params_.initialLanguage.value_or(deviceLocale());
    // Only the exact codes fr and en pass; anything else, such as de or fr_CA, becomes en. The
    // form has no field for the language, so the value settled here is what handleCreate sends.
    if (language != QLatin1String("fr") && language != QLatin1String("en")) language = QStringLiteral("en");
    language_ = language;
    prepareDialog(this, 400);
    setMaximumHeight(600);
    name_->edit()->setFocus();
}

// Tells a handleCreate still waiting for the callback that it must not touch the dialog any more.
EditSpreadsheetDialog::~EditSpreadsheetDialog() { *alive_ = false; }

// While saving, Cancel, Escape and the window's close button have no effect, so a failure still
// finds the form open with its entries.
void EditSpreadsheetDialog::reject() {
    if (!saving_) QDialog::reject();
}

// Runs at each edit but acts only when the answer flips. Typing a different address shows the
// warning once, and restoring the original hides it. The field's text is trimmed before comparing,
// so a space added after an original without outer spaces is no change.
void EditSpreadsheetDialog::ownerChanged() {
    const bool changed = owner_->text().trimmed() != params_.ownerEmail.value_or(QString());
    if (changed == ownerChanged_) return;
    ownerChanged_ = changed;
    ownerWarning_->setVisible(changed);
}

// Locks or unlocks the whole form. The saving flag is set here too, so the guards in handleCreate
// and reject always agree with what the user sees.
void EditSpreadsheetDialog::setSaving(bool saving) {
    saving_ = saving;
    name_->setEnabled(!saving);
    description_->setEnabled(!saving);
    if (owner_) owner_->setEnabled(!saving);
    if (ownerButton_) ownerButton_->setEnabled(!saving);
    cancel_->setEnabled(!saving);
    submit_->setBusy(saving);
}

Task<void> EditSpreadsheetDialog::handleCreate() {
    // A second start while the callback is running ends here, so one save is under way at a time.
    if (saving_) co_return;
    const AppLocalizations& loc = *AppLocalizations::of(this);
    const QString name = name_->text().trimmed();
    if (name.isEmpty()) {
        name_->setError(loc.pleaseEnterName());
        co_return;
    }
    name_->setError(QString());
    setSaving(true);
    error_->showText(QString());
    auto alive = alive_;
    std::optional<QString> owner;
    // When creating, the owner stays unset even if an address is shown. When updating, the field's
    // text is sent whether or not it changed, and an emptied field sends an empty string rather
    // than no value. Without the field there was no address, so the owner is unset again.
    if (params_.isUpdate) owner = owner_ ? owner_->text().trimmed() : params_.ownerEmail;
    try {
        const QString description = description_->toPlainText().trimmed();
        co_await onSubmit_(name, description, language_, owner);
    } catch (...) {
        // The exception goes to getAndLogErrorMsg before the check, so this happens even when the
        // dialog is gone; only showing the text needs the dialog.
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        error_->showText(text);
        setSaving(false);
        co_return;
    }
    // The form is still locked here, which does not matter because accepting does not pass through
    // reject.
    if (*alive) accept();
}

Task<void> EditSpreadsheetDialog::show(QWidget* parent, EditSpreadsheetParams params, OnSubmit onSubmit) {
    auto* dialog =
        new EditSpreadsheetDialog(std::move(params), std::move(onSubmit), parent ? parent->window() : nullptr);
    // Returns once the dialog has closed, without saying how; a caller that needs to know about a
    // save has to note it in its callback.
    co_await openDialog(dialog);
}

}  // namespace gridlark
