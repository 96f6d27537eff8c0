// The application's own client against the service over HTTPS: a queue pass and a delta read go
// through a certificate signed by an authority the client was told to trust, and a certificate it
// does not trust stops the first call with a handshake error. The authorities are made by the
// test with the openssl tool.
#include "sync/live_fixture.h"

#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/back/impl/cloud/user_spreadsheets_service.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

namespace gridlark::test {
namespace service_https_test {

bool openssl(const QString& folder, const QStringList& arguments) {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "openssl " << arguments.join(QLatin1Char(' ')).toStdString() << ": "
                      << process.readAll().toStdString();
        return false;
    }
    return true;
}

// An authority ("authority.pem") and the service's certificate for 127.0.0.1 and localhost it
// signed ("service.pem", key "service.key"), in `folder`.
bool makeAuthority(const QString& folder) {
    QFile extensions(folder + QStringLiteral("/service.ext"));
    if (!extensions.open(QIODevice::WriteOnly)) return false;
    extensions.write(
        "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    extensions.close();
    const QStringList curve = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
    return openssl(folder,
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + curve +
                       QStringList{QStringLiteral("-keyout"), QStringLiteral("authority.key"), QStringLiteral("-out"),
                                   QStringLiteral("authority.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                   QStringLiteral("-subj"), QStringLiteral("/CN=Gridlark test authority")}) &&
           openssl(folder, QStringList{QStringLiteral("req")} + curve +
                               QStringList{QStringLiteral("-keyout"), QStringLiteral("service.key"),
                                           QStringLiteral("-out"), QStringLiteral("service.csr"),
                                           QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}) &&
           openssl(folder,
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    QStringLiteral("service.csr"), QStringLiteral("-CA"), QStringLiteral("authority.pem"),
                    QStringLiteral("-CAkey"), QStringLiteral("authority.key"), QStringLiteral("-CAcreateserial"),
                    QStringLiteral("-out"), QStringLiteral("service.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), QStringLiteral("service.ext")});
}

class ServiceHttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        trusted_ = new QTemporaryDir;
        untrusted_ = new QTemporaryDir;
        made_ = makeAuthority(trusted_->path()) && makeAuthority(untrusted_->path());
    }
    static void TearDownTestSuite() {
        delete trusted_;
        delete untrusted_;
        trusted_ = untrusted_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(made_);
        saved_ = QSslConfiguration::defaultConfiguration();
        // The client trusts this one authority beside the system's: a test-only configuration of
        // the process, the application's code unchanged.
        QSslConfiguration trusting = saved_;
        trusting.addCaCertificates(QSslCertificate::fromPath(trusted_->filePath(QStringLiteral("authority.pem"))));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    void TearDown() override {
        for (auto& client : clients_)
            if (client->front && client->front->asyncStoreForTests()) client->front->asyncStoreForTests()->stop();
        clients_.clear();
        QSslConfiguration::setDefaultConfiguration(saved_);
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }

    // A service over HTTPS with the certificate of that folder's authority; the fixture's plain
    // client trusts it.
    static TestServerOptions httpsOptions(const QTemporaryDir& folder) {
        TestServerOptions options;
        options.tlsCertificate = folder.filePath(QStringLiteral("service.pem"));
        options.tlsKey = folder.filePath(QStringLiteral("service.key"));
        options.tlsAuthority = folder.filePath(QStringLiteral("authority.pem"));
        return options;
    }

    static void pointClientAt(const TestServer& server) {
        ASSERT_TRUE(server.origin().startsWith(QStringLiteral("https://")));
        Preferences::setString(UrlService::kAddressSetting, server.origin());
        UrlService::_instance().resetForTests();
    }

    static std::shared_ptr<CloudAccount> accountOf(const ServerSession& session) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(session.token, session.username, session.email, QStringLiteral("ROLE_USER"));
        return std::make_shared<CloudAccount>(session.email, sign);
    }

    // The firms spreadsheet of `owner`, written through the service's HTTPS port.
    static qint64 firmsOf(TestServer& server, const ServerSession& owner) {
        const qint64 spreadsheetId = server.createSpreadsheet(owner, QStringLiteral("Firms"));
        const QDir source(fixturePath(QStringLiteral("rowwrites/firms")));
        auto rowsOf = [&](const QString& name) {
            QFile file(source.filePath(QStringLiteral("_SHEET_") + name));
            file.open(QIODevice::ReadOnly);
            nlohmann::json rows = nlohmann::json::array();
            for (const QStringList& row : parseSheetGrid(file.readAll())) {
                nlohmann::json cells = nlohmann::json::array();
                for (const QString& cell : row) cells.push_back(cell.toStdString());
                rows.push_back(cells);
            }
            return rows;
        };
        const auto infos = nlohmann::json::parse(
            server.request("GET", "spreadsheets/" + std::to_string(spreadsheetId), owner.token).body);
        qint64 metadatasId = 0;
        for (const auto& entry : infos.at("sheets"))
            if (entry.at("name") == "_METADATAS") metadatasId = entry.at("id").get<qint64>();
        nlohmann::json operations = nlohmann::json::array();
        for (const QString& sheet : kFirmsSheets)
            operations.push_back({{"type", "CREATE_SHEET"},
                                  {"sheetId", 0},
                                  {"spreadsheetId", spreadsheetId},
                                  {"sheetName", sheet.toStdString()}});
        operations.push_back(
            {{"type", "APPEND_ROWS"}, {"sheetId", metadatasId}, {"rows", rowsOf(QStringLiteral("META_DATAS"))}});
        for (const QString& sheet : kFirmsSheets)
            operations.push_back(
                {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", sheet.toStdString()}, {"rows", rowsOf(sheet)}});
        const auto reply =
            server.request("POST", "sheets/batchUpdate", owner.token, nlohmann::json{{"operations", operations}}.dump(),
                           {{"Gridlark-Data-Checksum", server.dataChecksum(owner, spreadsheetId).toStdString()}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return spreadsheetId;
    }

    LiveClient& openClient(const ServerSession& owner, qint64 spreadsheetId) {
        auto client = std::make_shared<LiveClient>();
        client->global->online = true;
        client->global->account = accountOf(owner);
        client->back = std::make_shared<CloudBackStore>(client->global);
        client->back->callTimeout = std::chrono::seconds(30);
        client->files = std::make_shared<WebFilesStore>();
        client->front = std::make_shared<FrontStore>(client->back);
        client->front->loadSheet(FileItem{QString::number(spreadsheetId)}, client->files);
        waitTask(client->front->checkAndRefresh(), std::chrono::seconds(30));
        waitTask(client->store().waitForStoreCachesAvailable());
        clients_.push_back(client);
        return *client;
    }

    static inline QTemporaryDir* trusted_ = nullptr;
    static inline QTemporaryDir* untrusted_ = nullptr;
    static inline bool made_ = false;
    QSslConfiguration saved_;
    std::vector<std::shared_ptr<LiveClient>> clients_;
};

TEST_F(ServiceHttpsTest, AQueuePassAndADeltaReadGoOverHttps) {
    TestServer server(httpsOptions(*trusted_));
    pointClientAt(server);
    const auto owner = server.createUser(QStringLiteral("owner"));
    const qint64 spreadsheetId = firmsOf(server, owner);
    LiveClient& writer = openClient(owner, spreadsheetId);
    LiveClient& reader = openClient(owner, spreadsheetId);

    // The reader's copy of the notes at their present version, read by the client's own call.
    qint64 notesId = 0;
    for (const auto& sheet :
         waitTask(UserSpreadsheetsService(accountOf(owner)).getSpreadsheetById(spreadsheetId)).sheets)
        if (sheet.name == QStringLiteral("NOTES")) notesId = sheet.id;
    ASSERT_GT(notesId, 0);
    SheetSyncService sync(accountOf(owner));
    SheetDeltaCache notes;
    notes.applyUpdatesAndConvertToMatrix(waitTask(sync.sync(std::nullopt, std::nullopt, notesId)));

    waitTask(discard(writer.store().createDatas(
        RowEdit::ofRow(QStringLiteral("CLIENTS"), texts({{"ID", "C9"}, {"NAME", "Chiffré & Cie"}})), {}, false)));
    waitTask(writer.store().modifyDatas(
        RowEdit::ofRow(QStringLiteral("NOTES"), texts({{"ID", "N1"}, {"TEXT", "sent over TLS"}}))));
    ASSERT_FALSE(writer.queue().isEmpty());
    writer.loopDrain();
    EXPECT_TRUE(writer.queue().isEmpty());
    EXPECT_FALSE(writer.store().errorState().error)
        << writer.store().errorState().message.value_or(QString()).toStdString();

    // A delta from the copy's version carries the change and ends where a full read does.
    const SheetDeltaDTO delta = waitTask(sync.sync(std::nullopt, notes.version(), notesId));
    EXPECT_FALSE(delta.isFullSync);
    notes.applyUpdatesAndConvertToMatrix(delta);
    EXPECT_EQ(notes.computeChecksum(), delta.checksum.value_or(QString()));
    SheetDeltaCache whole;
    whole.applyUpdatesAndConvertToMatrix(waitTask(sync.sync(std::nullopt, std::nullopt, notesId)));
    EXPECT_EQ(notes.matrix(), whole.matrix());
    ASSERT_FALSE(notes.matrix().isEmpty());
    EXPECT_TRUE(notes.matrix().first().contains(QStringLiteral("sent over TLS")));

    // The other client catches up, and both hold what the service holds.
    waitTask(reader.front->checkAndRefresh(), std::chrono::seconds(30));
    for (const QString& sheet : kFirmsSheets) EXPECT_EQ(reader.rows(sheet), writer.rows(sheet)) << sheet.toStdString();
    EXPECT_TRUE(reader.rows(QStringLiteral("CLIENTS")).contains(QStringLiteral("C9|Chiffré & Cie")));
}

TEST_F(ServiceHttpsTest, ACertificateTheClientDoesNotTrustStopsTheFirstCallWithAHandshakeError) {
    // Signed by an authority the fixture's plain client trusts, but not the application.
    TestServer server(httpsOptions(*untrusted_));
    pointClientAt(server);
    const auto owner = server.createUser(QStringLiteral("owner"));
    UserSpreadsheetsService catalogue(accountOf(owner));
    try {
        waitTask(catalogue.getUserSpreadsheets(std::nullopt));
        ADD_FAILURE() << "a certificate of an unknown authority was accepted";
    } catch (const SocketException& error) {
        EXPECT_EQ(error.kind, SocketException::Kind::handshake) << error.toString().toStdString();
        EXPECT_TRUE(error.toString().contains(QStringLiteral("certificate"), Qt::CaseInsensitive))
            << error.toString().toStdString();
    }
    // The service itself goes on serving the clients that trust it.
    EXPECT_EQ(server.request("GET", "status/health").status, 200);
}

}  // namespace
}  // namespace gridlark::test
