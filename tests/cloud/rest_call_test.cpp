// Requests as the service receives them: address, headers, bodies, the one accepted status, and
// what a refused or failed request gives the caller.
#include "cloud_test_support.h"

#include "platform/json.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/rest_call.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <thread>

using namespace gridlark;
using namespace gridlark::test;

namespace rest_call_test {

struct OriginCase {
    int testMode;
    const char* setting;  // nullptr: no setting
    QString expected;
};

// Named by its fields: the default printer would read the struct's padding bytes.
void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << "test mode " << c.testMode << ", setting " << (c.setting ? c.setting : "(none)");
}

class OriginChoice : public ::testing::TestWithParam<OriginCase> {
protected:
    void TearDown() override {
        UrlService::_instance().setDefaultOrigin(UrlService::kLocalTestOrigin);
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }
};

TEST_P(OriginChoice, PlainHttpOnlyToThisMachineAndOnlyWhenNamedOrTesting) {
    const auto& c = GetParam();
    UrlService::_instance().setDefaultOrigin(c.testMode ? UrlService::kLocalTestOrigin : UrlService::kProductionOrigin);
    if (c.setting)
        Preferences::setString(UrlService::kAddressSetting, QString::fromUtf8(c.setting));
    else
        Preferences::remove(UrlService::kAddressSetting);
    UrlService::_instance().resetForTests();
    EXPECT_EQ(UrlService::_instance().getBaseUrl(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, OriginChoice,
    ::testing::Values(OriginCase{1, nullptr, UrlService::kLocalTestOrigin},
                      OriginCase{0, nullptr, UrlService::kProductionOrigin},
                      OriginCase{0, "http://127.0.0.1:9/", QStringLiteral("http://127.0.0.1:9")},
                      OriginCase{0, "http://localhost:5", QStringLiteral("http://localhost:5")},
                      OriginCase{0, "http://[::1]:7", QStringLiteral("http://[::1]:7")},
                      OriginCase{0, "https://data.example.org:8443", QStringLiteral("https://data.example.org:8443")},
                      // A token must never travel in clear to another machine.
                      OriginCase{0, "http://data.example.org", UrlService::kProductionOrigin},
                      OriginCase{1, "http://10.0.0.5:8421", UrlService::kLocalTestOrigin},
                      // Not a bare origin.
                      OriginCase{1, "https://data.example.org/api", UrlService::kLocalTestOrigin},
                      OriginCase{0, "https://user:pw@data.example.org", UrlService::kProductionOrigin},
                      OriginCase{0, "   ", UrlService::kProductionOrigin}));

TEST(UrlServiceTest, ARefusedSettingIsLoggedWithoutWhatItCarries) {
    for (const char* setting : {"https://ann:pa55word@data.example.org/x?key=pa55word", "ann:pa55word@data.example.org",
                                "http://ann:pa55word@data.example.org:8080", "data.example.org/pa55word"}) {
        SCOPED_TRACE(setting);
        Logger::clearForTests();
        Preferences::setString(UrlService::kAddressSetting, QString::fromUtf8(setting));
        UrlService::_instance().resetForTests();
        UrlService::_instance().getBaseUrl();
        int refusals = 0;
        for (const auto& line : Logger::debugMessages()) {
            EXPECT_FALSE(line.contains(QStringLiteral("pa55word"))) << line.toStdString();
            if (line.contains(QStringLiteral("Service address setting refused: "))) ++refusals;
        }
        EXPECT_EQ(refusals, 1);
    }
    Preferences::remove(UrlService::kAddressSetting);
    UrlService::_instance().resetForTests();
}

TEST(UrlServiceTest, ComposesFromTheOriginChosenAtTheFirstCall) {
    Preferences::setString(UrlService::kAddressSetting, QStringLiteral("http://127.0.0.1:9"));
    auto& urls = UrlService::_instance();
    urls.resetForTests();
    EXPECT_EQ(urls.getUrl(QStringLiteral("/spreadsheets")), QStringLiteral("http://127.0.0.1:9/v1/spreadsheets"));
    EXPECT_EQ(urls.getUrl(QStringLiteral("spreadsheets")), QStringLiteral("http://127.0.0.1:9/v1/spreadsheets"));
    EXPECT_EQ(urls.getUrl(QStringLiteral("//spreadsheets")), QStringLiteral("http://127.0.0.1:9/v1//spreadsheets"));
    EXPECT_EQ(urls.getUrl(QString()), QStringLiteral("http://127.0.0.1:9/v1/"));

    // Later changes of the setting do not move a running client.
    Preferences::setString(UrlService::kAddressSetting, QStringLiteral("http://127.0.0.1:10"));
    EXPECT_EQ(urls.getBaseUrl(), QStringLiteral("http://127.0.0.1:9"));
    Preferences::remove(UrlService::kAddressSetting);
    urls.resetForTests();
}

using RestCallTest = CloudTest;

TEST_F(RestCallTest, EachHeaderSetCarriesExactlyItsHeaders) {
    service.answerAll(200, "{}");
    struct Case {
        HeaderSet set;
        bool authorization;
        bool json;
    };
    const Case cases[] = {{HeaderSet::jsonWithToken, true, true},
                          {HeaderSet::tokenOnly, true, false},
                          {HeaderSet::jsonWithoutToken, false, true}};
    for (const auto& c : cases) {
        RestRequest request;
        request.path = QStringLiteral("/status/probe");
        request.headerSet = c.set;
        request.account = account;
        request.extraHeaders = {{"X-App-Version", "0.1"}, {"Gridlark-Data-Checksum", "abc"}};
        waitTask(RestCall::expect(request, 200));
    }
    const auto got = service.received();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].path, "/v1/status/probe");
        EXPECT_EQ(got[i].hasHeader("Authorization"), cases[i].authorization);
        if (cases[i].authorization) {
            EXPECT_EQ(got[i].header("Authorization"), "Bearer tok-123");
        }
        EXPECT_EQ(got[i].header("Content-Type") == "application/json", cases[i].json);
        EXPECT_EQ(got[i].header("X-App-Version"), "0.1");
        EXPECT_EQ(got[i].header("Gridlark-Data-Checksum"), "abc");
    }
}

