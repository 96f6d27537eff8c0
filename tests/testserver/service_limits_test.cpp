// What one client may cost the service: slow, malformed and crowding connections are cut short
// or refused while everyone else is served, and the write-ahead log does not grow without end.
#include "testserver/raw_http.h"
#include "testserver/service_test_support.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <thread>

namespace gridlark::test {
namespace service_limits_test {

using namespace std::chrono_literals;

// The head of a request whose body is to follow.
std::string head(const std::string& method, const std::string& path, const std::string& headers) {
    return method + " /v1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + headers +
           "\r\n";
}

class ServiceLimitsTest : public ::testing::Test {
protected:
    TestServer server_;
};

TEST_F(ServiceLimitsTest, ALengthThatIsNotALengthIsRefusedAtOnce) {
    struct Case {
        const char* what;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"negative", "Content-Length: -1\r\n", 400},
        {"two to the 64th", "Content-Length: 18446744073709551616\r\n", 400},
        {"largest 64-bit number", "Content-Length: 18446744073709551615\r\n", 400},
        {"not a number", "Content-Length: twelve\r\n", 400},
        {"exponent", "Content-Length: 1e3\r\n", 400},
        {"hexadecimal", "Content-Length: 0x10\r\n", 400},
        {"empty, which reads as none", "Content-Length: \r\n", 411},
        {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
        {"over the body limit", "Content-Length: 73400320\r\n", 413},
        {"no length", "", 411},
        {"chunked", "Transfer-Encoding: chunked\r\n", 411},
        {"compressed", "Content-Encoding: gzip\r\nContent-Length: 20\r\n", 415},
        {"compressed after a plain coding",
         "Content-Encoding: identity\r\nContent-Encoding: br\r\nContent-Length: 20\r\n", 415},
    };
    for (const auto& c : cases) {
        RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send(head("POST", "auth/login", c.headers))) << c.what;
        // No body follows: the answer must come from the head alone.
        EXPECT_EQ(connection.status(), c.status) << c.what;
    }
    // A well-formed request on a fresh connection is still served.
    EXPECT_EQ(server_.request("POST", "auth/login", {}, R"({"username":"admin","password":"wrong-password-0"})").status,
              401);
}

// Connections from one host that never finish their request hold no more than their share of
// the workers, and only for a while: a request from elsewhere is answered meanwhile.
TEST(ServiceConnectionsTest, StalledConnectionsOfOneHostLeaveTheOthersServed) {
    // Requests have 4 s to arrive, where they have 10 by default: ample for the connections below
    // to be opened while the first of them still hold, and the cut comes sooner.
    TestServer server(
        TestServerOptions{.extraArguments = {QStringLiteral("--loopback-addresses-apart"),
                                             QStringLiteral("--request-head-seconds"), QStringLiteral("4")}});
    constexpr int kStalled = 40;
    constexpr int kPerHost = 24;  // the connections one host may hold
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        auto connection = std::make_unique<RawConnection>(server.port(), "127.0.0.2");
        ASSERT_TRUE(connection->connected());
        // Half stop within the head, half within the body.
        ASSERT_TRUE(i % 2
                        ? connection->send("POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-")
                        : connection->send(head("POST", "auth/login", "Content-Length: 1000\r\n") + R"({"username":)"));
        stalled.push_back(std::move(connection));
    }
    EXPECT_EQ(server.request("GET", "status/health").status, 200);
    // The connections past the host's share are refused; the others are cut short in time,
    // none is left holding a worker.
    int refused = 0;
    for (auto& connection : stalled) {
        EXPECT_TRUE(connection->endedByService(120s));
        if (connection->status(0s) == 429) ++refused;
    }
    EXPECT_GE(refused, kStalled - kPerHost);
    EXPECT_LT(refused, kStalled);
}

