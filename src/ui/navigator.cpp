/*
 * Keeps a stack of pages in which each page has an Entry shared between the list and the coroutine
 * that pushed it. push adds the entry and waits on it; every removal goes through removeFrom,
 * which takes entries off the top, schedules their pages for deletion and settles them. Settling
 * stores the value and queues the waiting coroutine on the event loop, so pushers continue only
 * after the stack is consistent again. openDialog uses the same settle-and-wait scheme for a
 * dialog's result code.
 */
#include "ui/navigator.h"

#include "ui/dialog_support.h"

#include <QApplication>
#include <QDialog>
#include <utility>

namespace gridlark {

struct Navigator::Entry {
    QPointer<QWidget> page;
    QVariant result;
    bool settled = false;
    std::coroutine_handle<> waiting;

    // Only the first value counts; later calls return at once, so an entry can be settled from
    // several places.
    void settle(QVariant value) {
        if (settled) return;
        settled = true;
        result = std::move(value);
        // Resumed from the event loop: the pusher never runs inside pop's caller.
        if (auto handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

namespace {

// Awaits any outcome with settled, result and waiting. It holds a shared_ptr, so the result
// outlives the entry's removal from the stack. There is room for one waiter: a second await would
// overwrite the first handle.
template <typename Outcome>
struct AwaitSettled {
    std::shared_ptr<Outcome> outcome;
    bool await_ready() const noexcept { return outcome->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiting = handle; }
    auto await_resume() const noexcept { return outcome->result; }
};

}  // namespace

Navigator::Navigator(QWidget* parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("navigator")); }

Navigator::~Navigator() {
    // Without this, coroutines still waiting on a push would stay suspended once the navigator is
    // gone.
    for (const auto& entry : std::as_const(entries_)) entry->settle({});
}

// Climbs from the widget to its ancestors and, at each window on the way, also searches downwards.
// A dialog holds no navigator itself, so the climb goes on to its parent window and finds the one
// inside.
Navigator* Navigator::of(const QWidget* context) {
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        if (auto* navigator = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) return navigator;
        if (w->isWindow()) {
            if (auto* inside = w->findChild<Navigator*>()) return inside;
        }
    }
    return nullptr;
}

void Navigator::setRoot(QWidget* page) {
    // Emptying the stack emits pageChanged with nullptr before the new root is announced below, so
    // receivers must accept a null page.
    if (!entries_.isEmpty()) removeFrom(0, {});
    auto entry = std::make_shared<Entry>();
    entry->page = page;
    entries_.append(entry);
    page->setAutoFillBackground(true);
    addWidget(page);
    setCurrentWidget(page);
    emit pageChanged(page);
}

Task<QVariant> Navigator::push(QWidget* page) {
    auto entry = std::make_shared<Entry>();
    entry->page = page;
    entries_.append(entry);
    page->setAutoFillBackground(true);
    addWidget(page);
    setCurrentWidget(page);
    page->setFocus();
    emit pageChanged(page);
    co_return co_await AwaitSettled<Entry>{entry};
}

void Navigator::pop(QVariant result) {
    if (entries_.size() > 1) removeFrom(entries_.size() - 1, result);
}

void Navigator::popPage(QWidget* page, QVariant result) {
    for (qsizetype i = 0; i < entries_.size(); ++i) {
        if (entries_[i]->page == page) {
            removeFrom(i, result);
            return;
        }
    }
}

void Navigator::popToRoot() {
    if (entries_.size() > 1) removeFrom(1, {});
}

Task<bool> Navigator::maybePop() {
    if (!canPop()) co_return false;
    // The guard may suspend for long, and both the navigator and the page can be destroyed
    // meanwhile; after the await only these pointers may be used.
    QPointer<Navigator> self(this);
    QPointer<QWidget> top = currentPage();
    if (auto* guard = dynamic_cast<PageLeaveGuard*>(top.data())) {
        const bool leave = co_await guard->mayLeave();
        if (!leave || !self || !top) co_return false;
    }
    // Names the page that was asked instead of popping the top, since another page may have been
    // pushed during the wait.
    self->popPage(top);
    co_return true;
}

QWidget* Navigator::currentPage() const { return entries_.isEmpty() ? nullptr : entries_.last()->page.data(); }

QWidget* Navigator::rootPage() const { return entries_.isEmpty() ? nullptr : entries_.first()->page.data(); }

void Navigator::removeFrom(qsizetype index, const QVariant& topResult) {
    // The pages above `index` go first, each completing with an empty value; the page at
    // `index` completes with the result.
    while (entries_.size() > index) {
        // Taken off before settling, so the size tells which page this is. With root, A and B,
        // removing from index 1 settles B with an empty value at size 2, then A with topResult at
        // size 1.
        const std::shared_ptr<Entry> entry = entries_.takeLast();
        if (QWidget* page = entry->page) {
            removeWidget(page);
            page->hide();
            // Deferred, because the call may come from a slot of the page itself.
            page->deleteLater();
        }
        entry->settle(entries_.size() == index ? topResult : QVariant());
    }
    if (QWidget* page = currentPage()) {
        setCurrentWidget(page);
        page->setFocus();
    }
    emit pageChanged(currentPage());
}

namespace {
struct NavigatorDialogOutcome {
    bool settled = false;
    int result = QDialog::Rejected;
    std::coroutine_handle<> waiting;
    void settle(int code) {
        if (settled) return;
        settled = true;
        result = code;
        if (auto handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};
}  // namespace

Task<int> openDialog(QDialog* dialog) {
    auto outcome = std::make_shared<NavigatorDialogOutcome>();
    // Connected before the dialog opens, so even an immediate finish is recorded and the await
    // then does not suspend. The later destroyed signal finds the outcome settled and changes
    // nothing.
    QObject::connect(dialog, &QDialog::finished, qApp, [outcome](int code) { outcome->settle(code); });
    QObject::connect(dialog, &QObject::destroyed, qApp, [outcome] { outcome->settle(QDialog::Rejected); });
    QPointer<QDialog> alive(dialog);
    openDialogWindow(dialog);
    const int code = co_await AwaitSettled<NavigatorDialogOutcome>{outcome};
    if (alive) alive->deleteLater();
    co_return code;
}

}  // namespace gridlark