TEST_F(RestCallTest, TheTokenIsReadAtEachRequestAndNothingIsSentWithoutOne) {
    service.answerAll(200, "{}");
    RestRequest request;
    request.path = QStringLiteral("spreadsheets");
    request.account = account;
    sign->setSession(QStringLiteral("second"), QStringLiteral("ann"), QStringLiteral("ann@example.com"), std::nullopt);
    waitTask(RestCall::expect(request, 200));
    EXPECT_EQ(service.received().back().header("Authorization"), "Bearer second");

    waitTask(sign->clearToken());
    EXPECT_THROW(waitTask(RestCall::expect(request, 200)), AppException);
    request.account = nullptr;
    EXPECT_THROW(waitTask(RestCall::expect(request, 200)), AppException);
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_F(RestCallTest, ATokenThatWouldBreakTheHeaderIsNeverSent) {
    service.answerAll(200, "{}");
    RestRequest request;
    request.path = QStringLiteral("spreadsheets");
    request.account = account;
    for (const QString& token : {QStringLiteral("S3CR3T\r\nX-Injected: 1"), QStringLiteral("S3CR3T\nX-Injected: 1"),
                                 QStringLiteral("S3CR3T\0x"), QStringLiteral("S3CR3T\x01x")}) {
        sign->setSession(token, QStringLiteral("ann"), QStringLiteral("ann@example.com"), std::nullopt);
        try {
            waitTask(RestCall::expect(request, 200));
            ADD_FAILURE() << "sent";
        } catch (const AppException& e) {
            EXPECT_FALSE(e.toString().contains(QStringLiteral("S3CR3T"))) << e.toString().toStdString();
        }
    }
    // Nor in a header of the request's own.
    sign->setSession(QStringLiteral("tok-123"), QStringLiteral("ann"), QStringLiteral("ann@example.com"), std::nullopt);
    request.extraHeaders = {{"Gridlark-Data-Checksum", "abc\r\nX-Injected: 1"}};
    EXPECT_THROW(waitTask(RestCall::expect(request, 200)), AppException);
    EXPECT_TRUE(service.received().empty());
}

TEST_F(RestCallTest, BodiesQueriesAndFilesArriveIntact) {
    service.answerAll(201, "{}");
    RestRequest json;
    json.method = "POST";
    json.path = QStringLiteral("/spreadsheets");
    json.account = account;
    json.query = {{QStringLiteral("filter"), QStringLiteral("a&b=c d/é+%")},
                  {QStringLiteral("page"), QStringLiteral("2")}};
    json.setJsonBody(Json{{"name", "Société"}, {"locale", "fr"}});
    waitTask(RestCall::expect(json, 201));

    RestRequest upload;
    upload.method = "POST";
    upload.path = QStringLiteral("media/spreadsheet/7");
    upload.headerSet = HeaderSet::multipartWithToken;
    upload.account = account;
    upload.file = MultipartFile{QStringLiteral("photo \"1\".jpg"), QByteArray("\x00\xff jpeg", 7)};
    waitTask(RestCall::expect(upload, 201));

    const auto got = service.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].params.find("filter")->second, "a&b=c d/é+%");
    EXPECT_EQ(got[0].params.find("page")->second, "2");
    EXPECT_EQ(parseJson(QByteArray::fromStdString(got[0].body)), (Json{{"name", "Société"}, {"locale", "fr"}}));

    EXPECT_EQ(got[1].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got[1].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(got[1].fileName, "photo _1_.jpg");
    EXPECT_EQ(got[1].fileContent, std::string("\x00\xff jpeg", 7));
}

