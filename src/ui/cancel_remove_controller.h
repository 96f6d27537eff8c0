#pragma once
// The undo offer a list or form screen shows after it deleted a row: "Element deleted" with an
// "Undo" button, for as long as the store holds the removal back.
#include "platform/async.h"
#include "store/front/cancel_remove_store.h"

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QWidget;

namespace gridlark {

class SnackBarHost;

class CancelRemoveController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kOfferDuration{20000};

    // onReload reloads the screen's data after an undo; may be empty.
    explicit CancelRemoveController(std::shared_ptr<CancelRemoveStore> store, std::function<Task<void>()> onReload = {},
                                    QObject* parent = nullptr);

    // Keeps the snack-bar host of the screen's window; call it again whenever the screen moves.
    // The screen's undo key (Ctrl+Z) then takes the removal back while the offer shows, so that
    // the offer is reached from the keyboard wherever the keys are on the screen.
    void attach(QWidget* context);
    // After the screen removed a row with the store's window open: offers the undo. Does nothing
    // before attach.
    void show(QWidget* context);
    // Before the user leaves the screen or starts another action: lets a held-back removal go.
    void finalize();
    // What the offer's button does: takes the removal back and reloads the screen, or shows the
    // error in red.
    Task<void> undo();

    bool active() const { return active_; }
    SnackBarHost* messenger() const { return messenger_; }
    // The screen's undo action, enabled while the offer shows; null before attach.
    QAction* undoAction() const { return undoAction_; }

private:
    void expired();
    void setActive(bool active);

    std::shared_ptr<CancelRemoveStore> store_;
    std::function<Task<void>()> onReload_;
    QPointer<SnackBarHost> messenger_;
    QPointer<QAction> undoAction_;
    bool active_ = false;
};

}  // namespace gridlark