const std::string kHealth = "GET /v1/status/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Idle connections cost no worker, and a host at its share of connections makes room by closing
// its oldest idle one: its own new requests are answered, never refused.
TEST(ServiceConnectionsTest, AHostsIdleConnectionsMakeRoomForItsNewRequests) {
    TestServer server(
        TestServerOptions{.extraArguments = {QStringLiteral("--connections-per-host"), QStringLiteral("3"),
                                             QStringLiteral("--workers"), QStringLiteral("4")}});
    std::vector<std::unique_ptr<RawConnection>> idle;
    auto openIdle = [&](const char* from) {
        idle.push_back(std::make_unique<RawConnection>(server.port(), from));
        return idle.back()->connected();
    };
    // Every loopback address is the same host.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(openIdle(i % 2 ? "127.0.0.1" : "127.0.0.9"));
    for (int i = 0; i < 5; ++i) {
        RawConnection asking(server.port(), i % 2 ? "127.0.0.1" : "127.0.0.3");
        ASSERT_TRUE(asking.send("GET /v1/status/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(asking.reply().status, 200) << i;
        // Its room is free once the service has closed it (one its client closes may still be in
        // its worker's hands for a while): an idle connection takes it, and the next request
        // finds the host at its share again.
        ASSERT_TRUE(asking.closedByService(120s)) << i;
        ASSERT_TRUE(openIdle("127.0.0.5"));
    }
    // The oldest were closed unanswered to make that room, the three past the share as they
    // came, then one for each request; a kept connection serves on.
    for (std::size_t i = 0; i + 3 < idle.size(); ++i) EXPECT_TRUE(idle[i]->closedByService(120s)) << i;
    RawConnection kept(server.port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(kept.send(kHealth));
        EXPECT_EQ(kept.reply().status, 200);
    }
}

// A request left waiting for a worker while its host had its share of them, whose client then
// gave up and closed, holds none of its host's room: the host's next connection takes it.
TEST(ServiceConnectionsTest, AQueuedRequestWhoseClientLeftFreesItsHostsRoom) {
    for (int attempt = 1;; ++attempt) {
        TestServer server(
            TestServerOptions{.extraArguments = {QStringLiteral("--connections-per-host"), QStringLiteral("4"),
                                                 QStringLiteral("--workers"), QStringLiteral("4"),
                                                 QStringLiteral("--request-head-seconds"), QStringLiteral("600")}});
        // Three requests that stop within their head hold three of the four workers: a quarter
        // stays free for other hosts, so this host's next request waits for a worker.
        std::vector<std::unique_ptr<RawConnection>> stalled;
        for (int i = 0; i < 3; ++i) {
            stalled.push_back(std::make_unique<RawConnection>(server.port()));
            ASSERT_TRUE(stalled.back()->send("POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-"));
        }
        auto leaving = std::make_unique<RawConnection>(server.port());
        ASSERT_TRUE(leaving->send(kHealth));
        if (leaving->status(2s) != 0) {
            // Served before the stalled requests held their workers: not the case looked at.
            ASSERT_LT(attempt, 5) << "the host's request never had to wait for a worker";
            continue;
        }
        leaving.reset();
        // The host's fourth connection is the one that left: a new one is let in, not refused.
        RawConnection asking(server.port());
        ASSERT_TRUE(asking.send(kHealth));
        stalled.clear();
        EXPECT_EQ(asking.status(), 200);
        return;
    }
}

// Other hosts holding every connection they may, idle or within a request, take neither the
// workers nor the room of a host that comes fresh: it is answered while they still hold them.
TEST(ServiceConnectionsTest, AFreshHostIsAnsweredWhileOthersHoldEverySlotTheyMay) {
    TestServer server(TestServerOptions{
        .extraArguments = {QStringLiteral("--loopback-addresses-apart"), QStringLiteral("--connections-per-host"),
                           QStringLiteral("2"), QStringLiteral("--workers"), QStringLiteral("4"),
                           QStringLiteral("--request-head-seconds"), QStringLiteral("600")}});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
        // Two hosts stop within a request's head, the others stay idle.
        const bool stalling = from[8] <= '3';
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<RawConnection>(server.port(), from));
            ASSERT_TRUE(held.back()->connected());
            if (stalling) {
                ASSERT_TRUE(held.back()->send("POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-"));
            }
        }
        if (!stalling) continue;
        // One more from such a host is refused: its connections are all within a request.
        RawConnection extra(server.port(), from);
        ASSERT_TRUE(extra.send("POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-"));
        EXPECT_EQ(extra.status(), 429) << from;
    }
    for (const char* fresh : {"127.0.0.8", "127.0.0.9"}) {
        RawConnection asking(server.port(), fresh);
        ASSERT_TRUE(asking.send(kHealth));
        EXPECT_EQ(asking.reply().status, 200) << fresh;
    }
    // Answered while every other connection is still held, within a request or idle.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->untouched()) << i;
}

