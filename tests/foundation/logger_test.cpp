#include "platform/preferences.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

namespace logger_test {

using namespace gridlark;

namespace {
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clearForTests();
        Preferences::clearForTests();
    }
    void TearDown() override {
        Logger::clearForTests();
        Preferences::clearForTests();
    }
    static QStringList entries() {
        const auto lines = Logger::debugMessages();
        return {lines.begin(), lines.end()};
    }
    static qint64 localMs(int h, int m, int s, int ms) {
        return QDateTime(QDate(2024, 3, 9), QTime(h, m, s, ms)).toMSecsSinceEpoch();
    }
};
const QRegularExpression kPrefixed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d - "));

// Standard error sent to a file while the object lives.
class CapturedConsole {
public:
    CapturedConsole() : file_(dir_.filePath(QStringLiteral("console.txt"))) {
        // Lines that earlier tests logged go out first, where they belong: a message printed
        // through the toolkit writes them.
        qInfo("the console is captured");
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedConsole() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QStringList lines() const {
        QFile file(file_);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Waits, without a deadline that a loaded machine could miss, until `count` lines are there.
    QStringList waitForLines(qsizetype count) const {
        for (int i = 0; i < 6000; ++i) {
            const QStringList got = lines();
            if (got.size() >= count) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines();
    }

private:
    QTemporaryDir dir_;
    QString file_;
    int saved_ = -1;
};

const char* const kExitingChild = "GRIDLARK_LOGGER_TEST_EXITING_CHILD";

// Run again as a child (the environment is set up before any test runs): logs a line and ends
// the process at once through exit().
class ExitingChild : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty(kExitingChild)) return;
        Logger::debug(QStringLiteral("last words é"));
        std::exit(0);
    }
};
[[maybe_unused]] ::testing::Environment* const exitingChild = ::testing::AddGlobalTestEnvironment(new ExitingChild);
}  // namespace

TEST_F(LoggerTest, LinePrefixIsLocalTimeWithThreeDigitMilliseconds) {
    const std::pair<qint64, QString> cases[] = {
        {localMs(23, 59, 59, 5), "23:59:59:005"},
        {localMs(0, 0, 0, 0), "00:00:00:000"},
        {localMs(9, 5, 3, 7), "09:05:03:007"},
        {localMs(13, 45, 10, 999), "13:45:10:999"},
    };
    for (const auto& [ms, prefix] : cases) EXPECT_EQ(Logger::linePrefix(ms), prefix);

    Logger::debug(QStringLiteral("init sheet"));
    ASSERT_EQ(entries().size(), 1);
    EXPECT_TRUE(kPrefixed.match(entries().front()).hasMatch()) << entries().front().toStdString();
    EXPECT_TRUE(entries().front().endsWith(QStringLiteral(" - init sheet")));
}

// The prefix around changes of the clock, in a zone that has them; the zone is read again after
// it changes.
TEST_F(LoggerTest, LinePrefixFollowsTheZonesChangesOfClock) {
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Paris");
    tzset();
    auto utc = [](int y, int mo, int d, int h, int m, int s, int ms) {
        return QDateTime(QDate(y, mo, d), QTime(h, m, s, ms), QTimeZone::utc()).toMSecsSinceEpoch();
    };
    const std::pair<qint64, QString> cases[] = {
        {utc(2024, 3, 31, 0, 59, 59, 999), "01:59:59:999"},   {utc(2024, 3, 31, 1, 0, 0, 0), "03:00:00:000"},
        {utc(2024, 10, 27, 0, 59, 59, 999), "02:59:59:999"},  {utc(2024, 10, 27, 1, 0, 0, 0), "02:00:00:000"},
        {utc(1969, 12, 31, 23, 59, 59, 999), "00:59:59:999"},
    };
    for (const auto& [ms, prefix] : cases) EXPECT_EQ(Logger::linePrefix(ms), prefix);
    if (zone.isNull()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", zone);
    }
    tzset();
}

