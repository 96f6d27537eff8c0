/*
 * Opens the main window on a home page, pushes pages onto its navigator and sends Escape to a
 * widget inside each, expecting to land on home again. A last Escape on home itself must change
 * nothing.
 */
#include "app/main_window.h"
#include "platform/async.h"
#include "ui/navigator.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace main_window_keys_test {

using namespace gridlark;

namespace {

// Wraps the push, whose task yields a QVariant, in a task without a result for spawn().
Task<void> pushedPage(Navigator* navigator, QWidget* page) {
    Task<QVariant> push = navigator->push(page);
    co_await std::move(push);
}

}  // namespace

// A page without leaving rules of its own (the synchronisation state, settings, versions,
// permissions) goes back with Escape, from whatever of it has the focus, as with the back
// button; the first page stays.
TEST(MainWindowKeys, EscapeLeavesAPageThatDoesNotTakeIt) {
    MainWindow window(QStringLiteral("en"));
    auto* home = new QWidget;
    auto* homeField = new QLineEdit(home);
    window.setPage(home);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Navigator* navigator = window.navigator();

    struct Case {
        const char* focused;
        std::function<QWidget*(QWidget*)> make;
    };
    const Case cases[] = {
        {"a scroll area", [](QWidget* page) { return new QScrollArea(page); }},
        {"a search field", [](QWidget* page) { return new QLineEdit(page); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focused);
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        QWidget* focused = c.make(page);
        layout->addWidget(focused);
        // The test does not wait for this task; it polls currentPage() instead, so it can go on to
        // press the key.
        spawn(pushedPage(navigator, page));
        ASSERT_TRUE(QTest::qWaitFor([&] { return navigator->currentPage() == page; }));
        focused->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return focused->hasFocus(); }));
        QTest::keyClick(focused, Qt::Key_Escape);
        // Each case starts from home, so the return has to be complete before the next push.
        EXPECT_TRUE(QTest::qWaitFor([&] { return navigator->currentPage() == home; }));
    }
    homeField->setFocus(Qt::TabFocusReason);
    QTest::keyClick(homeField, Qt::Key_Escape);
    // No change is expected, so there is no condition to poll: the pause gives a late page change
    // or close time to show.
    QTest::qWait(20);
    EXPECT_EQ(navigator->currentPage(), home);
    EXPECT_TRUE(window.isVisible());
}

}  // namespace main_window_keys_test
