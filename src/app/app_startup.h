#pragma once
// What the entry point does: the guarded zone, the window, the device locale.
#include "platform/async.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <exception>
#include <memory>
#include <optional>

namespace gridlark {

class MainWindow;

// An application whose event handlers cannot take the process down: an exception that escapes
// one is handed to handleError and the application goes on.
class GuardedApplication : public QApplication {
public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The handler of every error nothing else caught. The platform's sign-in codes only ask the
// home screen for a new sign-in; anything else is logged as an uncaught application error.
void handleError(std::exception_ptr error, std::optional<QString> stackTrace = std::nullopt);

// The language code for number and date formatting from the system's locale name: the part
// before the first "-", then before the first "_", withdrawn codes replaced; "en" when the
// platform gives no locale.
QString deviceLanguageFrom(const QString& systemLocaleName);

// Builds and shows the window in the first of the preferred languages that the catalogue has.
std::unique_ptr<MainWindow> buildMainWindow(const QStringList& preferredLocales);

// Routes every page push of the application to the main window's stack of pages and registers
// the pages the home screen opens (the list of a view).
void installApplicationPages();

// The whole start-up: English formatting first, the window with the home screen, the clean-up
// of old temporary files, then the system's own locale.
std::unique_ptr<MainWindow> startApplication();

// Deletes the files (not the folders) of `folder` last modified more than `maxAgeSeconds` ago,
// on a worker thread; failures are logged. The number of files deleted.
Task<int> cleanupOldTempFiles(QString folder, qint64 maxAgeSeconds);
// The application's temporary folder: "gridlark-app" in the system's temporary folder.
QString appTempFolder();

}  // namespace gridlark
