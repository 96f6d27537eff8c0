/*
 * Starts gridlark-testserver as a child process with its own temporary folder, and gives tests the
 * means to call it, upset it and read what it left behind. The constructor settles the database
 * and ends in start(), which turns the options into arguments and returns once the health check
 * answers 200. Helpers such as signIn() and createUser() go through request(), which opens a new
 * connection for each call. Replies come back as values for the test to judge, while helpers that
 * need one particular status throw when they get another. The process can be killed and started
 * again on the same folder and database, so a test can see what survives.
 */
#include "support/test_server.h"

#include "support/postgres_server.h"

#include "store/async/async_store.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace gridlark::test {

namespace {

// Marked noreturn so that a function such as defaultTestDatabase() may end in this call without
// returning a value.
[[noreturn]] void broken(const std::string& what) { throw std::runtime_error("test server: " + what); }

// A plain client of the service, over HTTPS when it serves HTTPS, trusting the authority given.
std::unique_ptr<httplib::Client> serverClient(const std::string& origin, const QString& authority) {
    auto client = std::make_unique<httplib::Client>(origin);
    // The library's own 5 seconds is less than a debug service on a loaded machine may take to
    // refuse a large upload: a late answer must not read as no answer.
    client->set_read_timeout(120, 0);
    if (!authority.isEmpty()) client->set_ca_cert_path(authority.toStdString().c_str());
    return client;
}

// The demo seed's pictures of this test program's services: drawn by the first service that seeds
// the demo, read back by the others (gridlark-testserver --seed-pictures); gone with the program.
QString seedPicturesFolder() {
    static const QTemporaryDir folder;
    return folder.path();
}

}  // namespace

// Unset or empty means SQLite. Any other spelling than the two names throws, so a typing error
// cannot quietly run the tests on the wrong database.
TestDatabase defaultTestDatabase() {
    const QByteArray chosen = qgetenv("GRIDLARK_TEST_DATABASE");
    if (chosen.isEmpty() || chosen == "sqlite") return TestDatabase::sqlite;
    if (chosen == "postgresql") return TestDatabase::postgresql;
    broken("GRIDLARK_TEST_DATABASE is sqlite or postgresql, not " + chosen.toStdString());
}

// The path is fixed at compile time: the macro has to be a string literal, since QStringLiteral
// takes nothing else.
QString testServerProgram() { return QStringLiteral(GRIDLARK_TESTSERVER_PATH); }

// Gives the same spellings that defaultTestDatabase() accepts.
const char* testDatabaseName(TestDatabase database) {
    return database == TestDatabase::sqlite ? "sqlite" : "postgresql";
}

// start() comes last because it reads database_, databaseUrl_ and the folder. If it throws,
// ~TestServer() does not run, and cleaning up is left to the destructors of the members.
TestServer::TestServer(TestServerOptions options) : options_(std::move(options)) {
    if (!data_.isValid()) broken("no temporary folder");
    database_ = options_.database.value_or(defaultTestDatabase());
    // A shared database wins over the kind chosen above. It belongs to whoever passed it:
    // postgres_ stays empty, so nothing is dropped when this object goes.
    if (!options_.sharedDatabase.empty()) {
        databaseUrl_ = options_.sharedDatabase;
    } else if (database_ == TestDatabase::postgresql) {
        // Owned by this object, so the database outlasts restarts of the service and is dropped
        // with the TestServer.
        postgres_ = std::make_unique<PostgresDatabase>();
        databaseUrl_ = postgres_->url();
    } else {
        databaseUrl_ = "sqlite:" + (serviceFolder() + QStringLiteral("/gridlark.db")).toStdString();
    }
    start();
}

// Stopping here, before the members are destroyed, ends the service while its folder and database
// still exist.
TestServer::~TestServer() { stop(); }

// Empty for SQLite and also for a shared database, even a PostgreSQL one, because only a database
// made here has a name to give.
std::string TestServer::postgresDatabase() const { return postgres_ ? postgres_->name() : std::string(); }

