// The authentication calls against a real HTTP server on a loopback port, through the real
// call frame.
#include "cloud/local_service.h"
#include "cloud/manual_clock.h"
#include "platform/json.h"
#include "platform/preferences.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/auth_service.h"
#include "store/back/impl/cloud/url_service.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <QStringList>
#include <functional>

namespace auth_service_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Lets calls with different result types share one table type. The task is taken by value, so it
// lives in this coroutine's frame until it has finished; a failure inside it comes out of the
// co_await, which the tests of refused replies rely on.
template <typename T>
Task<void> discard(Task<T> task) {
    co_await std::move(task);
}

// The service address and the clock are process-wide, so TearDown puts both back for the next
// test, whether or not the test changed them.
class AuthServiceTest : public ::testing::Test {
protected:
    void SetUp() override { pointAt(service.origin()); }
    void TearDown() override {
        setClock(nullptr);
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }
    // The setting is written before UrlService is reset, so that the next lookup finds the new
    // address. Clearing the log here means logged() sees just the lines since the last switch.
    static void pointAt(const QString& origin) {
        Preferences::setString(UrlService::kAddressSetting, origin);
        UrlService::_instance().resetForTests();
        Logger::clearForTests();
    }
    // Every call is answered 200 with this JSON text.
    void answer(std::string body, int status = 200) { service.answerAll(status, std::move(body)); }

    static bool logged(const QString& text) {
        for (const auto& line : Logger::debugMessages())
            if (line.contains(text)) return true;
        return false;
    }

    // Declared before auth, so it is destroyed after it.
    LocalService service;
    AuthService auth;
};

}  // namespace

TEST_F(AuthServiceTest, EachCallPostsItsBodyToItsPath) {
    struct Case {
        const char* name;
        std::function<Task<void>(AuthService&)> call;
        std::string path;
        std::string body;
        std::string authorization;  // empty: no header
    };
    // Bodies are compared as text, so key order counts. An empty language, an empty user name and
    // an absent one leave their key out; quotes in a password are escaped; the spaces of " pw "
    // are kept, since trimming would change the password.
    const Case cases[] = {
        {"login", [](AuthService& a) { return discard(a.login("ann@x.org", "pw \"1\"")); }, "/v1/auth/login",
         R"({"username":"ann@x.org","password":"pw \"1\""})", ""},
        {"signup", [](AuthService& a) { return discard(a.signup("a@x.org", "fr")); }, "/v1/auth/signup",
         R"({"email":"a@x.org","deepLinkSupport":false,"language":"fr"})", ""},
        {"signup without language", [](AuthService& a) { return discard(a.signup("a@x.org", "")); }, "/v1/auth/signup",
         R"({"email":"a@x.org","deepLinkSupport":false})", ""},
        {"resend", [](AuthService& a) { return discard(a.resendVerification("a@x.org", "en")); },
         "/v1/auth/resend-verification", R"({"email":"a@x.org","deepLinkSupport":false,"language":"en"})", ""},
        {"verify", [](AuthService& a) { return discard(a.verifyEmail("v-tok")); }, "/v1/auth/verify-email",
         R"({"token":"v-tok"})", ""},
        {"set password", [](AuthService& a) { return discard(a.setPassword("s-tok", "pw", QStringLiteral("bob"))); },
         "/v1/auth/set-password", R"({"token":"s-tok","password":"pw","username":"bob"})", ""},
        {"set password, empty name", [](AuthService& a) { return discard(a.setPassword("s-tok", "pw", QString())); },
         "/v1/auth/set-password", R"({"token":"s-tok","password":"pw"})", ""},
        {"set password, no name", [](AuthService& a) { return discard(a.setPassword("s-tok", " pw ", std::nullopt)); },
         "/v1/auth/set-password", R"({"token":"s-tok","password":" pw "})", ""},
        {"forgot", [](AuthService& a) { return discard(a.forgotPassword("a@x.org", "")); }, "/v1/auth/forgot-password",
         R"({"email":"a@x.org","deepLinkSupport":false})", ""},
        {"reset", [](AuthService& a) { return discard(a.resetPassword("r-tok", "new")); }, "/v1/auth/reset-password",
         R"({"token":"r-tok","password":"new"})", ""},
        {"logout", [](AuthService& a) { return a.logout(QStringLiteral("tok-9")); }, "/v1/auth/logout", "",
         "Bearer tok-9"},
        {"logout without token", [](AuthService& a) { return a.logout(std::nullopt); }, "/v1/auth/logout", "", ""},
    };
    answer("{}");
    for (const auto& c : cases) {
        // received() keeps growing over the loop, so each call is checked against the count before
        // it: exactly one request more.
        const size_t before = service.received().size();
        waitTask(c.call(auth));
        const auto received = service.received();
        ASSERT_EQ(received.size(), before + 1) << c.name;
        const auto& request = received.back();
        EXPECT_EQ(request.method, "POST") << c.name;
        EXPECT_EQ(request.path, c.path) << c.name;
        EXPECT_EQ(request.body, c.body) << c.name;
        EXPECT_EQ(request.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(request.header("Authorization"), c.authorization) << c.name;
        // An empty expected value alone would not tell a missing header from an empty one, so its
        // presence is checked separately.
        EXPECT_EQ(request.hasHeader("Authorization"), !c.authorization.empty()) << c.name;
    }
}

