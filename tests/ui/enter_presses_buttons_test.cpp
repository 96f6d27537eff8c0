/*
 * Drives a push button, a tool button and a check box in one window through a table of key presses
 * and counts the clicks that result. The counters run on from step to step, so each row holds
 * totals so far and the rows are only right in this order.
 */
#include "ui/enter_presses_buttons.h"
#include "support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace enter_presses_buttons_test {

using namespace gridlark;

// Enter and Return on a focused push or tool button press it as Space does; a check box keeps
// Space alone, and a button without the focus is not pressed.
TEST(EnterPressesButtons, EnterOnAFocusedButtonPressesIt) {
    installEnterPressesButtons(QCoreApplication::instance());
    // Were both installs to press the button, the first row would count 2 clicks instead of 1.
    installEnterPressesButtons(QCoreApplication::instance());  // a second install changes nothing
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* card = new QPushButton(QStringLiteral("All items"), &window);
    auto* tool = new QToolButton(&window);
    tool->setFocusPolicy(Qt::StrongFocus);
    auto* check = new QCheckBox(QStringLiteral("Remember"), &window);
    layout->addWidget(card);
    layout->addWidget(tool);
    layout->addWidget(check);
    int cards = 0;
    int tools = 0;
    QObject::connect(card, &QPushButton::clicked, [&] { ++cards; });
    QObject::connect(tool, &QToolButton::clicked, [&] { ++tools; });
    window.show();
    window.activateWindow();
    // Focus takes effect only in an active window, and the steps depend on which widget has it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    const struct {
        const char* name;
        QWidget* focused;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // Expected totals after the step: a row that repeats the numbers above it, as ctrl+return
        // does with 3 and 1, expects no new click.
        int cards, tools;
    } steps[] = {
        {"return on the card", card, Qt::Key_Return, Qt::NoModifier, 1, 0},
        {"keypad enter on the card", card, Qt::Key_Enter, Qt::KeypadModifier, 2, 0},
        {"space still works", card, Qt::Key_Space, Qt::NoModifier, 3, 0},
        {"return on the tool button", tool, Qt::Key_Return, Qt::NoModifier, 3, 1},
        {"ctrl+return is not a press", tool, Qt::Key_Return, Qt::ControlModifier, 3, 1},
        {"return on a check box leaves it", check, Qt::Key_Return, Qt::NoModifier, 3, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.focused->setFocus();
        QTest::keyClick(step.focused, step.key, step.modifiers);
        EXPECT_EQ(cards, step.cards);
        EXPECT_EQ(tools, step.tools);
    }
    // The counters are not connected to the check box, so its own state shows that Return did not
    // toggle it.
    EXPECT_FALSE(check->isChecked());
}

}  // namespace enter_presses_buttons_test
