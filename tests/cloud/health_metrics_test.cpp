// The health check and the usage report against a live local service.
#include "cloud_test_support.h"

#include "platform/json.h"
#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/metrics_service.h"
#include "store/back/impl/cloud/status_service.h"

using namespace gridlark;
using namespace gridlark::test;

namespace health_metrics_test {

using HealthTest = CloudTest;

// The body decides only for the statuses 200 and 503. With another status the check is down
// whatever the body says, and each failure ends as false with one log line.
TEST_F(HealthTest, OnlyUpWithConnectedDatabaseCountsAndNothingEverThrows) {
    struct Case {
        int status;
        std::string body;
        bool up;
        const char* logLine;
    };
    // Both words must match exactly, so "up" in small letters counts as down. Missing or null
    // fields are read as DOWN and DISCONNECTED, which is still a readable answer. A field of the
    // wrong type makes the whole answer an error: the timestamp "today" turns an otherwise good
    // answer into false.
    const Case cases[] = {
        {200, R"({"status":"UP","database":"CONNECTED","timestamp":1700000000})", true,
         "Health check: UP, Database: CONNECTED"},
        {503, R"({"status":"UP","database":"CONNECTED"})", true, "Health check: UP, Database: CONNECTED"},
        {200, R"({"status":"DOWN","database":"CONNECTED"})", false, "Health check: DOWN, Database: CONNECTED"},
        {503, R"({"status":"UP","database":"DISCONNECTED"})", false, "Health check: UP, Database: DISCONNECTED"},
        {200, R"({})", false, "Health check: DOWN, Database: DISCONNECTED"},
        {200, R"({"status":null,"database":null,"timestamp":null})", false,
         "Health check: DOWN, Database: DISCONNECTED"},
        {200, R"({"status":"up","database":"CONNECTED"})", false, "Health check: up, Database: CONNECTED"},
        {200, R"({"status":"UP","database":"CONNECTED","timestamp":"today"})", false, "Health check error: "},
        {200, R"({"status":1,"database":"CONNECTED"})", false, "Health check error: "},
        {200, R"(["UP"])", false, "Health check error: "},
        {200, "up", false, "Health check error: "},
        {500, R"({"status":"UP","database":"CONNECTED"})", false, "Health check failed with status: 500"},
        {401, "", false, "Health check failed with status: 401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A server for each case, since the first handler installed on a server keeps answering.
        LocalService local;
        local.answerAll(c.status, c.body);
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
        EXPECT_EQ(waitTask(StatusService::_instance().checkHealth()), c.up);
        // Exactly one message of any kind is allowed, so a new log line in the health check breaks
        // this. Where the case gives just the prefix "Health check error: ", the rest of the line
        // is left open.
        EXPECT_EQ(Logger::debugMessages().size(), 1u);
        EXPECT_EQ(logLinesWith(QString::fromUtf8(c.logLine)), 1);

        const auto got = local.received();
        // One request means that a failed check is not tried again.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "GET");
        EXPECT_EQ(got[0].path, "/v1/status/health");
        // The fixture is signed in, yet the token is not sent: the check has to work without a
        // session.
        EXPECT_FALSE(got[0].hasHeader("Authorization"));
        EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    }
    // The check goes through no call frame: no sign-in asked, nothing reported.
    EXPECT_TRUE(home.exceptions.empty());
    EXPECT_TRUE(home.signinRequired.empty());
}

TEST_F(HealthTest, NoServiceOrNoAnswerInTimeIsDown) {
    Preferences::setString(UrlService::kAddressSetting,
                           QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
    UrlService::_instance().resetForTests();
    EXPECT_FALSE(waitTask(StatusService::_instance().checkHealth()));
    EXPECT_EQ(logLinesWith(QStringLiteral("Health check error: ")), 1);

    Preferences::setString(UrlService::kAddressSetting, service.origin());
    UrlService::_instance().resetForTests();
    service.holdAll();
    // The refused connection above has left an error line of its own, which would spoil the count
    // below.
    Logger::clearForTests();
    // The clock is installed before the check starts, otherwise the time-out would run on real
    // time and advancing would not reach it. Moving by exactly kTimeout is enough to end the
    // check.
    auto& clock = manualClock();
    auto check = StatusService::_instance().checkHealth();
    clock.advance(StatusService::kTimeout);
    EXPECT_FALSE(waitTask(std::move(check)));
    EXPECT_EQ(Logger::debugMessages().size(), 1u);
    EXPECT_EQ(logLinesWith(QStringLiteral("Health check error: ")), 1);
    EXPECT_TRUE(home.exceptions.empty());
}

class MetricsTest : public CloudTest {
protected:
    // Sets only the two file counts, as text. The two request counts keep their defaults, which
    // appear as "0" in the body that is sent.
    MetricsRequest report() const {
        MetricsRequest r;
        r.nbFrontFiles = QStringLiteral("3");
        r.nbSyncFiles = QStringLiteral("2");
        return r;
    }
    // The account belongs to the base class and is therefore already built when the service takes
    // it. The service is made before a test changes the address, so it has to look the address up
    // at each call.
    MetricsService metrics{account};
};

TEST_F(MetricsTest, SendsTheReportWithTheTokenAndReadsTheAnswer) {
    service.answerAll(200, R"({"dataDuration":30,"syncDuration":45,"lastAppVersion":"1.4.2"})");
    const auto answer = waitTask(metrics.sendMetrics(report()));
    EXPECT_EQ(answer.dataDuration, 30);
    EXPECT_EQ(answer.syncDuration, 45);
    EXPECT_EQ(answer.lastAppVersion, QStringLiteral("1.4.2"));
    EXPECT_EQ(logLinesWith(QStringLiteral("Metrics response: {\"dataDuration\":30")), 1);

    const auto got = service.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/v1/metrics/collect");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    // The body is compared as text, so the order of the fields counts as much as their values. The
    // platform and the kind of store are not set by report(), they are filled in by the client.
    EXPECT_EQ(got[0].body, R"({"platform":"windows","backstoreType":"cloud","nbFrontFiles":"3","nbSyncFiles":"2",)"
                           R"("nbDataRequests":"0","nbFileRequests":"0"})");
}

TEST_F(MetricsTest, AnswersAreReadStrictly) {
    struct Case {
        std::string body;
        bool readable;
        int data;
        int sync;
        std::optional<QString> version;
    };
    // A missing or null duration becomes 10, but a given number is taken as it stands, even 0 or
    // -1, so whoever uses the durations cannot rely on a positive value. Text such as "30" and
    // fractions such as 1.5 are refused, not converted.
    const Case cases[] = {
        {R"({})", true, 10, 10, std::nullopt},
        {R"({"dataDuration":null,"syncDuration":7,"lastAppVersion":null})", true, 10, 7, std::nullopt},
        {R"({"dataDuration":0,"syncDuration":-1})", true, 0, -1, std::nullopt},
        {R"({"dataDuration":"30"})", false, 0, 0, std::nullopt},
        {R"({"syncDuration":1.5})", false, 0, 0, std::nullopt},
        {R"({"lastAppVersion":3})", false, 0, 0, std::nullopt},
        {R"([])", false, 0, 0, std::nullopt},
        {"not json", false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LocalService local;
        local.answerAll(200, c.body);
        // The service object from the fixture is used again for each case; resetting UrlService is
        // enough to lead it to the new server.
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
        if (c.readable) {
            const auto answer = waitTask(metrics.sendMetrics(report()));
            EXPECT_EQ(answer.dataDuration, c.data);
            EXPECT_EQ(answer.syncDuration, c.sync);
            EXPECT_EQ(answer.lastAppVersion, c.version);
        } else {
            // The kind of exception is left open, because broken JSON and a wrong type need not
            // fail in the same way. An unreadable answer leaves one failure line, whereas a
            // refused status leaves two.
            EXPECT_ANY_THROW(waitTask(metrics.sendMetrics(report())));
            EXPECT_EQ(logLinesWith(QStringLiteral("Failed to send metrics: ")), 1);
        }
    }
}

TEST_F(MetricsTest, ARefusedReportIsLoggedTwiceAndARefusedTokenEndsTheSession) {
    service.answerAll(500, "{}");
    try {
        waitTask(metrics.sendMetrics(report()));
        ADD_FAILURE() << "accepted";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 500);
    }
    // The lines are gathered in the order they were logged, as the checks below tell the first
    // from the second: first the bare status code, then the text of the exception. endsWith() on
    // the first line makes sure that nothing follows the code.
    std::vector<QString> lines;
    for (const auto& line : Logger::debugMessages())
        if (line.contains(QStringLiteral("Failed to send metrics: "))) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("Failed to send metrics: 500")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("Failed to send metrics: status code : 500")));

    // Inside the back store's frame, as the metrics loop runs it.
    LocalService refusing;
    refusing.answerAll(401, "");
    Preferences::setString(UrlService::kAddressSetting, refusing.origin());
    UrlService::_instance().resetForTests();
    // The store and the test share this state. It starts online and with the signed-in account, so
    // the store is available until the 401 takes the token.
    auto global = std::make_shared<BackStoreGlobalState>();
    global->online = true;
    global->account = account;
    CloudBackStore store(global);
    // The exception still reaches the caller after the frame has dealt with it, so a loop that
    // runs this call has to catch it.
    EXPECT_THROW(waitTask(store.callService(metrics.sendMetrics(report()))), BackStoreHttpException);
    EXPECT_FALSE(account->isAuthorized());
    EXPECT_FALSE(store.isAvailable());
    // Comparing the whole list checks that sign-in was asked once and not again on the way through
    // the frame.
    EXPECT_EQ(home.signinRequired, std::vector<bool>{true});
}

}  // namespace