TEST_F(RestCallTest, ALongAnswerArrivesWholeWithOrWithoutItsLength) {
    // Several megabytes come in many chunks; every byte value is in it.
    std::string big(6'000'000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7 + i / 251) % 256);
    service.server().Get("/v1/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    service.server().Get("/v1/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset < big.size()) {
                sink.write(big.data() + offset, std::min<size_t>(100'000, big.size() - offset));
            } else {
                sink.done();
            }
            return true;
        });
    });
    service.server().Get("/v1/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "application/octet-stream");
    });
    // Under a megabyte with its length: still many arrivals, taken whole at the end.
    constexpr size_t kShort = 900'000;
    service.server().Get("/v1/short", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big.substr(0, kShort), "application/octet-stream");
    });
    const std::pair<const char*, size_t> cases[] = {
        {"sized", big.size()}, {"chunked", big.size()}, {"empty", 0}, {"short", kShort}};
    for (const auto& [path, size] : cases) {
        SCOPED_TRACE(path);
        RestRequest request;
        request.path = QString::fromLatin1(path);
        request.account = account;
        const RestAnswer answer = waitTask(RestCall::expect(request, 200));
        ASSERT_EQ(size_t(answer.body.size()), size);
        EXPECT_TRUE(std::equal(answer.body.begin(), answer.body.end(), big.begin()));
    }
}

// An answer past the call's bound is not read on: whether it says its length up front, streams
// without end, or comes as a refusal, the call fails with the bound and the connection is closed
// (the endless stream's sender sees it); an answer of exactly the bound still arrives whole.
TEST_F(RestCallTest, AnAnswerPastItsBoundIsRefusedAndItsConnectionClosed) {
    constexpr qint64 kBound = qint64(1) << 20;
    const std::string atBound(std::size_t(kBound), 'a');
    service.server().Get("/v1/at-bound", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(atBound, "application/octet-stream");
    });
    service.server().Get("/v1/announced", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(atBound + "b", "application/octet-stream");
    });
    service.server().Get("/v1/refusal", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(std::string(3u << 20, 'r'), "application/json");
    });
    std::atomic<bool> streamEnded{false};
    service.server().Get("/v1/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/json",
            [chunk = std::string(64 * 1024, 'x')](size_t, httplib::DataSink& sink) {
                return sink.is_writable() && sink.write(chunk.data(), chunk.size());
            },
            [&streamEnded](bool) { streamEnded = true; });
    });
    for (const char* path : {"announced", "refusal", "endless"}) {
        SCOPED_TRACE(path);
        RestRequest request;
        request.path = QString::fromLatin1(path);
        request.account = account;
        request.answerLimit = kBound;
        try {
            waitTask(RestCall::expect(request, 200));
            ADD_FAILURE() << "the answer was read";
        } catch (const AnswerTooLargeException& e) {
            EXPECT_EQ(e.limitBytes, kBound);
        }
    }
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !streamEnded && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(streamEnded);
    RestRequest request;
    request.path = QStringLiteral("at-bound");
    request.account = account;
    request.answerLimit = kBound;
    EXPECT_EQ(waitTask(RestCall::expect(request, 200)).body.size(), kBound);
}

