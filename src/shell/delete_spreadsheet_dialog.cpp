/*
 * Asks before deleting and runs the deletion while the dialog is still open. The delete button
 * starts handleDelete, a coroutine that locks the dialog, awaits the opener's callback and then
 * either accepts or unlocks the buttons for another try. The deleting flag stops a second run and
 * blocks closing, while a shared flag tells the coroutine whether the dialog still exists once the
 * callback has finished.
 */
#include "shell/delete_spreadsheet_dialog.h"

#include "l10n/app_localizations.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"
#include "ui/theme.h"
#include "errors/app_exception.h"
#include "model/error_variable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace gridlark {

DeleteSpreadsheetDialog::DeleteSpreadsheetDialog(QString spreadsheetId, QString spreadsheetName, OnDelete onDelete,
                                                 QWidget* parent)
    : QDialog(parent), id_(std::move(spreadsheetId)), onDelete_(std::move(onDelete)) {
    setObjectName(QStringLiteral("deleteSpreadsheetDialog"));
    const AppLocalizations& loc = *AppLocalizations::of(parent);
    setWindowTitle(loc.deleteSpreadsheetTitle());
    auto* layout = new QVBoxLayout(this);
    auto* question = new QLabel(loc.deleteSpreadsheetQuestion(spreadsheetName), this);
    question->setObjectName(QStringLiteral("deleteQuestion"));
    question->setWordWrap(true);
    // The text includes the spreadsheet's name, and a label would otherwise detect markup by
    // itself: a name such as <b>Plan</b> has to appear with its tags, not in bold.
    question->setTextFormat(Qt::PlainText);
    layout->addWidget(question);
    auto* warning = new QLabel(loc.deleteSpreadsheetCannotUndo(), this);
    QFont bold = warning->font();
    bold.setBold(true);
    warning->setFont(bold);
    QPalette p = warning->palette();
    p.setColor(QPalette::WindowText, theme::failureColor());
    warning->setPalette(p);
    layout->addWidget(warning);
    error_ = new MessageBox(IconRole::error, theme::failureColor(), this);
    error_->setObjectName(QStringLiteral("deleteError"));
    error_->hide();
    layout->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(loc.cancelLabel(), this);
    cancel_->setObjectName(QStringLiteral("deleteCancel"));
    // Cancel is the default button, so that Return does not start the deletion by default.
    cancel_->setDefault(true);
    delete_ = new BusyButton(loc.deleteLabel(), this);
    delete_->setObjectName(QStringLiteral("deleteSubmit"));
    delete_->setDestructive();
    buttons->addWidget(cancel_);
    buttons->addWidget(delete_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(delete_, &QPushButton::clicked, this, [this] { spawn(handleDelete()); });
    prepareDialog(this, 440);
}

// The coroutine holds its own reference to this flag, so it can still read it after the dialog's
// members are gone.
DeleteSpreadsheetDialog::~DeleteSpreadsheetDialog() { *alive_ = false; }

// Escape and the window's close button also come through here in Qt, so none of them closes the
// dialog during a deletion. Accepting takes another path and needs no unlocking first.
void DeleteSpreadsheetDialog::reject() {
    if (!deleting_) QDialog::reject();
}

void DeleteSpreadsheetDialog::setDeleting(bool deleting) {
    deleting_ = deleting;
    cancel_->setEnabled(!deleting);
    delete_->setBusy(deleting);
}

Task<void> DeleteSpreadsheetDialog::handleDelete() {
    if (deleting_) co_return;
    setDeleting(true);
    error_->showText(QString());
    // Copied into the coroutine's frame before the wait; reading the member afterwards would touch
    // a dialog that may no longer exist.
    auto alive = alive_;
    try {
        const bool done = co_await onDelete_(id_);
        if (!*alive) co_return;
        if (done) {
            accept();
            co_return;
        }
        // The callback answered false without failing, so the dialog stays open with no message
        // and can be used again.
        setDeleting(false);
    } catch (...) {
        const QString text = exceptionText(std::current_exception());
        if (!*alive) co_return;
        error_->showText(text);
        setDeleting(false);
    }
}

Task<void> DeleteSpreadsheetDialog::show(QWidget* parent, QString spreadsheetId, QString spreadsheetName,
                                         OnDelete onDelete) {
    auto* dialog = new DeleteSpreadsheetDialog(std::move(spreadsheetId), std::move(spreadsheetName),
                                               std::move(onDelete), parent ? parent->window() : nullptr);
    // The closing code is dropped: the caller learns that the dialog has closed, and only its own
    // callback knows whether anything was deleted.
    co_await openDialog(dialog);
}

}  // namespace gridlark
