/*
 * Runs a dialog with one label field that stays open until the caller's creation has succeeded.
 * ask() builds it and waits; the Create button spawns _submit(), which validates the label, locks
 * the form with setBusy(), awaits onCreate_ and then either accepts with result_ set or unlocks
 * the form and shows the failure. busy_ ties these together: while it is set, a second submit and
 * reject() do nothing.
 */
#include "structure/create_empty_sheet_dialog.h"

#include "data_editor/cell_widgets.h"
#include "l10n/app_localizations.h"
#include "structure/structure_form_widget.h"
#include "ui/dialog_support.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace gridlark {

CreateEmptySheetDialog::CreateEmptySheetDialog(OnCreate onCreate, QStringList existingLabels, QWidget* parent)
    : QDialog(parent), onCreate_(std::move(onCreate)), existingLabels_(std::move(existingLabels)) {
    setObjectName(QStringLiteral("createEmptySheetDialog"));
    const AppLocalizations& loc = structureCatalogue(parent);
    setWindowTitle(loc.structureNewSheet());
    prepareDialog(this, 420);
    auto* layout = new QVBoxLayout(this);
    // The margins of the other structure dialogs: the title, the field and the buttons do not
    // touch each other or the frame.
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(8);
    layout->addWidget(sectionHeading(loc.structureNewSheet(), this));
    layout->addSpacing(4);
    label_ = new LabeledField(loc.structureSheetLabel(), QString(), this);
    label_->edit()->setObjectName(QStringLiteral("sheetLabel"));
    layout->addWidget(label_);
    error_ = new MessageBox(IconRole::errorOutline, theme::failureColor(), this);
    error_->setObjectName(QStringLiteral("createSheetError"));
    error_->hide();
    layout->addWidget(error_);
    layout->addSpacing(8);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(loc.structureCancel(), this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    create_ = new BusyButton(loc.structureCreate(), this);
    create_->setObjectName(QStringLiteral("create"));
    // Enter in the field presses it: the dialog's default button.
    create_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &CreateEmptySheetDialog::reject);
    // The same check as in _submit(), so the field and the submit agree on what is valid.
    revalidateOnEdit(label_,
                     [this](const QString& text) { return validate(text, existingLabels_, structureCatalogue(this)); });
    // Nobody awaits the spawned task, so _submit() has to turn a failed creation into a message
    // itself.
    connect(create_, &QPushButton::clicked, this, [this] { spawn(_submit()); });
}

void CreateEmptySheetDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    label_->edit()->setFocus();
}

void CreateEmptySheetDialog::reject() {
    // Escape must not close the dialog while the creation runs: Cancel is disabled then too.
    if (busy_) return;
    QDialog::reject();
}

// Compares trimmed, lower-cased texts: with "Orders" taken, " orders " is refused. Blank text is
// refused before any comparison.
QString CreateEmptySheetDialog::validate(const QString& text, const QStringList& existingLabels,
                                         const AppLocalizations& loc) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return loc.structureSheetLabelRequired();
    const QString wanted = trimmed.toLower();
    for (const QString& label : existingLabels)
        if (label.trimmed().toLower() == wanted) return loc.structureSheetExists();
    return {};
}

// Locks or unlocks the whole form at once. With the field disabled, the shown label stays the one
// being created.
void CreateEmptySheetDialog::setBusy(bool busy) {
    busy_ = busy;
    label_->edit()->setEnabled(!busy);
    cancel_->setEnabled(!busy);
    create_->setBusy(busy);
}

Task<void> CreateEmptySheetDialog::_submit() {
    // The dialog may be destroyed while the creation runs. This pointer is then null, and it lives
    // in the coroutine, so it can be tested without touching the dialog.
    QPointer<CreateEmptySheetDialog> self(this);
    const AppLocalizations& loc = structureCatalogue(this);
    const QString message = validate(label_->text(), existingLabels_, loc);
    // Set before the test below, so that an empty message also clears an error left by an earlier
    // try.
    label_->setError(message);
    if (!message.isEmpty() || busy_) co_return;
    const QString label = label_->text().trimmed();
    setBusy(true);
    error_->hide();
    // The failure is kept and handled after the try block, so that the check for a vanished dialog
    // comes first on both paths.
    std::exception_ptr failure;
    try {
        co_await onCreate_(label);
    } catch (...) {
        failure = std::current_exception();
    }
    // self has to be tested first, since isVisible() is a call on the dialog itself. A dialog that
    // is no longer shown neither accepts nor displays an error.
    if (!self || !isVisible()) co_return;
    if (!failure) {
        // Must be set before accept(), whose accepted signal makes ask() read result().
        result_ = label;
        accept();
        co_return;
    }
    setBusy(false);
    error_->showText(UserError::getAndLogErrorMsg(failure));
}

Task<std::optional<QString>> CreateEmptySheetDialog::ask(QWidget* parent, OnCreate onCreate,
                                                         QStringList existingLabels) {
    QPointer<CreateEmptySheetDialog> dialog =
        new CreateEmptySheetDialog(std::move(onCreate), std::move(existingLabels), parent);
    std::optional<QString> out;
    // out is captured by reference, which holds because this coroutine stays suspended in
    // runDialog while the dialog is open. Cancelling emits rejected instead, so out stays empty
    // then. The label is read during the signal, so the dialog is not needed after the wait.
    connect(dialog.data(), &QDialog::accepted, dialog.data(), [&out, d = dialog.data()] { out = d->result(); });
    co_await grid::runDialog(dialog.data());
    co_return out;
}

}  // namespace gridlark