TEST_F(RestCallTest, OnlyTheOneSuccessStatusCounts) {
    struct Case {
        int success;
        int answered;
        bool keepBody;
    };
    const Case cases[] = {{200, 200, true}, {204, 204, true},  {201, 200, true}, {200, 201, true}, {200, 204, false},
                          {200, 404, true}, {200, 404, false}, {200, 302, true}, {200, 407, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered);
        LocalService local;
        local.server().Get("/v1/x", [&](const httplib::Request& req, httplib::Response& res) {
            local.record(req);
            res.status = c.answered;
            if (c.answered == 302) res.set_header("Location", "/v1/elsewhere");
            if (c.answered != 204) res.set_content("{\"errorCode\":\"USER_NOT_FOUND\"}", "application/json");
        });
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
        RestRequest request;
        request.path = QStringLiteral("/x");
        request.account = account;
        if (c.success == c.answered) {
            EXPECT_EQ(waitTask(RestCall::expect(request, c.success, c.keepBody)).statusCode, c.answered);
        } else {
            try {
                waitTask(RestCall::expect(request, c.success, c.keepBody));
                ADD_FAILURE() << "accepted";
            } catch (const BackStoreHttpException& e) {
                EXPECT_EQ(e.statusCode, c.answered);
                EXPECT_EQ(e.toString(), QStringLiteral("status code : %1").arg(c.answered));
                if (c.keepBody && c.answered != 204) {
                    EXPECT_EQ(e.body, QStringLiteral("{\"errorCode\":\"USER_NOT_FOUND\"}"));
                } else if (!c.keepBody) {
                    EXPECT_FALSE(e.body.has_value());
                }
            }
        }
        // A redirect is not followed: one request reached the service.
        EXPECT_EQ(local.received().size(), 1u);
    }
}

TEST(RestAnswerTest, BodyTextFollowsTheDeclaredCharacterSet) {
    const QByteArray latin1("caf\xe9", 4);
    const QByteArray utf8 = QStringLiteral("café").toUtf8();
    struct Case {
        QByteArray body;
        QByteArray contentType;
    };
    const Case cases[] = {{latin1, "text/plain; charset=ISO-8859-1"},
                          {utf8, "application/json; charset=utf-8"},
                          {utf8, "text/plain;charset=\"UTF-8\""},
                          {utf8, "application/json"},
                          {utf8, "application/problem+json"},
                          {latin1, "text/plain"},
                          {latin1, ""},
                          {latin1, "text/plain; charset=no-such-set"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType.toStdString());
        RestAnswer answer{200, c.body, c.contentType};
        EXPECT_EQ(answer.text(), QStringLiteral("café"));
    }
}

