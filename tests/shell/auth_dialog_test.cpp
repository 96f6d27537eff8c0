/*
 * Drives the authentication dialog as a user would: the tests find its fields and buttons by
 * object name, fill them in, click, let events run, then read back errors, focus, mode and text.
 * Opened puts the dialog on a shown main window, and recording() supplies a sign-in callback that
 * notes each attempt and can refuse it. A click only starts the work, so the tests pump the event
 * loop before looking at what the callback noted or how the dialog reacted.
 */
#include "l10n/app_localizations.h"
#include "support/test_support.h"
#include "shell/auth_dialog.h"
#include "app/main_window.h"
#include "ui/shell_widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace auth_dialog_test {

using namespace gridlark;

namespace {

// Owns both the window and the dialog. The destructor body runs before the members are destroyed,
// so the dialog is deleted while the window it was given still exists. Deleting a QObject also
// takes it off its parent's list, so nothing is left there to be deleted twice.
struct Opened {
    explicit Opened(AuthDialogParams params, const QString& language = QStringLiteral("en")) : window(language) {
        window.show();
        dialog = new AuthDialog(std::move(params), &window);
        dialog->show();
        processEventsFor(std::chrono::milliseconds(5));
    }
    ~Opened() { delete dialog; }
    QLineEdit* edit(const char* name) const { return dialog->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    // Several buttons may share an object name, so the first visible one is taken. Qt counts a
    // child of a hidden widget as not visible, which rules out buttons on a page that is not
    // showing. With none visible the result is null, and callers click it unchecked.
    QPushButton* button(const char* name) const {
        for (auto* b : dialog->findChildren<QPushButton*>(QString::fromLatin1(name)))
            if (b->isVisible()) return b;
        return nullptr;
    }
    // The named field must exist, since its parent is asked for at once. The error text belongs to
    // the LabeledField around the line edit; under another kind of parent the result is empty.
    QString fieldError(const char* name) const {
        auto* field = qobject_cast<LabeledField*>(edit(name)->parentWidget());
        return field ? field->error() : QString();
    }
    QString title() const { return dialog->findChild<QLabel*>(QStringLiteral("authTitle"))->text(); }
    MainWindow window;
    AuthDialog* dialog;
};

// Shared through a shared_ptr by the test and the callback, so the test can set refuse beforehand
// and read the attempts afterwards.
struct Recorded {
    QList<QPair<QString, QString>> signIns;
    bool refuse = false;
};

AuthDialogParams recording(std::shared_ptr<Recorded> record) {
    AuthDialogParams params;
    params.onSignIn = [record](QString identifier, QString password) -> Task<void> {
        // Noted before the refusal, so a refused attempt counts as well.
        record->signIns.append({identifier, password});
        if (record->refuse) throw std::runtime_error("Login failed");
        // This co_return makes the lambda a coroutine, so the exception above goes to the Task's
        // promise instead of leaving the call directly.
        co_return;
    };
    return params;
}

}  // namespace

TEST(AuthDialog, SignInChecksTheFormFirstAndSendsTheIdentifierTrimmed) {
    struct Case {
        const char* identifier;
        const char* password;
        const char* identifierError;
        const char* passwordError;
        bool sent;
    };
    // Each refused case breaks a single rule, so the other field must stay without an error.
    // "short7c" has 7 characters, one too few, while "12345678" has exactly 8 and passes. "ann"
    // raises no error, so signing in does not require an e-mail address.
    const Case cases[] = {
        {"", "longenough", "Please enter your email", "", false},
        {"ann", "short7c", "", "Password must be at least 8 characters", false},
        {"  ann@example.org ", "12345678", "", "", true},
    };
    for (const Case& c : cases) {
        auto record = std::make_shared<Recorded>();
        Opened opened(recording(record));
        EXPECT_EQ(opened.title(), QStringLiteral("SIGN IN"));
        opened.edit("authEmail")->setText(QString::fromLatin1(c.identifier));
        opened.edit("authPassword")->setText(QString::fromLatin1(c.password));
        opened.button("authMain")->click();
        processEventsFor(std::chrono::milliseconds(10));
        EXPECT_EQ(opened.fieldError("authEmail"), QString::fromLatin1(c.identifierError)) << c.identifier;
        EXPECT_EQ(opened.fieldError("authPassword"), QString::fromLatin1(c.passwordError)) << c.identifier;
        // Stops the test here on a wrong count, because the first entry is read below.
        ASSERT_EQ(record->signIns.size(), c.sent ? 1 : 0);
        if (c.sent) {
            EXPECT_EQ(record->signIns[0].first, QStringLiteral("ann@example.org"));
            EXPECT_EQ(record->signIns[0].second, QString::fromLatin1(c.password));
        }
    }
}

TEST(AuthDialog, ARefusedSignInShowsItsMessageAndTheDialogStays) {
    auto record = std::make_shared<Recorded>();
    record->refuse = true;
    Opened opened(recording(record), QStringLiteral("fr"));
    EXPECT_EQ(opened.title(), QStringLiteral("SE CONNECTER"));
    opened.edit("authEmail")->setText(QStringLiteral("ann@example.org"));
    opened.edit("authPassword")->setText(QStringLiteral("wrongpass"));
    opened.button("authMain")->click();
    processEventsFor(std::chrono::milliseconds(20));
    ASSERT_TRUE(opened.dialog->errorMessage().has_value());
    EXPECT_TRUE(opened.dialog->isVisible());
    EXPECT_FALSE(opened.dialog->busy());
    // The typed values stay.
    EXPECT_EQ(opened.edit("authEmail")->text(), QStringLiteral("ann@example.org"));
    // The keyboard is back in the password field, its text selected: typing again replaces the
    // password, never the user name.
    QLineEdit* password = opened.edit("authPassword");
    // Focus arrives through the window system, at no fixed moment, so this polls for up to ten
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return password->hasFocus(); }, 10000));
    // setText leaves nothing selected, so the selection has to come from the dialog. Without it
    // the keys typed next would give "wrongpassrightpass".
    EXPECT_EQ(password->selectedText(), QStringLiteral("wrongpass"));
    QTest::keyClicks(password, QStringLiteral("rightpass"));
    EXPECT_EQ(password->text(), QStringLiteral("rightpass"));
    EXPECT_EQ(opened.edit("authEmail")->text(), QStringLiteral("ann@example.org"));
}