// Lines reach the console whole and in order, from any thread; an error writes every line before
// it at once, and so does any message printed through Qt, so that the console keeps the order in
// which things were said.
TEST_F(LoggerTest, TheConsoleGetsEveryLineInOrder) {
    CapturedConsole console;
    Logger::debug(QStringLiteral("first é"));
    Logger::debug(QStringLiteral("two\nlines"));
    Logger::error(QStringLiteral("failed"));
    QStringList got = console.lines();
    ASSERT_EQ(got.size(), 4);
    EXPECT_TRUE(got[0].endsWith(QStringLiteral(" - first é")));
    EXPECT_TRUE(got[1].endsWith(QStringLiteral(" - two")));
    EXPECT_EQ(got[2], QStringLiteral("lines"));
    EXPECT_TRUE(got[3].endsWith(QStringLiteral(" - failed")));

    Logger::debug(QStringLiteral("before the warning"));
    qWarning("a warning of the toolkit");
    got = console.lines();
    ASSERT_EQ(got.size(), 6);
    EXPECT_TRUE(got[4].endsWith(QStringLiteral(" - before the warning")));
    EXPECT_TRUE(got[5].contains(QStringLiteral("a warning of the toolkit")));

    // A debug line goes out on its own a moment later.
    Logger::debug(QStringLiteral("alone"));
    got = console.waitForLines(7);
    ASSERT_EQ(got.size(), 7);
    EXPECT_TRUE(got[6].endsWith(QStringLiteral(" - alone")));

    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                Logger::debug(QStringLiteral("w%1 m%2 %3").arg(t).arg(i).arg(QString(40, QChar(u'x'))));
        });
    }
    for (auto& worker : workers) worker.join();
    got = console.waitForLines(7 + 4 * 500);
    ASSERT_EQ(got.size(), 7 + 4 * 500);
    int next[4] = {0, 0, 0, 0};
    const QRegularExpression worker(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d - w(\\d) m(\\d+) x{40}$"));
    for (qsizetype i = 7; i < got.size(); ++i) {
        const auto match = worker.match(got[i]);
        ASSERT_TRUE(match.hasMatch()) << got[i].toStdString();
        int& expected = next[match.captured(1).toInt()];
        EXPECT_EQ(match.captured(2).toInt(), expected);
        expected = match.captured(2).toInt() + 1;
    }
}

// A line logged just before the process exits is on the console.
TEST_F(LoggerTest, LinesLoggedBeforeTheExitAreWritten) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kExitingChild), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=LoggerTest.LinesLoggedBeforeTheExitAreWritten")});
    ASSERT_TRUE(child.waitForFinished(600'000));
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(child.readAllStandardError()).contains(QStringLiteral(" - last words é\n")));
}

TEST_F(LoggerTest, StackTracesAreStoredWithTheirLines) {
    // debug with a stack: the message, then each line of the stack as it is.
    Logger::debug(QStringLiteral("with stack"), QStringLiteral("#0 a\n#1 QCoro::detail::resume\n#2 c \n\n"));
    QStringList got = entries();
    ASSERT_EQ(got.size(), 4);
    EXPECT_TRUE(got[0].endsWith(QStringLiteral(" - with stack")));
    EXPECT_EQ(got.mid(1), (QStringList{"#0 a", "#1 QCoro::detail::resume", "#2 c"}));

    // error without a stack: one entry, the prefixed text.
    Logger::clearForTests();
    Logger::error(std::runtime_error("plain failure"));
    ASSERT_EQ(entries().size(), 1);
    EXPECT_TRUE(entries().front().endsWith(QStringLiteral(" - plain failure")));

    // error with a stack: one multi-line entry; the runtime's frames give way to one summary line.
    Logger::clearForTests();
    Logger::error(QStringLiteral("failed"),
                  QStringLiteral("#0 mine\n#1 QCoro::TaskPromise::resume\n#2 QCoro::detail::x\n#3 caller\n"));
    ASSERT_EQ(entries().size(), 1);
    const QStringList lines = entries().front().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" - failed")));
    EXPECT_EQ(lines[1], QStringLiteral("#0 mine"));
    EXPECT_FALSE(lines[2].contains(QStringLiteral("QCoro")));
    EXPECT_EQ(lines[3], QStringLiteral("#3 caller"));
    EXPECT_EQ(Logger::getStackedMsg(QStringLiteral("m"), std::nullopt), QStringLiteral("m"));

    // Our exceptions bring the stack of where they were made.
    Logger::clearForTests();
    Logger::error(std::make_exception_ptr(StoreViewException()));
    ASSERT_EQ(entries().size(), 1);
    EXPECT_TRUE(entries().front().contains(QStringLiteral(" - The view does not exist.\n#")));
}

