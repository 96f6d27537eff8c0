#pragma once
// The process-wide log: every line goes to the debug console and into a list of recent lines
// that the settings page shows.
#include <QString>
#include <QStringList>
#include <deque>
#include <exception>
#include <optional>

namespace gridlark {

enum class LoggerLevel { error, diag };

class Logger {
public:
    static void debug(const QString& message, const std::optional<QString>& stackTrace = std::nullopt);
    static void error(const QString& message, const std::optional<QString>& stackTrace = std::nullopt);
    static void error(const std::exception& error, const std::optional<QString>& stackTrace = std::nullopt);
    static void error(std::exception_ptr error, const std::optional<QString>& stackTrace = std::nullopt);

    static QString getStackedMsg(const QString& message, const std::optional<QString>& stackTrace);
    static void storeMsg(const QString& text);

    // Loads the level kept under "logLevel" in the preferences.
    static void initLevel();
    static bool getDiagMode();
    static void switchDiagMode();

    // A copy of the kept lines, oldest first: the list may change on another thread meanwhile.
    static std::deque<QString> debugMessages();
    static void clearForTests();
    // Formats the line prefix "HH:mm:ss:mmm" for a local time in milliseconds since the epoch.
    static QString linePrefix(qint64 msSinceEpoch);
};

}  // namespace gridlark
