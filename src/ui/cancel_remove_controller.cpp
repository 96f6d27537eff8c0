/*
 * Ties a snack-bar offer, a shortcut action and the store's held-back removal to one active flag.
 * attach must find a host before show can offer anything; show then raises the flag and registers
 * for the store's expiry. The offer is closed by expired when the store reports the end, or by
 * finalize when the screen ends it early. Both the offer's button and the shortcut start undo as a
 * separate task.
 */
#include "ui/cancel_remove_controller.h"

#include "l10n/app_localizations.h"
#include "ui/snack_bar_host.h"
#include "utils/user_error.h"

#include <QAction>
#include <QWidget>
#include <exception>

namespace gridlark {

namespace {

const AppLocalizations& cancelCatalogueOf(const QWidget* context) {
    if (const AppLocalizations* found = context ? AppLocalizations::of(context) : nullptr) return *found;
    static const AppLocalizationsEn english;
    return english;
}

}  // namespace

CancelRemoveController::CancelRemoveController(std::shared_ptr<CancelRemoveStore> store,
                                               std::function<Task<void>()> onReload, QObject* parent)
    : QObject(parent), store_(std::move(store)), onReload_(std::move(onReload)) {}

void CancelRemoveController::attach(QWidget* context) {
    messenger_ = SnackBarHost::of(context);
    // The host is looked up at each call, but the action stays on the first context it was given.
    // That context owns it; if it is destroyed, the QPointer turns null and the next attach makes
    // a new action.
    if (undoAction_ || !context) return;
    undoAction_ = new QAction(context);
    undoAction_->setObjectName(QStringLiteral("cancelRemoveUndo"));
    undoAction_->setShortcut(QKeySequence::Undo);
    undoAction_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // Disabled, the key goes on to whatever else answers it.
    undoAction_->setEnabled(active_);
    context->addAction(undoAction_);
    QPointer<CancelRemoveController> self(this);
    connect(undoAction_, &QAction::triggered, this, [self] {
        if (!self || !self->active_) return;
        // As the offer's own button does: the offer goes, then the removal is taken back, once.
        if (self->messenger_) self->messenger_->hideCurrent();
        // Disabled before the task starts, so that a second key press cannot launch another undo
        // while the first is still waiting.
        if (self->undoAction_) self->undoAction_->setEnabled(false);
        spawn(self->undo());
    });
}

// Changes the flag and the action together, so that the shortcut answers only during an offer;
// before attach there is no action to update.
void CancelRemoveController::setActive(bool active) {
    active_ = active;
    if (undoAction_) undoAction_->setEnabled(active);
}

void CancelRemoveController::show(QWidget* context) {
    if (!messenger_) return;
    setActive(true);
    messenger_->hideCurrent();
    const AppLocalizations& l = cancelCatalogueOf(context ? context : messenger_.data());
    QPointer<CancelRemoveController> self(this);
    messenger_->showMessage(l.elementDeleted(), SnackBarKind::plain, kOfferDuration,
                            SnackBarAction{l.undo(), [self] {
                                               if (self) spawn(self->undo());
                                           }});
    // The store is shared and may outlive this controller, so the callback holds a guarded pointer
    // instead of a bare this.
    store_->setCancelRemoveExpiredCallback([self] {
        if (self) self->expired();
    });
}

// Leaves the store alone, since the news comes from it; finalize is the one that resets the
// store's state.
void CancelRemoveController::expired() {
    if (!active_) return;
    if (messenger_) messenger_->hideCurrent();
    setActive(false);
}

void CancelRemoveController::finalize() {
    if (!active_) return;
    store_->resetCancelRemoveState();
    if (messenger_) messenger_->hideCurrent();
    setActive(false);
}

// The controller may be destroyed during either wait, so the coroutine keeps its own share of the
// store and a copy of the reload function, and checks self before touching members again. If
// taking the removal back throws, the reload is skipped. A failure is still logged when the
// controller is gone, but not shown.
Task<void> CancelRemoveController::undo() {
    QPointer<CancelRemoveController> self(this);
    std::shared_ptr<CancelRemoveStore> store = store_;
    std::exception_ptr failure;
    try {
        co_await store->cancelLastRemove();
        if (self && self->onReload_) {
            std::function<Task<void>()> reload = self->onReload_;
            co_await reload();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    const QString message = UserError::getAndLogErrorMsg(failure);
    if (self && self->messenger_) self->messenger_->showFailure(message);
}

}  // namespace gridlark