// Only the service's data can be shared between servers. The port file and the log stay in data_,
// so two servers on one folder do not overwrite each other's port.
QString TestServer::serviceFolder() const {
    return options_.sharedFolder.isEmpty() ? data_.filePath(QStringLiteral("service")) : options_.sharedFolder;
}

void TestServer::start() {
    const QString portFile = data_.filePath(QStringLiteral("port"));
    // After a restart the old file would still hold the previous port, and the loop below would
    // ask there instead of waiting for the new one.
    QFile::remove(portFile);
    process_ = std::make_unique<QProcess>();
    QStringList args{QStringLiteral("--data"),
                     serviceFolder(),
                     QStringLiteral("--port-file"),
                     portFile,
                     QStringLiteral("--seed"),
                     QString::fromStdString(options_.seed),
                     QStringLiteral("--exit-with-parent")};
    if (options_.lightHashing) args << QStringLiteral("--light-password-hashing");
    // SQLite in the data folder is the service's own default: named only when it is not that.
    if (database_ == TestDatabase::postgresql || !options_.sharedDatabase.empty())
        args << QStringLiteral("--database") << QString::fromStdString(databaseUrl_);
    if (options_.seed == "demo") args << QStringLiteral("--seed-pictures") << seedPicturesFolder();
    if (options_.faultInjection) args << QStringLiteral("--fault-injection");
    // Zero means not set: the option is left out and the service keeps its own value. The sign-in
    // limits below are passed whatever their value.
    if (options_.largeRows > 0) args << QStringLiteral("--large-rows") << QString::number(options_.largeRows);
    if (options_.changeLogLimit > 0)
        args << QStringLiteral("--change-log-limit") << QString::number(options_.changeLogLimit);
    args << QStringLiteral("--sign-in-failures-per-account") << QString::number(options_.signInFailuresPerAccount)
         << QStringLiteral("--sign-in-failures-per-address") << QString::number(options_.signInFailuresPerAddress)
         << QStringLiteral("--sign-in-hold-seconds") << QString::number(options_.signInHoldSeconds)
         << QStringLiteral("--sign-ups-per-address") << QString::number(options_.signUpsPerAddress);
    if (!options_.tlsCertificate.isEmpty())
        args << QStringLiteral("--tls-certificate") << options_.tlsCertificate << QStringLiteral("--tls-key")
             << options_.tlsKey;
    args << options_.extraArguments;
    // The seed passwords go through the environment, never the command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Inserting replaces a value inherited from the developer's shell, so the seeded accounts
    // match the constants the tests sign in with.
    env.insert(QStringLiteral("GRIDLARK_ADMIN_PASSWORD"), kAdminPassword);
    env.insert(QStringLiteral("GRIDLARK_DEMO_PASSWORD"), kDemoPassword);
    process_->setProcessEnvironment(env);
    // Appending keeps the output of earlier runs across killAndRestart(). Both channels share the
    // file, so log() shows errors among the ordinary lines.
    process_->setStandardOutputFile(data_.filePath(QStringLiteral("service.log")), QIODevice::Append);
    process_->setStandardErrorFile(data_.filePath(QStringLiteral("service.log")), QIODevice::Append);
    process_->start(testServerProgram(), args);
    if (!process_->waitForStarted(10000)) broken("gridlark-testserver did not start");
    // The wait of 20 ms in each round sets the pace, which makes about 3000 rounds at most within
    // the 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            // A file that is still empty reads as 0, which the check below rejects, so the next
            // round reads it again.
            port_ = file.readAll().trimmed().toInt();
            // A written port is not enough: the service counts as started once it answers. A
            // refused connection gives an empty reply here, not an exception, so the loop goes on.
            if (port_ > 0 && request("GET", "status/health").status == 200) return;
        }
        // Waiting on the process itself (not a sleep) is what tells this loop, which runs no event
        // loop, that it ended: a refused option is reported at once, with its message.
        if (process_->state() == QProcess::NotRunning || process_->waitForFinished(20))
            broken("gridlark-testserver ended: " + log().toStdString());
    }
    broken("gridlark-testserver did not answer");
}

