/*
 * Opens pages over one another and lets the opener wait for a result. pushRoute() passes the page
 * to an installed handler or else to defaultPush(), which uses the surrounding Navigator or gives
 * the page a window of its own. A page ends through pop(), whose value becomes the result of the
 * push. Escape and the window's close button only call requestBack(), which leaves the decision to
 * the page.
 */
#include "forms/route_page.h"

#include "ui/navigator.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QShowEvent>
#include <QPointer>
#include <coroutine>
#include <memory>

namespace gridlark {

namespace {

PushHandler& installedHandler() {
    static PushHandler handler;
    return handler;
}

// Shared by the signal handlers and the waiting coroutine, which may end in either order. The
// first value wins: after a pop with 5, the page's later destruction settles nothing and the
// result stays 5.
struct PageOutcome {
    std::coroutine_handle<> waiting;
    bool settled = false;
    QVariant result;
    void settle(QVariant value) {
        if (settled) return;
        settled = true;
        result = std::move(value);
        // Taking the handle out ensures a single resume. The queued call resumes the opener from
        // the event loop, not in the middle of the page's signal or destructor.
        if (auto handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
};

struct AwaitPage {
    std::shared_ptr<PageOutcome> outcome;
    // A page that was popped before the wait began does not suspend the opener.
    bool await_ready() const noexcept { return outcome->settled; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { outcome->waiting = handle; }
    QVariant await_resume() const { return outcome->result; }
};

Task<QVariant> defaultPush(QWidget* from, RoutePage* page) {
    // Inside the main window the page joins its navigator's stack.
    if (Navigator* navigator = from ? Navigator::of(from) : nullptr) {
        QVariant result = co_await navigator->push(page);
        co_return result;
    }
    QWidget* window = from ? from->window() : nullptr;
    // Makes the page a top-level window. Changing the parent also hides a widget, so show() has to
    // follow.
    page->setParent(window, Qt::Window);
    page->setAttribute(Qt::WA_DeleteOnClose, false);
    if (window)
        page->resize(window->size());
    else
        page->resize(1280, 800);
    page->show();
    QVariant result = co_await awaitPopped(page);
    co_return result;
}

Task<void> pushDetached(QPointer<QWidget> from, RoutePage* page) { co_await pushRoute(from, page); }

}  // namespace

RoutePage::RoutePage(QWidget* parent) : QWidget(parent) {}

void RoutePage::pop(QVariant result) {
    if (popped_) return;
    // Set before hide() and the signal, so that a pop or close they lead to finds the page already
    // popped.
    popped_ = true;
    hide();
    emit popped(result);
    // The navigator is either the parent or one level above it, with a container in between.
    if (auto* navigator = qobject_cast<Navigator*>(parentWidget() ? parentWidget()->parentWidget() : nullptr);
        navigator || (navigator = qobject_cast<Navigator*>(parentWidget()))) {
        navigator->popPage(this, result);  // completes the opener's push with the result
        return;
    }
    // Deferred because pop() may be running inside one of the page's own event handlers.
    deleteLater();
}

void RoutePage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ParentChange) applyTexts();
}

void RoutePage::showEvent(QShowEvent* event) {
    applyTexts();
    // The page's own title bar appears only outside a navigator.
    if (ownTitleBar_) ownTitleBar_->setVisible(!Navigator::of(this));
    QWidget::showEvent(event);
}

void RoutePage::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        requestBack();
        return;
    }
    QWidget::keyPressEvent(event);
}

void RoutePage::closeEvent(QCloseEvent* event) {
    if (popped_) {
        event->accept();
        return;
    }
    // The window's close button is the back action: the page decides.
    event->ignore();
    requestBack();
}

Task<QVariant> awaitPopped(RoutePage* page) {
    auto outcome = std::make_shared<PageOutcome>();
    QObject::connect(page, &RoutePage::popped, qApp, [outcome](const QVariant& r) { outcome->settle(r); });
    // A page destroyed without a pop gives an empty result, so the opener does not wait forever.
    QObject::connect(page, &QObject::destroyed, qApp, [outcome] { outcome->settle({}); });
    QVariant result = co_await AwaitPage{outcome};
    co_return result;
}

void setPushHandler(PushHandler handler) { installedHandler() = std::move(handler); }

Task<QVariant> pushRoute(QWidget* from, RoutePage* page) {
    // Looked up before the wait, as the opening widget may be gone afterwards; guarded because the
    // page below may be too.
    QPointer<RoutePage> below = routePageOf(from);
    QVariant result;
    if (installedHandler())
        result = co_await installedHandler()(from, page);
    else
        result = co_await defaultPush(from, page);
    // The page that opened it is on top again.
    if (below) emit below->pageAboveClosed();
    co_return result;
}

void replaceRoute(RoutePage* current, RoutePage* next) {
    // The parent serves as the anchor because the current page is about to go. Without a current
    // page the new one opens with no anchor.
    QPointer<QWidget> anchor = current ? current->parentWidget() : nullptr;
    // Push first so the new page opens over the same window, then let the old one go.
    spawn(pushDetached(anchor, next));
    if (current) current->pop();
}

// The search starts at the widget itself, so a page finds itself; null gives null.
RoutePage* routePageOf(const QWidget* widget) {
    for (QWidget* w = const_cast<QWidget*>(widget); w; w = w->parentWidget()) {
        if (auto* page = qobject_cast<RoutePage*>(w)) return page;
    }
    return nullptr;
}

}  // namespace gridlark
