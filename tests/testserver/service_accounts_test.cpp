// Accounts against a guesser and a curious neighbour: user names that pass for addresses, limits
// on wrong sign-ins and on account mails, and secrets that other local users cannot read.
#include "request_limits.h"
#include "testserver/raw_http.h"
#include "testserver/service_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace gridlark::test {
namespace service_accounts_test {

ServerReply signIn(const TestServer& server, const std::string& name, const std::string& password) {
    return server.request("POST", "auth/login", {}, json{{"username", name}, {"password", password}}.dump());
}

// A call from a chosen loopback address (the test client's own is 127.0.0.1).
// `headers`: more header lines, each ended by CRLF.
ServerReply postFrom(const TestServer& server, const char* from, const std::string& path, const std::string& body,
                     const std::string& headers = {}) {
    RawConnection connection(server.port(), from);
    connection.send("POST /v1/" + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                    headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto reply = connection.reply();
    return {reply.status, reply.body, reply.header("Retry-After")};
}

ServerReply signInFrom(const TestServer& server, const char* from, const std::string& name,
                       const std::string& password) {
    return postFrom(server, from, "auth/login", json{{"username", name}, {"password", password}}.dump());
}

// Asks again every tenth of a second until `done` holds for the reply (a minute at most).
ServerReply askUntil(const std::function<ServerReply()>& ask, const std::function<bool(const ServerReply&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ServerReply reply = ask();
    while (!done(reply) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = ask();
    }
    return reply;
}

std::string lastMailToken(const TestServer& server) {
    const QStringList mails = server.mails();
    const auto match =
        QRegularExpression(QStringLiteral("token=([0-9a-f]{64})")).match(mails.isEmpty() ? QString() : mails.last());
    return match.captured(1).toStdString();
}

TEST(ServiceAccountsTest, AUserNameCannotTakeTheShapeOfAnAddressSoNoAccountSignsInAsAnother) {
    TestServer server;
    const auto owner = server.createUser(QStringLiteral("owner"), QStringLiteral("owner-pass-1"));
    const auto other = server.createUser(QStringLiteral("other"));
    const auto administrator = server.admin();
    const std::string taken = owner.email.toStdString();

    ASSERT_EQ(
        server.request("POST", "auth/signup", {}, R"({"email":"fresh@example.org","deepLinkSupport":false})").status,
        200);
    const json verified =
        parsed(server.request("POST", "auth/verify-email", {}, json{{"token", lastMailToken(server)}}.dump()));
    ASSERT_TRUE(verified.contains("token")) << verified.dump();
    struct Case {
        const char* how;
        const char* method;
        std::string path;
        json body;
        QString token;
    };
    const std::vector<Case> cases = {
        {"first password",
         "POST",
         "auth/set-password",
         {{"token", verified.at("token")}, {"password", "fresh-pass-1"}, {"username", taken}},
         {}},
        {"account made by an administrator",
         "POST",
         "users",
         {{"username", taken}, {"email", "made@example.org"}, {"password", "made-pass-1"}},
         administrator.token},
        {"account renamed by an administrator",
         "PUT",
         "users/" + std::to_string(other.userId),
         {{"username", taken}},
         administrator.token},
        {"any address at all",
         "POST",
         "users",
         {{"username", "someone@elsewhere"}, {"email", "someone@example.org"}, {"password", "made-pass-1"}},
         administrator.token},
    };
    for (const auto& c : cases) {
        const auto reply = server.request(c.method, c.path, c.token, c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.how << ": " << reply.body;
        EXPECT_EQ(parsed(reply).value("errorCode", ""), "USERNAME_IS_EMAIL") << c.how << ": " << reply.body;
    }
    // The owner's address still opens the owner's account, and no other.
    const auto byAddress = signIn(server, taken, "owner-pass-1");
    ASSERT_EQ(byAddress.status, 200) << byAddress.body;
    EXPECT_EQ(parsed(byAddress).at("username"), "owner");
    EXPECT_EQ(signIn(server, taken, "fresh-pass-1").status, 401);
    EXPECT_EQ(signIn(server, "OWNER@EXAMPLE.COM", "owner-pass-1").status, 200);
    // A name is a user name only: the part before the address's "@" is not the address.
    EXPECT_EQ(signIn(server, "other@example.com", "user-password-1").status, 200);
    EXPECT_EQ(signIn(server, "other", "user-password-1").status, 200);
    // A sound user name still goes through.
    const auto set = server.request(
        "POST", "auth/set-password", {},
        json{{"token", verified.at("token")}, {"password", "fresh-pass-1"}, {"username", "fresh"}}.dump());
    EXPECT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(signIn(server, "fresh", "fresh-pass-1").status, 200);
}

TEST(ServiceAccountsTest, WrongSignInsHoldTheAccountForLongerEachTimeWhetherOrNotItHasOne) {
    TestServerOptions options;
    options.signInFailuresPerAccount = 3;
    // Holds of a second, then two: only the three calls right after the first hold began must
    // come within it.
    options.signInHoldSeconds = 1;
    TestServer server(options);
    server.createUser(QStringLiteral("holder"), QStringLiteral("holder-pass-1"));

    // The same answers, in the same order, for a name with an account and one without: the
    // failure that reaches the limit starts the hold and says how long it lasts. The account's
    // own name comes last, so that its hold has only just begun below.
    for (const std::string name : {"nobody-here", "nobody@example.org", "holder"}) {
        std::vector<int> statuses;
        std::string retryAfter;
        for (int i = 0; i < 3; ++i) {
            const auto reply = signIn(server, name, "wrong-pass-0");
            statuses.push_back(reply.status);
            retryAfter = reply.retryAfter;
        }
        EXPECT_EQ(statuses, (std::vector<int>{401, 401, 429})) << name;
        EXPECT_EQ(retryAfter, "1") << name;
    }
    // Held, the right password does not get through either, by the name or by the address: they
    // are one account.
    for (const std::string name : {"holder", "holder@example.com", "HOLDER@example.com"}) {
        const auto held = signIn(server, name, "holder-pass-1");
        EXPECT_EQ(held.status, 429) << name;
        EXPECT_FALSE(held.retryAfter.empty()) << name;
    }

    // Once the hold is over, the next failure holds the account again, twice as long.
    const auto again = askUntil([&] { return signIn(server, "holder@example.com", "wrong-pass-0"); },
                                [](const ServerReply& r) { return r.status != 429 || r.retryAfter == "2"; });
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.retryAfter, "2");
    // The right password after the hold clears the count: a wrong one is a plain failure again.
    const auto passed = askUntil([&] { return signIn(server, "holder", "holder-pass-1"); },
                                 [](const ServerReply& r) { return r.status != 429; });
    EXPECT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(signIn(server, "holder", "wrong-pass-0").status, 401);
}

// A guesser shuts out its own hosts only: the owner signs in from elsewhere, and a name and its
// address count as one account, so that they do not give twice the guesses.
TEST(ServiceAccountsTest, AGuessersHoldsShutOutItsOwnHostsAndNeverTheAccountsOwner) {
    TestServerOptions options;
    options.signInFailuresPerAccount = 3;
    options.signInHoldSeconds = 600;
    options.extraArguments = {QStringLiteral("--loopback-addresses-apart")};
    TestServer server(options);
    server.createUser(QStringLiteral("target"), QStringLiteral("target-pass-1"));
    server.createUser(QStringLiteral("bystander"), QStringLiteral("bystander-pass-1"));
    struct Attempt {
        const char* from;
        const char* name;
        const char* password;
        int status;
    };
    const std::vector<Attempt> attempts = {
        // One guesser by the name, another by the address: each is held at its third failure.
        {"127.0.0.2", "target", "wrong-pass-0", 401},
        {"127.0.0.2", "target", "wrong-pass-0", 401},
        {"127.0.0.2", "target", "wrong-pass-0", 429},
        {"127.0.0.3", "target@example.com", "wrong-pass-0", 401},
        {"127.0.0.3", "target@example.com", "wrong-pass-0", 401},
        {"127.0.0.3", "target@example.com", "wrong-pass-0", 429},
        // A third mixes the two: still three guesses.
        {"127.0.0.4", "target", "wrong-pass-0", 401},
        {"127.0.0.4", "TARGET@example.com", "wrong-pass-0", 401},
        {"127.0.0.4", "target", "wrong-pass-0", 429},
        // The guessers' hosts stay held for the account, whatever the password.
        {"127.0.0.2", "target", "target-pass-1", 429},
        {"127.0.0.3", "target@example.com", "target-pass-1", 429},
        {"127.0.0.4", "target@example.com", "target-pass-1", 429},
        // The owner, from a host without failures, signs in both ways.
        {"127.0.0.5", "target", "target-pass-1", 200},
        {"127.0.0.6", "target@example.com", "target-pass-1", 200},
        // A held host still signs in to another account.
        {"127.0.0.2", "bystander", "bystander-pass-1", 200},
    };
    for (const auto& a : attempts)
        EXPECT_EQ(signInFrom(server, a.from, a.name, a.password).status, a.status)
            << a.from << " " << a.name << " " << a.password;
}

// A guess checked while another one, under way beside it, holds the account is held too, even
// with the right password: the guesses sent together all pass the first look before any of them
// is counted. One hash at a time orders the two: the wrong one first, then the right one, which
// took its first look while the wrong one was being checked.
TEST(ServiceAccountsTest, TheRightPasswordCheckedOnceAGuessBesideItHeldTheAccountIsHeld) {
    TestServerOptions options;
    options.signInFailuresPerAccount = 4;
    options.signInHoldSeconds = 600;
    // A sign-in's hash at its real cost, far longer than the pause between the two guesses.
    options.lightHashing = false;
    options.extraArguments = {QStringLiteral("--password-hashes-at-once"), QStringLiteral("1")};
    TestServer server(options);
    server.createUser(QStringLiteral("target"), QStringLiteral("target-pass-1"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn(server, "target", "wrong-pass-" + std::to_string(i)).status, 401);
    std::vector<std::unique_ptr<RawConnection>> guesses;
    for (const std::string password : {"wrong-pass-3", "target-pass-1"}) {
        if (!guesses.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string body = json{{"username", "target"}, {"password", password}}.dump();
        guesses.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(guesses.back()->send(
            "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    EXPECT_EQ(guesses[0]->reply().status, 429);
    EXPECT_EQ(guesses[1]->reply().status, 429) << "the right password got through the hold";
    EXPECT_EQ(signIn(server, "target", "target-pass-1").status, 429);
}

// Every loopback address is one host: a guesser does not get a new allowance from each address of
// 127.0.0.0/8, for sign-ins or for account mails.
TEST(ServiceAccountsTest, FailuresFromOneHostHoldItForEveryNameAndAccountMailsAreFewPerHost) {
    TestServerOptions options;
    options.signInFailuresPerAddress = 4;
    options.signUpsPerAddress = 2;
    TestServer server(options);
    server.createUser(QStringLiteral("walker"), QStringLiteral("walker-pass-1"));
    const std::vector<std::pair<const char*, const char*>> guesses = {
        {"127.0.0.1", "anna"}, {"127.0.0.2", "bob"}, {"127.0.0.3", "carl"}};
    for (const auto& [from, name] : guesses)
        EXPECT_EQ(signInFrom(server, from, name, "wrong-pass-0").status, 401) << name;
    EXPECT_EQ(signInFrom(server, "127.0.0.4", "dora", "wrong-pass-0").status, 429);
    for (const char* from : {"127.0.0.1", "127.0.0.5", "127.255.255.254"}) {
        const auto held = signInFrom(server, from, "walker", "walker-pass-1");
        EXPECT_EQ(held.status, 429) << from;
        EXPECT_FALSE(held.retryAfter.empty()) << from;
    }

    struct Mail {
        const char* from;
        const char* path;
        const char* body;
    };
    const std::vector<Mail> mails = {
        {"127.0.0.1", "auth/signup", R"({"email":"one@example.org","deepLinkSupport":false})"},
        {"127.0.0.7", "auth/resend-verification", R"({"email":"one@example.org","deepLinkSupport":false})"},
        {"127.0.0.8", "auth/signup", R"({"email":"two@example.org","deepLinkSupport":false})"},
        {"127.0.0.9", "auth/forgot-password", R"({"email":"walker@example.com","deepLinkSupport":false})"},
    };
    std::vector<int> statuses;
    for (const auto& m : mails) statuses.push_back(postFrom(server, m.from, m.path, m.body).status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429}));
    EXPECT_EQ(server.mails().size(), 2);
}

// What the service writes is its user's alone; the seed passwords never go on the command line.
// Behind a balancer every request comes from the balancer's address: only a balancer named as
// trusted is believed about the client it forwards, and only as far as trusted hops reach.
TEST(ServiceAccountsTest, ATrustedBalancersForwardedClientIsTheHostAndNobodyElseIsBelieved) {
    using server::TrustedProxies;
    const TrustedProxies proxies({"10.0.0.1", "127.0.0.2", "2001:db8::5"});
    struct Chain {
        const char* remote;
        std::vector<std::string> forwardedFor;
        const char* client;
    };
    const std::vector<Chain> chains = {
        {"192.0.2.1", {"203.0.113.7"}, "192.0.2.1"},  // not a balancer: its header is the client's say
        {"10.0.0.1", {}, "10.0.0.1"},
        {"10.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        // What the client wrote itself stands left of what the balancer appended.
        {"10.0.0.1", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
        {"10.0.0.1", {"198.51.100.1", "203.0.113.7 ,\t127.0.0.2"}, "203.0.113.7"},
        {"10.0.0.1", {"127.0.0.2"}, "127.0.0.2"},
        {"10.0.0.1", {"203.0.113.7, unknown"}, "10.0.0.1"},
        {"10.0.0.1", {""}, "10.0.0.1"},
        {"::ffff:10.0.0.1", {"2001:db8::9"}, "2001:db8::9"},
        {"2001:db8:0::5", {"203.0.113.7, 2001:db8::5"}, "203.0.113.7"},
    };
    for (const auto& c : chains)
        EXPECT_EQ(proxies.clientOf(c.remote, c.forwardedFor), c.client) << c.remote << " " << c.forwardedFor.size();
    EXPECT_FALSE(TrustedProxies().trusts("127.0.0.1"));
    EXPECT_THROW(TrustedProxies({"balancer.example.com"}), std::invalid_argument);

    TestServerOptions options;
    options.signInFailuresPerAddress = 3;
    options.extraArguments = {QStringLiteral("--loopback-addresses-apart"), QStringLiteral("--trusted-proxy"),
                              QStringLiteral("127.0.0.2"), QStringLiteral("--trusted-proxy"),
                              QStringLiteral("127.0.0.5")};
    TestServer server(options);
    struct Attempt {
        const char* from;
        const char* forwardedFor;
        const char* name;
        int status;
    };
    const std::vector<Attempt> attempts = {
        // A guesser behind the balancer is held...
        {"127.0.0.2", "203.0.113.7", "anna", 401},
        {"127.0.0.2", "203.0.113.7", "bob", 401},
        {"127.0.0.2", "203.0.113.7", "carl", 429},
        // ...and another client through the same balancer is not.
        {"127.0.0.2", "203.0.113.8", "dora", 401},
        // The held guesser naming another address first, or reaching us through two balancers.
        {"127.0.0.2", "198.51.100.1, 203.0.113.7", "erik", 429},
        {"127.0.0.5", "203.0.113.7, 127.0.0.2", "fay", 429},
        // A host that is no balancer is counted as itself, whatever it says it forwards.
        {"127.0.0.3", "198.51.100.1", "gus", 401},
        {"127.0.0.3", "198.51.100.2", "hal", 401},
        {"127.0.0.3", "198.51.100.3", "ida", 429},
    };
    for (const auto& a : attempts)
        EXPECT_EQ(
            postFrom(server, a.from, "auth/login", json{{"username", a.name}, {"password", "wrong-pass-0"}}.dump(),
                     std::string("X-Forwarded-For: ") + a.forwardedFor + "\r\n")
                .status,
            a.status)
            << a.from << " " << a.forwardedFor << " " << a.name;
}

TEST(ServiceAccountsTest, TheDataFolderIsTheServiceUsersAloneAndPasswordsStayOffTheCommandLine) {
    QTemporaryDir secrets;
    ASSERT_TRUE(secrets.isValid());
    const QString passwordFile = secrets.filePath(QStringLiteral("admin-password"));
    {
        QFile file(passwordFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("from-a-file-pass\n");
    }
    TestServerOptions options;
    options.extraArguments = {QStringLiteral("--admin-password-file"), passwordFile};
    TestServer server(options);
    const auto administrator = server.signIn(QStringLiteral("admin"), QStringLiteral("from-a-file-pass"));
    ASSERT_EQ(server
                  .request("POST", "users", administrator.token,
                           R"({"username":"owner","email":"owner@example.com","password":"owner-pass-1"})")
                  .status,
              200);
    const auto owner = server.signIn(QStringLiteral("owner"), QStringLiteral("owner-pass-1"));
    const auto id = server.createSpreadsheet(owner);
    ASSERT_EQ(server.upload("media/spreadsheet/" + std::to_string(id), owner.token, "some bytes").status, 201);
    ASSERT_EQ(
        server.request("POST", "auth/forgot-password", {}, R"({"email":"owner@example.com","deepLinkSupport":false})")
            .status,
        200);

    const QString data = server.dataDir() + QStringLiteral("/service");
    int files = 0;
    QDirIterator it(data, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    QStringList seen;
    for (QString path = data; !path.isEmpty(); path = it.hasNext() ? it.next() : QString()) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        EXPECT_EQ(info.st_mode & 077, 0u) << path.toStdString() << " has mode " << std::oct << (info.st_mode & 0777);
        seen << QFileInfo(path).fileName();
        ++files;
    }
    // The database's own files are there when it is SQLite; PostgreSQL keeps them in its server.
    const bool sqlite = server.database() == TestDatabase::sqlite;
    for (const char* name : {"gridlark.db", "gridlark.db-wal"})
        EXPECT_EQ(seen.contains(QString::fromLatin1(name)), sqlite) << name;
    for (const char* name : {"media", "mail"}) EXPECT_TRUE(seen.contains(QString::fromLatin1(name))) << name;
    EXPECT_GE(files, sqlite ? 8 : 6);

    // A password given on the command line is refused before anything starts.
    QTemporaryDir other;
    for (const char* option : {"--admin-password", "--demo-password"}) {
        QProcess refused;
        refused.start(testServerProgram(), {QStringLiteral("--data"), other.filePath(QStringLiteral("data")),
                                            QString::fromLatin1(option), QStringLiteral("shown-to-all-pass")});
        ASSERT_TRUE(refused.waitForFinished(60000));
        EXPECT_EQ(refused.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(refused.exitCode(), 2) << option;
        EXPECT_TRUE(QString::fromUtf8(refused.readAllStandardError()).contains(QStringLiteral("_PASSWORD"))) << option;
        EXPECT_FALSE(QFileInfo::exists(other.filePath(QStringLiteral("data")))) << option;
    }
}

}  // namespace
}  // namespace gridlark::test
