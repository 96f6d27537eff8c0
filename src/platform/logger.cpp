#include "platform/logger.h"

#include "platform/preferences.h"
#include "errors/app_exception.h"

#include <QDateTime>
#include <QDebug>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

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
        const bool runtime =
            line.contains(QLatin1String("QCoro::")) || line.contains(QLatin1String("std::coroutine")) ||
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

// The debug console (standard error). Writing each line on its own cost a system call per line,
// several per record of a queue's pass: lines are gathered here and written together by a writer
// thread at most kConsoleDelay after the first of them. They go out at once for an error, before
// any message that the rest of the process prints through Qt (so that the console keeps the order
// in which things were said), and when the process exits.
class Console {
public:
    // Never destroyed: lines logged while the process ends still go out, written at once.
    static Console& instance() {
        static Console* const console = new Console();
        return *console;
    }

    void write(const QByteArray& lines, bool urgent) {
        bool first = false;
        {
            const std::lock_guard guard(lock_);
            if (!stopped_ && !urgent) {
                if (!started_) {
                    started_ = true;
                    writer_ = std::thread([this] { run(); });
                }
                first = pending_.isEmpty();
                pending_ += lines;
                // Waits for the writer unless a large burst piles up.
                if (pending_.size() < kConsoleMaxPending) {
                    if (first) wake_.notify_one();
                    return;
                }
            } else {
                pending_ += lines;
            }
        }
        flush();
    }

    // Writes every gathered line, in order, before it returns.
    void flush() {
        const std::lock_guard writing(writeLock_);
        QByteArray out;
        {
            const std::lock_guard guard(lock_);
            out.swap(pending_);
        }
        if (out.isEmpty()) return;
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
    }

private:
    static constexpr std::chrono::milliseconds kConsoleDelay{50};
    static constexpr qsizetype kConsoleMaxPending = 64 * 1024;

    Console() {
        previousHandler_ = qInstallMessageHandler(&Console::otherMessage);
        std::atexit([] { instance().stop(); });
    }

    void run() {
        std::unique_lock guard(lock_);
        while (!stopped_) {
            if (pending_.isEmpty()) {
                wake_.wait(guard);
                continue;
            }
            wake_.wait_for(guard, kConsoleDelay, [this] { return stopped_; });
            guard.unlock();
            flush();
            guard.lock();
        }
    }

    // At exit: the writer ends, what it had not written yet goes out, and later lines are
    // written as they come.
    void stop() {
        {
            const std::lock_guard guard(lock_);
            stopped_ = true;
        }
        wake_.notify_one();
        if (writer_.joinable()) writer_.join();
        flush();
    }

    static void otherMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        Console& console = instance();
        console.flush();
        console.previousHandler_(type, context, message);
    }

    std::mutex lock_;
    // Held while lines are written, so that two writers never swap their turns.
    std::mutex writeLock_;
    std::condition_variable wake_;
    QByteArray pending_;
    bool started_ = false;
    bool stopped_ = false;
    std::thread writer_;
    QtMessageHandler previousHandler_ = nullptr;
};

void printToConsole(const QString& text, bool urgent) {
    // Long texts go out line by line, and very long lines in pieces, so the console keeps up.
    constexpr int kChunk = 800;
    QByteArray lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.isEmpty()) lines += '\n';
        for (qsizetype i = 0; i < line.size(); i += kChunk) {
            lines += QStringView(line).mid(i, kChunk).toLocal8Bit();
            lines += '\n';
        }
    }
    Console::instance().write(lines, urgent);
}

// The local time's offset from UTC (ms) at an instant: the time zone is read once a minute per
// thread, not for every line. Offsets change only on whole minutes.
qint64 utcOffsetMsAt(qint64 msSinceEpoch) {
    thread_local qint64 minute = std::numeric_limits<qint64>::min();
    thread_local qint64 offsetMs = 0;
    const qint64 at = msSinceEpoch >= 0 ? msSinceEpoch / 60000 : (msSinceEpoch - 59999) / 60000;
    if (at != minute) {
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(msSinceEpoch).offsetFromUtc()) * 1000;
        minute = at;
    }
    return offsetMs;
}

void logLine(const QString& message, const std::optional<QString>& stackTrace, bool urgent) {
    const QString prefix = Logger::linePrefix(QDateTime::currentMSecsSinceEpoch());
    if (!stackTrace) {
        printToConsole(prefix + QStringLiteral(" - ") + message, urgent);
    } else {
        printToConsole(prefix + QLatin1Char('\n') + filterStack(stackLines(*stackTrace)).join(QLatin1Char('\n')), true);
    }
    // A message and its stack stay together even when another thread logs at the same time.
    const std::lock_guard guard(messagesLock());
    appendLocked(prefix + QStringLiteral(" - ") + message);
    if (stackTrace) {
        for (const QString& line : stackLines(*stackTrace)) appendLocked(line);
    }
}
}  // namespace

QString Logger::linePrefix(qint64 msSinceEpoch) {
    constexpr qint64 kDayMs = 24 * 3600 * 1000;
    qint64 ofDay = (msSinceEpoch + utcOffsetMsAt(msSinceEpoch)) % kDayMs;
    if (ofDay < 0) ofDay += kDayMs;
    const int ms = int(ofDay % 1000), s = int(ofDay / 1000 % 60), m = int(ofDay / 60000 % 60), h = int(ofDay / 3600000);
    const char text[] = {char('0' + h / 10),   char('0' + h % 10),       ':',
                         char('0' + m / 10),   char('0' + m % 10),       ':',
                         char('0' + s / 10),   char('0' + s % 10),       ':',
                         char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
    return QString::fromLatin1(text, qsizetype(sizeof text));
}

void Logger::debug(const QString& message, const std::optional<QString>& stackTrace) {
    logLine(message, stackTrace, false);
}

void Logger::error(const QString& message, const std::optional<QString>& stackTrace) {
    logLine(getStackedMsg(message, stackTrace), std::nullopt, true);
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
    if (stored && *stored == QLatin1String("diag"))
        levelSlot() = LoggerLevel::diag;
    else if (stored && *stored == QLatin1String("error"))
        levelSlot() = LoggerLevel::error;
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
