// The usage report loop: periods and latest version taken from the answers, counters, test
// mode, failures, stop and restart, and the version notice.
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/preferences.h"
#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/back/metrics.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <functional>
#include <qcoro/qcorotimer.h>
#include <variant>
#include <vector>

using namespace gridlark;
using namespace gridlark::test;
using namespace std::chrono_literals;

namespace metrics_test {

// Drives the report loop of the one Metrics instance and judges it by its fields, its log lines
// and the requests it sends. A test fills a scripted link, starts the loop through init, and reads
// what was recorded at each call once the script is used up. The clock is replaced so that the
// minute between reports passes at once, or does not pass until the loop is woken. Metrics,
// Preferences and Logger are shared by the whole process, so the fixture resets them before a
// test. A loop held inside a call has to be released before its stop can finish.
int logLinesWith(const QString& text) {
    int n = 0;
    for (const auto& line : Logger::debugMessages())
        if (line.contains(text)) ++n;
    return n;
}

// What the loop had when it sent a report: the values the previous cycles left.
struct Seen {
    // Kept as JSON text, so tests also pin the order of the fields and that counters travel as
    // quoted strings.
    QString request;
    int dataDuration;
    int syncDuration;
    std::optional<QString> lastAppVersion;
    // Read from the live instance during the call, not from the request: they show what the
    // previous cycle's reset left.
    int nbFrontFiles;
    int nbSyncFiles;
};

// A service that answers from a script: a JSON text, or a refusal with a status. Once the script
// is used up, the next call is held until release().
class FakeLink : public MetricsLink {
public:
    using Step = std::variant<const char*, int>;

    bool available = true;
    bool signedIn = true;
    // One step per call, in order. A text is parsed as the answer's body, a number is thrown as an
    // HTTP status.
    std::vector<Step> script;
    // Its size is also the number of the next call, so clearing it makes the link read the script
    // from the start again.
    std::vector<Seen> seen;
    // Set when a call finds no step left and not cleared afterwards; waiting for it means that all
    // scripted answers were already handled by the loop.
    bool holding = false;
    // Stays true once set: a later call beyond the script then fails at once instead of being
    // held.
    bool released = false;
    // Runs at the start of each call, with its number.
    std::function<void(int)> onCall;

    bool serviceAvailable() const override { return available; }
    bool canReport() const override { return available && signedIn; }

