/*
 * Checks the main window and what it depends on: title, style and language, system formats, date
 * text, uncaught errors and the error page. The window's language is resolved from a list of
 * preferred languages, while dates follow the device locale, so the two are checked separately.
 * The device locale, the system locale name, the log and the raw-message switch outlive a single
 * test. Tests that set the device locale therefore end by putting it back to "en", and the log is
 * cleared before its messages are counted.
 */
#include "admin/users_admin_page.h"
#include "fake_home_screen.h"
#include "l10n/app_localizations.h"
#include "platform/device_locale.h"
#include "platform/environment.h"
#include "platform/locale_format.h"
#include "errors/store_exceptions.h"
#include "model/ui_value.h"
#include "support/test_support.h"
#include "app/app_startup.h"
#include "ui/error_page.h"
#include "app/main_window.h"
#include "ui/theme.h"
#include "errors/app_exception.h"
#include "utils/date_formatter.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QProxyStyle>
#include <QStyle>
#include <QTest>
#include <QToolBar>

namespace window_test {

using namespace gridlark;
using gridlark::test::FakeHomeScreen;

TEST(Window, OpensTitledInTheResolvedLanguageAndCloses) {
    // The first preferred language with a catalogue wins, region ignored: de-DE is passed over and
    // fr-CA gives "fr". A list without a match, such as es-ES alone, falls back to "en".
    const std::pair<QStringList, QString> cases[] = {
        {{"de-DE", "fr-CA"}, "fr"},
        {{"es-ES"}, "en"},
    };
    for (const auto& [preferred, language] : cases) {
        auto window = buildMainWindow(preferred);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Gridlark"));
        // Fusion, under the application's own drawing of the focus.
        const QStyle* style = QApplication::style();
        if (const auto* proxy = qobject_cast<const QProxyStyle*>(style)) style = proxy->baseStyle();
        EXPECT_EQ(style->name().toLower(), QStringLiteral("fusion"));
        // rgba() packs the value as AARRGGBB, so the leading FF also requires an opaque bar.
        EXPECT_EQ(window->appBar()->palette().color(QPalette::Window).rgba(), 0xFFF57C00u);
        const AppLocalizations* l = AppLocalizations::of(window->centralWidget());
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->localeName(), language);
        EXPECT_TRUE(window->close());
        EXPECT_FALSE(window->isVisible());
    }
}

TEST(Window, StartUpFormatsNumbersAndDatesAsTheSystemDoesWhileTheWindowSpeaksTheCataloguesLanguage) {
    // Resolved once, before any locale name is overridden: the expected window language stays the
    // same for every case below, whatever the device locale becomes.
    const QString windowLanguage = resolveLanguage(QLocale::system().uiLanguages());
    const std::pair<QString, QString> cases[] = {
        {"zh-Hant_TW", "zh"}, {"de", "de"},      {"iw", "he"},    {"in", "id"}, {"iw_IL", "he"},
        {"in-ID", "id"},      {"pt_BR-x", "pt"}, {"fr_FR", "fr"}, {"C", "en"},
    };
    for (const auto& [name, code] : cases) {
        SCOPED_TRACE(name.toStdString());
        FakeHomeScreen home;
        // Must come before startApplication(), which derives the device locale from this name.
        setSystemLocaleNameForTests(name);
        auto window = startApplication();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Gridlark"));
        EXPECT_EQ(deviceLocale(), code);
        EXPECT_EQ(window->language(), windowLanguage);
        EXPECT_EQ(home.stateUpdates, 1) << "the home screen is built again with the system's formats";
        window->close();
    }
    // The loop uses only EXPECT checks, so a failed one still reaches this reset and later tests
    // do not inherit "C" from the last case.
    setSystemLocaleNameForTests(std::nullopt);
    setDeviceLocale(QStringLiteral("en"));
}