TEST_F(LoggerTest, KeepsAtMostAThousandAndOneLines) {
    for (int i = 0; i < 1000; ++i) Logger::storeMsg(QString::number(i));
    Logger::debug(QStringLiteral("1000"));
    EXPECT_EQ(entries().size(), 1001);
    EXPECT_EQ(entries().front(), QStringLiteral("0"));

    // Over 1000: the 100 oldest go before the new line is added.
    Logger::debug(QStringLiteral("last"));
    const QStringList got = entries();
    EXPECT_EQ(got.size(), 902);
    EXPECT_EQ(got.front(), QStringLiteral("100"));
    EXPECT_TRUE(got.back().endsWith(QStringLiteral(" - last")));

    // Stack lines count against the same limit, one by one.
    Logger::clearForTests();
    for (int i = 0; i < 1000; ++i) Logger::storeMsg(QString::number(i));
    Logger::debug(QStringLiteral("m"), QStringLiteral("s1\ns2"));
    EXPECT_EQ(entries().size(), 903);
    EXPECT_EQ(entries().back(), QStringLiteral("s2"));
}

TEST_F(LoggerTest, DiagModeIsRememberedInThePreferences) {
    Logger::initLevel();
    EXPECT_FALSE(Logger::getDiagMode());
    Logger::switchDiagMode();
    EXPECT_TRUE(Logger::getDiagMode());
    EXPECT_EQ(Preferences::getString(QStringLiteral("logLevel")), QStringLiteral("diag"));
    Logger::switchDiagMode();
    EXPECT_FALSE(Logger::getDiagMode());
    EXPECT_FALSE(Preferences::getString(QStringLiteral("logLevel")).has_value());

    // A stored level is read back.
    Logger::clearForTests();
    Preferences::setString(QStringLiteral("logLevel"), QStringLiteral("diag"));
    EXPECT_FALSE(Logger::getDiagMode());
    Logger::initLevel();
    EXPECT_TRUE(Logger::getDiagMode());

    // Before the preferences are given, only the level in memory changes.
    Logger::clearForTests();
    Preferences::clearForTests();
    Logger::switchDiagMode();
    EXPECT_TRUE(Logger::getDiagMode());
    EXPECT_FALSE(Preferences::getString(QStringLiteral("logLevel")).has_value());
}

TEST_F(LoggerTest, LinesLoggedFromManyThreadsStayWholeAndBounded) {
    // Workers log while the UI thread reads the list: nothing is lost half-way, the limit holds,
    // and a message keeps its stack lines right behind it.
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < 400; ++i)
                Logger::debug(QStringLiteral("w%1 m%2").arg(t).arg(i), QStringLiteral("w%1 s1\nw%1 s2").arg(t));
        });
    }
    for (int i = 0; i < 200; ++i) EXPECT_LE(Logger::debugMessages().size(), 1001u);
    for (auto& worker : workers) worker.join();

    const QStringList got = entries();
    ASSERT_LE(got.size(), 1001);
    for (qsizetype i = 0; i < got.size(); ++i) {
        const qsizetype dash = got[i].indexOf(QStringLiteral(" - w"));
        if (dash < 0) continue;
        const QString worker = got[i].mid(dash + 3, 2);
        ASSERT_LT(i + 2, got.size()) << got[i].toStdString();
        EXPECT_EQ(got[i + 1], worker + QStringLiteral(" s1"));
        EXPECT_EQ(got[i + 2], worker + QStringLiteral(" s2"));
    }
}

}  // namespace logger_test