    Task<MetricsResponse> sendMetrics(MetricsRequest request) override {
        const auto& metrics = Metrics::_instance();
        const int call = int(seen.size());
        // Recorded before onCall runs, so what onCall changes during call n can show at the
        // earliest in record n + 1.
        seen.push_back({toJsonQString(request.toJson()), metrics.dataDuration, metrics.syncDuration,
                        metrics.lastAppVersion, metrics.nbFrontFiles, metrics.nbSyncFiles});
        if (onCall) onCall(call);
        // With three steps, calls 0 to 2 are answered and call 3 is held, so seen ends up one
        // longer than the script.
        if (call >= int(script.size())) {
            holding = true;
            while (!released) co_await QCoro::sleepFor(1ms);
            // The released call ends as a refusal, not an answer: the loop logs one more failure,
            // and the periods and version stay as they were.
            throw BackStoreHttpException(503, QStringLiteral("released"));
        }
        const Step step = script[size_t(call)];
        if (const int* status = std::get_if<int>(&step)) throw BackStoreHttpException(*status, QString());
        // A body with a value of the wrong type throws from here, so it reaches the loop as an
        // exception, just as a refusal does.
        co_return MetricsResponse::fromJson(parseJson(QString::fromUtf8(std::get<const char*>(step))));
    }
};

// Sleeps that never end while a test looks: the loop stays in its wait until woken up.
class HoldingClock : public Clock {
public:
    Task<void> sleep(std::chrono::milliseconds duration) override {
        // Noted before the wait begins, so a test that sees the entry knows the loop has finished
        // its report and reached its sleep.
        slept.push_back(duration);
        co_await QCoro::sleepFor(1h);
    }
    qint64 nowMs() const override { return 0; }
    std::vector<std::chrono::milliseconds> slept;
};

// As a local of a test body it is destroyed before TearDown runs, so a loop left running by a
// failed assertion is stopped after this clock was taken back.
struct ScopedHoldingClock {
    std::shared_ptr<HoldingClock> clock = std::make_shared<HoldingClock>();
    ScopedHoldingClock() { setClock(clock); }
    ~ScopedHoldingClock() { setClock(nullptr); }
};

// Answers every HTTP request on a loopback port with one JSON body and keeps the requests.
class JsonAnswerer {
public:
    explicit JsonAnswerer(QByteArray body) : body_(std::move(body)) {
        // Port 0 lets the system choose a free port; origin() reads the chosen one back. The
        // handlers capture this, so the object has to stay in place while the server lives.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                // One buffer per connection, owned by its handler, because a request may arrive
                // spread over several readyRead signals.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    qsizetype length = 0;
                    // Splitting at the line feed leaves a carriage return, which trimmed()
                    // removes; 15 is the length of "content-length:". Without that header the
                    // length stays 0 and the request ends at the blank line.
                    for (const QByteArray& line : buffer->left(end).split('\n'))
                        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                    // The 4 is the blank line's "\r\n\r\n". With headers ending at 120 and a body
                    // of 150, nothing is answered before 274 bytes are there.
                    if (buffer->size() < end + 4 + length) return;
                    requests.push_back(*buffer);
                    socket->write(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " +
                        QByteArray::number(body_.size()) + "\r\n\r\n" + body_);
                    // Closes after the pending bytes are written, so the answer is not cut off.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    std::vector<QByteArray> requests;

private:
    QByteArray body_;
    // Declared last and so destroyed first: its sockets are its children, and their handlers go
    // while body_ and requests still exist.
    QTcpServer server_;
};

class MetricsTest : public ::testing::Test {
protected:
    void SetUp() override {
        metrics().resetForTests();
        Preferences::clearForTests();
        Logger::clearForTests();
    }
    void TearDown() override {
        // Release comes before stop, because stop waits for the cycle under way and a held call
        // would not end.
        if (fake) fake->released = true;
        if (metrics().isRunning()) waitTask(metrics().stop());
        metrics().resetForTests();
    }
    static Metrics& metrics() { return Metrics::_instance(); }
    // Runs the loop until it waits for the call after the script, then stops it.
    void runScript() {
        // On return the loop is still running, held in the call after the script; stopHeld or
        // TearDown ends it.
        waitTask(metrics().init(fake));
        ASSERT_TRUE(QTest::qWaitFor([&] { return fake->holding; }, 20000));
    }
    void stopHeld() {
        // Stop is asked for before the call is released, so the loop finds the request when the
        // call ends. The other way round it could start another report.
        auto stopping = metrics().stop();
        fake->released = true;
        waitTask(std::move(stopping));
        EXPECT_FALSE(metrics().isRunning());
    }