// A kept connection past its idle time but not yet closed is still open to its client, who may
// send the next request on it: that request is answered, not dropped unread as the idle
// connections are closed. Both workers are held meanwhile, so that nobody closes idle
// connections until the request has come; the first worker let go then finds it waiting.
TEST(ServiceConnectionsTest, ARequestComingAsItsConnectionsIdleTimeRunsOutIsAnswered) {
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        TestServer server(TestServerOptions{
            .extraArguments = {QStringLiteral("--loopback-addresses-apart"), QStringLiteral("--workers"),
                               QStringLiteral("2"), QStringLiteral("--request-head-seconds"), QStringLiteral("600")}});
        RawConnection kept(server.port(), "127.0.0.3");
        ASSERT_TRUE(kept.send(kHealth));
        ASSERT_EQ(kept.reply().status, 200);
        std::vector<std::unique_ptr<RawConnection>> holding;
        for (const char* from : {"127.0.0.4", "127.0.0.5"}) {
            holding.push_back(std::make_unique<RawConnection>(server.port(), from));
            ASSERT_TRUE(holding.back()->send("GET /v1/status/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: "));
        }
        // Past the 5 s a kept connection may stay idle; a byte a second keeps the held requests
        // from being cut for their silence.
        for (int second = 0; second < 6; ++second) {
            std::this_thread::sleep_for(1s);
            for (auto& held : holding) ASSERT_TRUE(held->send("a"));
        }
        if (!kept.untouched()) {
            // Closed while idle: a worker was free after all, which is not the case looked at.
            ASSERT_LT(attempt, 5) << "the workers were never both held";
            continue;
        }
        ASSERT_TRUE(kept.send(kHealth));
        holding.front().reset();
        EXPECT_EQ(kept.reply().status, 200);
        return;
    }
}

// A service asked to stop (SIGTERM, as a system's service manager stops it) ends, even when the
// signal comes as soon as it has told its port, before it listens.
TEST(ServiceStopTest, AServiceStoppedAsSoonAsItToldItsPortEnds) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        QTemporaryDir data;
        const QString portFile = data.filePath(QStringLiteral("port"));
        QProcess service;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GRIDLARK_ADMIN_PASSWORD"), QStringLiteral("admin-password-1"));
        env.insert(QStringLiteral("GRIDLARK_DEMO_PASSWORD"), QStringLiteral("demo-password-1"));
        service.setProcessEnvironment(env);
        service.start(testServerProgram(),
                      {QStringLiteral("--data"), data.filePath(QStringLiteral("service")),
                       QStringLiteral("--port-file"), portFile, QStringLiteral("--seed"), QStringLiteral("users"),
                       QStringLiteral("--light-password-hashing"), QStringLiteral("--exit-with-parent")});
        ASSERT_TRUE(service.waitForStarted(30000));
        // Waiting on the process itself, a few milliseconds at a time, until the port is told.
        while (!QFile::exists(portFile)) ASSERT_FALSE(service.waitForFinished(1)) << "the service ended first";
        service.terminate();
        const bool ended = service.waitForFinished(60000);
        if (!ended) service.kill();
        ASSERT_TRUE(ended) << "attempt " << attempt << ": the service went on after its stop";
        EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service.exitCode(), 0);
    }
}

TEST_F(ServiceLimitsTest, ARequestTrickledByteAfterByteIsCutShort) {
    // A service whose requests have 2 s to arrive, where they have 10 by default: the same cut,
    // sooner.
    TestServer server(
        TestServerOptions{.extraArguments = {QStringLiteral("--request-head-seconds"), QStringLiteral("2")}});
    RawConnection trickle(server.port());
    const std::string request =
        head("POST", "auth/login", "X-Padding: " + std::string(400, 'p') + "\r\nContent-Length: 2\r\n") + "{}";
    // One byte every 200 ms keeps every single wait short; the request as a whole would take
    // some 100 s, far past what a request may take to arrive. The service must end it before it
    // is whole.
    bool ended = false;
    for (std::size_t i = 0; i + 1 < request.size() && !ended; ++i) {
        trickle.send(request.substr(i, 1));
        std::this_thread::sleep_for(200ms);
        ended = !trickle.untouched();
    }
    EXPECT_TRUE(ended);
}