TEST(Window, DeviceLanguageFromTheSystemLocaleName) {
    // Only the part before the first "_" or "-" counts: "zh-Hant_TW" gives "zh". The old codes
    // "iw" and "in" become "he" and "id", and an empty name or "C" gives "en".
    const std::pair<QString, QString> cases[] = {
        {"fr_FR", "fr"}, {"en-US", "en"}, {"zh-Hant_TW", "zh"}, {"de", "de"}, {"iw_IL", "he"}, {"iw", "he"},
        {"in", "id"},    {"in-ID", "id"}, {"pt_BR-x", "pt"},    {"", "en"},   {"C", "en"},     {"pt_BR.UTF-8", "pt"},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(deviceLanguageFrom(name), code) << name.toStdString();
}

// 5 December reads as a valid date either way round, so a swapped day and month shows up as
// different text; the 05 also checks the zero padding.
TEST(Window, EveryDateShownFollowsTheOneDevicePattern) {
    // Noon as the service gives it: the same day in every time zone the tests run in.
    const QDateTime noon(QDate(2026, 12, 5), QTime(12, 0), Qt::UTC);
    const QDate shownDay = noon.toLocalTime().date();
    const std::pair<const char*, const char*> cases[] = {
        {"en", "12/05/2026"}, {"de", "12/05/2026"}, {"fr", "05/12/2026"}};
    for (const auto& [device, day] : cases) {
        SCOPED_TRACE(device);
        setDeviceLocale(QString::fromLatin1(device));
        // User administration, the chooser and the versions page, and a date cell.
        EXPECT_EQ(UsersAdminPage::dateText(noon), QString::fromLatin1(day));
        // At UTC+12 or beyond, noon UTC already falls on the 6th locally, so the check is skipped
        // there. Only the start is compared because a time follows the day.
        if (shownDay == noon.date()) {
            EXPECT_TRUE(DateFormatter::formatUtcDate(noon).startsWith(QString::fromLatin1(day) + QLatin1Char(' ')));
        }
        // With no format passed in, the device's default pattern applies. The UTC date is used
        // directly, so this check needs no time zone guard.
        EXPECT_EQ(DatePattern::get(getDateFormatWithDefaultFromUser(nullptr)).format(wallClock(noon.date())),
                  QString::fromLatin1(day));
    }
    setDeviceLocale(QStringLiteral("en"));
}

TEST(Window, UncaughtErrors) {
    FakeHomeScreen home;
    // The platform's sign-in codes only ask for a new sign-in.
    for (const char* code : {"sign_in_required", "sign_in_failed"}) {
        // Cleared for each code, so exactly one message is expected, while home keeps collecting
        // requests across both rounds.
        Logger::clearForTests();
        handleError(std::make_exception_ptr(PlatformException(QString::fromLatin1(code))));
        ASSERT_EQ(Logger::debugMessages().size(), 1u);
        EXPECT_TRUE(Logger::debugMessages().front().endsWith(QStringLiteral(" - ") + QLatin1String(code)));
    }
    EXPECT_EQ(home.signinRequired, (std::vector<bool>{true, true}));

    // Anything else is logged as an uncaught error, with the stack of where it was made.
    Logger::clearForTests();
    handleError(std::make_exception_ptr(PlatformException(QStringLiteral("keychain_locked"))));
    handleError(std::make_exception_ptr(std::runtime_error("boom")), QStringLiteral("#0 f"));
    ASSERT_EQ(Logger::debugMessages().size(), 2u);
    EXPECT_TRUE(Logger::debugMessages()[0].contains(
        QStringLiteral(" - Uncaught application error: PlatformException(keychain_locked")));
    // No stack was passed for this error, yet a line break must follow: the stack comes from the
    // exception itself. The next error shows a passed stack, "#0 f", being appended instead.
    EXPECT_TRUE(Logger::debugMessages()[0].contains(QLatin1Char('\n')));
    EXPECT_TRUE(Logger::debugMessages()[1].endsWith(QStringLiteral(" - Uncaught application error: boom\n#0 f")));
    // Still the two requests from the loop: neither of these errors asks for a sign-in.
    EXPECT_EQ(home.signinRequired.size(), 2u);
}

TEST(Window, ErrorPageShowsTheUserMessageInRed) {
    UserError::setRawMessages(false);
    FakeHomeScreen home(std::make_shared<AppLocalizationsFr>());
    std::unique_ptr<QWidget> page(
        buildErrorPage(std::make_exception_ptr(StoreSheetException("CLI", QStringLiteral("Clients")))));
    // Switched back before the first ASSERT, which could otherwise leave the test early with the
    // setting changed. The page already holds its text by now.
    UserError::setRawMessages(true);
    auto* message = page->findChild<QLabel*>(QStringLiteral("errorMessage"));
    ASSERT_NE(message, nullptr);
    // The message uses the sheet's label, "Clients", and not its code, "CLI", in the French
    // supplied by the fake home screen.
    EXPECT_EQ(message->text(), QStringLiteral("La feuille Clients est introuvable"));
    // The palette's red, which reads on the page background.
    const QColor colour = message->palette().color(QPalette::WindowText);
    EXPECT_EQ(colour, theme::failureColor());
    EXPECT_LE(colour.hue(), 10);
    EXPECT_GE(theme::contrastRatio(colour, page->palette().color(QPalette::Window)), theme::kMinimumTextContrast);
    EXPECT_EQ(page->layout()->contentsMargins(), QMargins(20, 20, 20, 20));
}

}  // namespace window_test