    std::shared_ptr<FakeLink> fake = std::make_shared<FakeLink>();
};

// Row i is checked against record i + 1, since an answer shows in the cycle after it. The rows pin
// these rules: durations are kept within 5 to 3600, an absent duration becomes 10, and an absent
// or null version keeps the last known one.
TEST_F(MetricsTest, PeriodsAndVersionFollowTheAnswersWithinBounds) {
    ScopedVirtualClock clock;
    // In test mode nothing is sent, so the script would not be read and runScript would wait in
    // vain.
    metrics().setTestModeForTests(false);
    struct Step {
        FakeLink::Step answer;
        int data;
        int sync;
        std::optional<QString> last;
    };
    const std::optional<QString> none;
    const QString v110 = QStringLiteral("1.10.0");
    // Rows build on each other. 500 and 401 leave 5, 5 and 1.10.0 in place; the quoted "30" spoils
    // its whole answer, so 9.0 is not taken either. 5000000000 and 18446744073709551615 exceed 32
    // and 63 bits and must end at 3600 rather than wrap round.
    const Step steps[] = {
        {R"({"dataDuration": 5})", 5, 10, none},
        {R"({"dataDuration": 30, "syncDuration": 45, "lastAppVersion": "1.10.0"})", 30, 45, v110},
        {R"({"dataDuration": 0, "syncDuration": 100000})", 5, 3600, v110},
        {R"({"dataDuration": -3, "syncDuration": 4, "lastAppVersion": null})", 5, 5, v110},
        {500, 5, 5, v110},
        {401, 5, 5, v110},
        {R"({"dataDuration": "30", "lastAppVersion": "9.0"})", 5, 5, v110},
        {R"({"dataDuration": 3600, "syncDuration": 3601, "lastAppVersion": "2.0"})", 3600, 3600, QStringLiteral("2.0")},
        {R"({"dataDuration": 5000000000, "syncDuration": -5000000000})", 3600, 5, QStringLiteral("2.0")},
        {R"({"dataDuration": 18446744073709551615, "syncDuration": 7})", 3600, 7, QStringLiteral("2.0")},
        {R"({})", 10, 10, QStringLiteral("2.0")},
    };
    for (const auto& s : steps) fake->script.push_back(s.answer);
    runScript();

    const auto& seen = fake->seen;
    ASSERT_EQ(seen.size(), std::size(steps) + 1);
    // Before any answer.
    EXPECT_EQ(seen[0].dataDuration, 20);
    // The starting value is 20, unlike the 10 that an answer without the field gives.
    EXPECT_EQ(seen[0].syncDuration, 20);
    EXPECT_EQ(seen[0].lastAppVersion, none);
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i + 1].dataDuration, steps[i].data);
        EXPECT_EQ(seen[i + 1].syncDuration, steps[i].sync);
        EXPECT_EQ(seen[i + 1].lastAppVersion, steps[i].last);
    }
    // Two refusals and one unreadable answer: each logged, and the loop went on.
    EXPECT_EQ(logLinesWith(QStringLiteral("getMetrics : ")), 3);
    // Logged before the call is made, so the held twelfth call counts too, while it has not yet
    // reached its wait: eleven minutes slept for twelve lines.
    EXPECT_EQ(logLinesWith(QStringLiteral("Metrics backstore true")), int(std::size(steps)) + 1);
    // One report a minute.
    EXPECT_EQ(clock.clock().totalSlept, qint64(std::size(steps)) * 60'000);
    stopHeld();
    // The held call ended in a refusal, so the 10 from the last row's empty answer remains.
    EXPECT_EQ(metrics().dataDuration, 10);
}

// The counter is reset after the call, whatever its outcome: call 0 sets nbFrontFiles to 10 once
// its request is built, yet record 1 reads 0. nbSyncFiles stays 7 throughout.
TEST_F(MetricsTest, ReportCarriesTheCountersAndEachCycleResetsAllButTheMediaCount) {
    ScopedVirtualClock clock;
    metrics().setTestModeForTests(false);
    metrics().nbFrontFiles = 3;
    metrics().nbSyncFiles = 7;
    // Loads during a report that succeeds, one that is refused, and one that cannot be read.
    fake->onCall = [](int call) { Metrics::_instance().nbFrontFiles = 10 + call; };
    fake->script = {R"({"dataDuration": 30})", 500, R"({"syncDuration": true})"};
    runScript();

    const auto& seen = fake->seen;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].request, QStringLiteral(R"({"platform":"windows","backstoreType":"cloud","nbFrontFiles":"3",)"
                                              R"("nbSyncFiles":"7","nbDataRequests":"0","nbFileRequests":"0"})"));
    for (size_t i = 1; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].nbFrontFiles, 0);
        EXPECT_EQ(seen[i].nbSyncFiles, 7);
        EXPECT_TRUE(seen[i].request.contains(QStringLiteral(R"("nbFrontFiles":"0","nbSyncFiles":"7")")));
    }
    stopHeld();
    // The held call had set it to 13; the cycle that finished during the stop still reset it.
    EXPECT_EQ(metrics().nbFrontFiles, 0);
    EXPECT_EQ(metrics().nbSyncFiles, 7);
}

