// The shell's dialogs as a keyboard user meets them: open, he types at once into the first
// field; a message that appears after a submission leaves with the fault it names; a dialog is
// as tall as its content, whole on the screen, over a window as narrow as a phone's.
#include "l10n/app_localizations.h"
#include "settings/change_password_dialog.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "support/test_support.h"
#include "shell/auth_dialog.h"
#include "shell/copy_spreadsheet_dialog.h"
#include "shell/edit_spreadsheet_dialog.h"
#include "app/main_window.h"
#include "ui/dialog_support.h"
#include "ui/navigator.h"
#include "ui/shell_widgets.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>

namespace dialog_focus_test {

using namespace gridlark;

namespace {

AuthDialogParams signInParams(std::optional<QString> remembered = std::nullopt) {
    AuthDialogParams params;
    params.loginCredential = std::move(remembered);
    params.onSignIn = [](QString, QString) -> Task<void> { co_return; };
    return params;
}

// Waits on a condition, generously: the machine may be loaded.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) processEventsFor(std::chrono::milliseconds(10));
    return condition();
}

QDialog* shownDialog(const QWidget* window) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->parentWidget() == window) return d;
    return nullptr;
}

// Opens the dialog through the application's opener over `window`.
void openOver(MainWindow& window, QDialog* dialog) {
    spawn([](QPointer<QDialog> d) -> Task<void> {
        if (d) co_await openDialog(d);
    }(dialog));
    Q_UNUSED(window);
}

struct Opening {
    const char* name;
    std::function<void(MainWindow&)> open;
    const char* firstField;
};

const QList<Opening>& openings() {
    static const QList<Opening> list = {
        {"sign-in", [](MainWindow& w) { WidgetAuthDialogHost().open(&w, signInParams()); }, "authEmail"},
        {"sign-in, remembered user",
         [](MainWindow& w) { WidgetAuthDialogHost().open(&w, signInParams(QStringLiteral("demo"))); }, "authPassword"},
        {"password change",
         [](MainWindow& w) {
             auto sign = std::make_shared<CloudSign>();
             sign->setSession(QStringLiteral("tok"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                              QStringLiteral("ROLE_USER"));
             openOver(w, new ChangePasswordDialog(
                             std::make_shared<CloudAccount>(QStringLiteral("ann@example.com"), sign), &w));
         },
         "currentPassword"},
        {"spreadsheet copy",
         [](MainWindow& w) { openOver(w, new CopySpreadsheetDialog(QStringLiteral("Budget"), true, &w)); }, "copyName"},
        {"spreadsheet properties",
         [](MainWindow& w) {
             EditSpreadsheetParams params;
             params.initialName = QStringLiteral("Budget");
             auto onSubmit = [](QString, QString, QString, std::optional<QString>) -> Task<void> { co_return; };
             spawn([](MainWindow* window, EditSpreadsheetParams p, EditSpreadsheetDialog::OnSubmit s) -> Task<void> {
                 co_await EditSpreadsheetDialog::show(window, p, s);
             }(&w, params, onSubmit));
         },
         "spreadsheetName"},
    };
    return list;
}

}  // namespace

TEST(ShellDialogs, OpenWithTheFocusInTheirFirstFieldSoThatTypingReachesIt) {
    for (const char* language : {"en", "fr"})
        for (const int width : {1280, 480})
            for (const Opening& opening : openings()) {
                SCOPED_TRACE(std::string(opening.name) + " " + language + " " + std::to_string(width));
                MainWindow window{QString::fromLatin1(language)};
                window.resize(width, 720);
                window.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
                opening.open(window);
                QDialog* dialog = nullptr;
                ASSERT_TRUE(eventually([&] { return (dialog = shownDialog(&window)) != nullptr; }));
                processEventsFor(std::chrono::milliseconds(20));
                QWidget* focused = dialog->focusWidget();
                ASSERT_NE(focused, nullptr);
                EXPECT_EQ(focused->objectName(), QString::fromLatin1(opening.firstField));
                // What is typed lands in the field (keys go to the focus widget of the window).
                dialog->activateWindow();
                if (QTest::qWaitForWindowActive(dialog)) {
                    QWidget* target = QApplication::focusWidget();
                    ASSERT_NE(target, nullptr);
                    QTest::keyClicks(target, QStringLiteral("abc"));
                    auto* field = dialog->findChild<QLineEdit*>(QString::fromLatin1(opening.firstField));
                    ASSERT_NE(field, nullptr);
                    EXPECT_TRUE(field->text().endsWith(QStringLiteral("abc")));
                }
                // Whole on the screen, whatever the window's width.
                const QRect screen = dialog->screen()->availableGeometry();
                EXPECT_TRUE(screen.contains(dialog->geometry())) << "dialog off the screen";
                delete dialog;
            }
}

