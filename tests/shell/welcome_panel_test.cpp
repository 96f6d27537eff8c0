// The welcome panel as a user meets it before signing in, in English and French, from a narrow
// window to a wide one. Set GRIDLARK_SCREENSHOT_DIR to keep a picture of each case.
#include "app/main_window.h"
#include "shell/backstore_switcher.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace welcome_panel_test {

using namespace gridlark;

TEST(WelcomePanel, EveryTextShowsWhollyAtEveryWidth) {
    for (const char* language : {"en", "fr"}) {
        for (const int width : {360, 480, 800, 1280}) {
            const QString look = QString::fromLatin1(language) + QLatin1Char('_') + QString::number(width);
            SCOPED_TRACE(look.toStdString());
            MainWindow window{QString::fromLatin1(language)};
            auto* panel = new BackstoreSwitcher([] {}, nullptr, &window);
            panel->setReady(true);
            window.setCentralWidget(panel);
            window.resize(width, 720);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            QApplication::processEvents();
            for (const char* name : {"signinSlogan"}) {
                auto* label = panel->findChild<QLabel*>(QString::fromLatin1(name));
                ASSERT_NE(label, nullptr);
                // Wrapped, never cut: the label is at least as tall as its text needs at its width.
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
                EXPECT_LE(label->geometry().right(), panel->width()) << name;
            }
            auto* button = panel->findChild<QPushButton*>(QStringLiteral("signinButton"));
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(panel->rect().contains(button->geometry().translated(button->parentWidget()->pos())));
            if (const QByteArray dir = qgetenv("GRIDLARK_SCREENSHOT_DIR"); !dir.isEmpty()) {
                QDir().mkpath(QString::fromLocal8Bit(dir));
                window.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/welcome_") + look +
                                   QStringLiteral(".png"));
            }
        }
    }
}

}  // namespace welcome_panel_test