TEST_F(MetricsTest, NothingIsSentWithoutAnAvailableServiceAndSignedInAccount) {
    struct Case {
        bool testMode;
        bool available;
        bool signedIn;
        const char* logLine;
        // The value expected after at least three cycles: 20 is the untouched start, 1 the fast
        // setting of test mode, which also needs the service and the account.
        int dataDuration;
    };
    const Case cases[] = {
        {false, false, false, "Metrics backstore false", 20},
        {false, true, false, "Metrics backstore true", 20},
        // Test mode sends nothing; the data loops are made fast once.
        {true, true, true, "Metrics backstore true", 1},
        {true, false, false, "Metrics backstore false", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine + std::string(c.testMode ? " in test mode" : ""));
        ScopedVirtualClock clock;
        // Several loops run in one test, so each case repeats the reset that SetUp does; otherwise
        // log lines and a period of 1 would carry over.
        metrics().resetForTests();
        Logger::clearForTests();
        metrics().setTestModeForTests(c.testMode);
        metrics().nbFrontFiles = 4;
        fake = std::make_shared<FakeLink>();
        fake->available = c.available;
        fake->signedIn = c.signedIn;
        waitTask(metrics().init(fake));
        // Three cycles are awaited so that the single "mocked" line below proves the change is
        // made once and not in each cycle.
        ASSERT_TRUE(QTest::qWaitFor([&] { return logLinesWith(QStringLiteral("Metrics backstore ")) >= 3; }, 20000));
        waitTask(metrics().stop());

        EXPECT_TRUE(fake->seen.empty());
        EXPECT_GE(logLinesWith(QString::fromLatin1(c.logLine)), 3);
        EXPECT_EQ(metrics().dataDuration, c.dataDuration);
        EXPECT_EQ(metrics().syncDuration, 20);
        EXPECT_EQ(logLinesWith(QStringLiteral("mocked")), c.dataDuration == 1 ? 1 : 0);
        // Set to 4 above: the cycle resets the counter even when no report was sent.
        EXPECT_EQ(metrics().nbFrontFiles, 0);
        EXPECT_EQ(logLinesWith(QStringLiteral("getMetrics : ")), 0);
    }
}

TEST_F(MetricsTest, OfflineCloudBackStoreIsNotCalled) {
    ScopedVirtualClock clock;
    metrics().setTestModeForTests(false);
    auto global = std::make_shared<BackStoreGlobalState>();
    global->online = false;
    // The real cloud store takes the place of the fake here; with online false it has to report
    // itself unavailable.
    waitTask(metrics().init(std::make_shared<CloudBackStore>(global)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logLinesWith(QStringLiteral("Metrics backstore false")) >= 2; }, 20000));
    waitTask(metrics().stop());
    EXPECT_EQ(logLinesWith(QStringLiteral("Metrics backstore true")), 0);
    EXPECT_EQ(logLinesWith(QStringLiteral("getMetrics : ")), 0);
    EXPECT_EQ(metrics().dataDuration, 20);
    EXPECT_EQ(metrics().appVersion, appVersion());
}