TEST_F(AuthServiceTest, SignInHandsBackTheFourValuesAsGiven) {
    answer(R"({"token":"t-1","username":"Ann","email":"ann@x.org","role":"ROLE_ADMIN","extra":1})");
    auto full = waitTask(auth.login("ann", "pw"));
    // Five keys come in and four go out: extra is dropped.
    EXPECT_EQ(full.size(), 4);
    EXPECT_EQ(full.at("token"), "t-1");
    EXPECT_EQ(full.at("username"), "Ann");
    EXPECT_EQ(full.at("email"), "ann@x.org");
    EXPECT_EQ(full.at("role"), "ROLE_ADMIN");
}

TEST_F(AuthServiceTest, RepliesFillWhatTheyLackAndRefuseWrongTypes) {
    answer(R"({})");
    const auto verify = waitTask(auth.verifyEmail("v"));
    // With no word from the service a password is taken to be required; the texts default to empty
    // strings.
    EXPECT_TRUE(verify.requiresPassword);
    EXPECT_EQ(verify.message, "");
    EXPECT_EQ(verify.email, "");
    for (const auto& reply : {waitTask(auth.forgotPassword("a@x.org", "en")), waitTask(auth.resetPassword("r", "p"))}) {
        QStringList keys;
        for (const auto& [key, value] : reply) keys << key;
        EXPECT_EQ(keys, (QStringList{"message", "email"}));
        EXPECT_EQ(reply.at("message"), "");
        EXPECT_EQ(reply.at("email"), "");
    }
    // Sign-in differs from the calls above: a missing value keeps its key but holds nothing, so a
    // caller can tell no token from an empty one.
    const auto login = waitTask(auth.login("ann", "pw"));
    EXPECT_FALSE(login.at("token").has_value());
    EXPECT_FALSE(login.at("username").has_value());

    // One reply holds the keys of three calls; each reads those it knows. The second server takes
    // effect through pointAt, not by being created.
    LocalService full;
    full.answerAll(200, R"({"message":"Verified","email":"a@x.org","token":"t","requiresPassword":false})");
    pointAt(full.origin());
    const auto verified = waitTask(auth.verifyEmail("v"));
    EXPECT_FALSE(verified.requiresPassword);
    EXPECT_EQ(verified.email, "a@x.org");
    EXPECT_EQ(waitTask(auth.signup("a@x.org", "en")).message, "Verified");
    const auto set = waitTask(auth.setPassword("s", "p", std::nullopt));
    EXPECT_EQ(set.message, "Verified");
    EXPECT_EQ(set.email, "a@x.org");
    EXPECT_EQ(set.username, "");

    struct Bad {
        const char* reply;
        std::function<Task<void>(AuthService&)> call;
    };
    // Each of the first four replies has a wrong type in a key its call reads, even where a string
    // spells a boolean: "true" is not true. The last two are a JSON array and text that is no
    // JSON.
    const Bad bad[] = {
        {R"({"requiresPassword":"yes"})", [](AuthService& a) { return discard(a.verifyEmail("v")); }},
        {R"({"verificationEmailSent":"true"})", [](AuthService& a) { return discard(a.signup("a@x.org", "")); }},
        {R"({"message":3})", [](AuthService& a) { return discard(a.forgotPassword("a@x.org", "")); }},
        {R"({"username":false})", [](AuthService& a) { return discard(a.setPassword("s", "p", std::nullopt)); }},
        {R"(["not","an","object"])", [](AuthService& a) { return discard(a.resetPassword("r", "p")); }},
        {R"(<html>busy</html>)", [](AuthService& a) { return discard(a.login("ann", "pw")); }},
    };
    // auth stays the same object while the servers come and go, so it has to look the address up
    // again for each call.
    for (const auto& c : bad) {
        LocalService other;
        other.answerAll(200, c.reply);
        pointAt(other.origin());
        EXPECT_ANY_THROW(waitTask(c.call(auth))) << c.reply;
    }
}