TEST(RetryAfterTest, SecondsOrADateGiveTheWaitBoundedAndNeverNegative) {
    using std::chrono::seconds;
    const QDateTime now(QDate(2026, 3, 5), QTime(8, 0, 0), Qt::UTC);
    struct Case {
        const char* value;
        const char* date;  // the answer's "Date" header
        std::optional<seconds> wait;
    };
    const Case cases[] = {
        {"10", "", seconds(10)},
        {" 7 ", "", seconds(7)},
        {"0", "", seconds(0)},
        {"99999999999999999999", "", kLongestRetryAfter},
        {"7200", "", kLongestRetryAfter},
        {"-5", "", std::nullopt},
        {"1.5", "", std::nullopt},
        {"soon", "", std::nullopt},
        {"", "", std::nullopt},
        // A date is measured from the answer's own date, whatever this machine's clock says.
        {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:07 GMT", seconds(30)},
        {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:07 GMT", seconds(30)},
        {"Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:07 GMT", seconds(30)},
        // Without one, from now.
        {"Thu, 05 Mar 2026 08:01:30 GMT", "", seconds(90)},
        {"Thu, 05 Mar 2026 07:59:00 GMT", "", seconds(0)},
        {"Sat, 07 Mar 2026 08:00:00 GMT", "", kLongestRetryAfter},
        {"Thu, 05 Mar 2026 08:01:30 GMT", "not a date", seconds(90)},
        {"Thu, 32 Mar 2026 08:01:30 GMT", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " / " + c.date);
        EXPECT_EQ(readRetryAfter(c.value, c.date, now), c.wait);
    }
}

TEST_F(RestCallTest, ARefusalCarriesTheWaitTheServiceAskedFor) {
    struct Case {
        int status;
        const char* retryAfter;  // nullptr: no header
        std::optional<std::chrono::seconds> wait;
    };
    const Case cases[] = {{503, "12", std::chrono::seconds(12)},
                          {429, "3", std::chrono::seconds(3)},
                          {503, nullptr, std::nullopt},
                          {503, "later", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retryAfter ? c.retryAfter : "(none)");
        LocalService local;
        local.server().Post("/v1/sheets/9/pdf", [&](const httplib::Request& req, httplib::Response& res) {
            local.record(req);
            res.status = c.status;
            if (c.retryAfter) res.set_header("Retry-After", c.retryAfter);
            res.set_content(R"({"message":"busy, try again"})", "application/json");
        });
        Preferences::setString(UrlService::kAddressSetting, local.origin());
        UrlService::_instance().resetForTests();
        RestRequest request;
        request.method = "POST";
        request.path = QStringLiteral("sheets/9/pdf");
        request.account = account;
        request.body = "{}";
        try {
            waitTask(RestCall::expect(request, 200));
            ADD_FAILURE() << "accepted";
        } catch (const BackStoreHttpException& e) {
            EXPECT_EQ(e.statusCode, c.status);
            EXPECT_EQ(e.retryAfter, c.wait);
        }
    }
}

TEST_F(RestCallTest, NoHttpAnswerIsASocketFailure) {
    Preferences::setString(UrlService::kAddressSetting,
                           QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
    UrlService::_instance().resetForTests();
    RestRequest request;
    request.path = QStringLiteral("status/health");
    request.headerSet = HeaderSet::jsonWithoutToken;
    EXPECT_THROW(waitTask(RestCall::send(request)), SocketException);

    // TLS towards a server that does not speak it never falls back to clear text.
    service.answerAll(200, "{}");
    Preferences::setString(UrlService::kAddressSetting, QStringLiteral("https://127.0.0.1:%1").arg(service.port()));
    UrlService::_instance().resetForTests();
    EXPECT_THROW(waitTask(RestCall::send(request)), SocketException);
}

TEST_F(RestCallTest, AnUntrustedCertificateStopsTheCallBeforeTheTokenLeaves) {
    QFile certFile(fixturePath(QStringLiteral("cloud/self_signed_cert.pem")));
    QFile keyFile(fixturePath(QStringLiteral("cloud/self_signed_key.pem")));
    ASSERT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslServer server;
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int requestsRead = 0;
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&requestsRead, socket] {
                socket->readAll();
                ++requestsRead;
            });
    });
    Preferences::setString(UrlService::kAddressSetting,
                           QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()));
    UrlService::_instance().resetForTests();
    RestRequest request;
    request.path = QStringLiteral("spreadsheets");
    request.account = account;
    try {
        waitTask(RestCall::send(request));
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const SocketException& e) {
        EXPECT_EQ(e.kind, SocketException::Kind::handshake);
    }
    EXPECT_EQ(requestsRead, 0);
}

TEST_F(RestCallTest, AnAnswerCutOffBeforeItsEndIsASocketFailureNotData) {
    // Headers promise more than the connection delivers before it closes.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&raw, &QTcpServer::newConnection, &raw, [&raw] {
        while (QTcpSocket* socket = raw.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (!socket->readAll().contains("\r\n\r\n")) return;
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Length: 1000\r\nConnection: close\r\n\r\npart of a file");
                socket->flush();
                socket->disconnectFromHost();
            });
        }
    });
    Preferences::setString(UrlService::kAddressSetting, QStringLiteral("http://127.0.0.1:%1").arg(raw.serverPort()));
    UrlService::_instance().resetForTests();
    RestRequest request;
    request.path = QStringLiteral("media/7");
    request.headerSet = HeaderSet::tokenOnly;
    request.account = account;
    EXPECT_THROW(waitTask(RestCall::expect(request, 200)), SocketException);
}

