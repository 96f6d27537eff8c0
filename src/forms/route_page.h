#pragma once
// A full page that an opener pushes and whose result it awaits. Pages go through one push
// handler: the application's navigator installs its own; without one a page opens as a window
// of its own over the opener's window.
#include "platform/async.h"

#include <QVariant>
#include <QWidget>
#include <functional>

namespace gridlark {

class RoutePage : public QWidget {
    Q_OBJECT
public:
    explicit RoutePage(QWidget* parent = nullptr);

    // Closes the page with a result; later calls do nothing.
    void pop(QVariant result = {});
    bool isPopped() const { return popped_; }
    // The back action (Escape, the window's close button, the navigator's back arrow). Pages
    // that guard unsaved work override it and pop themselves when they may.
    virtual void requestBack() { pop(); }
    // The page's title, for the navigator's bar.
    virtual QString title() const { return windowTitle(); }

signals:
    void popped(QVariant result);
    // A page pushed from this one (pushRoute) has been closed.
    void pageAboveClosed();

protected:
    // A bar that repeats the title: shown only when the page opens as a window of its own,
    // since inside the main window its app bar already shows the title and the back arrow.
    void setOwnTitleBar(QWidget* bar) { ownTitleBar_ = bar; }
    // Sets the page's texts in the language of the window that holds it. A page is built before
    // its opener places it, so this runs again when it changes parent and when it is shown;
    // pages whose texts come from that language override it and call it once when built.
    virtual void applyTexts() {}
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool popped_ = false;
    QWidget* ownTitleBar_ = nullptr;
};

// Shows the page above `from` and completes with the page's result once it is popped.
using PushHandler = std::function<Task<QVariant>(QWidget* from, RoutePage* page)>;
// Installs the handler used by pushRoute (empty restores the default windows).
void setPushHandler(PushHandler handler);
Task<QVariant> pushRoute(QWidget* from, RoutePage* page);
// Replaces `current` by `next`: the opener of `current` receives nothing, `next` is shown in
// its place.
void replaceRoute(RoutePage* current, RoutePage* next);
// The page that holds a widget, or null.
RoutePage* routePageOf(const QWidget* widget);

// Awaits the end of a page: its result once popped (nothing when it is destroyed first).
Task<QVariant> awaitPopped(RoutePage* page);

}  // namespace gridlark