// Many writes in a row: the log is copied back into the database as they come, and it never
// holds much more than its limit however fast they come.
TEST_F(ServiceLimitsTest, TheWriteAheadLogIsCopiedBackAndStaysUnderItsLimit) {
    constexpr qint64 kLogLimit = 16 << 20;
    const auto owner = server_.createUser(QStringLiteral("writer"));
    const auto spreadsheet = server_.createSpreadsheet(owner);
    const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner.token));
    const auto sheet = dto.at("sheets").at(0).at("id").get<long long>();
    const QString database = server_.dataDir() + QStringLiteral("/service/gridlark.db");
    constexpr int kRequests = 70, kRowsEach = 400;
    qint64 largestLog = 0;
    for (int request = 0; request < kRequests; ++request) {
        Matrix rows;
        for (int i = 0; i < kRowsEach; ++i)
            rows.push_back(
                {"r" + std::to_string(request) + "-" + std::to_string(i), std::string(600, char('a' + i % 26)), "x"});
        const auto reply = server_.request(
            "POST", "sheets/" + std::to_string(sheet) + "/rows/multiple", owner.token, json{{"rows", rows}}.dump(),
            {{"Gridlark-Data-Checksum", server_.dataChecksum(owner, spreadsheet).toStdString()}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        largestLog = std::max(largestLog, QFile(database + QStringLiteral("-wal")).size());
    }
    // Some 17 MB of cells went in, twice over with their change log: the log held at most its
    // limit and one request's pages.
    EXPECT_LT(largestLog, kLogLimit + (4 << 20));
    // The database file alone, without its log, holds every row once the copy has run.
    QTemporaryDir copies;
    long long rowsInFile = -1;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (rowsInFile != kRequests * kRowsEach && std::chrono::steady_clock::now() < until) {
        const QString copy = copies.filePath(QStringLiteral("alone.db"));
        QFile::remove(copy);
        QFile::copy(database, copy);
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(copy.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* count = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM rows WHERE sheet_id = ?", -1, &count, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_int64(count, 1, sheet);
                if (sqlite3_step(count) == SQLITE_ROW) rowsInFile = sqlite3_column_int64(count, 0);
            }
            sqlite3_finalize(count);
        }
        sqlite3_close(db);
        if (rowsInFile != kRequests * kRowsEach) std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(rowsInFile, kRequests * kRowsEach);
    EXPECT_GT(QFile(database).size(), qint64(kRequests) * kRowsEach * 600);
}

// An archive written byte for byte (entries stored as they are), for archives a library would
// refuse to write, such as two entries of one name.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto crc32 = [](const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const unsigned char byte : data) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    std::string out, directory;
    for (const auto& [name, data] : entries) {
        const auto offset = std::uint32_t(out.size()), crc = crc32(data), size = std::uint32_t(data.size());
        le(out, 0x04034b50, 4), le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 2);
        le(out, crc, 4), le(out, size, 4), le(out, size, 4), le(out, std::uint32_t(name.size()), 2), le(out, 0, 2);
        out += name + data;
        le(directory, 0x02014b50, 4), le(directory, 20, 2), le(directory, 20, 2), le(directory, 0, 2),
            le(directory, 0, 2);
        le(directory, 0, 2), le(directory, 0, 2), le(directory, crc, 4), le(directory, size, 4), le(directory, size, 4);
        le(directory, std::uint32_t(name.size()), 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2);
        le(directory, 0, 2), le(directory, 0, 4), le(directory, offset, 4);
        directory += name;
    }
    const auto start = std::uint32_t(out.size());
    out += directory;
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, std::uint32_t(entries.size()), 2);
    le(out, std::uint32_t(entries.size()), 2), le(out, std::uint32_t(directory.size()), 4), le(out, start, 4),
        le(out, 0, 2);
    return out;
}

class ServiceArchiveLimitsTest : public ServiceLimitsTest {
protected:
    void SetUp() override {
        owner_ = server_.createUser(QStringLiteral("importer"));
        spreadsheet_ = server_.createSpreadsheet(owner_);
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet_), owner_.token));
        sheet_ = dto.at("sheets").at(0).at("id").get<long long>();
    }
    int mediaFiles() const {
        return int(QDir(server_.dataDir() + QStringLiteral("/service/media")).entryList(QDir::Files).size());
    }
    ServerSession owner_;
    long long spreadsheet_ = 0, sheet_ = 0;
};

