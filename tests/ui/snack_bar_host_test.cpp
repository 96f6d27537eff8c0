/*
 * Checks the message bar of the main window: its colours, its place, how long it stays and what
 * its action button does. Each test opens a real window through a small fixture, shows messages on
 * the window's host and reads back text, visibility or geometry. Tests about timing advance a
 * manual clock instead of waiting, which lets them check the very millisecond at which a bar goes.
 * They create that clock before the window, so it is in place while the window is built and
 * outlives it.
 */
#include "manual_clock.h"
#include "support/test_support.h"
#include "app/main_window.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace snack_bar_host_test {

using namespace gridlark;
using namespace std::chrono_literals;
using gridlark::test::ScopedManualClock;

namespace {

struct ShownWindow {
    // Qt reports a child of a hidden window as not visible, so the window has to be on screen
    // before a test can ask whether the bar is.
    ShownWindow() : window(QStringLiteral("en")) {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    SnackBarHost* host() { return window.snackBarHost(); }
    // Gives an empty string when the bar is hidden, even if its label still holds the last text,
    // so comparing with QString() also checks that the bar is gone.
    QString shownText() {
        auto* label = host()->findChild<QLabel*>(QStringLiteral("snackBarText"));
        return host()->isVisible() && label ? label->text() : QString();
    }
    MainWindow window;
};

}  // namespace

TEST(SnackBarHost, EachKindShowsInItsColourAtTheBottomForItsTime) {
    struct Case {
        const char* name;
        std::function<void(SnackBarHost&)> show;
        QRgb colour;
        std::chrono::milliseconds lasts;
    };
    // Success, warning and failure are shown without a duration and so test the host's own times;
    // the plain message passes its 20 seconds itself.
    const Case cases[] = {
        {"success", [](SnackBarHost& h) { h.showSuccess(QStringLiteral("Saved")); },
         theme::successBackgroundColor().rgba(), 2500ms},
        {"warning", [](SnackBarHost& h) { h.showWarning(QStringLiteral("Saved")); },
         theme::warningBackgroundColor().rgba(), 3000ms},
        {"failure", [](SnackBarHost& h) { h.showFailure(QStringLiteral("Saved")); },
         theme::failureBackgroundColor().rgba(), 3000ms},
        {"plain", [](SnackBarHost& h) { h.showMessage(QStringLiteral("Saved"), SnackBarKind::plain, 20s); },
         theme::plainBackgroundColor().rgba(), 20000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedManualClock clock;
        ShownWindow shown;
        // Found from any widget of the window.
        auto* page = new QWidget;
        shown.window.setPage(page);
        ASSERT_EQ(SnackBarHost::of(page), shown.host());
        // The dialog is a window of its own, so a widget inside it finds the host only if the
        // search goes on from the dialog to its parent window.
        QDialog dialog(&shown.window);
        auto* field = new QWidget(&dialog);
        ASSERT_EQ(SnackBarHost::of(field), shown.host());
        // With no parent there is no host to find, and the lookup has to answer null.
        QWidget stray;
        ASSERT_EQ(SnackBarHost::of(&stray), nullptr);

        c.show(*shown.host());
        EXPECT_EQ(shown.shownText(), QStringLiteral("Saved"));
        EXPECT_EQ(shown.host()->palette().color(QPalette::Window).rgba(), c.colour);
        // The text colour is checked against each background, since a colour readable on one kind
        // may not be on another.
        EXPECT_GE(theme::contrastRatio(shown.host()->palette().color(QPalette::WindowText), QColor::fromRgba(c.colour)),
                  theme::kMinimumTextContrast);
        // The button exists even for a message without an action; it is only hidden.
        EXPECT_FALSE(shown.host()->actionButton()->isVisible());
        // At the bottom: along the edge, or floating just above it in a wide window.
        EXPECT_LE(shown.window.rect().bottom() - shown.host()->geometry().bottom(), SnackBarHost::kFloatingMargin);

        // Both sides of the limit are checked: a success message is still there at 2499 ms and
        // gone at 2500 ms.
        clock.advance(c.lasts - 1ms);
        EXPECT_EQ(shown.shownText(), QStringLiteral("Saved"));
        clock.advance(1ms);
        EXPECT_FALSE(shown.host()->isVisible());
        EXPECT_FALSE(shown.host()->isShowing());
    }
}

// The bar is already showing when the size changes, so it has to follow the window. At 700 pixels
// the window is below the floating width, so the bar must touch the bottom edge and span the full
// width.
TEST(SnackBarHost, StaysAtTheBottomWhenTheWindowIsResized) {
    ShownWindow shown;
    shown.host()->showFailure(QStringLiteral("Oops"));
    shown.window.resize(700, 500);
    QTest::qWait(0);
    EXPECT_EQ(shown.host()->geometry().bottom(), shown.window.rect().bottom());
    EXPECT_EQ(shown.host()->width(), shown.window.width());
}

TEST(SnackBarHost, SpansANarrowWindowFloatsCentredOnAWideOneAndKeepsOneHeight) {
    struct Case {
        int windowWidth;
        bool floating;
    };
    // 703 and 704 are the two sides of the switch from a bar across the whole window to a floating
    // one.
    const Case cases[] = {{360, false}, {640, false}, {703, false}, {704, true}, {1400, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowWidth);
        ShownWindow shown;
        shown.window.resize(c.windowWidth, 600);
        QTest::qWait(0);
        SnackBarHost* host = shown.host();
        host->showSuccess(QStringLiteral("Saved"));
        const QRect plain = host->geometry();
        // Replaces the message above without hiding it first, so the two geometries differ only by
        // what the text and the action bring.
        host->showMessage(QStringLiteral("Element deleted"), SnackBarKind::plain, 20s,
                          SnackBarAction{QStringLiteral("Undo"), [] {}});
        const QRect withAction = host->geometry();
        EXPECT_EQ(plain.height(), withAction.height());
        // Room for the button is kept even when there is none, otherwise the bar would change
        // height between messages.
        EXPECT_GE(plain.height(), host->actionButton()->sizeHint().height());
        for (const QRect& bar : {plain, withAction}) {
            if (c.floating) {
                EXPECT_EQ(bar.bottom(), shown.window.rect().bottom() - SnackBarHost::kFloatingMargin);
                EXPECT_GE(bar.width(), SnackBarHost::kMinFloatingWidth);
                EXPECT_LE(bar.width(), SnackBarHost::kMaxFloatingWidth);
                // QRect::right() is left + width - 1, hence the extra 1. In a window of 1400, a
                // bar 500 wide would have left 450 and right 949, leaving 450 on both sides. An
                // odd remainder cannot be split evenly, so a difference of one pixel is allowed.
                EXPECT_LE(std::abs(bar.left() - (shown.window.width() - bar.right() - 1)), 1) << "centred";
            } else {
                EXPECT_EQ(bar.bottom(), shown.window.rect().bottom());
                EXPECT_EQ(bar.left(), 0);
                EXPECT_EQ(bar.width(), shown.window.width());
            }
        }
        // The action's label is not cut.
        EXPECT_GE(host->actionButton()->width(), host->actionButton()->sizeHint().width());
        host->hideCurrent();
    }
}

TEST(SnackBarHost, ANewMessageReplacesTheShownOneAndKeepsItsOwnTime) {
    ScopedManualClock clock;
    ShownWindow shown;
    shown.host()->showFailure(QStringLiteral("first"));
    // The first message would end at 3000 ms. The second is shown at 2000 and lasts 2500, so it
    // must still be there at 3500 and be gone at 4500.
    clock.advance(2000ms);
    shown.host()->showSuccess(QStringLiteral("second"));
    EXPECT_EQ(shown.shownText(), QStringLiteral("second"));
    // The first message's three seconds run out: the second stays.
    clock.advance(1500ms);
    EXPECT_EQ(shown.shownText(), QStringLiteral("second"));
    clock.advance(1000ms);
    EXPECT_EQ(shown.shownText(), QString());

    // Hidden by hand, then shown again: the old countdown does not cut the new one short.
    shown.host()->showFailure(QStringLiteral("third"));
    shown.host()->hideCurrent();
    EXPECT_FALSE(shown.host()->isVisible());
    clock.advance(1000ms);
    shown.host()->showFailure(QStringLiteral("fourth"));
    // The third message, shown at 4500 ms, would have ended at 7500. The fourth is shown at 5500
    // and lasts until 8500, so at 8000 only a leftover countdown could have hidden it.
    clock.advance(2500ms);
    EXPECT_EQ(shown.shownText(), QStringLiteral("fourth"));
}

TEST(SnackBarHost, TheActionHidesTheBarThenRuns) {
    ScopedManualClock clock;
    ShownWindow shown;
    int pressed = 0;
    // Starts as true so that the check below passes only if the action ran and found the bar
    // already hidden.
    bool visibleWhenPressed = true;
    shown.host()->showMessage(QStringLiteral("Gone"), SnackBarKind::plain, 20s,
                              SnackBarAction{QStringLiteral("Back"), [&] {
                                                 ++pressed;
                                                 visibleWhenPressed = shown.host()->isShowing();
                                             }});
    QPushButton* button = shown.host()->actionButton();
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("Back"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    EXPECT_FALSE(visibleWhenPressed);
    EXPECT_FALSE(shown.host()->isVisible());

    // An action that shows the next message keeps it on screen.
    shown.host()->showMessage(
        QStringLiteral("Gone"), SnackBarKind::plain, 20s,
        SnackBarAction{QStringLiteral("Back"), [&] { shown.host()->showFailure(QStringLiteral("failed")); }});
    // This works only because the bar hides before the action runs; hiding it afterwards would
    // take away the message the action has just shown.
    QTest::mouseClick(shown.host()->actionButton(), Qt::LeftButton);
    EXPECT_EQ(shown.shownText(), QStringLiteral("failed"));
    // The new message has no action, so the button of the previous one must not stay behind.
    EXPECT_FALSE(shown.host()->actionButton()->isVisible());
}

}  // namespace snack_bar_host_test
