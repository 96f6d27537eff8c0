#include "fake_home_screen.h"
#include "platform/environment.h"
#include "store/front/store_exceptions.h"
#include "support/test_support.h"
#include "ui/app_startup.h"
#include "ui/error_page.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "utils/app_exception.h"
#include "utils/logger.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QStyle>
#include <QTest>
#include <QToolBar>

using namespace gridlark;
using gridlark::test::FakeHomeScreen;

TEST(Window, OpensTitledInTheResolvedLanguageAndCloses) {
    const std::pair<QStringList, QString> cases[] = {
        {{"de-DE", "fr-CA"}, "fr"},
        {{"es-ES"}, "en"},
    };
    for (const auto& [preferred, language] : cases) {
        auto window = buildMainWindow(preferred);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Gridlark"));
        EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        EXPECT_EQ(window->appBar()->palette().color(QPalette::Window).rgba(), 0xFFF57C00u);
        const AppLocalizations* l = AppLocalizations::of(window->centralWidget());
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->localeName(), language);
        EXPECT_TRUE(window->close());
        EXPECT_FALSE(window->isVisible());
    }
}

TEST(Window, StartUpFormatsNumbersInTheWindowsLanguage) {
    FakeHomeScreen home;
    auto window = startApplication();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Gridlark"));
    EXPECT_EQ(deviceLocale(), window->language());
    EXPECT_EQ(home.stateUpdates, 1);
    window->close();
    setDeviceLocale(QStringLiteral("en"));
}

TEST(Window, DeviceLanguageFromTheSystemLocaleName) {
    const std::pair<QString, QString> cases[] = {
        {"fr_FR", "fr"}, {"en-US", "en"}, {"zh-Hant_TW", "zh"}, {"de", "de"},
        {"iw_IL", "he"}, {"", "en"},      {"C", "en"},            {"pt_BR.UTF-8", "pt"},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(deviceLanguageFrom(name), code) << name.toStdString();
}

TEST(Window, UncaughtErrors) {
    FakeHomeScreen home;
    // The platform's sign-in codes only ask for a new sign-in.
    for (const char* code : {"sign_in_required", "sign_in_failed"}) {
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
    EXPECT_TRUE(Logger::debugMessages()[0].contains(QStringLiteral(" - Uncaught application error: PlatformException(keychain_locked")));
    EXPECT_TRUE(Logger::debugMessages()[0].contains(QLatin1Char('\n')));
    EXPECT_TRUE(Logger::debugMessages()[1].endsWith(QStringLiteral(" - Uncaught application error: boom\n#0 f")));
    EXPECT_EQ(home.signinRequired.size(), 2u);
}

TEST(Window, ErrorPageShowsTheUserMessageInRed) {
    setTestModeOverride(0);
    FakeHomeScreen home(std::make_shared<AppLocalizationsFr>());
    std::unique_ptr<QWidget> page(buildErrorPage(std::make_exception_ptr(StoreSheetException("CLI", QStringLiteral("Clients")))));
    setTestModeOverride(-1);
    auto* message = page->findChild<QLabel*>(QStringLiteral("errorMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("La feuille Clients est introuvable"));
    // The palette's red, which reads on the page background.
    const QColor colour = message->palette().color(QPalette::WindowText);
    EXPECT_EQ(colour, theme::failureColor());
    EXPECT_LE(colour.hue(), 10);
    EXPECT_GE(theme::contrastRatio(colour, page->palette().color(QPalette::Window)), theme::kMinimumTextContrast);
    EXPECT_EQ(page->layout()->contentsMargins(), QMargins(20, 20, 20, 20));
}
