#include "ui/confirm_dialog.h"

#include "ui/dialog_support.h"
#include "ui/button_style.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <coroutine>
#include <memory>
#include <utility>

namespace gridlark {

namespace {

constexpr int kReadingWidth = 480;

bool& confirmationsRecorded() {
    static bool recorded = false;
    return recorded;
}

struct Outcome {
    std::coroutine_handle<> waiting;
    bool settled = false;
    bool confirmed = false;

    void settle(bool answer) {
        if (settled) return;
        settled = true;
        confirmed = answer;
        // Resumed from the event loop, never from inside the dialog's signal or destructor.
        if (auto handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

struct AwaitOutcome {
    Outcome* outcome;  // kept alive by the awaiting coroutine
    bool await_ready() const noexcept { return outcome->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiting = handle; }
    bool await_resume() const noexcept { return outcome->confirmed; }
};

}  // namespace

void styleAsDestructive(QPushButton* button) {
    button->setStyleSheet(theme::filledButtonStyle(theme::destructiveColor()));
}

ScriptedConfirmations& scriptedConfirmations() {
    static ScriptedConfirmations seam;
    return seam;
}

void setConfirmationsRecorded(bool recorded) { confirmationsRecorded() = recorded; }

Task<bool> confirm(QWidget* parent, ConfirmRequest request) {
    ScriptedConfirmations& seam = scriptedConfirmations();
    if (confirmationsRecorded()) seam.requests.append(request);
    if (!seam.nextAnswers.empty()) {
        const bool answer = seam.nextAnswers.front();
        seam.nextAnswers.pop_front();
        co_return answer;
    }

    // The message wraps, so that the question fits a narrow window and long French texts.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    dialog->setWindowTitle(request.title);
    auto* layout = new QVBoxLayout(dialog);
    auto* message = new QLabel(request.message, dialog);
    message->setObjectName(QStringLiteral("confirmMessage"));
    // Questions name what they act on as others wrote it (a spreadsheet, a sheet, a user): shown as
    // written, never as markup.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    message->setMinimumWidth(qMin(message->sizeHint().width(), 240));
    layout->addWidget(message);
    layout->addSpacing(8);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* cancel = buttons->addButton(literalMnemonicText(request.cancelLabel), QDialogButtonBox::RejectRole);
    QPushButton* accept = buttons->addButton(literalMnemonicText(request.confirmLabel), QDialogButtonBox::AcceptRole);
    cancel->setObjectName(QStringLiteral("confirmCancel"));
    accept->setObjectName(QStringLiteral("confirmAccept"));
    if (request.destructive)
        styleAsDestructive(accept);
    else if (request.filled)
        accept->setStyleSheet(theme::filledButtonStyle());
    // Enter answers "no" unless the confirm button has the focus; Escape cancels.
    accept->setAutoDefault(false);
    cancel->setDefault(true);
    cancel->setFocus();
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // The text on one line up to a comfortable reading width, wrapped beyond it.
    const QMargins margins = layout->contentsMargins();
    const int natural =
        message->fontMetrics().horizontalAdvance(request.message) + margins.left() + margins.right() + 4;
    const int width = qBound(buttons->sizeHint().width() + margins.left() + margins.right(), natural, kReadingWidth);
    dialog->resize(width, qMax(dialog->heightForWidth(width), dialog->minimumSizeHint().height()));

    // The answer comes when the dialog finishes, or as "no" when it is destroyed first (its
    // parent went away).
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(dialog, &QDialog::finished, qApp,
                     [outcome](int result) { outcome->settle(result == QDialog::Accepted); });
    QObject::connect(dialog, &QObject::destroyed, qApp, [outcome] { outcome->settle(false); });
    QPointer<QDialog> alive(dialog);
    openDialogWindow(dialog);
    const bool confirmed = co_await AwaitOutcome{outcome.get()};
    if (alive) alive->deleteLater();
    co_return confirmed;
}

}  // namespace gridlark