TEST_F(AuthServiceTest, AnUnreadableReplyNeverQuotesATokenInItsError) {
    struct Case {
        const char* reply;
        std::function<Task<void>(AuthService&)> call;
    };
    // The texts break during or just after the token. A parser's message often quotes what it read
    // last, which here would be the token, and such a message may end up in a log.
    const Case cases[] = {
        {R"({"token":"tok-SECRET-1)", [](AuthService& a) { return discard(a.login("ann", "pw")); }},
        {R"({"username":"ann","token":"tok-SECRET-1", x})",
         [](AuthService& a) { return discard(a.login("ann", "pw")); }},
        {R"({"email":"a@x.org","token":"tok-SECRET-1)", [](AuthService& a) { return discard(a.verifyEmail("v")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        LocalService other;
        other.answerAll(200, c.reply);
        pointAt(other.origin());
        try {
            waitTask(c.call(auth));
            ADD_FAILURE() << "an unreadable reply was accepted";
        } catch (const std::exception& e) {
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains("SECRET")) << e.what();
        }
    }
}

TEST_F(AuthServiceTest, RefusalsCarryTheStatusAndOnlyNonSignInCallsKeepTheBody) {
    answer(R"({"errorCode":"EMAIL_ALREADY_USED"})", 400);
    try {
        waitTask(auth.signup("a@x.org", "en"));
        ADD_FAILURE() << "a refused sign-up must fail";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 400);
        EXPECT_EQ(e.body, R"({"errorCode":"EMAIL_ALREADY_USED"})");
    }
    LocalService refusing;
    refusing.answerAll(401, R"({"message":"bad password for ann"})");
    pointAt(refusing.origin());
    try {
        waitTask(auth.login("ann", "secret"));
        ADD_FAILURE() << "a refused sign-in must fail";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 401);
        // A refused sign-in keeps the status and drops the body, which can repeat what the user
        // typed; the sign-up above keeps its body with the error code.
        EXPECT_EQ(e.body, std::nullopt);
    }
    // A refused sign-out is not looked at.
    waitTask(auth.logout(QStringLiteral("tok")));
}

TEST_F(AuthServiceTest, AnUnreachableServiceFailsEveryCallButSignOut) {
    // Nothing listens on this port, so the connection itself fails and there is no status to
    // report.
    pointAt(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
    EXPECT_THROW(waitTask(auth.login("ann", "pw")), SocketException);
    EXPECT_THROW(waitTask(auth.forgotPassword("a@x.org", "en")), SocketException);
    // Sign-out returns normally even now; the failure shows only in the log, and without the
    // token.
    waitTask(auth.logout(QStringLiteral("tok-secret")));
    EXPECT_TRUE(logged("Logout request failed: "));
    EXPECT_FALSE(logged("tok-secret"));
}

TEST_F(AuthServiceTest, ASilentServiceEndsEveryCallAfterTheStandardTime) {
    service.holdAll();
    auto clock = std::make_shared<ManualClock>();
    // The clock goes in before the calls start, so their time limits are counted on it, and it
    // moves on once all three are under way. Advancing ten seconds ends them without a real wait;
    // advanced earlier, the limits would still lie ahead.
    setClock(clock);
    auto signingIn = auth.login("ann", "pw");
    auto signingUp = auth.signup("a@x.org", "en");
    auto signingOut = auth.logout(QStringLiteral("tok-secret"));
    clock->advance(std::chrono::seconds(10));
    EXPECT_THROW(waitTask(std::move(signingIn)), TimeoutException);
    EXPECT_THROW(waitTask(std::move(signingUp)), TimeoutException);
    // Sign-out still completes; it only logs.
    waitTask(std::move(signingOut));
    EXPECT_TRUE(logged("Logout request failed: "));
}

}  // namespace auth_service_test
