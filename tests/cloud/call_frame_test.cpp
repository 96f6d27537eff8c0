// The two call frames over a live local service: what a refusal, a refused token, a network
// failure and a time-out do to the session, the home screen and the log.
#include "cloud_test_support.h"

#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_stub.h"
#include "store/back/impl/cloud/rest_call.h"

using namespace gridlark;
using namespace gridlark::test;

namespace call_frame_test {

// Gives a value only for status 200, since RestCall::expect throws for another status and the
// exception then passes through the frame under test. The request is taken by value so that the
// coroutine owns it and the caller's temporary may go.
Task<int> statusOf(RestRequest request) {
    const RestAnswer answer = co_await RestCall::expect(std::move(request), 200);
    co_return answer.statusCode;
}

// Stands in for an operation of a known length without any network. The sleep follows the
// installed clock, so under a manual clock it ends only once the test has advanced far enough.
Task<int> valueAfter(std::chrono::seconds delay, int value) {
    co_await sleepFor(delay);
    co_return value;
}

class CallFrameTest : public CloudTest {
protected:
    // The base class comes first because it points the client at the service and sets the token.
    // With online and the account added, the store starts out available, so a later change of
    // availability is the work of the call.
    void SetUp() override {
        CloudTest::SetUp();
        global->online = true;
        global->account = account;
    }
    RestRequest request() const {
        RestRequest r;
        r.path = QStringLiteral("spreadsheets");
        r.account = account;
        return r;
    }
    // An exception pointer can only be inspected by throwing it again. It must not be null, which
    // is why the tests check the number of recorded exceptions first.
    bool isSocketFailure(const std::exception_ptr& e) const {
        try {
            std::rethrow_exception(e);
        } catch (const SocketException&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    // Members are built in the order of declaration, so the state has to stand before the store
    // that takes it.
    std::shared_ptr<BackStoreGlobalState> global = std::make_shared<BackStoreGlobalState>();
    CloudBackStore store{global};
    CloudStub stub{account};
};

TEST_F(CallFrameTest, BackStoreFrameOnRefusals) {
    struct Case {
        int status;
        const char* logLine;  // nullptr: no error line
    };
    // Refusals 403 and 500 leave no error line, 400 and 401 leave one each.
    const Case cases[] = {
        {403, nullptr}, {500, nullptr}, {400, "Service call error 400"}, {401, "Service call error 401"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Each case gets its own server, because handlers add up and the first match answers: a
        // second answerAll() on the same server would still give the first status. The address is
        // then stored and UrlService reset, so that the client turns to the new server.
        LocalService local;
        local.answerAll(c.status, "{\"errorCode\":\"X\"}");
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
        home.exceptions.clear();
        home.signinRequired.clear();
        // The session is renewed for each case, as a 401 takes the token away and would spoil
        // whatever case came after it.
        sign->setSession(QStringLiteral("tok-123"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                         std::nullopt);

        try {
            waitTask(store.callService(statusOf(request())));
            ADD_FAILURE() << "accepted";
        } catch (const BackStoreHttpException& e) {
            EXPECT_EQ(e.statusCode, c.status);
        }
        // Every failure is told to the home screen, which stays online for refusals.
        ASSERT_EQ(home.exceptions.size(), 1u);
        EXPECT_FALSE(isSocketFailure(home.exceptions[0]));
        // The total is checked before the exact text, so a second line with another status would
        // be noticed. For 400 that means one line in all, and that line names 400.
        EXPECT_EQ(logLinesWith(QStringLiteral("Service call error")), c.logLine ? 1 : 0);
        if (c.logLine) {
            EXPECT_EQ(logLinesWith(QString::fromUtf8(c.logLine)), 1);
        }

        // Only 401 touches the session. With 500 the account stays authorized, the store stays
        // available and no sign-in is asked; with 401 all three turn around, and sign-in is asked
        // exactly once.
        const bool refusedToken = c.status == 401;
        EXPECT_EQ(account->isAuthorized(), !refusedToken);
        EXPECT_EQ(store.isAvailable(), !refusedToken);
        EXPECT_EQ(home.signinRequired, refusedToken ? std::vector<bool>{true} : std::vector<bool>{});
        // Only the token goes: who the user is stays for the next sign-in.
        EXPECT_EQ(sign->username(), QStringLiteral("ann"));
    }
}

// The stub's frame passes a refusal to its caller without telling the home screen and without a
// log line. It shares just one effect with the store's frame: a 401 drops the token and asks for a
// sign-in.
TEST_F(CallFrameTest, StubFrameOnRefusals) {
    for (int status : {400, 403, 500, 401}) {
        SCOPED_TRACE(status);
        LocalService local;
        local.answerAll(status, "{}");
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
        home.exceptions.clear();
        home.signinRequired.clear();
        sign->setSession(QStringLiteral("tok-123"), QStringLiteral("ann"), QStringLiteral("ann@example.com"),
                         std::nullopt);

        try {
            waitTask(stub.callService(statusOf(request())));
            ADD_FAILURE() << "accepted";
        } catch (const BackStoreHttpException& e) {
            EXPECT_EQ(e.statusCode, status);
        }
        EXPECT_TRUE(home.exceptions.empty());
        EXPECT_EQ(logLinesWith(QStringLiteral("Service call")), 0);
        EXPECT_EQ(account->isAuthorized(), status != 401);
        EXPECT_EQ(home.signinRequired, status == 401 ? std::vector<bool>{true} : std::vector<bool>{});
    }
}

TEST_F(CallFrameTest, BothFramesReportNetworkFailuresAndPassResults) {
    service.answerAll(200, "{}");
    EXPECT_EQ(waitTask(store.callService(statusOf(request()))), 200);
    EXPECT_EQ(waitTask(stub.callService(statusOf(request()))), 200);
    EXPECT_TRUE(home.exceptions.empty());

    // Nothing listens on this port, so the connection itself fails and there is no status to
    // judge.
    Preferences::setString(UrlService::kAddressSetting,
                           QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
    UrlService::_instance().resetForTests();
    EXPECT_THROW(waitTask(store.callService(statusOf(request()))), SocketException);
    EXPECT_THROW(waitTask(stub.callService(statusOf(request()))), SocketException);
    // One report from each frame: here the stub does tell the home screen, unlike for a refusal.
    // The token stays, since a failed connection says nothing about it.
    ASSERT_EQ(home.exceptions.size(), 2u);
    EXPECT_TRUE(isSocketFailure(home.exceptions[0]));
    EXPECT_TRUE(isSocketFailure(home.exceptions[1]));
    EXPECT_TRUE(home.signinRequired.empty());
    EXPECT_TRUE(account->isAuthorized());
}

TEST_F(CallFrameTest, AnElevenSecondOperationOutlastsOnlyTheStub) {
    // The manual clock has to be installed before the calls are made, so that their sleeps and
    // time-outs are measured by it and start from the same moment.
    auto& clock = manualClock();
    auto throughStore = store.callService(valueAfter(std::chrono::seconds(11), 42));
    auto throughStub = stub.callService(valueAfter(std::chrono::seconds(11), 43));
    // At 10 seconds the stub's limit is reached while its operation still needs one second more.
    // The store's call waits on, its limit being 120 seconds.
    clock.advance(std::chrono::seconds(10));
    try {
        waitTask(std::move(throughStub));
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutException& e) {
        EXPECT_EQ(e.toString(), QStringLiteral("Service request timed out after 10 seconds"));
    }
    ASSERT_EQ(home.exceptions.size(), 1u);

    // At 11 seconds the store's operation ends and its value 42 comes through. The single
    // exception recorded so far is the stub's time-out, which reaches the home screen but leaves
    // no time-out line in the log.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(waitTask(std::move(throughStore)), 42);
    EXPECT_EQ(home.exceptions.size(), 1u);
    EXPECT_EQ(logLinesWith(QStringLiteral("Service call timeout")), 0);
}

TEST_F(CallFrameTest, AnUnansweredCallTimesOutAndTheLateAnswerIsDropped) {
    service.holdAll();
    auto& clock = manualClock();
    auto call = store.callService(statusOf(request()));
    clock.advance(std::chrono::seconds(120));
    EXPECT_THROW(waitTask(std::move(call)), TimeoutException);
    EXPECT_EQ(logLinesWith(QStringLiteral("Service call timeout: Service request timed out after 120 seconds")), 1);
    ASSERT_EQ(home.exceptions.size(), 1u);
    // The refusal paths stay untouched: the session keeps its token.
    EXPECT_TRUE(account->isAuthorized());
    EXPECT_TRUE(home.signinRequired.empty());

    // The server now answers the request that was given up. Events run for a moment so that this
    // answer can arrive, and a frame that still reacted to it could report a second time.
    service.release();
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(home.exceptions.size(), 1u);
}

TEST_F(CallFrameTest, OnTheRealClockAnUnansweredCallTimesOutAndAnsweredOnesDoNot) {
    // Calls answered in time first: their time-outs must never fire later.
    service.answerAll(200, "{}");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(waitTask(store.callService(statusOf(request()), std::chrono::seconds(1))), 200);
    // Waiting 1.5 seconds goes past the 1 second limit of the three finished calls, so a timer
    // left running would have fired by now.
    processEventsFor(std::chrono::milliseconds(1500));
    EXPECT_TRUE(home.exceptions.empty());

    // A separate server is needed, as the fixture's one already has a handler that answers at
    // once.
    LocalService held;
    held.holdAll();
    Preferences::setString(UrlService::kAddressSetting, held.origin());
    UrlService::_instance().resetForTests();
    auto call = store.callService(statusOf(request()), std::chrono::seconds(1));
    try {
        waitTask(std::move(call));
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutException& e) {
        // The message is built from the limit given to this call, not from the default one.
        EXPECT_EQ(e.toString(), QStringLiteral("Service request timed out after 1 seconds"));
    }
    EXPECT_EQ(logLinesWith(QStringLiteral("Service call timeout: Service request timed out after 1 seconds")), 1);
    held.release();
    processEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(home.exceptions.size(), 1u);
}

// Exactly two headers are expected, so one added later has to be entered here as well. Without a
// token the call throws instead of returning headers that lack the authorization.
TEST_F(CallFrameTest, StubHeadersCarryTheCurrentToken) {
    const auto headers = waitTask(stub.headers());
    EXPECT_EQ(headers.value(QStringLiteral("Authorization")), QStringLiteral("Bearer tok-123"));
    EXPECT_EQ(headers.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    EXPECT_EQ(headers.size(), 2);
    waitTask(sign->clearToken());
    EXPECT_THROW(waitTask(stub.headers()), AppException);
}

TEST(BackStoreGlobalStateTest, AvailableNeedsOnlineAndASessionWithToken) {
    auto signedIn = std::make_shared<CloudSign>();
    signedIn->setSession(QStringLiteral("t"), QStringLiteral("u"), QStringLiteral("e"), std::nullopt);
    auto cleared = std::make_shared<CloudSign>();
    cleared->setSession(std::nullopt, QStringLiteral("u"), QStringLiteral("e"), std::nullopt);
    struct Case {
        bool online;
        std::shared_ptr<CloudSign> sign;  // nullptr: no account
        bool available;
    };
    // Each of the last three cases takes away one condition: the connection, the token, the
    // account. The third keeps its account and user name, which shows that an account alone is not
    // enough.
    const Case cases[] = {
        {true, signedIn, true}, {false, signedIn, false}, {true, cleared, false}, {true, nullptr, false}};
    for (const auto& c : cases) {
        BackStoreGlobalState state;
        state.online = c.online;
        if (c.sign) state.account = std::make_shared<CloudAccount>(QStringLiteral("e"), c.sign);
        EXPECT_EQ(state.available(), c.available);
    }
}

}  // namespace