// Asks first and forces after 10 seconds, so the service can shut down in order. Without a process
// it does nothing, which makes it harmless after kill() or a second stop(). Folder and database
// stay.
void TestServer::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

// Ends the service without letting it finish anything, as a crash would. Waiting for the end
// matters to killAndRestart(): the new process must not meet the old one on the same data.
void TestServer::kill() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_.reset();
}

// The options, folder and database stay the same, but port_ is read anew, so an address a test
// kept from before may no longer be right.
void TestServer::killAndRestart() {
    kill();
    start();
}

// An HTTP error is an ordinary reply with its status; no answer at all gives an empty ServerReply.
// The body is ignored for GET.
ServerReply TestServer::request(const std::string& method, const std::string& path, const QString& token,
                                const std::string& body, const std::map<std::string, std::string>& headers) const {
    const auto connection = serverClient(origin().toStdString(), options_.tlsAuthority);
    httplib::Client& client = *connection;
    httplib::Headers all;
    if (!token.isEmpty()) all.emplace("Authorization", "Bearer " + token.toStdString());
    // The header collection allows duplicates, so an Authorization given here is added beside the
    // token's and does not replace it.
    for (const auto& [k, v] : headers) all.emplace(k, v);
    // "users" becomes "/v1/users", while a path with a leading slash, such as "/__faults", is sent
    // as it stands.
    const std::string target = path.rfind('/', 0) == 0 ? path : "/v1/" + path;
    // Has to come before the chain below, whose last branch would send any unknown method as
    // DELETE.
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
        broken("unknown method " + method);
    httplib::Result result = method == "GET"    ? client.Get(target.c_str(), all)
                             : method == "POST" ? client.Post(target.c_str(), all, body, "application/json")
                             : method == "PUT"  ? client.Put(target.c_str(), all, body, "application/json")
                                                : client.Delete(target.c_str(), all, body, "application/json");
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Retry-After")};
}

// Sends the bytes as one multipart part named "file". Unlike request() it always puts "/v1/" in
// front, so the path must not begin with a slash.
ServerReply TestServer::upload(const std::string& path, const QString& token, const std::string& bytes,
                               const std::string& fileName) const {
    const auto connection = serverClient(origin().toStdString(), options_.tlsAuthority);
    httplib::Client& client = *connection;
    httplib::Headers all;
    if (!token.isEmpty()) all.emplace("Authorization", "Bearer " + token.toStdString());
    httplib::MultipartFormDataItems items{{"file", bytes, fileName, "application/octet-stream"}};
    auto result = client.Post(("/v1/" + path).c_str(), all, items);
    if (!result) return {};
    return {result->status, result->body, result->get_header_value("Retry-After")};
}

// The login reply is not asked for the user's id, so userId is left unset here; createUser() fills
// it in.
ServerSession TestServer::signIn(const QString& username, const QString& password) const {
    const nlohmann::json body{{"username", username.toStdString()}, {"password", password.toStdString()}};
    const auto reply = request("POST", "auth/login", {}, body.dump());
    if (reply.status != 200)
        broken("sign-in of " + username.toStdString() + " answered " + std::to_string(reply.status));
    const auto json = nlohmann::json::parse(reply.body);
    ServerSession session;
    session.username = QString::fromStdString(json.at("username").get<std::string>());
    session.email = QString::fromStdString(json.at("email").get<std::string>());
    session.token = QString::fromStdString(json.at("token").get<std::string>());
    session.password = password;
    return session;
}

