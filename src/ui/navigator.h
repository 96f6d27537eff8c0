#pragma once
// The stack of pages of the main window. The top page fills the window below the app bar; a
// page pushed hides the one under it until it is popped. `push` completes with what the page
// gave back when it left the stack (an empty value when it was closed by the back button or
// removed with the window).
#include "platform/async.h"

#include <QList>
#include <QPointer>
#include <QStackedWidget>
#include <QVariant>
#include <coroutine>
#include <memory>

class QDialog;

namespace gridlark {

// A page that may hold an edit worth keeping: asked before the back button or the window's
// closing takes it away. Pages without it leave at once.
class PageLeaveGuard {
public:
    virtual ~PageLeaveGuard() = default;
    virtual Task<bool> mayLeave() = 0;
};

class Navigator : public QStackedWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget* parent = nullptr);
    ~Navigator() override;

    // The navigator that shows `context` (a page, a widget inside one, or a dialog opened over
    // the main window), or nullptr.
    static Navigator* of(const QWidget* context);

    // Makes `page` the first page of the stack, replacing every page (their pushes complete
    // with an empty value).
    void setRoot(QWidget* page);

    // Shows `page` over the current one; the navigator takes it. Completes with the value
    // given to pop when the page leaves the stack.
    Task<QVariant> push(QWidget* page);

    // Removes the top page (never the root) and completes its push with `result`.
    void pop(QVariant result = {});
    // Removes `page` and every page above it; `page`'s push completes with `result`.
    void popPage(QWidget* page, QVariant result = {});
    // Leaves only the root page.
    void popToRoot();
    // The back button: asks the top page's guard first; false when the page stays.
    Task<bool> maybePop();

    QWidget* currentPage() const;
    QWidget* rootPage() const;
    int depth() const { return int(entries_.size()); }
    bool canPop() const { return entries_.size() > 1; }

signals:
    // The top page changed (pushed, popped or replaced).
    void pageChanged(QWidget* page);

private:
    struct Entry;
    void removeFrom(qsizetype index, const QVariant& topResult);
    QList<std::shared_ptr<Entry>> entries_;
};

// Opens `dialog` (window-modal, without a nested event loop) and completes with its result code
// when it finishes; QDialog::Rejected when it is destroyed first. The dialog is deleted later.
Task<int> openDialog(QDialog* dialog);

}  // namespace gridlark