// Opened over a keyring that failed, the dialog says the session will not be kept, in the
// window's language, and its sign-in stays usable: the warning gives way to the attempt.
TEST(AuthDialog, AnUnavailableKeyringIsSaidAndTheSignInStaysUsable) {
    // The expected texts are only the beginnings of the messages. They are read as UTF-8 because
    // the French one has accents.
    const std::pair<const char*, const char*> cases[] = {
        {"en", "The system keyring does not answer"},
        {"fr", "Le trousseau du système ne répond pas"},
    };
    for (const auto& [language, start] : cases) {
        SCOPED_TRACE(language);
        auto record = std::make_shared<Recorded>();
        auto params = recording(record);
        params.keyringUnavailable = true;
        Opened opened(std::move(params), QString::fromLatin1(language));
        ASSERT_TRUE(opened.dialog->errorMessage().has_value());
        EXPECT_TRUE(opened.dialog->errorMessage()->startsWith(QString::fromUtf8(start)))
            << opened.dialog->errorMessage()->toStdString();
        EXPECT_FALSE(opened.dialog->busy());
        opened.edit("authEmail")->setText(QStringLiteral("ann@example.org"));
        opened.edit("authPassword")->setText(QStringLiteral("rightpass"));
        opened.button("authMain")->click();
        processEventsFor(std::chrono::milliseconds(10));
        ASSERT_EQ(record->signIns.size(), 1);
        EXPECT_FALSE(opened.dialog->busy());
    }
    // The same dialog without the flag opens with no message, so the one above comes from
    // keyringUnavailable.
    Opened plain(recording(std::make_shared<Recorded>()));
    EXPECT_FALSE(plain.dialog->errorMessage().has_value());
}