// Creates the account with the administrator's token, then signs in as the new user, so the
// session returned carries that user's own rights. The id comes from the creation reply.
ServerSession TestServer::createUser(const QString& username, const QString& password) {
    const auto administrator = admin();
    const nlohmann::json body{{"username", username.toStdString()},
                              {"email", username.toStdString() + "@example.com"},
                              {"password", password.toStdString()}};
    const auto reply = request("POST", "users", administrator.token, body.dump());
    if (reply.status != 200) broken("user creation answered " + std::to_string(reply.status) + " " + reply.body);
    auto session = signIn(username, password);
    session.userId = nlohmann::json::parse(reply.body).at("id").get<qint64>();
    return session;
}

// The sheet belongs to the session whose token is sent. Success is 201 here, where user creation
// answers 200.
qint64 TestServer::createSpreadsheet(const ServerSession& owner, const QString& name) {
    const nlohmann::json body{{"name", name.toStdString()}, {"description", ""}, {"language", "en"}};
    const auto reply = request("POST", "spreadsheets", owner.token, body.dump());
    if (reply.status != 201) broken("spreadsheet creation answered " + std::to_string(reply.status));
    return nlohmann::json::parse(reply.body).at("id").get<qint64>();
}

QString TestServer::dataChecksum(const ServerSession& session, qint64 spreadsheetId) const {
    const auto reply = request("GET", "spreadsheets/" + std::to_string(spreadsheetId), session.token);
    if (reply.status != 200) broken("spreadsheet read answered " + std::to_string(reply.status));
    return dataChecksumOf(reply.body);
}

// Computes the checksum from the service's reply with the client's own SheetCache function, so a
// test can compare both sides. That works only if the revision texts match the client's to the
// character.
QString dataChecksumOf(const std::string& dto) {
    const auto json = nlohmann::json::parse(dto);
    QList<QPair<QString, std::optional<QString>>> entries;
    for (const auto& sheet : json.at("sheets")) {
        // The revision text the client keeps: milliseconds, then microseconds when not zero.
        QString time = QString::fromStdString(sheet.at("updatedAt").get<std::string>());
        // The first 23 characters reach to the milliseconds. A time ending in "T10:20:30.123456Z"
        // becomes " 10:20:30.123" and gets "456" and "Z" back, giving " 10:20:30.123456Z"; with
        // "123000" it stays " 10:20:30.123Z". The cut counts on six fraction digits.
        QString revision = time.left(23).replace(QLatin1Char('T'), QLatin1Char(' '));
        const QString micro = time.mid(23, 3);
        if (!micro.isEmpty() && micro != QStringLiteral("000")) revision += micro;
        entries.append({QString::fromStdString(sheet.at("name").get<std::string>()), revision + QLatin1Char('Z')});
    }
    return SheetCache::sheetsChecksumOf(entries);
}

// Goes to a path outside "/v1/" and without a token. The option faultInjection is what passes
// --fault-injection to the service; an answer other than 204 throws.
void TestServer::injectFault(const std::string& method, const std::string& pathPattern, int count, int status,
                             int delayMs, const std::string& drop) {
    nlohmann::json body{
        {"method", method}, {"path", pathPattern}, {"count", count}, {"status", status}, {"delayMs", delayMs}};
    // Left out when empty, so the service sees no "drop" field at all.
    if (!drop.empty()) body["drop"] = drop;
    const auto reply = request("POST", "/__faults", {}, body.dump());
    if (reply.status != 204) broken("fault injection answered " + std::to_string(reply.status));
}

// The reply is ignored, so unlike injectFault() this does not throw when the service is gone.
void TestServer::clearFaults() { request("DELETE", "/__faults"); }

// Texts come in the order of their file names. A missing folder gives an empty list, so no mail
// yet is not an error, and servers with a shared folder read the same mails.
QStringList TestServer::mails() const {
    QDir dir(serviceFolder() + QStringLiteral("/mail"));
    QStringList texts;
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly)) texts << QString::fromUtf8(file.readAll());
    }
    return texts;
}

// Covers each run since this object was made, not just the current one; empty when the file cannot
// be opened.
QString TestServer::log() const {
    QFile file(data_.filePath(QStringLiteral("service.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace gridlark::test