TEST_F(MetricsTest, CloudBackStoreReportsForItsSignedInAccount) {
    // Time stands still: neither the call's time-out nor the minute's wait ends by itself.
    ScopedHoldingClock holding;
    JsonAnswerer service(R"({"dataDuration": 30, "syncDuration": 0, "lastAppVersion": "999.1"})");
    // The setting changes first and UrlService is reset after it, both here and when the test
    // cleans up, so this server's address does not remain for later tests.
    Preferences::setString(UrlService::kAddressSetting, service.origin());
    UrlService::_instance().resetForTests();
    auto sign = std::make_shared<CloudSign>();
    sign->setSession(QStringLiteral("tok-123"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                     QStringLiteral("ROLE_USER"));
    auto global = std::make_shared<BackStoreGlobalState>();
    global->online = true;
    global->account = std::make_shared<CloudAccount>(QStringLiteral("ann@example.com"), sign);
    metrics().setTestModeForTests(false);
    metrics().nbFrontFiles = 2;

    waitTask(metrics().init(std::make_shared<CloudBackStore>(global)));
    // The result is kept and asserted after the clean-up, since a failed ASSERT leaves the body at
    // once. A value other than the starting 20 shows that the answer was applied.
    const bool answered = QTest::qWaitFor([&] { return metrics().dataDuration != 20; }, 20000);
    waitTask(metrics().stop());
    Preferences::remove(UrlService::kAddressSetting);
    UrlService::_instance().resetForTests();

    ASSERT_TRUE(answered);
    EXPECT_EQ(metrics().dataDuration, 30);
    EXPECT_EQ(metrics().syncDuration, 5);
    EXPECT_EQ(metrics().lastAppVersion, QStringLiteral("999.1"));
    EXPECT_TRUE(metrics().updateAvailable());
    // Exactly one, as the holding clock keeps the loop in its wait after the first report.
    ASSERT_EQ(service.requests.size(), 1u);
    const QByteArray& request = service.requests[0];
    EXPECT_TRUE(request.startsWith("POST /v1/metrics/collect "));
    EXPECT_TRUE(request.contains("Bearer tok-123"));
    EXPECT_TRUE(request.endsWith(R"({"platform":"windows","backstoreType":"cloud","nbFrontFiles":"2",)"
                                 R"("nbSyncFiles":"-1","nbDataRequests":"0","nbFileRequests":"0"})"));
    EXPECT_EQ(logLinesWith(QStringLiteral("getMetrics : ")), 0);
}

TEST_F(MetricsTest, StopDuringTheWaitEndsTheLoopAndInitRestartsIt) {
    ScopedHoldingClock holding;
    auto& clock = holding.clock;
    metrics().setTestModeForTests(false);
    // The third answer is there to be left unused: a dataDuration of 11 or a third record would
    // betray a loop that outlived its stop.
    fake->script = {R"({"dataDuration": 8})", R"({"dataDuration": 9})", R"({"dataDuration": 11})"};

    waitTask(metrics().init(fake));
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->slept.size() == 1; }, 20000));
    EXPECT_EQ(clock->slept[0], std::chrono::milliseconds(60s));
    EXPECT_TRUE(metrics().isRunning());
    EXPECT_EQ(metrics().dataDuration, 8);

    // Init on a running loop stops it first; the new loop reports at once.
    waitTask(metrics().init(fake));
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->slept.size() == 2; }, 20000));
    EXPECT_EQ(metrics().dataDuration, 9);

    waitTask(metrics().stop());
    EXPECT_FALSE(metrics().isRunning());
    EXPECT_EQ(logLinesWith(QStringLiteral("Metrics start ")), 2);
    // The first stop comes from the second init, the other from the explicit call.
    EXPECT_EQ(logLinesWith(QStringLiteral("Metrics stop ")), 2);
    // Both loops ended in their waits: nothing more is reported.
    QTest::qWait(50);
    EXPECT_EQ(fake->seen.size(), 2u);
    EXPECT_EQ(logLinesWith(QStringLiteral("Metrics backstore ")), 2);

    // Stopping while a report is under way lets that cycle finish, then ends without a wait.
    fake->script.clear();
    // Cleared together with the script, so the next call is number 0 of an empty script and is
    // held at once.
    fake->seen.clear();
    waitTask(metrics().init(fake));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake->holding; }, 20000));
    stopHeld();
    // Still the two waits of the earlier loops: this one ended without starting its own.
    EXPECT_EQ(clock->slept.size(), 2u);
    EXPECT_EQ(logLinesWith(QStringLiteral("getMetrics : ")), 1);
}