TEST(AuthDialog, ModeSwitchesCarryTheIdentifierOnlyWhereItFits) {
    struct Case {
        const char* typed;
        const char* inForgot;
    };
    // An address is carried over to the forgotten-password form, but "ann" is not one and leaves
    // that field empty. The password typed before the switch must be gone after coming back.
    for (const Case& c : {Case{"ann@example.org", "ann@example.org"}, Case{"ann", ""}}) {
        Opened opened(recording(std::make_shared<Recorded>()));
        opened.edit("authEmail")->setText(QString::fromLatin1(c.typed));
        opened.edit("authPassword")->setText(QStringLiteral("secret123"));
        opened.button("authForgot")->click();
        EXPECT_EQ(opened.dialog->mode(), AuthMode::forgotPassword);
        EXPECT_EQ(opened.title(), QStringLiteral("Forgot Password"));
        EXPECT_EQ(opened.edit("authEmail")->text(), QString::fromLatin1(c.inForgot));
        opened.button("authBack")->click();
        EXPECT_EQ(opened.dialog->mode(), AuthMode::signIn);
        EXPECT_TRUE(opened.edit("authPassword")->text().isEmpty());
    }
}

TEST(AuthDialog, ARememberedIdentifierReplacesTheFieldAndNotYouSignsOut) {
    auto record = std::make_shared<Recorded>();
    auto params = recording(record);
    params.loginCredential = QStringLiteral("ann");
    auto notYou = std::make_shared<int>(0);
    params.onNotYou = [notYou] { ++*notYou; };
    Opened opened(params);
    EXPECT_EQ(opened.edit("authEmail"), nullptr);
    auto* banner = opened.dialog->findChild<QLabel*>(QStringLiteral("authRememberedText"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text(), QStringLiteral("SIGN IN: ann"));
    opened.edit("authPassword")->setText(QStringLiteral("12345678"));
    opened.button("authMain")->click();
    // The sign-in succeeds, yet the mode buttons are used next. As button() finds only visible
    // ones, the dialog must still be showing.
    processEventsFor(std::chrono::milliseconds(10));
    ASSERT_EQ(record->signIns.size(), 1);
    EXPECT_EQ(record->signIns[0].first, QStringLiteral("ann"));
    // A user name is no e-mail: the reset form starts empty; the sign-up form shows it.
    opened.button("authToSignUp")->click();
    EXPECT_EQ(opened.edit("authEmail")->text(), QStringLiteral("ann"));
    opened.button("authToSignIn")->click();
    opened.button("authNotYou")->click();
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(*notYou, 1);
    // The dialog has to hide without deleting itself, since it is read here and deleted by Opened.
    EXPECT_FALSE(opened.dialog->isVisible());
}

TEST(AuthDialog, TheNewPasswordFormsCheckTheConfirmation) {
    struct Case {
        const char* password;
        const char* confirmation;
        const char* passwordError;
        const char* confirmationError;
    };
    // An empty confirmation gets its own message, not the mismatch one. In the last case both
    // entries agree but have 7 characters, so only the length is reported.
    const Case cases[] = {
        {"12345678", "", "", "Please confirm your password"},
        {"12345678", "12345679", "", "Passwords do not match"},
        {"1234567", "1234567", "Password must be at least 8 characters", ""},
    };
    for (const Case& c : cases) {
        auto params = recording(std::make_shared<Recorded>());
        params.initialMode = AuthMode::resetPassword;
        params.resetToken = QStringLiteral("t0k");
        Opened opened(params);
        EXPECT_EQ(opened.title(), QStringLiteral("Reset Password"));
        opened.edit("authPassword")->setText(QString::fromLatin1(c.password));
        opened.edit("authConfirm")->setText(QString::fromLatin1(c.confirmation));
        opened.button("authMain")->click();
        processEventsFor(std::chrono::milliseconds(5));
        EXPECT_EQ(opened.fieldError("authPassword"), QString::fromLatin1(c.passwordError));
        EXPECT_EQ(opened.fieldError("authConfirm"), QString::fromLatin1(c.confirmationError));
        // Every case fails the form's checks, so no request may have been left running.
        EXPECT_FALSE(opened.dialog->busy());
    }
}

// A leading space makes an address invalid, so text has to be trimmed before it is passed in.
TEST(AuthDialog, EmailPattern) {
    const std::pair<const char*, bool> cases[] = {
        {"ann@example.org", true},     {"a.b-c@mail.example.fr", true}, {"ann@example", false}, {"ann", false},
        {"ann@example.museum", false}, {" ann@example.org", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(AuthDialog::isValidEmail(QString::fromLatin1(text)), valid) << text;
}

}  // namespace auth_dialog_test