TEST(ShellDialogs, TheSignInDialogGrowsWithItsMessagesInsteadOfScrolling) {
    MainWindow window{QStringLiteral("fr")};
    window.resize(480, 720);
    window.show();
    WidgetAuthDialogHost().open(&window, signInParams());
    QPointer<AuthDialog> dialog = WidgetAuthDialogHost::lastOpened();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* scroll = dialog->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Sized to its content once its window is on the screen, at the next turns of the loop.
    ASSERT_TRUE(eventually([&] { return !scroll->verticalScrollBar()->isVisible(); }));
    const int before = dialog->height();

    // Both fields refused: two messages under them.
    auto* main = dialog->findChild<QPushButton*>(QStringLiteral("authMain"));
    ASSERT_NE(main, nullptr);
    main->click();
    // The dialog grows at the next turns of the event loop, however loaded the machine.
    EXPECT_TRUE(eventually([&] { return dialog->height() > before && !scroll->verticalScrollBar()->isVisible(); }))
        << "the dialog scrolls instead of showing its messages";
    EXPECT_GT(dialog->height(), before);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    QWidget* content = scroll->widget();
    const int needed = content->hasHeightForWidth() ? content->heightForWidth(scroll->viewport()->width())
                                                    : content->sizeHint().height();
    EXPECT_LE(needed, scroll->viewport()->height());
    delete dialog;
}

TEST(ShellDialogs, AMessageUnderAFieldLeavesWithTheFaultItNames) {
    const auto loc = lookupAppLocalizations(QStringLiteral("en"));
    MainWindow window{QStringLiteral("en")};
    window.show();
    WidgetAuthDialogHost().open(&window, signInParams());
    QPointer<AuthDialog> dialog = WidgetAuthDialogHost::lastOpened();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("authPassword"));
    auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("authEmail"));
    const auto errorOf = [](QLineEdit* edit) { return qobject_cast<LabeledField*>(edit->parentWidget())->error(); };
    password->setText(QStringLiteral("short"));
    dialog->findChild<QPushButton*>(QStringLiteral("authMain"))->click();
    processEventsFor(std::chrono::milliseconds(50));
    // The form was rebuilt: the fields are new ones.
    password = dialog->findChild<QLineEdit*>(QStringLiteral("authPassword"));
    email = dialog->findChild<QLineEdit*>(QStringLiteral("authEmail"));
    EXPECT_EQ(errorOf(password), loc->authPasswordLength());
    EXPECT_EQ(errorOf(email), loc->authEnterEmail());

    struct Step {
        const char* what;
        QLineEdit* edit;
        const char* text;
        QString passwordError;
        QString emailError;
    };
    const Step steps[] = {
        {"still too short", password, "short12", loc->authPasswordLength(), loc->authEnterEmail()},
        {"long enough", password, "thirteen-char", QString(), loc->authEnterEmail()},
        {"shortened again: no new message while typing", password, "abc", QString(), loc->authEnterEmail()},
        {"an identifier", email, "demo", QString(), QString()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.edit->setText(QString::fromLatin1(step.text));
        EXPECT_EQ(errorOf(password), step.passwordError);
        EXPECT_EQ(errorOf(email), step.emailError);
    }
    delete dialog;
}

// A window manager frames and places a new window before it maps it: until the window is on the
// screen, where the toolkit believes it is may be the screen's corner, and a resize or a move
// then sends that position along (the sign-in dialog landed in the corner, its title bar out of
// reach). A dialog shown is sized and placed once its window is on the screen, not before.
TEST(ShellDialogs, AShownDialogIsSizedAndPlacedOnceItsWindowIsOnTheScreen) {
    MainWindow window{QStringLiteral("en")};
    window.show();
    ASSERT_TRUE(eventually([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    auto* dialog = new QDialog(&window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    auto* fields = new QWidget;
    auto* column = new QVBoxLayout(fields);
    for (int i = 0; i < 10; ++i) column->addWidget(new QLineEdit(fields));
    scroll->setWidget(fields);
    (new QVBoxLayout(dialog))->addWidget(scroll);
    dialog->resize(420, 120);
    dialog->open();
    ASSERT_FALSE(dialog->windowHandle()->isExposed());  // the platform puts it on the screen later
    const QRect shown = dialog->geometry();
    fitDialogToContent(dialog);
    keepDialogOnScreen(dialog);
    EXPECT_EQ(dialog->geometry(), shown);
    // On the screen: as tall as its fields, whole within the screen.
    ASSERT_TRUE(
        eventually([&] { return dialog->windowHandle()->isExposed() && !scroll->verticalScrollBar()->isVisible(); }));
    EXPECT_GT(dialog->height(), shown.height());
    EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->frameGeometry()));
    dialog->close();
}

}  // namespace dialog_focus_test