TEST_F(MetricsTest, CompareVersionsPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        // The signed difference of the first parts that differ, not just -1, 0 or 1.
        int expected;
    };
    // 1.4.2 against 1.10.0 gives 4 - 10 = -6. Missing, empty and non-numeric parts count as 0, so
    // "v1.0" against "0.5" compares 0 with 0, then 0 with 5, giving -5. The last pair differs by
    // one beyond the 32-bit range, so the parts need a wider type.
    const Case cases[] = {
        {"1.4.2", "1.10.0", -6}, {"1.10.0", "1.4.2", 6},   {"1.4", "1.4.0", 0},  {"2.x", "2.0", 0},
        {"2.0.1", "2", 1},       {"1.2.3", "1.2.3.4", -4}, {"", "0.0", 0},       {"3", "2.9.9", 1},
        {"v1.0", "0.5", -5},     {"1.-2", "1.0", -2},      {"1..2", "1.0.2", 0}, {"1.20250101123", "1.20250101124", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Metrics::_compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.expected);
    }
}

TEST_F(MetricsTest, UpdateAvailableOnlyForANewerVersionNotSkipped) {
    struct Case {
        std::optional<QString> app;
        std::optional<QString> last;
        std::optional<QString> skipped;
        bool expected;
    };
    const auto v = [](const char* text) { return std::optional<QString>(QString::fromLatin1(text)); };
    // An unknown version on either side means no notice, and so does an equal one: 1.4 and 1.4.0
    // compare as 0.
    const Case cases[] = {
        {v("1.4.2"), v("1.10.0"), std::nullopt, true},
        {v("1.4"), v("1.4.0"), std::nullopt, false},
        {v("1.4.2"), v("1.10.0"), v("1.10.0"), false},
        // Skipping an older version does not hide a newer one.
        {v("1.4.2"), v("1.10.0"), v("1.9.0"), true},
        {v("2.0.0"), v("1.10.0"), std::nullopt, false},
        {v("1.4.2"), std::nullopt, std::nullopt, false},
        {std::nullopt, v("1.10.0"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last.value_or(QStringLiteral("-")).toStdString() + " over " +
                     c.app.value_or(QStringLiteral("-")).toStdString());
        // Drops the version skipped by the case before. The copy in Preferences stays, but it is
        // read at init, which does not run here.
        metrics().resetForTests();
        metrics().appVersion = c.app;
        metrics().lastAppVersion = c.last;
        if (c.skipped) metrics().skipVersion(*c.skipped);
        EXPECT_EQ(metrics().updateAvailable(), c.expected);
    }
}

TEST_F(MetricsTest, SkippedVersionIsRememberedAcrossRuns) {
    ScopedVirtualClock clock;
    metrics().setTestModeForTests(false);
    fake->script = {R"({"lastAppVersion": "999.0.0"})"};
    runScript();
    EXPECT_EQ(metrics().appVersion, appVersion());
    EXPECT_TRUE(metrics().updateAvailable());

    // Called while the loop is held in a report: the notice goes at once, without waiting for
    // another cycle.
    metrics().skipVersion(QStringLiteral("999.0.0"));
    EXPECT_FALSE(metrics().updateAvailable());
    EXPECT_EQ(Preferences::getString(QStringLiteral("skippedAppVersion")), QStringLiteral("999.0.0"));
    stopHeld();

    // A new process reads the skipped version back at init.
    metrics().resetForTests();
    metrics().setTestModeForTests(false);
    // Set by hand, because the new link is unavailable and no answer will bring it.
    metrics().lastAppVersion = QStringLiteral("999.0.0");
    fake = std::make_shared<FakeLink>();
    fake->available = false;
    waitTask(metrics().init(fake));
    // The reset emptied the instance and Preferences was not cleared, so the value can come from
    // the stored setting alone.
    EXPECT_EQ(metrics().skippedAppVersion(), QStringLiteral("999.0.0"));
    EXPECT_FALSE(metrics().updateAvailable());
    waitTask(metrics().stop());
}

}  // namespace
