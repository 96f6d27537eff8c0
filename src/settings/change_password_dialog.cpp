/*
 * Shows a modal form that checks three password fields locally and then sends one change request
 * to the service. The same three message functions serve the check on submission and the rechecks
 * while typing, so both apply the same rules. A submission runs as a coroutine: it validates,
 * locks the form, waits for the service, then either shows the failure and unlocks the form or
 * reports success and closes. Because the dialog can be destroyed during that wait, the coroutine
 * tests a shared flag before it touches any member again.
 */
#include "settings/change_password_dialog.h"

#include "l10n/app_localizations.h"
#include "store/back/cloud_client.h"
#include "ui/dialog_support.h"
#include "ui/shell_widgets.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"
#include "utils/user_error.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {
// An empty result means the field is valid; the two functions below follow the same convention.
QString currentMessage(const AppLocalizations& loc, const QString& current) {
    return current.isEmpty() ? loc.changePasswordEnterCurrent() : QString();
}
// The length is counted in UTF-16 units: "abcdefg" (7) gets the message, "abcdefgh" (8) passes.
QString nextMessage(const AppLocalizations& loc, const QString& next) {
    return next.size() < 8 ? loc.authPasswordLength() : QString();
}
// Emptiness is tested first, so an empty confirmation gets its own message even when the new
// password is empty too and the two would match.
QString confirmMessage(const AppLocalizations& loc, const QString& confirm, const QString& next) {
    if (confirm.isEmpty()) return loc.changePasswordConfirmEmpty();
    if (confirm != next) return loc.authPasswordsDiffer();
    return {};
}
}  // namespace

ChangePasswordDialog::ChangePasswordDialog(std::shared_ptr<CloudAccount> account, QWidget* parent)
    : QDialog(parent), account_(std::move(account)) {
    setObjectName(QStringLiteral("changePasswordDialog"));
    const AppLocalizations& loc = *AppLocalizations::of(parent);
    setWindowTitle(loc.changePasswordTitle());
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(loc.changePasswordTitle(), this);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title->setFont(big);
    layout->addWidget(title);
    // Adds each field to the layout as it is made, so the order of the calls is the order on
    // screen; the hint goes between the second and third calls to sit under the new password.
    auto field = [&](const QString& label, const char* name, IconRole icon) {
        auto* f = new LabeledField(label, QString(), this);
        f->edit()->setObjectName(QString::fromLatin1(name));
        f->setLeadingIcon(icon);
        f->makePassword(label, label);
        layout->addWidget(f);
        return f;
    };
    current_ = field(loc.changePasswordCurrent(), "currentPassword", IconRole::lockOutline);
    next_ = field(loc.authNewPassword(), "newPassword", IconRole::lock);
    auto* hint = new QLabel(loc.changePasswordMinimum(), this);
    QPalette muted = hint->palette();
    muted.setColor(QPalette::WindowText, theme::mutedTextColor());
    hint->setPalette(muted);
    layout->addWidget(hint);
    confirm_ = field(loc.changePasswordConfirm(), "confirmPassword", IconRole::lock);
    error_ = new QLabel(this);
    error_->setObjectName(QStringLiteral("changePasswordError"));
    error_->setWordWrap(true);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, theme::errorTextColor());
    error_->setPalette(red);
    // Hidden until a call fails, so the empty label takes no room in the layout.
    error_->hide();
    layout->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(loc.cancelLabel(), this);
    cancel_->setObjectName(QStringLiteral("changePasswordCancel"));
    submit_ = new BusyButton(loc.changePasswordSubmit(), this);
    submit_->setObjectName(QStringLiteral("changePasswordSubmit"));
    submit_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(submit_);
    layout->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(submit_, &QPushButton::clicked, this, [this] { spawn(handleChangePassword()); });
    // A message shown after a submission follows its field as it is edited.
    revalidateOnEdit(current_, [this](const QString& t) { return currentMessage(*AppLocalizations::of(this), t); });
    revalidateOnEdit(next_, [this](const QString& t) { return nextMessage(*AppLocalizations::of(this), t); });
    // Reads the new password at the moment of the edit, since the confirmation is valid only in
    // relation to it.
    revalidateOnEdit(
        confirm_, [this](const QString& t) { return confirmMessage(*AppLocalizations::of(this), t, next_->text()); });
    // The confirmation's verdict also depends on this field. With "abcdefgh" here and "abcdefgi"
    // below, the mismatch message must go once this one becomes "abcdefgi". A confirmation showing
    // no error is left alone, so no message appears there before a submission.
    connect(next_->edit(), &QLineEdit::textChanged, this, [this](const QString& next) {
        if (!confirm_->error().isEmpty())
            confirm_->setError(confirmMessage(*AppLocalizations::of(this), confirm_->text(), next));
    });
    prepareDialog(this, 450);
    setMaximumHeight(600);
}

// Tells a coroutine still waiting for the service that the dialog is gone; it holds its own
// reference to the flag.
ChangePasswordDialog::~ChangePasswordDialog() { *alive_ = false; }

// Ignored while a request is under way, which also covers the Escape key, because QDialog routes
// it here; disabling the Cancel button alone would not.
void ChangePasswordDialog::reject() {
    if (!saving_) QDialog::reject();
}

// Sets all three messages before deciding, so the user sees every problem at once and messages
// from an earlier attempt are cleared.
bool ChangePasswordDialog::validate() {
    const AppLocalizations& loc = *AppLocalizations::of(this);
    const QString current = current_->text();
    const QString next = next_->text();
    const QString confirm = confirm_->text();
    current_->setError(currentMessage(loc, current));
    next_->setError(nextMessage(loc, next));
    const QString confirmError = confirmMessage(loc, confirm, next);
    confirm_->setError(confirmError);
    return current_->error().isEmpty() && next_->error().isEmpty() && confirmError.isEmpty();
}

void ChangePasswordDialog::setSaving(bool saving) {
    saving_ = saving;
    current_->setEnabled(!saving);
    next_->setEnabled(!saving);
    confirm_->setEnabled(!saving);
    cancel_->setEnabled(!saving);
    submit_->setBusy(saving);
}

Task<void> ChangePasswordDialog::handleChangePassword() {
    if (saving_ || !validate()) co_return;
    setSaving(true);
    error_->hide();
    // Taken before the wait, along with the parent and the success text, because afterwards the
    // dialog may no longer exist to supply them.
    auto alive = alive_;
    QPointer<QWidget> parent = parentWidget();
    const QString done = AppLocalizations::of(this)->changePasswordDone();
    try {
        CloudStub stub(account_);
        UserService users = stub.getUserService();
        const QString current = current_->text();
        const QString next = next_->text();
        auto change = users.changePassword(current, next);
        co_await stub.callService(std::move(change));
    } catch (...) {
        // Comes before the alive test, so the failure reaches UserError even if the dialog has
        // been destroyed meanwhile.
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (!*alive) co_return;
        error_->setText(text);
        error_->show();
        // The typed passwords stay in their fields, so the user can correct one and submit again.
        setSaving(false);
        co_return;
    }
    if (!*alive) co_return;
    // The message goes to the parent's bar because this dialog is about to close; the guarded
    // pointer is null if the parent has been destroyed.
    if (parent)
        if (auto* bar = SnackBarHost::of(parent)) bar->showSuccess(done);
    // Only the flag is cleared: the controls stay locked, as the dialog closes with the next call.
    saving_ = false;
    accept();
}

}  // namespace gridlark
