#include "platform/preferences.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"
#include "utils/logger.h"

#include <QDateTime>
#include <QRegularExpression>
#include <stdexcept>
#include <thread>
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
