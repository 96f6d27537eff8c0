/*
 * Brings the application up and gives its parts one place to meet. startApplication prepares name,
 * locale, dialog host and page hooks, then builds the window, and only then puts the home screen
 * into it. Page pushes from any screen run through one handler, which looks for a Navigator and
 * falls back to a separate window. Exceptions that escape event handlers travel from
 * GuardedApplication::notify to handleError, which splits sign-in failures from the rest. The
 * clean-up of temporary files is spawned beside all this and does its disk work on the worker
 * pool.
 */
#include "app/app_startup.h"
#include "platform/worker_pool.h"

#include "data_editor/data_route_shell.h"
#include "data_editor/export_sheet_data_page.h"
#include "reports/generate_sheet_pdf_page.h"

#include "l10n/app_localizations.h"
#include "platform/async.h"
#include "platform/device_locale.h"
#include "platform/environment.h"
#include "utils/home_screen_notices.h"
#include "structure/create_sheet_with_datas_page.h"
#include "store/back/cloud_client.h"
#include "shell/auth_dialog.h"
#include "app/first_route.h"
#include "app/first_route_state.h"
#include "forms/route_page.h"
#include "app/main_window.h"
#include "ui/accessible_names.h"
#include "ui/focus_frame_style.h"
#include "ui/navigator.h"
#include "ui/page_registry.h"
#include "ui/plain_text_labels.h"
#include "structure/install_structure_dialog.h"
#include "views/forms_views_pages.h"
#include "locations/location_seams_install.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPointer>
#include <QVariant>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <QLocale>
#include <QTranslator>

namespace gridlark {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        // The exception has to be captured inside the catch block, where it is still current.
        // Returning false then tells Qt that the event was not handled.
        handleError(std::current_exception());
        return false;
    }
}

// The type of the error is found by rethrowing it, once for the platform's codes and once for our
// own stack trace. A null pointer skips both rethrows and goes straight to the log. A
// PlatformException with any other code falls out of its handler and is reported like the rest.
void handleError(std::exception_ptr error, std::optional<QString> stackTrace) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const PlatformException& e) {
        if (e.code == QLatin1String("sign_in_required") || e.code == QLatin1String("sign_in_failed")) {
            Logger::debug(e.code);
            HomeScreenNotices::signinRequired(true);
            return;
        }
    } catch (...) {
        // Any other failure is reported below like every uncaught error.
    }
    std::optional<QString> stack = std::move(stackTrace);
    try {
        if (error) std::rethrow_exception(error);
    } catch (const AppException& e) {
        // A stack passed in by the caller wins; the exception's own trace only fills the gap.
        if (!stack && !e.stackTrace().isEmpty()) stack = e.stackTrace().toString();
    } catch (...) {
        // Not one of ours: it carries no stack of its own.
    }
    Logger::error(QStringLiteral("Uncaught application error: ") + errorText(error), stack);
}

// Both cuts are made one after the other, so a name with both separators is handled too:
// "zh-Hant_TW" becomes "zh" at the dash, and " de_CH " is trimmed and becomes "de" at the
// underscore.
QString deviceLanguageFrom(const QString& systemLocaleName) {
    QString name = systemLocaleName.trimmed();
    if (const qsizetype dash = name.indexOf(QLatin1Char('-')); dash >= 0) name = name.left(dash);
    if (const qsizetype underscore = name.indexOf(QLatin1Char('_')); underscore >= 0) name = name.left(underscore);
    const QString code = languageCodeOf(name);
    // "C" and "POSIX" name no language at all.
    if (code.isEmpty() || code == QLatin1String("c") || code == QLatin1String("posix")) return QStringLiteral("en");
    return code;
}

