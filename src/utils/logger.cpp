#include "utils/logger.h"

#include "platform/preferences.h"
#include "errors/app_exception.h"

#include <QDateTime>
#include <QDebug>

#include <atomic>
#include <mutex>

namespace gridlark {

namespace {
// Workers log too (parsers, index builders, the service client's readers): the list of lines and
// the level are shared by every thread, so each is reached under a lock or atomically.
std::mutex& messagesLock() {
    static std::mutex lock;
    return lock;
}
std::deque<QString>& messages() {
    static std::deque<QString> list;
    return list;
}
std::atomic<LoggerLevel>& levelSlot() {
    static std::atomic<LoggerLevel> level{LoggerLevel::error};
    return level;
}
std::atomic<bool>& levelLoaded() {
    static std::atomic<bool> loaded{false};
    return loaded;
}

// Keeps at most 1001 lines: past 1000 the 100 oldest go first. The caller holds the lock.
void appendLocked(const QString& text) {
    auto& list = messages();
    if (list.size() > 1000) list.erase(list.begin(), list.begin() + 100);
    list.push_back(text);
}
const QString kLogLevelKey = QStringLiteral("logLevel");

// Frames of the coroutine and event-loop machinery say nothing about where an error came from.
QStringList filterStack(const QStringList& lines) {
    QStringList out;
    bool skipped = false;
    for (const QString& line : lines) {
        const bool runtime = line.contains(QLatin1String("QCoro::")) || line.contains(QLatin1String("std::coroutine")) ||
                             line.contains(QLatin1String("QEventLoop")) || line.contains(QLatin1String("QCoreApplication"));
        if (runtime) {
            if (!skipped) out << QStringLiteral("<asynchronous runtime frames>");
            skipped = true;
            continue;
        }
        out << line;
    }
    return out;
}

QStringList stackLines(const QString& stack) {
    QString trimmed = stack;
    while (!trimmed.isEmpty() && trimmed.back().isSpace()) trimmed.chop(1);
    return trimmed.split(QLatin1Char('\n'));
}

void printToConsole(const QString& text) {
    // Long texts go out line by line, and very long lines in pieces, so the console keeps up.
    constexpr int kChunk = 800;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.isEmpty()) qDebug().noquote() << line;
        for (qsizetype i = 0; i < line.size(); i += kChunk) qDebug().noquote() << line.mid(i, kChunk);
    }
}
}  // namespace

QString Logger::linePrefix(qint64 msSinceEpoch) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    return t.toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(':') +
           QStringLiteral("%1").arg(t.time().msec(), 3, 10, QLatin1Char('0'));
}

void Logger::debug(const QString& message, const std::optional<QString>& stackTrace) {
    const QString prefix = linePrefix(QDateTime::currentMSecsSinceEpoch());
    if (!stackTrace) {
        printToConsole(prefix + QStringLiteral(" - ") + message);
    } else {
        printToConsole(prefix);
        printToConsole(filterStack(stackLines(*stackTrace)).join(QLatin1Char('\n')));
    }
    // A message and its stack stay together even when another thread logs at the same time.
    const std::lock_guard guard(messagesLock());
    appendLocked(prefix + QStringLiteral(" - ") + message);
    if (stackTrace) {
        for (const QString& line : stackLines(*stackTrace)) appendLocked(line);
    }
}

void Logger::error(const QString& message, const std::optional<QString>& stackTrace) {
    debug(getStackedMsg(message, stackTrace));
}

void Logger::error(const std::exception& e, const std::optional<QString>& stackTrace) {
    // Our exceptions carry the stack of the place where they were made.
    std::optional<QString> stack = stackTrace;
    if (const auto* own = dynamic_cast<const AppException*>(&e); !stack && own && !own->stackTrace().isEmpty())
        stack = own->stackTrace().toString();
    error(errorText(e), stack);
}

void Logger::error(std::exception_ptr e, const std::optional<QString>& stackTrace) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        error(ex, stackTrace);
    } catch (...) {
        error(QStringLiteral("Unknown error"), stackTrace);
    }
}

QString Logger::getStackedMsg(const QString& message, const std::optional<QString>& stackTrace) {
    if (!stackTrace) return message;
    return message + QLatin1Char('\n') + filterStack(stackLines(*stackTrace)).join(QLatin1Char('\n'));
}

void Logger::storeMsg(const QString& text) {
    const std::lock_guard guard(messagesLock());
    appendLocked(text);
}

void Logger::initLevel() {
    levelLoaded() = true;
    const auto stored = Preferences::getString(kLogLevelKey);
    if (stored && *stored == QLatin1String("diag")) levelSlot() = LoggerLevel::diag;
    else if (stored && *stored == QLatin1String("error")) levelSlot() = LoggerLevel::error;
}

bool Logger::getDiagMode() { return levelSlot() == LoggerLevel::diag; }

void Logger::switchDiagMode() {
    if (getDiagMode()) {
        levelSlot() = LoggerLevel::error;
        if (levelLoaded()) Preferences::remove(kLogLevelKey);
    } else {
        levelSlot() = LoggerLevel::diag;
        if (levelLoaded()) Preferences::setString(kLogLevelKey, QStringLiteral("diag"));
    }
}

std::deque<QString> Logger::debugMessages() {
    const std::lock_guard guard(messagesLock());
    return messages();
}

void Logger::clearForTests() {
    {
        const std::lock_guard guard(messagesLock());
        messages().clear();
    }
    levelSlot() = LoggerLevel::error;
    levelLoaded() = false;
}

}  // namespace gridlark
