// The session: credential sign-in, silent sign-in from the stored record, the sign-in dialog's
// road, a refused token and sign-out, against a real HTTP server on a loopback port.
#include "cloud/local_service.h"
#include "foundation/fake_home_screen.h"
#include "platform/json.h"
#include "platform/preferences.h"
#include "scripted_auth_dialog.h"
#include "session_fixture.h"
#include "errors/back_store_exceptions.h"
#include "store/back/back_store_factory.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store_manager.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/back/stores_mgr.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace cloud_sign_test {

using namespace gridlark;
using namespace gridlark::test;

namespace {

// Records the accounts handed to the home screen.
class AccountsHomeScreen : public FakeHomeScreen {
public:
    Task<void> setAccount(std::shared_ptr<CloudAccount> account) override {
        accounts.push_back(std::move(account));
        co_return;
    }
    std::vector<std::shared_ptr<CloudAccount>> accounts;
};

// Runs pending events until the condition holds (or a generous number of rounds passed).
void pumpUntil(const std::function<bool()>& done) {
    // Each round handles events for at most 5 ms, so 2000 rounds bound the wait. Running out is
    // not reported here: the caller has to assert the condition afterwards.
    for (int i = 0; i < 2000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}
// A fixed number of rounds, for work that a finished task left in the event queue. Tests also use
// it before checking that nothing more has happened, where there is no condition to wait for.
void pump() {
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

class CloudSignTest : public SessionTest {
protected:
    // The base fixture is set up first and torn down last, so its state is there while the stores,
    // the address and the dialog are changed.
    void SetUp() override {
        SessionTest::SetUp();
        forgetStores();
        pointAt(service);
        AuthDialogHost::install(dialog);
    }
    // The dialog host, the preferences, UrlService and StoresMgr are shared by the whole process;
    // anything left in them would reach the next test.
    void TearDown() override {
        AuthDialogHost::install(nullptr);
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
        Preferences::remove(QStringLiteral("stores"));
        StoresMgr::instance().resetForTests();
        SessionTest::TearDown();
    }
    static void pointAt(const LocalService& local) {
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
    }

    // Reads the fake keyring's map directly, past CloudUserService, so it answers even while the
    // keyring is set to fail or hang. Empty when there is no record; an entry that is not valid
    // JSON throws.
    std::optional<CloudUserDetail> stored() const {
        if (!secrets->entries.contains("cloud_user_detail")) return std::nullopt;
        return CloudUserDetail::fromJson(parseJson(secrets->entries.value("cloud_user_detail")));
    }
    void store(const CloudUserDetail& detail) {
        secrets->entries.insert("cloud_user_detail", toJsonQString(detail.toJson()));
    }

    // No spreadsheet remembered: a factory then prepares no manager of its own when an account
    // reaches it, so each sign-in hands over exactly one account.
    static void forgetStores() {
        // The setting goes first, then the instance is reset, so that init starts from an empty
        // setting; the other way round the old list could be loaded again.
        Preferences::remove(QStringLiteral("stores"));
        StoresMgr::instance().resetForTests();
        waitTask(StoresMgr::instance().init());
    }

    // A manager on a factory of its own.
    std::shared_ptr<CloudBackStoreManager> makeManager(std::shared_ptr<CloudSign> holder) {
        // The fixture keeps a share of each factory, so it lives until the test ends even when the
        // manager is a temporary.
        factories.push_back(std::make_shared<BackStoreFactory>());
        return std::make_shared<CloudBackStoreManager>(holder, factories.back());
    }

    LocalService service;
    AccountsHomeScreen home;
    std::vector<std::shared_ptr<BackStoreFactory>> factories;
    std::shared_ptr<ScriptedAuthDialog> dialog = std::make_shared<ScriptedAuthDialog>();
    std::shared_ptr<CloudSign> sign = std::make_shared<CloudSign>();
    // Its initialiser calls makeManager, which uses factories and sign; members are initialised in
    // declaration order, so both must stay above it.
    std::shared_ptr<CloudBackStoreManager> manager = makeManager(sign);
};

}  // namespace

TEST_F(CloudSignTest, CredentialSignInFillsTheSessionOnlyWhenATokenComes) {
    struct Case {
        const char* name;
        int status;
        const char* answer;
        QString typed;
        bool signedIn;                         // controlSignIn hands an account on
        std::optional<CloudUserDetail> saved;  // the record afterwards
        std::optional<QString> token;          // the holder's token afterwards
        std::optional<QString> username;
    };
    // Each case starts from this session, both in the holder and in the record, so the
    // expectations show what a sign-in replaces and what it leaves.
    const CloudUserDetail previous{"old", "old-tok", "old@x.org", "ROLE_USER", "old"};
    // Three cases are easy to mix up. Without a token the holder loses its old one, but the name
    // and the record stay. A refusal changes nothing. Without an e-mail the new token and record
    // are both kept, yet the sign-in counts as failed and no account is handed on. With no user
    // name in the answer the typed text takes its place, as bob does.
    const Case cases[] = {
        {"full answer", 200, R"({"token":"t-1","username":"Ann","email":"ann@x.org","role":"ROLE_ADMIN"})", "ann@x.org",
         true, CloudUserDetail{"Ann", "t-1", "ann@x.org", "ROLE_ADMIN", "ann@x.org"}, "t-1", "Ann"},
        {"no user name", 200, R"({"token":"t-2","email":"bob@x.org","role":"ROLE_USER"})", "bob", true,
         CloudUserDetail{"bob", "t-2", "bob@x.org", "ROLE_USER", "bob"}, "t-2", "bob"},
        {"no token", 200, R"({"username":"Ann","email":"ann@x.org"})", "ann", false, previous, std::nullopt, "old"},
        {"refused", 401, R"({"message":"bad credentials"})", "ann", false, previous, "old-tok", "old"},
        {"no e-mail", 200, R"({"token":"t-3","username":"Cy"})", "cy", false,
         CloudUserDetail{"Cy", "t-3", std::nullopt, std::nullopt, "cy"}, "t-3", "Cy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalService local;
        local.answerAll(c.status, c.answer);
        pointAt(local);
        auto holder = std::make_shared<CloudSign>();
        holder->setSession(previous.token, previous.username, previous.email, previous.role);
        store(previous);
        home.accounts.clear();
        forgetStores();
        auto control = makeManager(holder);

        const auto outcome = waitTask(control->controlSignIn(c.typed, "pw"));
        // The account can reach the home screen through the event loop, after the task is done;
        // where none is expected, this gives a stray one time to arrive.
        pump();
        EXPECT_EQ(outcome, c.signedIn ? std::nullopt : std::optional<QString>("Login failed"));
        EXPECT_EQ(waitTask(holder->getToken()), c.token);
        EXPECT_EQ(holder->username(), c.username);
        const auto record = stored();
        ASSERT_EQ(record.has_value(), c.saved.has_value());
        if (record) {
            EXPECT_EQ(*record, *c.saved);
            EXPECT_EQ(record->email, c.saved->email);
            EXPECT_EQ(record->role, c.saved->role);
            EXPECT_EQ(record->loginCredential, c.saved->loginCredential);
        }
        ASSERT_EQ(home.accounts.size(), c.signedIn ? 1u : 0u);
        if (c.signedIn) {
            EXPECT_EQ(home.accounts[0]->email, c.saved->email.value());
            EXPECT_EQ(waitTask(home.accounts[0]->token()), c.token.value());
        }
    }
}

TEST_F(CloudSignTest, SignInLogsTheRoleButNeverTheToken) {
    service.answerAll(200, R"({"token":"tok-secret-123","username":"Ann","email":"ann@x.org","role":"ROLE_ADMIN"})");
    // Returned to the caller, the token must not be in the log. Both secrets contain a distinctive
    // text, so the checks below find even a partly printed token.
    EXPECT_EQ(waitTask(sign->login("ann", "pw-secret")), "tok-secret-123");
    EXPECT_TRUE(log().contains("login -----------"));
    EXPECT_TRUE(log().contains("User logged in with role: ROLE_ADMIN"));
    EXPECT_FALSE(log().contains("tok-secret"));
    EXPECT_FALSE(log().contains("pw-secret"));
}

TEST_F(CloudSignTest, OneHolderRunsItsCredentialSignInsOneAfterTheOther) {
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    service.server().Post("/v1/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
        const int now = ++inFlight;
        mostInFlight = std::max(mostInFlight.load(), now);
        // Long enough for a second request to arrive if the client sent one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto user = parseJson(std::string_view(req.body))["username"].get<std::string>();
        res.set_content(R"({"token":"tok-)" + user + R"(","email":")" + user + R"(@x.org"})", "application/json");
        --inFlight;
    });
    // Both sign-ins are started before either is waited for; otherwise they would be one after the
    // other whatever the holder did.
    auto first = sign->login("first", "pw");
    auto second = sign->login("second", "pw");
    EXPECT_EQ(waitTask(std::move(first)), "tok-first");
    EXPECT_EQ(waitTask(std::move(second)), "tok-second");
    EXPECT_EQ(mostInFlight.load(), 1);
    // The answers hold no user name, so the typed one is stored, and the later sign-in has
    // overwritten the earlier.
    EXPECT_EQ(stored()->username, "second");
}

TEST_F(CloudSignTest, ARefusedTokenLeavesTheIdentityStoredAndTheNextStartUnauthorized) {
    service.answerAll(200, R"({"token":"t-1","username":"Ann","email":"ann@x.org","role":"ROLE_ADMIN"})");
    ASSERT_EQ(waitTask(manager->controlSignIn("ann@x.org", "pw")), std::nullopt);
    pump();
    ASSERT_EQ(home.accounts.size(), 1u);
    const auto account = home.accounts[0];
    ASSERT_TRUE(account->isAuthorized());

    // The account was made before the token went, and still changes at once: whether it is
    // authorized follows the holder it shares with the manager.
    waitTask(sign->clearToken());
    EXPECT_FALSE(account->isAuthorized());
    EXPECT_THROW(waitTask(account->token()), std::exception);
    EXPECT_EQ(sign->username(), "Ann");
    const auto record = stored();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->token, std::nullopt);
    EXPECT_EQ(record->username, "Ann");
    EXPECT_EQ(record->email, "ann@x.org");
    EXPECT_EQ(record->role, "ROLE_ADMIN");
    EXPECT_EQ(record->loginCredential, "ann@x.org");

    // The next start.
    home.accounts.clear();
    forgetStores();
    // A new holder and a new manager share nothing with the old ones but the stored record, as
    // after a restart of the program.
    auto nextManager = makeManager(std::make_shared<CloudSign>());
    waitTask(nextManager->init());
    pumpUntil([&] { return !home.accounts.empty(); });
    ASSERT_EQ(home.accounts.size(), 1u);
    EXPECT_EQ(home.accounts[0]->email, "ann@x.org");
    EXPECT_FALSE(home.accounts[0]->isAuthorized());
}

TEST_F(CloudSignTest, SilentSignInTakesTheStoredRecordWithoutAskingTheService) {
    struct Case {
        const char* name;
        std::optional<CloudUserDetail> record;
        bool account;
    };
    // The e-mail decides: without it there is no account, although a token is stored.
    const Case cases[] = {
        {"stored session", CloudUserDetail{"Ann", "t-9", "ann@x.org", "ROLE_ADMIN", "ann"}, true},
        {"no e-mail", CloudUserDetail{"Ann", "t-9", std::nullopt, "ROLE_ADMIN", "ann"}, false},
        {"nothing stored", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secrets->entries.clear();
        // The wait below looks for a text in the log, and a line left by an earlier case would end
        // it at once.
        Logger::clearForTests();
        if (c.record) store(*c.record);
        auto holder = std::make_shared<CloudSign>();
        home.accounts.clear();
        forgetStores();
        auto silent = makeManager(holder);
        waitTask(silent->init());
        // Ends on an account or on the log line about the missing e-mail, the only sign that such
        // a case is over. The pump after it leaves room for an account that should not come.
        pumpUntil([&] { return !home.accounts.empty() || log().contains("e-mail"); });
        pump();
        EXPECT_TRUE(log().contains("CloudBackStoreManager controlSignIn"));
        ASSERT_EQ(home.accounts.size(), c.account ? 1u : 0u);
        if (c.account) {
            EXPECT_EQ(home.accounts[0]->email, "ann@x.org");
            EXPECT_EQ(waitTask(home.accounts[0]->token()), "t-9");
            EXPECT_TRUE(home.accounts[0]->isAdmin());
            EXPECT_EQ(holder->username(), "Ann");
        }
        if (c.record && !c.account) {
            EXPECT_TRUE(log().contains("no e-mail")) << log().toStdString();
        }
        // The silent sign-in never writes the record.
        EXPECT_EQ(stored().has_value(), c.record.has_value());
    }
    // Checked after all cases: no silent sign-in sent a request, not even to test the stored
    // token.
    EXPECT_TRUE(service.received().empty());
}

TEST_F(CloudSignTest, SignOutEmptiesTheSessionAndKeepsOnlyTheRememberedIdentifier) {
    // Both rounds expect the same local result, so signing out must not depend on the service's
    // answer. The same holder is used twice; setSession fills it again each time.
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "service reachable" : "service unreachable");
        LocalService local;
        local.answerAll(204);
        if (reachable)
            pointAt(local);
        else {
            Preferences::setString(UrlService::kAddressSetting,
                                   QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
            UrlService::_instance().resetForTests();
        }
        store(CloudUserDetail{"Ann", "t-1", "ann@x.org", "ROLE_ADMIN", "ann"});
        secrets->entries.insert("cloud_lc", "legacy@x.org");
        sign->setSession("t-1", "Ann", "ann@x.org", "ROLE_ADMIN");
        // Made before the sign-out, to show that an account someone still holds loses its rights
        // with the session.
        auto account = std::make_shared<CloudAccount>("ann@x.org", sign);

        waitTask(manager->handleSignOut());
        EXPECT_TRUE(log().contains("handleSignOut()"));
        EXPECT_FALSE(account->isAuthorized());
        EXPECT_FALSE(account->isAdmin());
        EXPECT_EQ(sign->username(), std::nullopt);
        EXPECT_EQ(waitTask(sign->getEmail()), std::nullopt);
        EXPECT_FALSE(stored());
        EXPECT_EQ(secrets->entries.value("cloud_lc"), "legacy@x.org");
        if (reachable) {
            ASSERT_EQ(local.received().size(), 1u);
            EXPECT_EQ(local.received()[0].path, "/v1/auth/logout");
            // The request still carries the token although the session ends up empty, so the token
            // has to be read before it is cleared.
            EXPECT_EQ(local.received()[0].header("Authorization"), "Bearer t-1");
        }
    }
}

// A keyring that refuses to delete the record at sign-out leaves a token the service has
// revoked: the user is told once, no later start takes that record (none sends its token), the
// deletion is tried again at each start, and a newer session's record, once written, is taken.
TEST_F(CloudSignTest, ARecordTheKeyringKeepsAtSignOutIsNeverTakenAgain) {
    // A custom handler replaces the fixed answer, so it records each request itself, and the token
    // counts below are taken from that record.
    service.handleAll([this](const httplib::Request& req, httplib::Response& res) {
        service.record(req);
        if (req.path == "/v1/auth/login")
            res.set_content(R"({"token":"t-2","username":"Ann","email":"ann@x.org"})", "application/json");
        else
            res.status = 204;
    });
    const CloudUserDetail revoked{"Ann", "t-1", "ann@x.org", "ROLE_USER", "ann"};
    // The token of the session the start took, if any.
    const auto nextStart = [&]() -> std::optional<QString> {
        pump();
        home.accounts.clear();
        Logger::clearForTests();
        forgetStores();
        auto holder = std::make_shared<CloudSign>();
        waitTask(makeManager(holder)->init());
        pumpUntil([&] { return !home.accounts.empty() || log().contains("Silent sign-in: "); });
        pump();
        if (home.accounts.empty()) return std::nullopt;
        return waitTask(home.accounts[0]->token());
    };
    // Counts requests that carried the token. For t-1 the count must stay at 1, the sign-out
    // itself, however many starts follow.
    const auto bearers = [&](const std::string& token) {
        int n = 0;
        for (const auto& request : service.received())
            if (request.header("Authorization") == "Bearer " + token) ++n;
        return n;
    };

    store(revoked);
    sign->setSession("t-1", "Ann", "ann@x.org", "ROLE_USER");
    // Set after the record is in place. From here reads answer and deletions fail, so the sign-out
    // leaves t-1 behind.
    secrets->writeFailure = "the keyring is read-only";
    waitTask(manager->handleSignOut());
    EXPECT_EQ(home.sessionsNotForgotten, 1);
    EXPECT_EQ(stored(), revoked);
    EXPECT_EQ(bearers("t-1"), 1);  // the sign-out's own call

    // Two starts while the keyring still refuses, and a sign-in whose session it cannot keep:
    // each start is a signed-out one.
    EXPECT_EQ(nextStart(), std::nullopt);
    EXPECT_EQ(nextStart(), std::nullopt);
    // The sign-in counts as successful, as its session holds in memory, but the record is still
    // the one with t-1, so the next start is signed out again.
    ASSERT_EQ(waitTask(manager->controlSignIn("ann", "pw")), std::nullopt);
    EXPECT_EQ(nextStart(), std::nullopt);
    EXPECT_EQ(stored(), revoked);
    EXPECT_EQ(bearers("t-1"), 1);
    EXPECT_EQ(home.sessionsNotForgotten, 1);

    // The keyring takes writes again: the next start deletes the record and is signed out; a
    // sign-in then keeps its session for the start after.
    secrets->writeFailure.reset();
    // This start finds the keyring writable and finishes the deletion that sign-out could not. It
    // is signed out too, since nothing newer was stored.
    EXPECT_EQ(nextStart(), std::nullopt);
    EXPECT_FALSE(stored());
    ASSERT_EQ(waitTask(manager->controlSignIn("ann", "pw")), std::nullopt);
    // The new record is taken, so what is shut out is the revoked record and not stored sessions
    // in general.
    EXPECT_EQ(nextStart(), QStringLiteral("t-2"));

    // A sign-out the keyring allows deletes the record and says nothing.
    waitTask(manager->handleSignOut());
    EXPECT_FALSE(stored());
    EXPECT_EQ(home.sessionsNotForgotten, 1);
    EXPECT_EQ(nextStart(), std::nullopt);
}

TEST_F(CloudSignTest, TheDialogOffersTheRememberedIdentifier) {
    struct Case {
        const char* name;
        std::optional<CloudUserDetail> record;
        std::optional<QString> legacy;
        std::optional<QString> offered;
    };
    // The record's own identifier comes before the older cloud_lc value, which serves when there
    // is no record or the record has none.
    const Case cases[] = {
        {"no record, legacy value", std::nullopt, "legacy@x.org", "legacy@x.org"},
        {"record with identifier", CloudUserDetail{"Ann", "t", "a@x.org", {}, "ann"}, "legacy@x.org", "ann"},
        {"record without identifier", CloudUserDetail{"Ann", "t", "a@x.org", {}, {}}, "legacy@x.org", "legacy@x.org"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    QObject window;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secrets->entries.clear();
        if (c.record) store(*c.record);
        if (c.legacy) secrets->entries.insert("cloud_lc", *c.legacy);
        int notYou = 0;
        waitTask(manager->handleSignIn(&window, [&notYou] { ++notYou; }));
        ASSERT_FALSE(dialog->openings.empty());
        const auto& opening = dialog->openings.back();
        EXPECT_EQ(opening.context, &window);
        EXPECT_EQ(opening.params.initialMode, AuthMode::signIn);
        EXPECT_EQ(opening.params.loginCredential, c.offered);
        EXPECT_EQ(opening.params.verificationToken, std::nullopt);
        EXPECT_EQ(opening.params.resetToken, std::nullopt);
        EXPECT_TRUE(opening.params.closableByTapOutside);
        EXPECT_FALSE(opening.params.keyringUnavailable);
        // An ordinary sign-in leaves the reset callback unset; onNotYou is set and must reach the
        // function passed in, which the counter shows.
        EXPECT_FALSE(opening.params.onPasswordResetDone);
        ASSERT_TRUE(opening.params.onNotYou);
        opening.params.onNotYou();
        EXPECT_EQ(notYou, 1);
    }
    // "Not you?" forgets only the record: the legacy value is offered again.
    store(CloudUserDetail{"Ann", "t", "a@x.org", {}, "ann"});
    EXPECT_TRUE(waitTask(CloudUserService::clearUserDetail()));
    // The last case left no cloud_lc entry, so with the record gone nothing is offered; once the
    // entry is inserted, it is.
    waitTask(manager->handleSignIn(&window, {}));
    EXPECT_EQ(dialog->openings.back().params.loginCredential, std::nullopt);
    secrets->entries.insert("cloud_lc", "legacy@x.org");
    waitTask(manager->handleSignIn(&window, {}));
    EXPECT_EQ(dialog->openings.back().params.loginCredential, "legacy@x.org");
}

TEST_F(CloudSignTest, TheDialogSignInRefusesWithLoginFailedAndClosesOnlyOnSuccess) {
    // Changed by the test thread and read on a server thread. The body is the same for 401 and
    // 200, so a token inside a refused answer must not count.
    std::atomic<int> status{401};
    service.server().Post("/v1/auth/login", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status.load();
        res.set_content(R"({"token":"t-1","username":"Ann","email":"ann@x.org"})", "application/json");
    });
    auto window = std::make_unique<QObject>();
    waitTask(manager->handleSignIn(window.get(), {}));
    ASSERT_EQ(dialog->openings.size(), 1u);
    // A copy, whose closings still points to the shared counter, so later closings are seen
    // through it.
    const auto opening = dialog->openings[0];

    // The failure goes to the dialog as an exception and leaves it open for another try.
    EXPECT_THROW(waitTask(opening.params.onSignIn("ann", "wrong")), LoginFailedException);
    EXPECT_EQ(*opening.closings, 0);
    EXPECT_TRUE(home.accounts.empty());

    status = 200;
    waitTask(opening.params.onSignIn("ann", "right"));
    pump();
    EXPECT_EQ(*opening.closings, 1);
    ASSERT_EQ(home.accounts.size(), 1u);
    EXPECT_EQ(home.accounts[0]->email, "ann@x.org");

    opening.params.onSignUpComplete("Ann", "ann@x.org");
    EXPECT_EQ(*opening.closings, 2);

    // A window gone meanwhile is not closed again.
    window.reset();
    // The sign-in itself still completes with the window destroyed; just the closing is left out,
    // and the count stays at 2.
    waitTask(opening.params.onSignIn("ann", "right"));
    opening.params.onSignUpComplete("Ann", "ann@x.org");
    EXPECT_EQ(*opening.closings, 2);
}

// A keyring that fails, or hangs on the bus, costs the reconnecting user at most the store's time
// limit: the dialog opens saying the session will not be kept, the sign-in in it works and
// clears its busy state, nothing stored is lost, and once the keyring is back a new reconnect
// offers the stored identifier again.
TEST_F(CloudSignTest, AKeyringThatFailsOrHangsWarnsInTheDialogAndLosesNothing) {
    service.server().Post("/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"token":"t-new","username":"Ann","email":"ann@x.org"})", "application/json");
    });
    // The limit is shared by the process: it is saved here and put back at the end. 20 ms keeps
    // the hung case short, as it has to run into the limit.
    const auto limit = CloudUserService::storeTimeLimit();
    CloudUserService::setStoreTimeLimit(std::chrono::milliseconds(20));
    const CloudUserDetail previous{"Ann", "t-old", "ann@x.org", "ROLE_USER", "ann"};
    // The two failures take different roads: an unreachable keyring answers with an error, a hung
    // one gives no answer and ends by the time limit.
    const std::pair<const char*, bool> cases[] = {{"unreachable", false}, {"hung", true}};
    QObject window;
    for (const auto& [name, hangs] : cases) {
        SCOPED_TRACE(name);
        secrets->entries.clear();
        store(previous);
        if (hangs)
            secrets->hung = true;
        else
            secrets->failure = "no secret service";
        const auto opened = dialog->openings.size();
        waitTask(manager->handleSignIn(&window, {}));
        ASSERT_EQ(dialog->openings.size(), opened + 1);
        const auto opening = dialog->openings.back();
        EXPECT_TRUE(opening.params.keyringUnavailable);
        EXPECT_EQ(opening.params.loginCredential, std::nullopt);
        // The failed keyring was asked once, not once more for the older identifier.
        if (hangs) EXPECT_EQ(secrets->waiting(), 1);

        // The sign-in in the dialog ends, holds in memory and closes the dialog, though the
        // session could not be written.
        const auto accounts = home.accounts.size();
        waitTask(opening.params.onSignIn("ann", "right"));
        pump();
        EXPECT_EQ(*opening.closings, 1);
        EXPECT_EQ(home.accounts.size(), accounts + 1);
        EXPECT_EQ(waitTask(sign->getToken()), "t-new");
        EXPECT_TRUE(log().contains("Error saving user detail")) << log().toStdString();
        EXPECT_EQ(stored(), previous);

        // The keyring is back: the next reconnect asks it again and warns no more.
        secrets->failure.reset();
        // The operations that hung are let go and run out in the pump. The record is then stored
        // afresh, so the next opening starts from a known state whatever they did.
        secrets->release();
        pump();
        store(previous);
        waitTask(manager->handleSignIn(&window, {}));
        EXPECT_FALSE(dialog->openings.back().params.keyringUnavailable);
        EXPECT_EQ(dialog->openings.back().params.loginCredential, "ann");
        EXPECT_EQ(stored(), previous);
    }
    CloudUserService::setStoreTimeLimit(limit);
}