// A service that takes uploads over raw connections and breaks them as told: each request,
// by its number, is cut early (after a fifth of its body, as a broken line does), closed once
// it is all in without an answer, or answered 201. Connections that bring no request (the
// library may open one it then gives up) count for nothing.
class BreakingUploadService {
public:
    enum class Act { cutEarly, closeUnanswered, answer };
    explicit BreakingUploadService(std::vector<Act> acts) : acts_(std::move(acts)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                struct Seen {
                    QByteArray head;
                    qint64 bytes = 0;
                    std::optional<size_t> request;
                };
                auto seen = std::make_shared<Seen>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, seen] {
                    const QByteArray chunk = socket->readAll();
                    seen->bytes += chunk.size();
                    if (seen->head.indexOf("\r\n\r\n") < 0) seen->head.append(chunk.left(4096));
                    const qsizetype end = seen->head.indexOf("\r\n\r\n");
                    if (end < 0) return;
                    if (!seen->request) {
                        seen->request = requests_.size();
                        requests_.push_back(0);
                    }
                    requests_[*seen->request] = seen->bytes;
                    const Act act = acts_.at(std::min(*seen->request, acts_.size() - 1));
                    const qint64 length = contentLength(seen->head.left(end));
                    if (act == Act::cutEarly && seen->bytes > end + 4 + length / 5) {
                        socket->abort();
                    } else if (seen->bytes >= end + 4 + length) {
                        if (act == Act::answer)
                            socket->write(
                                "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                                "Content-Length: 9\r\nConnection: close\r\n\r\n{\"id\":42}");
                        socket->flush();
                        socket->disconnectFromHost();
                    }
                });
            }
        });
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    // Bytes each request brought, in order.
    const std::vector<qint64>& requests() const { return requests_; }

private:
    static qint64 contentLength(const QByteArray& head) {
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) return line.mid(15).trimmed().toLongLong();
        }
        return 0;
    }
    QTcpServer server_;
    std::vector<Act> acts_;
    std::vector<qint64> requests_;
};

// An upload creates something on the service, so it is sent again only when it cannot have
// been taken: cut before its body was all out, it goes once more; all out but unanswered, it
// is never sent twice (the library would have). Either failure says what happened.
TEST_F(RestCallTest, ABrokenUploadIsSentAgainOnlyWhenTheServiceCannotHaveIt) {
    using Act = BreakingUploadService::Act;
    struct Case {
        const char* name;
        std::vector<Act> acts;
        bool succeeds;
        size_t requests;
    };
    const Case cases[] = {
        {"cut early, then answered", {Act::cutEarly, Act::answer}, true, 2},
        {"cut early twice", {Act::cutEarly, Act::cutEarly, Act::answer}, false, 2},
        {"all sent, unanswered", {Act::closeUnanswered, Act::answer}, false, 1},
    };
    const QByteArray file(8 << 20, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BreakingUploadService breaking(c.acts);
        Preferences::setString(UrlService::kAddressSetting, breaking.origin());
        UrlService::_instance().resetForTests();
        RestRequest request;
        request.method = "POST";
        request.path = QStringLiteral("media/spreadsheet/4");
        request.headerSet = HeaderSet::multipartWithToken;
        request.account = account;
        request.file = MultipartFile{QString(), file};
        if (c.succeeds) {
            EXPECT_EQ(waitTask(RestCall::expect(request, 201)).body, QByteArray("{\"id\":42}"));
            // The answered request had the whole upload.
            EXPECT_GT(breaking.requests().back(), qint64(file.size()));
        } else {
            try {
                waitTask(RestCall::expect(request, 201));
                ADD_FAILURE() << "accepted";
            } catch (const SocketException& e) {
                EXPECT_EQ(e.kind, SocketException::Kind::socket);
                EXPECT_FALSE(e.toString().isEmpty());
                EXPECT_FALSE(e.toString().contains(QStringLiteral("Unknown error"))) << e.toString().toStdString();
            }
        }
        EXPECT_EQ(breaking.requests().size(), c.requests);
    }
}

}  // namespace