namespace {
// The toolkit's own texts (standard buttons, dialogs) follow the window's language when the
// system has their translations; without them they stay English.
void loadToolkitTexts(const QString& language) {
    // Qt's built-in texts are English already, so there is nothing to load.
    if (language == QLatin1String("en")) return;
    // Installing a translator does not hand over its ownership: qApp as parent keeps it alive as
    // long as the application, and one that fails to load is deleted at once. For French the file
    // looked for is "qtbase_fr".
    auto* translator = new QTranslator(qApp);
    if (translator->load(QStringLiteral("qtbase_") + language, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}
Task<QVariant> pushOnNavigator(QWidget* from, RoutePage* page) {
    Navigator* navigator = Navigator::of(from);
    // The asking widget may sit outside any navigator, so the active window is tried next,
    // provided it is a MainWindow.
    if (!navigator)
        if (auto* window = qobject_cast<MainWindow*>(QApplication::activeWindow())) navigator = window->navigator();
    if (!navigator) {
        // No main window (a page opened on its own): a window of its own, as before.
        page->setAttribute(Qt::WA_DeleteOnClose, false);
        // The flag makes the page a top-level window even if it has a parent. It is set before
        // show() because changing window flags hides a widget.
        page->setWindowFlag(Qt::Window);
        page->resize(1280, 800);
        page->show();
        co_return co_await awaitPopped(page);
    }
    // Connected before the push, so that a pop is heard however early it comes. The guarded
    // pointer becomes null if the navigator is destroyed first.
    QPointer<Navigator> nav(navigator);
    QObject::connect(page, &RoutePage::popped, navigator, [nav, page](const QVariant& result) {
        if (nav) nav->popPage(page, result);
    });
    co_return co_await navigator->push(page);
}

}  // namespace

void installApplicationPages() {
    setPushHandler([](QWidget* from, RoutePage* page) { return pushOnNavigator(from, page); });
    registerFormsAndViewsPages();
    installStructureDialogs();
    registerCreateSheetWithDatasPage();
    registerSheetDataPages();
    installLocationSeams();
    registerReportPages();
    // The data management screen reads the live home screen's state: without these it would
    // count as offline and without an administrator, whatever the home screen knows.
    HomeScreenFlags& flags = homeScreenFlags();
    // Each of these looks the instance up when called, so a home screen created later, or already
    // gone, is seen correctly; without one the first three answer false.
    flags.present = [] { return FirstRouteState::instance != nullptr; };
    flags.onlineMode = [] { return FirstRouteState::instance && FirstRouteState::instance->onlineMode; };
    flags.signinRequired = [] { return FirstRouteState::instance && FirstRouteState::instance->signinRequired; };
    flags.isAdmin = [] { return FirstRouteState::isAdmin(); };
}

QString appTempFolder() { return QDir(tempDir()).filePath(QStringLiteral("gridlark-app")); }

Task<int> cleanupOldTempFiles(QString folder, qint64 maxAgeSeconds) {
    // Fixed once, before the work starts, so that every file is measured against the same moment.
    // With 86'400 seconds it lies 24 hours back, and a file changed exactly then is kept.
    const QDateTime limit = QDateTime::currentDateTimeUtc().addSecs(-maxAgeSeconds);
    // A folder of many files is listed off the UI thread.
    std::function<std::pair<int, QStringList>()> work = [folder, limit]() {
        int count = 0;
        QStringList failed;
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo& file : files) {
            if (file.lastModified().toUTC() >= limit) continue;
            if (QFile::remove(file.absoluteFilePath()))
                ++count;
            else
                failed.append(file.fileName());
        }
        return std::make_pair(count, failed);
    };
    const auto [deleted, failures] = co_await QtConcurrent::run(workerPool(), work);
    for (const QString& name : failures) Logger::error(QStringLiteral("Cannot delete temporary file ") + name);
    co_return deleted;
}

std::unique_ptr<MainWindow> buildMainWindow(const QStringList& preferredLocales) {
    installApplicationStyle();
    installAccessibleButtonNames();
    installPlainTextLabels();
    const QString language = resolveLanguage(preferredLocales);
    // Loaded before the window exists, so that its widgets find the translations when they are
    // created.
    loadToolkitTexts(language);
    auto window = std::make_unique<MainWindow>(language);
    window->show();
    return window;
}

std::unique_ptr<MainWindow> startApplication() {
    QApplication::setApplicationName(QStringLiteral("Gridlark"));
    QApplication::setApplicationVersion(appVersion());
    setDeviceLocale(QStringLiteral("en"));
    AuthDialogHost::install(std::make_shared<WidgetAuthDialogHost>());
    installApplicationPages();
    auto window = buildMainWindow(QLocale::system().uiLanguages());
    // The window is passed as parent so that the home screen can find the window's language while
    // it builds its texts.
    window->setPage(new FirstRoute(window.get()));

    spawn([]() -> Task<void> {
        // The folder is worked out inside the coroutine rather than captured: the closure is gone
        // after this statement, while the coroutine may still be running.
        const QString folder = appTempFolder();
        co_await cleanupOldTempFiles(folder, 86'400);
    }());
    // Numbers and dates follow the system's formats, whatever language the window speaks.
    const QString name = systemLocaleName();
    Logger::debug(QStringLiteral("device locale ") + name);
    setDeviceLocale(deviceLanguageFrom(name));
    spawn(HomeScreenNotices::stateChanged());
    return window;
}

}  // namespace gridlark