// A keyring that answers reads but refuses writes: the sign-in holds in memory and closes the
// dialog as any other, the home screen is told once that the session was not kept, and nothing
// stored changes or lands anywhere in clear.
TEST_F(CloudSignTest, ASessionTheKeyringCannotKeepIsSaidOnceAndHoldsInMemoryOnly) {
    std::atomic<int> status{200};
    service.server().Post("/v1/auth/login", [&](const httplib::Request&, httplib::Response& res) {
        res.status = status.load();
        res.set_content(R"({"token":"t-fresh-0123456789","username":"Ann","email":"ann@x.org"})", "application/json");
    });
    struct Case {
        const char* name;
        bool readOnly;     // reads answer, writes fail
        bool unreachable;  // every operation fails
        int status;
        bool signedIn;
        int notices;
    };
    // A notice belongs to a session that could not be kept. The refused sign-in has none to keep,
    // so a read-only keyring brings no notice there.
    const Case cases[] = {
        {"writable", false, false, 200, true, 0},
        {"read-only", true, false, 200, true, 1},
        {"unreachable", false, true, 200, true, 1},
        {"read-only, refused sign-in", true, false, 401, false, 0},
    };
    const CloudUserDetail previous{"Ann", "t-old", "ann@x.org", "ROLE_USER", "ann"};
    const QString password = QStringLiteral("secret-pass-42");
    QObject window;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::clearForTests();
        secrets->entries.clear();
        secrets->failure.reset();
        secrets->writeFailure.reset();
        store(previous);
        // The holder is shared by all cases; the token of the case before would otherwise make the
        // check below pass without a new sign-in.
        sign->clearSession();
        forgetStores();
        home.sessionsNotKept = 0;
        status = c.status;
        // The dialog is opened before the failure is set, so the keyring breaks between its
        // opening and the sign-in.
        waitTask(manager->handleSignIn(&window, {}));
        const auto opening = dialog->openings.back();
        // The keyring answered while the dialog opened: no warning in it.
        EXPECT_FALSE(opening.params.keyringUnavailable);
        if (c.readOnly) secrets->writeFailure = "the keyring is read-only";
        if (c.unreachable) secrets->failure = "no secret service";

        const auto accounts = home.accounts.size();
        if (c.signedIn) {
            waitTask(opening.params.onSignIn("ann", password));
        } else {
            EXPECT_THROW(waitTask(opening.params.onSignIn("ann", password)), LoginFailedException);
        }
        pump();
        EXPECT_EQ(*opening.closings, c.signedIn ? 1 : 0);
        EXPECT_EQ(home.accounts.size(), accounts + (c.signedIn ? 1 : 0));
        EXPECT_EQ(home.sessionsNotKept, c.notices);
        if (c.signedIn) {
            EXPECT_EQ(waitTask(sign->getToken()), "t-fresh-0123456789");
        }
        secrets->failure.reset();
        secrets->writeFailure.reset();
        if (c.notices == 0 && c.signedIn) {
            EXPECT_EQ(stored(), (CloudUserDetail{"Ann", "t-fresh-0123456789", "ann@x.org", {}, "ann"}));
        } else {
            EXPECT_EQ(stored(), previous);
            EXPECT_EQ(secrets->entries.size(), 1);
        }
        // Neither the password nor the new token is written to the log, even as the failure's
        // explanation.
        EXPECT_FALSE(log().contains(password));
        EXPECT_FALSE(log().contains(QStringLiteral("t-fresh")));
    }
}