// Archives that unpack far past their size, repeat a name, or name one entry many times are
// refused before they fill memory or the disk.
TEST_F(ServiceArchiveLimitsTest, ArchivesThatWouldFillMemoryOrDiskAreRefused) {
    const std::string manifestHead =
        R"({"format":"gridlark-spreadsheet","formatVersion":1,"name":"X","sheets":[{"name":"S","entry":"s.json"}])";
    std::string manyTimes = manifestHead + R"(,"media":[)";
    for (int i = 1; i <= 1000; ++i)
        manyTimes += (i > 1 ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","entry":"media/1"})";
    manyTimes += "]}";
    const std::string picture(100000, 'p');
    struct Case {
        const char* what;
        std::string path;
        std::string archive;
        int status = 400;
    };
    std::string emptyRows = "[";
    for (int i = 0; i < 2000000; ++i) emptyRows += i ? ",[]" : "[]";
    emptyRows += "]";
    const std::vector<Case> cases = {
        {"sheet data unpacking to 40 MB", "sheets/{sheet}/import/extract",
         zipArchive({{"data.csv", std::string(40u << 20, 'a')}})},
        {"spreadsheet rows unpacking to 40 MB", "spreadsheets/import/zip",
         zipArchive(
             {{"manifest.json", manifestHead + "}"}, {"s.json", "[[\"" + std::string(40u << 20, 'a') + "\"]]"}})},
        {"two entries named data.csv", "sheets/{sheet}/import/extract",
         storedZip({{"data.csv", "a\n"}, {"data.csv", "b\n"}})},
        {"two manifests", "spreadsheets/import/zip",
         storedZip({{"manifest.json", manifestHead + "}"}, {"manifest.json", manifestHead + "}"}, {"s.json", "[]"}})},
        {"one media named a thousand times", "spreadsheets/import/zip",
         zipArchive({{"manifest.json", manyTimes}, {"s.json", "[]"}, {"media/1", picture}})},
        {"one sheet entry read twice", "spreadsheets/import/zip",
         zipArchive(
             {{"manifest.json",
               R"({"format":"gridlark-spreadsheet","name":"X","sheets":[{"name":"A","entry":"s.json"},{"name":"B","entry":"s.json"}]})"},
              {"s.json", "[]"}})},
        {"one media id twice", "spreadsheets/import/zip",
         zipArchive({{"manifest.json", manifestHead + R"(,"media":[{"id":"1","entry":"m1"},{"id":"1","entry":"m2"}]})"},
                     {"s.json", "[]"},
                     {"m1", "a"},
                     {"m2", "b"}})},
        // Within the unpacking limits, but each empty row a record of the sheet's copy.
        {"two million empty rows", "spreadsheets/import/zip",
         zipArchive({{"manifest.json", manifestHead + "}"}, {"s.json", emptyRows}}), 413},
    };
    const int mediaBefore = mediaFiles();
    for (const auto& c : cases) {
        std::string path = c.path;
        if (const auto at = path.find("{sheet}"); at != std::string::npos) path.replace(at, 7, std::to_string(sheet_));
        const auto reply = server_.upload(path, owner_.token, c.archive, "import.zip");
        EXPECT_EQ(reply.status, c.status) << c.what << " (" << c.archive.size() << " bytes): " << reply.body;
    }
    EXPECT_EQ(mediaFiles(), mediaBefore);
    EXPECT_TRUE(QDir(server_.dataDir() + QStringLiteral("/service/staging"))
                    .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                    .isEmpty());
    // An ordinary archive with the same picture still imports.
    const auto ordinary =
        server_.upload("spreadsheets/import/zip", owner_.token,
                       zipArchive({{"manifest.json", manifestHead + R"(,"media":[{"id":"1","entry":"media/1"}]})"},
                                   {"s.json", R"([["_media_1"]])"},
                                   {"media/1", picture}}),
                       "a.zip");
    EXPECT_EQ(ordinary.status, 200) << ordinary.body;
    EXPECT_EQ(mediaFiles(), mediaBefore + 1);
}

// A row write holds the service's lock while it is stored: one larger than its limit is refused
// from its stated length, before it is read, while other bodies may be larger.
TEST_F(ServiceArchiveLimitsTest, ARowWriteOverItsLimitIsRefusedFromItsLength) {
    const std::string length = "Content-Length: " + std::to_string(40u << 20) + "\r\n";
    const std::string auth = "Authorization: Bearer " + owner_.token.toStdString() + "\r\n";
    for (const std::string& path :
         {std::string("sheets/batchUpdate"), "sheets/" + std::to_string(sheet_) + "/rows/multiple",
          "sheets/" + std::to_string(sheet_) + "/import/apply"}) {
        RawConnection connection(server_.port());
        ASSERT_TRUE(connection.send(head("POST", path, auth + length)));
        EXPECT_EQ(connection.status(), 413) << path;
    }
    RawConnection row(server_.port());
    ASSERT_TRUE(row.send(head("PUT", "sheets/" + std::to_string(sheet_) + "/rows", auth + length)));
    EXPECT_EQ(row.status(), 413);
}

// Batches and rows calls are read straight into cells: every text arrives exactly, and bodies of
// the wrong shape are refused with nothing applied.
TEST_F(ServiceArchiveLimitsTest, RowsReadStraightIntoCellsKeepEveryTextAndRefuseOtherShapes) {
    auto checksum = [&] { return server_.dataChecksum(owner_, spreadsheet_).toStdString(); };
    const std::string sheet = std::to_string(sheet_);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"sheets/batchUpdate", R"({"operations":[]} trailing)"},
        {"sheets/batchUpdate", R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + sheet + R"(,"rows":[["a",]]}]})"},
        {"sheets/batchUpdate",
         R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + sheet + R"(,"rows":[["a"],"b"]}]})"},
        {"sheets/batchUpdate",
         R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + sheet + R"(,"rows":[[{"a":1}]]}]})"},
        {"sheets/batchUpdate", R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + sheet + R"(,"rows":"a"}]})"},
        {"sheets/batchUpdate", R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" + sheet + R"(}]})"},
        {"sheets/batchUpdate", R"({"operations":["APPEND_ROWS"]})"},
        {"sheets/batchUpdate", R"({"other":1})"},
        {"sheets/batchUpdate", R"({"operations":[],"other":[1,}})"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":[["a"]]}})"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":[[true]]})"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":null})"},
        {"sheets/" + sheet + "/rows/multiple", "{\"rows\":[[\"a\x01\"]]}"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":[["\udc00"]]})"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":[["\ud83d"]]})"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":[["\u12"]]})"},
        {"sheets/" + sheet + "/rows/multiple", R"({"rows":[["\q"]]})"},
    };
    for (const auto& [path, body] : refused)
        EXPECT_EQ(server_.request("POST", path, owner_.token, body, {{"Gridlark-Data-Checksum", checksum()}}).status,
                  400)
            << body;
    SheetCopy copy;
    copy.apply(parsed(server_.request("POST", "sheets/sync", owner_.token, json{{"sheetId", sheet_}}.dump())));
    EXPECT_TRUE(copy.rows.empty());

    const Matrix texts = {{"k1", "quote \" backslash \\ slash /", "lines\r\nand\ttab", std::string("\x01\x1f", 2)},
                          {"k2", "Zoé à l'été 😀 \u2028", "", "end"}};
    json ops = json::array({{{"type", "APPEND_ROWS"}, {"sheetId", sheet_}, {"rows", texts}}});
    std::string batch = json{{"operations", ops}}.dump();
    // A null cell is the empty text.
    batch.insert(batch.find("\"end\"]") + 5, ",null");
    ASSERT_EQ(
        server_.request("POST", "sheets/batchUpdate", owner_.token, batch, {{"Gridlark-Data-Checksum", checksum()}})
            .status,
        200);
    ASSERT_EQ(server_
                  .request("POST", "sheets/" + sheet + "/rows/multiple", owner_.token,
                           json{{"rows", Matrix{{"k3", "\\u00e9"}}}}.dump(), {{"Gridlark-Data-Checksum", checksum()}})
                  .status,
              200);
    // Escapes of every kind, as other writers may send them.
    ASSERT_EQ(
        server_
            .request("POST", "sheets/" + sheet + "/rows/multiple", owner_.token,
                     R"({"rows":[["k4","\u00e9\ud83d\ude00\/\b\f\"\\"]]})", {{"Gridlark-Data-Checksum", checksum()}})
            .status,
        200);
    Matrix expected = texts;
    expected[1].push_back("");
    expected.push_back({"k3", "\\u00e9"});
    expected.push_back({"k4", "é😀/\b\f\"\\"});
    for (auto& row : expected) row.resize(4);
    SheetCopy after;
    after.apply(parsed(server_.request("POST", "sheets/sync", owner_.token, json{{"sheetId", sheet_}}.dump())));
    EXPECT_EQ(after.rows, expected);
}

}  // namespace
}  // namespace gridlark::test
