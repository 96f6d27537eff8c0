#include "ui/confirm_dialog.h"

#include "platform/environment.h"
#include "ui/theme.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <coroutine>
#include <memory>
#include <utility>

namespace gridlark {

namespace {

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
            QMetaObject::invokeMethod(qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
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
    const QColor fill = theme::destructiveColor();
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: none;"
                                         " border-radius: 4px; padding: 6px 16px; }"
                                         "QPushButton:hover { background-color: %3; }"
                                         "QPushButton:pressed { background-color: %4; }"
                                         "QPushButton:focus { outline: 2px solid %4; }")
                              .arg(fill.name(), theme::onStateColor().name(), fill.darker(110).name(),
                                   fill.darker(130).name()));
}

ScriptedConfirmations& scriptedConfirmations() {
    static ScriptedConfirmations seam;
    return seam;
}

Task<bool> confirm(QWidget* parent, ConfirmRequest request) {
    ScriptedConfirmations& seam = scriptedConfirmations();
    if (isTestMode()) seam.requests.append(request);
    if (!seam.nextAnswers.empty()) {
        const bool answer = seam.nextAnswers.front();
        seam.nextAnswers.pop_front();
        co_return answer;
    }

    auto* dialog = new QMessageBox(parent);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    dialog->setWindowTitle(request.title);
    dialog->setText(request.message);
    QPushButton* cancel = dialog->addButton(request.cancelLabel, QMessageBox::RejectRole);
    QPushButton* accept = dialog->addButton(request.confirmLabel, QMessageBox::AcceptRole);
    cancel->setObjectName(QStringLiteral("confirmCancel"));
    accept->setObjectName(QStringLiteral("confirmAccept"));
    if (request.destructive) styleAsDestructive(accept);
    dialog->setDefaultButton(cancel);
    dialog->setEscapeButton(cancel);

    // The answer comes when the dialog finishes, or as "no" when it is destroyed first (its
    // parent went away).
    auto outcome = std::make_shared<Outcome>();
    QObject::connect(dialog, &QDialog::finished, qApp,
                     [outcome, dialog, accept] { outcome->settle(dialog->clickedButton() == accept); });
    QObject::connect(dialog, &QObject::destroyed, qApp, [outcome] { outcome->settle(false); });
    QPointer<QMessageBox> alive(dialog);
    dialog->open();
    const bool confirmed = co_await AwaitOutcome{outcome.get()};
    if (alive) alive->deleteLater();
    co_return confirmed;
}

}  // namespace gridlark