TEST_F(CloudSignTest, ASignInWithoutAnyDialogIsLoggedAndCompletes) {
    AuthDialogHost::install(nullptr);
    QObject window;
    // With no dialog installed the call must still finish; a task waiting for an answer would
    // never end.
    waitTask(manager->handleSignIn(&window, {}));
    EXPECT_TRUE(log().contains("handleSignIn()"));
    EXPECT_TRUE(log().contains("No sign-in dialog")) << log().toStdString();
}

TEST(CloudAccountTest, OnlyTheExactAdministratorRoleIsAdmin) {
    // The comparison is exact: other case, a trailing space or a shortened name do not count, and
    // neither an empty nor a missing role gives rights.
    const std::pair<std::optional<QString>, bool> cases[] = {
        {QStringLiteral("ROLE_ADMIN"), true},
        {QStringLiteral("ROLE_USER"), false},
        {QStringLiteral("role_admin"), false},
        {QStringLiteral("ROLE_ADMIN "), false},
        {QStringLiteral("ADMIN"), false},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const auto& [role, admin] : cases) {
        auto holder = std::make_shared<CloudSign>();
        holder->setSession(QStringLiteral("t"), QStringLiteral("ann"), QStringLiteral("a@x.org"), role);
        EXPECT_EQ(CloudAccount("a@x.org", holder).isAdmin(), admin) << role.value_or("(none)").toStdString();
    }
}

}  // namespace cloud_sign_test
