#pragma once
// The real local service for integration tests: gridlark-testserver started on a free loopback
// port with a fresh data folder (kept across restart()), its fault injection switched on, and a
// plain HTTP client to prepare data and inject faults. Stopped when the object goes.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace gridlark::test {

class PostgresDatabase;

enum class TestDatabase { sqlite, postgresql };

// The back end a TestServer gets unless its options choose: GRIDLARK_TEST_DATABASE ("sqlite", the
// default, or "postgresql"), so that one executable's cases run against either.
TestDatabase defaultTestDatabase();
const char* testDatabaseName(TestDatabase database);

// gridlark-testserver of this build, for a test that starts it with options of its own.
QString testServerProgram();

struct TestServerOptions {
    std::string seed = "users";  // "none", "users" (admin and demo) or "demo" (with the demo spreadsheet)
    bool faultInjection = true;
    int largeRows = 0;
    int changeLogLimit = 0;  // > 0: changes kept in each sheet's log
    // The suite signs in and up a lot from one address: limits that no test reaches by accident.
    // A test of the limits sets them low.
    int signInFailuresPerAccount = 1000;
    int signInFailuresPerAddress = 100000;
    int signInHoldSeconds = 30;
    int signUpsPerAddress = 100000;
    // The smallest password hash cost, so that accounts are made fast; a test of what happens while
    // a sign-in's hash runs takes the real cost.
    bool lightHashing = true;
    QStringList extraArguments = {};
    // HTTPS: the service's certificate and key (PEM files), and the authority (a PEM file) that
    // this fixture's own client trusts for it. Plain HTTP when empty.
    QString tlsCertificate = {};
    QString tlsKey = {};
    QString tlsAuthority = {};
    // SQLite in the data folder, or a fresh database of the executable's private PostgreSQL
    // (tests/support/postgres_server.h). Unset: defaultTestDatabase().
    std::optional<TestDatabase> database = {};
    // Another process of the same service: the database URL (databaseUrl()) and the data folder
    // (serviceFolder()) of a running TestServer, shared instead of fresh ones.
    std::string sharedDatabase = {};
    QString sharedFolder = {};
};

struct ServerReply {
    int status = 0;  // 0 when the connection failed
    std::string body;
    std::string retryAfter = {};  // the Retry-After header, when sent
};

// The sheets checksum a client holding every sheet of a spreadsheet at the revisions of `dto`
// (the body of GET spreadsheets/{id}) sends.
QString dataChecksumOf(const std::string& dto);

struct ServerSession {
    qint64 userId = 0;
    QString username;
    QString email;
    QString password;
    QString token;
};

class TestServer {
public:
    static inline const QString kAdminPassword = QStringLiteral("admin-test-password");
    static inline const QString kDemoPassword = QStringLiteral("demo-test-password");

    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    QString origin() const {
        return (options_.tlsCertificate.isEmpty() ? QStringLiteral("http://127.0.0.1:%1")
                                                  : QStringLiteral("https://127.0.0.1:%1"))
            .arg(port_.load());
    }
    QString dataDir() const { return data_.path(); }
    // The service's --data folder (media, mails, and the SQLite file).
    QString serviceFolder() const;
    TestDatabase database() const { return database_; }
    // Its --database: "sqlite:PATH" or a PostgreSQL URL without a password.
    std::string databaseUrl() const { return databaseUrl_; }
    // The name of its PostgreSQL database ("" on SQLite or on another server's database).
    std::string postgresDatabase() const;

    // One request to "/v1/<path>" (a path starting with "/" is sent as is). A JSON body gets
    // the JSON content type; `headers` are added.
    ServerReply request(const std::string& method, const std::string& path, const QString& token = {},
                        const std::string& body = {}, const std::map<std::string, std::string>& headers = {}) const;
    ServerReply upload(const std::string& path, const QString& token, const std::string& bytes,
                       const std::string& fileName = {}) const;

    ServerSession signIn(const QString& username, const QString& password) const;
    ServerSession admin() const { return signIn(QStringLiteral("admin"), kAdminPassword); }
    // A new account made by the administrator, signed in.
    ServerSession createUser(const QString& username, const QString& password = QStringLiteral("user-password-1"));
    // A new spreadsheet of `owner`; returns its id.
    qint64 createSpreadsheet(const ServerSession& owner, const QString& name = QStringLiteral("Test"));
    // The sheets checksum a client holding every sheet at its current revision sends.
    QString dataChecksum(const ServerSession& session, qint64 spreadsheetId) const;

    // The next `count` requests matching method ("*" for any) and path (a regular expression)
    // answer `status`, wait `delayMs` before being handled, or lose their connection before or
    // after being applied (`drop` "before" / "after").
    void injectFault(const std::string& method, const std::string& pathPattern, int count, int status, int delayMs = 0,
                     const std::string& drop = {});
    void clearFaults();

    // SIGKILL, then start again on the same data folder.
    void killAndRestart();
    // SIGKILL alone; start() brings it back.
    void kill();
    void start();
    void stop();
    // Texts of the mails written so far, oldest first.
    QStringList mails() const;
    // The service's log so far.
    QString log() const;

private:
    TestServerOptions options_;
    QTemporaryDir data_;
    TestDatabase database_ = TestDatabase::sqlite;
    std::unique_ptr<PostgresDatabase> postgres_;  // the fresh database of this service, dropped last
    std::string databaseUrl_;
    std::unique_ptr<QProcess> process_;
    std::atomic<int> port_{0};  // read by client threads while a restart changes it
    int users_ = 0;
};

}  // namespace gridlark::test
