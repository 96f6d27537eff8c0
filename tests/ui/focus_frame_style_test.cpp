/*
 * Grabs a picture of each kind of button before and after Tab moves the focus onto it, under the
 * style made by createApplicationStyle(), and expects the two to differ. A line edit holds the
 * focus first, so the first picture is of an unfocused button. How the mark looks is left open.
 */
#include "ui/focus_frame_style.h"
#include "ui/icons.h"

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace focus_frame_style_test {

using namespace gridlark;

// A button reached with Tab shows it: the flat link, which Fusion leaves as it was, changes its
// picture as the raised button and the icon button do.
TEST(FocusFrameStyle, EveryKindOfButtonShowsTheKeyboardFocus) {
    // Declared ahead of the windows so that it outlives them: QWidget::setStyle() does not take
    // ownership.
    std::unique_ptr<QStyle> style(createApplicationStyle());
    struct Case {
        const char* name;
        std::function<QAbstractButton*(QWidget*)> make;
    };
    const Case cases[] = {
        {"flat push button",
         [](QWidget* parent) {
             auto* link = new QPushButton(QStringLiteral("Mot de passe oublié ?"), parent);
             link->setFlat(true);
             return link;
         }},
        {"auto-raised tool button",
         [](QWidget* parent) {
             auto* tool = new QToolButton(parent);
             tool->setIcon(Icons::icon(IconRole::deleteBin));
             tool->setIconSize(QSize(24, 24));
             tool->setAutoRaise(true);
             tool->setFocusPolicy(Qt::StrongFocus);
             return tool;
         }},
        {"raised push button", [](QWidget* parent) { return new QPushButton(QStringLiteral("Se connecter"), parent); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        // Created before the button because the tab order follows creation: one Tab from the field
        // then lands on the button.
        auto* field = new QLineEdit(&window);
        QAbstractButton* button = c.make(&window);
        for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(button)}) {
            w->setStyle(style.get());
            layout->addWidget(w);
        }
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
        const QImage bare = button->grab().toImage();
        // Two grabs with nothing changed between them must match, or a difference after Tab would
        // prove nothing about the focus.
        EXPECT_EQ(button->grab().toImage(), bare) << "the picture is stable";
        QTest::keyClick(field, Qt::Key_Tab);
        ASSERT_TRUE(button->hasFocus());
        EXPECT_TRUE(button->grab().toImage() != bare) << "no mark of the focus";
    }
}

}  // namespace focus_frame_style_test
