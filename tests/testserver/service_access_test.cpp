// Who may call what, sign-in and account mails, and bad input: every refusal is a 4xx and the
// service goes on serving.
#include "testserver/raw_http.h"
#include "testserver/service_test_support.h"

#include <QRegularExpression>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <thread>

namespace gridlark::test {
namespace service_access_test {

class ServiceAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new TestServer();
        owner_ = new ServerSession(server_->createUser(QStringLiteral("owner")));
        for (const char* role : {"ADMIN", "EDIT", "VIEW"}) {
            (*people_)[role] = server_->createUser(QString::fromLatin1(role).toLower() + QStringLiteral("role"));
        }
        (*people_)["STRANGER"] = server_->createUser(QStringLiteral("stranger"));
    }
    static void TearDownTestSuite() {
        delete owner_;
        delete server_;
        people_->clear();
    }
    // A fresh spreadsheet of the owner shared with the three roles.
    long long sharedSpreadsheet() {
        const auto id = server_->createSpreadsheet(*owner_);
        for (const char* role : {"ADMIN", "EDIT", "VIEW"}) {
            const auto reply = server_->request(
                "POST", "spreadsheets/" + std::to_string(id) + "/permissions", owner_->token,
                json{{"username", (*people_)[role].email.toStdString()}, {"permissionType", role}}.dump());
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        return id;
    }
    struct Sheets {
        long long schema = 0;  // "_METADATAS"
        long long data = 0;    // "DATA", its key in the first column, one row "k1"
    };
    // Gives the spreadsheet a schema declaring DATA and the DATA sheet with one row.
    Sheets withDataSheet(long long id) {
        const Matrix outline = {{"SHEET"},
                                {"", "NAME", "DATA"},
                                {"", "COLUMN"},
                                {"", "", "NAME", "ID"},
                                {"", "", "LABEL", "Id"},
                                {"", "", "TYPE", "STRING"},
                                {"", "", "PRIMARY_KEY", "TRUE"},
                                {"", "COLUMN"},
                                {"", "", "NAME", "LABEL"},
                                {"", "", "LABEL", "Label"},
                                {"", "", "TYPE", "STRING"}};
        Sheets sheets;
        sheets.schema = sheetNamed(id, "_METADATAS");
        const json ops = {
            {{"type", "APPEND_ROWS"}, {"sheetId", sheets.schema}, {"rows", outline}},
            {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", id}, {"sheetName", "DATA"}},
            {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "DATA"}, {"rows", Matrix{{"k1", "one"}}}}};
        const auto reply =
            server_->request("POST", "sheets/batchUpdate", owner_->token, json{{"operations", ops}}.dump(),
                             {{"Gridlark-Data-Checksum", server_->dataChecksum(*owner_, id).toStdString()}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        sheets.data = sheetNamed(id, "DATA");
        return sheets;
    }
    long long sheetNamed(long long id, const std::string& name, const ServerSession* reader = nullptr) {
        const json dto =
            parsed(server_->request("GET", "spreadsheets/" + std::to_string(id), (reader ? reader : owner_)->token));
        for (const auto& sheet : dto.at("sheets"))
            if (sheet.at("name") == name) return sheet.at("id").get<long long>();
        return -1;
    }
    const ServerSession& person(const std::string& who) { return who == "OWNER" ? *owner_ : (*people_)[who]; }

    static TestServer* server_;
    static ServerSession* owner_;
    static std::map<std::string, ServerSession>* people_;
};

TestServer* ServiceAccessTest::server_ = nullptr;
ServerSession* ServiceAccessTest::owner_ = nullptr;
std::map<std::string, ServerSession>* ServiceAccessTest::people_ = new std::map<std::string, ServerSession>();

TEST_F(ServiceAccessTest, EachRoleGetsTheStatusItsRightsGive) {
    struct Case {
        const char* method;
        const char* path;  // {id} and {sheet} are replaced
        std::string body;
        bool checksum;
        // Statuses for OWNER, ADMIN, EDIT, VIEW, STRANGER.
        std::array<int, 5> expected;
    };
    // Rows are the editors'; the schema sheet, the sheets and their columns the administrators'.
    // A stranger learns nothing of a sheet id (404, as for one that does not exist); a spreadsheet
    // the caller was shown but may not open is forbidden (403), which the application tells apart.
    const std::vector<Case> cases = {
        {"GET", "spreadsheets/{id}", "", false, {200, 200, 200, 200, 403}},
        {"GET", "spreadsheets/{id}/versions", "", false, {200, 200, 200, 200, 403}},
        {"POST", "spreadsheets/{id}/versions", R"({"name":"v"})", false, {201, 201, 201, 403, 403}},
        {"GET", "spreadsheets/{id}/permissions", "", false, {200, 200, 403, 403, 403}},
        {"PUT",
         "spreadsheets/{id}",
         R"({"name":"Renamed","description":"","language":"en"})",
         false,
         {200, 200, 403, 403, 403}},
        {"PUT", "spreadsheets/{id}/public?isPublic=false", "", false, {200, 200, 403, 403, 403}},
        {"POST", "sheets/sync", R"({"sheetId":{sheet}})", false, {200, 200, 200, 200, 404}},
        {"POST", "sheets/sync", R"({"sheetId":{schema}})", false, {200, 200, 200, 200, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"APPEND_ROWS","sheetId":{sheet},"rows":[["x"]]}]})",
         true,
         {200, 200, 200, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"UPDATE_ROW","sheetId":{sheet},"values":["k1","uno"]}]})",
         true,
         {200, 200, 200, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"INSERT_ROWS","sheetId":{sheet},"insertRows":[{"rowIndex":0,"values":["k0"]}]},)"
         R"({"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":{sheet},"expectedId":"k1"}]}]})",
         true,
         {200, 200, 200, 403, 404}},
        {"POST", "sheets/{sheet}/rows/multiple", R"({"rows":[["y"]]})", true, {200, 200, 200, 403, 404}},
        {"PUT", "sheets/{sheet}/rows", R"({"values":["k1","uno"]})", true, {200, 200, 200, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"CREATE_SHEET","sheetId":0,"spreadsheetId":{id},"sheetName":"MORE"}]})",
         true,
         {200, 200, 403, 403, 403}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"DELETE_SHEET","sheetId":{sheet}}]})",
         true,
         {200, 200, 403, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"CLEAR_SHEET","sheetId":{sheet}}]})",
         true,
         {200, 200, 403, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"INSERT_COLUMN","sheetId":{sheet},"columnIndex":1,"values":[]}]})",
         true,
         {200, 200, 403, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"MOVE_COLUMN","sheetId":{sheet},"columnIndex":0,"direction":"right"}]})",
         true,
         {200, 200, 403, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"DELETE_COLUMN","sheetId":{sheet},"columnIndex":1}]})",
         true,
         {200, 200, 403, 403, 404}},
        // The schema rewrite the application sends, and the schema sheet reached by name or by a row call.
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"CLEAR_SHEET","sheetId":{schema}},{"type":"APPEND_ROWS","sheetId":{schema},"rows":[["SHEET"]]}]})",
         true,
         {200, 200, 403, 403, 404}},
        {"POST",
         "sheets/batchUpdate",
         R"({"operations":[{"type":"APPEND_ROWS","sheetId":{sheet},"rows":[["k9"]]},)"
         R"({"type":"APPEND_ROWS","sheetId":0,"sheetName":"_METADATAS","rows":[["SHEET"]]}]})",
         true,
         {200, 200, 403, 403, 404}},
        {"POST", "sheets/{schema}/rows/multiple", R"({"rows":[["SHEET"]]})", true, {200, 200, 403, 403, 404}},
        {"DELETE", "sheets/{sheet}", "", false, {204, 204, 403, 403, 404}},
        {"GET", "spreadsheets/{id}/export/zip", "", false, {200, 200, 200, 200, 403}},
        {"POST", "spreadsheets/{id}/copy", "", false, {201, 201, 201, 201, 403}},
        {"DELETE", "spreadsheets/{id}", "", false, {204, 403, 403, 403, 403}},
    };
    const std::array<const char*, 5> people = {"OWNER", "ADMIN", "EDIT", "VIEW", "STRANGER"};
    for (const auto& c : cases) {
        for (std::size_t p = 0; p < people.size(); ++p) {
            const auto id = sharedSpreadsheet();
            const Sheets sheets = withDataSheet(id);
            auto fill = [&](std::string text) {
                for (const auto& [from, to] : {std::pair<std::string, std::string>{"{id}", std::to_string(id)},
                                               {"{sheet}", std::to_string(sheets.data)},
                                               {"{schema}", std::to_string(sheets.schema)}})
                    for (auto at = text.find(from); at != std::string::npos; at = text.find(from))
                        text.replace(at, from.size(), to);
                return text;
            };
            std::map<std::string, std::string> headers;
            if (c.checksum) headers["Gridlark-Data-Checksum"] = server_->dataChecksum(*owner_, id).toStdString();
            const json before = parsed(server_->request("GET", "spreadsheets/" + std::to_string(id), owner_->token));
            const auto reply = server_->request(c.method, fill(c.path), person(people[p]).token, fill(c.body), headers);
            EXPECT_EQ(reply.status, c.expected[p])
                << c.method << " " << c.path << " " << c.body << " as " << people[p] << ": " << reply.body;
            // A refused write leaves every sheet at its revision.
            if (reply.status / 100 == 4 && c.method != std::string("GET")) {
                const json after = parsed(server_->request("GET", "spreadsheets/" + std::to_string(id), owner_->token));
                EXPECT_EQ(after.at("sheets"), before.at("sheets")) << c.method << " " << c.path << " as " << people[p];
            }
        }
    }
    // Without a token, or with one that was never handed out: 401.
    EXPECT_EQ(server_->request("GET", "spreadsheets").status, 401);
    EXPECT_EQ(server_->request("GET", "spreadsheets", QStringLiteral("0123abcd")).status, 401);
    // A missing spreadsheet is 404 for everyone.
    EXPECT_EQ(server_->request("GET", "spreadsheets/987654", owner_->token).status, 404);
    // User administration is for administrators of the service.
    EXPECT_EQ(server_->request("GET", "users?page=0&size=20&sortBy=username&sortDirection=ASC", owner_->token).status,
              403);
    EXPECT_EQ(server_->request("GET", "users?page=0&size=20&sortBy=username&sortDirection=ASC", server_->admin().token)
                  .status,
              200);
}

// A large body is memory the service holds until its request is answered: a call that sends
// files or an import's rows is answered from its head when its sender may not make it, and every
// other call that carries only a few names is refused past a small body, before any of either
// is sent. Each head is
// sent on its own connection, all before any answer is awaited.
TEST_F(ServiceAccessTest, ALargeBodyIsRefusedFromItsHeadWhenItsSenderMayNotSendIt) {
    const auto id = sharedSpreadsheet();
    const Sheets sheets = withDataSheet(id);
    const std::string sid = std::to_string(id), sheet = std::to_string(sheets.data);
    struct Case {
        std::string path;
        const char* who;  // a role, "NOBODY" for no token, "SIGNED_OUT" for a token no longer valid
        int status;
    };
    const std::vector<Case> cases = {
        {"media/spreadsheet/" + sid, "NOBODY", 401},
        {"media/spreadsheet/" + sid, "SIGNED_OUT", 401},
        {"media/spreadsheet/" + sid, "STRANGER", 403},
        {"media/spreadsheet/" + sid, "VIEW", 403},
        {"media/spreadsheet/987654321", "EDIT", 404},
        {"spreadsheets/import/zip", "NOBODY", 401},
        {"spreadsheets/import/zip", "SIGNED_OUT", 401},
        {"sheets/" + sheet + "/import/extract", "STRANGER", 404},
        {"sheets/" + sheet + "/import/extract", "VIEW", 403},
        {"sheets/" + sheet + "/import/apply", "STRANGER", 404},
        {"sheets/" + sheet + "/import/apply", "VIEW", 403},
        {"sheets/" + sheet + "/pdf", "STRANGER", 404},
        {"sheets/" + sheet + "/pdf", "NOBODY", 401},
        {"sheets/" + sheet + "/export/zip", "STRANGER", 404},
        {"sheets/987654321/export/zip", "OWNER", 404},
        {"auth/login", "NOBODY", 413},
        {"spreadsheets/" + sid + "/permissions", "OWNER", 413},
        {"sheets/sync", "OWNER", 413},
    };
    const ServerSession signedOut = server_->createUser(QStringLiteral("leaver"));
    ASSERT_EQ(server_->request("POST", "auth/logout", signedOut.token).status, 200);
    constexpr std::size_t kLength = 20u << 20;  // within the limit of files, far past that of names
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const auto& c : cases) {
        std::string head = "POST /v1/" + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        const std::string who = c.who;
        if (who == "SIGNED_OUT")
            head += "Authorization: Bearer " + signedOut.token.toStdString() + "\r\n";
        else if (who != "NOBODY")
            head += "Authorization: Bearer " + person(who).token.toStdString() + "\r\n";
        head +=
            "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(kLength) + "\r\n\r\n";
        connections.push_back(std::make_unique<RawConnection>(server_->port()));
        ASSERT_TRUE(connections.back()->send(head));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto reply = connections[i]->reply(std::chrono::seconds(60));
        EXPECT_EQ(reply.status, cases[i].status) << cases[i].who << " POST " << cases[i].path << " -> " << reply.body;
        EXPECT_TRUE(connections[i]->closedByService(std::chrono::seconds(60))) << cases[i].path;
    }
    // Those who may send them still do.
    EXPECT_EQ(server_->upload("media/spreadsheet/" + sid, person("EDIT").token, pngBytes(4, 4)).status, 201);
    EXPECT_EQ(server_->request("GET", "status/health").status, 200);
}

// One member's large uploads on their way at once are bounded, from their heads: past the bound the
// next is told to come back (429) with its body unread, while another member's upload and the
// member's own small calls pass; once one of them ends, the next is taken.
TEST_F(ServiceAccessTest, OneAccountsLargeUploadsAtOnceAreBoundedWhileAnothersPass) {
    const auto id = sharedSpreadsheet();
    const std::string path = "media/spreadsheet/" + std::to_string(id);
    constexpr std::size_t kLength = 60u << 20;  // within the limit of one file; three pass the account's bound
    auto headOf = [&](const ServerSession& who) {
        return "POST /v1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + who.token.toStdString() +
               "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " + std::to_string(kLength) +
               "\r\n\r\n";
    };
    std::vector<std::unique_ptr<RawConnection>> owners;
    for (int i = 0; i < 3; ++i) {
        owners.push_back(std::make_unique<RawConnection>(server_->port()));
        ASSERT_TRUE(owners.back()->send(headOf(*owner_)));
    }
    // Whichever head came last is refused: the two before it hold the account's bound.
    int refused = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (refused < 0 && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 3 && refused < 0; ++i)
            if (!owners[std::size_t(i)]->untouched()) refused = i;
        if (refused < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(refused, 0) << "no upload of the three was refused";
    const auto reply = owners[std::size_t(refused)]->reply(std::chrono::seconds(60));
    EXPECT_EQ(reply.status, 429) << reply.body;
    EXPECT_FALSE(reply.header("Retry-After").empty());
    EXPECT_NE(reply.body.find("try again"), std::string::npos) << reply.body;
    EXPECT_TRUE(owners[std::size_t(refused)]->closedByService(std::chrono::seconds(60)));
    owners.erase(owners.begin() + refused);
    for (const auto& held : owners) EXPECT_TRUE(held->untouched());
    // The two held ones go on sending, a byte at a time as a slow link does: a silent one would be
    // cut off by the service's time-out and give its room back.
    std::jthread trickle([&owners](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto& held : owners) held->send("-");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    const std::string file(10u << 20, 'z');  // more than the two held leave of the account's bound
    EXPECT_EQ(server_->upload(path, owner_->token, file).status, 429);
    EXPECT_EQ(server_->upload(path, person("EDIT").token, file).status, 201);
    EXPECT_EQ(server_->upload(path, owner_->token, pngBytes(4, 4)).status, 201);
    // A large body still needs a session, whichever call it is sent to.
    RawConnection anonymous(server_->port());
    ASSERT_TRUE(
        anonymous.send("POST /v1/sheets/batchUpdate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/json\r\nContent-Length: " +
                       std::to_string(8u << 20) + "\r\n\r\n"));
    EXPECT_EQ(anonymous.reply(std::chrono::seconds(60)).status, 401);

    // One ends: the account may send again once the service has let its body go.
    trickle.request_stop();
    trickle.join();
    owners.pop_back();
    int status = 0;
    for (const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         status != 201 && std::chrono::steady_clock::now() < again;) {
        status = server_->upload(path, owner_->token, file).status;
        if (status != 201) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 201);
}

// One member's archives being built or sent at once are bounded: a client that reads none of them
// keeps two on their way, the third is told to come back (429), another member's export passes,
// and once one of the two ends the member may export again.
TEST_F(ServiceAccessTest, OneAccountsExportsAtOnceAreBoundedWhileAnothersPass) {
    const auto id = sharedSpreadsheet();
    const std::string sid = std::to_string(id);
    // A file that does not compress and is far larger than a connection's buffers: an archive
    // holding it stays on its way while nobody reads it.
    std::string noise(16u << 20, '\0');
    std::mt19937 random(7);
    for (char& byte : noise) byte = char(random());
    ASSERT_EQ(server_->upload("media/spreadsheet/" + sid, owner_->token, noise).status, 201);
    const std::string path = "spreadsheets/" + sid + "/export/zip";
    std::vector<std::unique_ptr<RawConnection>> unread;
    for (int i = 0; i < 3; ++i) {
        unread.push_back(std::make_unique<RawConnection>(server_->port()));
        ASSERT_TRUE(unread.back()->send("GET /v1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                        owner_->token.toStdString() + "\r\n\r\n"));
    }
    std::multiset<int> statuses;
    for (const auto& connection : unread) statuses.insert(connection->status(std::chrono::seconds(60)));
    EXPECT_EQ(statuses, (std::multiset<int>{200, 200, 429}));
    EXPECT_EQ(server_->request("GET", path, owner_->token).status, 429);
    EXPECT_EQ(server_->request("GET", path, person("VIEW").token).status, 200);
    // The two on their way end as their reader goes.
    unread.clear();
    int status = 0;
    for (const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         status != 200 && std::chrono::steady_clock::now() < again;) {
        status = server_->request("GET", path, owner_->token).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
}

// Archives on their way are bounded for the whole service too: accounts that each stay within
// their own share, asking at once and reading nothing, fill the service's bound; the next
// account is told the service is busy (503, Retry-After, the body every busy answer has) rather
// than left to build one more archive in memory, and is served once one of them ends.
TEST(ServiceExportsTest, ManyAccountsExportsAtOnceAreBoundedForTheWholeService) {
    TestServerOptions options;
    options.extraArguments = {QStringLiteral("--exports-at-once"), QStringLiteral("3")};
    TestServer server(options);
    const ServerSession owner = server.createUser(QStringLiteral("owner"));
    std::vector<ServerSession> readers;
    for (const char* name : {"first", "second", "third"})
        readers.push_back(server.createUser(QString::fromLatin1(name)));
    const auto id = server.createSpreadsheet(owner);
    const std::string sid = std::to_string(id);
    for (const auto& reader : readers)
        ASSERT_EQ(server
                      .request("POST", "spreadsheets/" + sid + "/permissions", owner.token,
                               json{{"username", reader.email.toStdString()}, {"permissionType", "VIEW"}}.dump())
                      .status,
                  200);
    // Far larger than a connection's buffers and incompressible: an archive holding it stays on
    // its way while nobody reads it.
    std::string noise(16u << 20, '\0');
    std::mt19937 random(11);
    for (char& byte : noise) byte = char(random());
    ASSERT_EQ(server.upload("media/spreadsheet/" + sid, owner.token, noise).status, 201);
    const std::string path = "spreadsheets/" + sid + "/export/zip";
    auto unreadExport = [&](const ServerSession& who) {
        auto connection = std::make_unique<RawConnection>(server.port());
        EXPECT_TRUE(connection->send("GET /v1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                     who.token.toStdString() + "\r\n\r\n"));
        return connection;
    };
    // The owner holds its account's two, the first reader one more: the service's three.
    std::vector<std::unique_ptr<RawConnection>> unread;
    for (const ServerSession* who : {&owner, &owner, &std::as_const(readers[0])}) {
        unread.push_back(unreadExport(*who));
        EXPECT_EQ(unread.back()->status(std::chrono::seconds(60)), 200);
    }
    for (const ServerSession* who : {&std::as_const(readers[1]), &std::as_const(readers[2])}) {
        const auto busy = server.request("GET", path, who->token);
        EXPECT_EQ(busy.status, 503) << busy.body;
        EXPECT_FALSE(busy.retryAfter.empty());
        EXPECT_EQ(parsed(busy), json({{"message", "busy, try again"}}));
    }
    // The account's own bound still answers first for an account past it.
    EXPECT_EQ(server.request("GET", path, owner.token).status, 429);
    // Other calls are not held up by the exports.
    EXPECT_EQ(server.request("GET", "spreadsheets/" + sid, readers[1].token).status, 200);

    unread.pop_back();
    int status = 0;
    for (const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         status != 200 && std::chrono::steady_clock::now() < again;) {
        status = server.request("GET", path, readers[1].token).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
}

TEST_F(ServiceAccessTest, AnotherSpreadsheetsSheetAnswersAsIfItDidNotExist) {
    const auto id = sharedSpreadsheet();
    const Sheets theirs = withDataSheet(id);
    const auto& stranger = person("STRANGER");
    // The stranger's own spreadsheet, so that a batch or an import of theirs is otherwise sound.
    const auto own = server_->createSpreadsheet(stranger);
    const auto ownSheet = sheetNamed(own, "_METADATAS", &stranger);
    ASSERT_GT(ownSheet, 0);
    const long long unknown = 987654321;
    struct Case {
        const char* method;
        std::string path;  // {sheet} is replaced
        std::string body;
    };
    const std::vector<Case> cases = {
        {"POST", "sheets/sync", R"({"sheetId":{sheet}})"},
        {"POST", "sheets/batchUpdate", R"({"operations":[{"type":"APPEND_ROWS","sheetId":{sheet},"rows":[["x"]]}]})"},
        {"POST", "sheets/batchUpdate",
         R"({"operations":[{"type":"DELETE_ROWS","sheetId":0,"deleteRows":[{"sheetId":{sheet},"expectedId":"k1"}]}]})"},
        {"POST", "sheets/batchUpdate", R"({"operations":[{"type":"DELETE_SHEET","sheetId":{sheet}}]})"},
        {"POST", "sheets/{sheet}/rows/multiple", R"({"rows":[["y"]]})"},
        {"PUT", "sheets/{sheet}/rows", R"({"values":["k1","uno"]})"},
        {"DELETE", "sheets/{sheet}", ""},
        {"GET", "sheets/{sheet}/export/medias", ""},
        {"POST", "sheets/{sheet}/export/zip", R"({"csv":"a,b","medias":{}})"},
        {"POST", "sheets/{sheet}/pdf", R"({"html":"<p>x</p>"})"},
        {"POST", "sheets/{sheet}/import/apply",
         R"({"mode":"add","stagingToken":"00","rows":[],"fileColumns":[],"cascadeDeletes":[],"referenceClears":[]})"},
        {"DELETE", "sheets/{sheet}/import/staging?token=00", ""},
        // Named inside a call on the stranger's own sheet.
        {"POST", "sheets/" + std::to_string(ownSheet) + "/import/apply",
         R"({"mode":"add","stagingToken":"00","rows":[],"fileColumns":[],"cascadeDeletes":[{"sheetId":{sheet},"expectedId":"k1"}],"referenceClears":[]})"},
    };
    for (const auto& c : cases) {
        std::array<ServerReply, 2> replies;
        for (int i = 0; i < 2; ++i) {
            std::string path = c.path, body = c.body;
            const std::string sheet = std::to_string(i == 0 ? unknown : theirs.data);
            for (std::string* text : {&path, &body})
                for (auto at = text->find("{sheet}"); at != std::string::npos; at = text->find("{sheet}"))
                    text->replace(at, 7, sheet);
            replies[std::size_t(i)] =
                server_->request(c.method, path, stranger.token, body,
                                 {{"Gridlark-Data-Checksum", server_->dataChecksum(stranger, own).toStdString()}});
        }
        EXPECT_EQ(replies[0].status, 404) << c.method << " " << c.path << " " << c.body << ": " << replies[0].body;
        EXPECT_EQ(replies[1].status, replies[0].status)
            << c.method << " " << c.path << " " << c.body << ": " << replies[1].body;
        EXPECT_EQ(replies[1].body, replies[0].body) << c.method << " " << c.path << " " << c.body;
    }
    EXPECT_EQ(
        server_->upload("sheets/" + std::to_string(theirs.data) + "/import/extract", stranger.token, "PK", "import.zip")
            .status,
        server_->upload("sheets/" + std::to_string(unknown) + "/import/extract", stranger.token, "PK", "import.zip")
            .status);
    // Nothing of theirs changed.
    const json rows =
        parsed(server_->request("POST", "sheets/sync", owner_->token, json{{"sheetId", theirs.data}}.dump()));
    EXPECT_EQ(rows.at("changes").size(), 2u);
}

// A writer's next batch of rows is checked as fully as a first one: whatever changed since its last
// write (its right, the sheet, the spreadsheet, the data) gives the answer a user who never wrote
// there gets, and leaves the rows as they were.
TEST_F(ServiceAccessTest, AWritersNextBatchMeetsWhatChangedSinceItsLastOne) {
    struct Case {
        const char* what;
        std::function<void(long long id, const Sheets& sheets)> change;
        const char* reference;  // who, never having written there, asks the same
    };
    const auto ownerCall = [](const char* method, const std::string& path, const std::string& body = "") {
        const auto reply = server_->request(method, path, owner_->token, body);
        EXPECT_LT(reply.status, 300) << method << " " << path << ": " << reply.body;
    };
    const std::vector<Case> cases = {
        {"right lowered to VIEW",
         [&](long long id, const Sheets&) {
             ownerCall("POST", "spreadsheets/" + std::to_string(id) + "/permissions",
                       json{{"username", person("EDIT").email.toStdString()}, {"permissionType", "VIEW"}}.dump());
         },
         "VIEW"},
        {"sheet removed",
         [&](long long, const Sheets& sheets) { ownerCall("DELETE", "sheets/" + std::to_string(sheets.data)); },
         "ADMIN"},
        {"spreadsheet removed",
         [&](long long id, const Sheets&) { ownerCall("DELETE", "spreadsheets/" + std::to_string(id)); }, "ADMIN"},
        {"data written by another",
         [&](long long id, const Sheets& sheets) {
             const json ops = {{{"type", "UPDATE_ROW"}, {"sheetId", sheets.data}, {"values", {"k1", "owner's"}}}};
             const auto reply =
                 server_->request("POST", "sheets/batchUpdate", owner_->token, json{{"operations", ops}}.dump(),
                                  {{"Gridlark-Data-Checksum", server_->dataChecksum(*owner_, id).toStdString()}});
             EXPECT_EQ(reply.status, 200) << reply.body;
         },
         "ADMIN"},
    };
    for (const auto& c : cases) {
        const auto id = sharedSpreadsheet();
        const Sheets sheets = withDataSheet(id);
        const auto& writer = person("EDIT");
        const auto batch = [&](const ServerSession& who, const std::string& checksum, const std::string& label) {
            const json ops = {{{"type", "UPDATE_ROW"}, {"sheetId", sheets.data}, {"values", {"k1", label}}}};
            return server_->request("POST", "sheets/batchUpdate", who.token, json{{"operations", ops}}.dump(),
                                    {{"Gridlark-Data-Checksum", checksum}});
        };
        ASSERT_EQ(batch(writer, server_->dataChecksum(writer, id).toStdString(), "first").status, 200) << c.what;
        const std::string checksum = server_->dataChecksum(writer, id).toStdString();
        c.change(id, sheets);
        const auto& reference = person(c.reference);
        const std::string referenceChecksum =
            c.reference == std::string("VIEW") ? server_->dataChecksum(reference, id).toStdString() : checksum;
        const ServerReply expected = batch(reference, referenceChecksum, "theirs");
        EXPECT_GE(expected.status, 400) << c.what;
        // Twice: a refusal is not remembered either.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ServerReply reply = batch(writer, checksum, "second");
            EXPECT_EQ(reply.status, expected.status) << c.what << " " << reply.body;
            EXPECT_EQ(reply.body, expected.body) << c.what;
        }
        const auto rows = server_->request("POST", "sheets/sync", owner_->token, json{{"sheetId", sheets.data}}.dump());
        if (rows.status == 200) {
            EXPECT_EQ(rows.body.find("second"), std::string::npos) << c.what;
            EXPECT_EQ(rows.body.find("theirs"), std::string::npos) << c.what;
        }
    }
}

TEST_F(ServiceAccessTest, ACopyTakesTheMembersAlongOnlyForThoseWhoMaySeeThem) {
    const auto id = sharedSpreadsheet();
    const std::string sid = std::to_string(id);
    ASSERT_EQ(server_->request("PUT", "spreadsheets/" + sid + "/public?isPublic=true", owner_->token).status, 200);
    const auto version =
        server_->request("POST", "spreadsheets/" + sid + "/versions", owner_->token, R"({"name":"v1"})");
    ASSERT_EQ(version.status, 201) << version.body;
    const std::string vid = std::to_string(parsed(version).at("id").get<long long>());
    // Who copies, and whether the members' addresses (theirs to read on the source) come along.
    const std::vector<std::pair<std::string, bool>> callers = {
        {"OWNER", true}, {"ADMIN", true}, {"EDIT", false}, {"VIEW", false}, {"STRANGER", false}};
    for (const auto& [who, membersCome] : callers) {
        for (const std::string& path :
             {"spreadsheets/" + sid + "/copy", "spreadsheets/" + sid + "/versions/" + vid + "/copy"}) {
            const auto& caller = person(who);
            const auto copy = server_->request("POST", path + "?copyPermissions=true", caller.token);
            if (who == "STRANGER" && path.find("versions") != std::string::npos) {
                // A public spreadsheet's versions are its members' alone.
                EXPECT_EQ(copy.status, 403) << copy.body;
                continue;
            }
            ASSERT_EQ(copy.status, 201) << who << " " << path << ": " << copy.body;
            const json dto = parsed(copy);
            EXPECT_EQ(dto.at("userPermission"), "OWNER");
            const auto members = server_->request(
                "GET", "spreadsheets/" + std::to_string(dto.at("id").get<long long>()) + "/permissions", caller.token);
            ASSERT_EQ(members.status, 200) << members.body;
            std::set<std::string> emails;
            for (const auto& member : parsed(members)) emails.insert(member.at("email").get<std::string>());
            if (membersCome) {
                EXPECT_TRUE(emails.count(person("VIEW").email.toStdString())) << who << " " << path;
                if (who != "OWNER") {
                    EXPECT_TRUE(emails.count(owner_->email.toStdString())) << who << " " << path;
                }
            } else {
                EXPECT_TRUE(emails.empty()) << who << " " << path << ": " << members.body;
            }
        }
    }
}

TEST_F(ServiceAccessTest, APublicSpreadsheetIsReadableButNotWritableByOthers) {
    const auto id = sharedSpreadsheet();
    const auto& stranger = person("STRANGER");
    EXPECT_EQ(
        server_->request("PUT", "spreadsheets/" + std::to_string(id) + "/public?isPublic=true", owner_->token).status,
        200);
    const json listed = parsed(server_->request("GET", "spreadsheets/public", stranger.token));
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json& s) { return s.at("id") == id; }));
    const json dto = parsed(server_->request("GET", "spreadsheets/" + std::to_string(id), stranger.token));
    EXPECT_FALSE(dto.contains("userPermission"));
    const auto sheet = dto.at("sheets").at(0).at("id").get<long long>();
    EXPECT_EQ(server_->request("POST", "sheets/sync", stranger.token, json{{"sheetId", sheet}}.dump()).status, 200);
    EXPECT_EQ(server_
                  ->request("POST", "sheets/" + std::to_string(sheet) + "/rows/multiple", stranger.token,
                            R"({"rows":[["x"]]})",
                            {{"Gridlark-Data-Checksum", server_->dataChecksum(*owner_, id).toStdString()}})
                  .status,
              403);
}

TEST_F(ServiceAccessTest, SessionsEndAtSignOutAndPasswordsAreCheckedAndNeverLogged) {
    auto session = server_->createUser(QStringLiteral("leaving"), QStringLiteral("secret-pass-42"));
    EXPECT_EQ(server_->request("POST", "auth/login", {}, R"({"username":"leaving","password":"wrong-pass-00"})").status,
              401);
    // The e-mail signs in too.
    EXPECT_EQ(
        server_->request("POST", "auth/login", {}, R"({"username":"leaving@example.com","password":"secret-pass-42"})")
            .status,
        200);
    EXPECT_EQ(server_->request("GET", "spreadsheets", session.token).status, 200);
    server_->request("POST", "auth/logout", session.token);
    EXPECT_EQ(server_->request("GET", "spreadsheets", session.token).status, 401);

    auto other = server_->signIn(QStringLiteral("leaving"), QStringLiteral("secret-pass-42"));
    EXPECT_EQ(parsed(server_->request("PUT", "users/password", other.token,
                                      R"({"currentPassword":"nope-nope-1","newPassword":"another-pass-1"})")),
              (json{{"errorCode", "INVALID_CURRENT_PASSWORD"}}));
    EXPECT_EQ(server_
                  ->request("PUT", "users/password", other.token,
                            R"({"currentPassword":"secret-pass-42","newPassword":"another-pass-1"})")
                  .status,
              200);
    EXPECT_EQ(
        server_->request("POST", "auth/login", {}, R"({"username":"leaving","password":"another-pass-1"})").status,
        200);
    EXPECT_EQ(server_->request("DELETE", "users/me", other.token).status, 200);
    EXPECT_EQ(server_->request("GET", "spreadsheets", other.token).status, 401);

    const QString log = server_->log();
    for (const QString& secret :
         {QStringLiteral("secret-pass-42"), QStringLiteral("another-pass-1"), session.token, other.token})
        EXPECT_FALSE(log.contains(secret));
}

TEST_F(ServiceAccessTest, SignUpVerifyAndResetGoThroughSingleUseMailedTokens) {
    auto lastToken = [&] {
        const QStringList mails = server_->mails();
        const auto match = QRegularExpression(QStringLiteral("token=([0-9a-f]{64})"))
                               .match(mails.isEmpty() ? QString() : mails.last());
        return match.captured(1).toStdString();
    };
    ASSERT_EQ(server_
                  ->request("POST", "auth/signup", {},
                            R"({"email":"new@example.com","deepLinkSupport":false,"language":"fr"})")
                  .status,
              200);
    const std::string verify = lastToken();
    ASSERT_FALSE(verify.empty());
    const json verified = parsed(server_->request("POST", "auth/verify-email", {}, json{{"token", verify}}.dump()));
    EXPECT_EQ(verified.at("email"), "new@example.com");
    EXPECT_EQ(parsed(server_->request("POST", "auth/verify-email", {}, json{{"token", verify}}.dump())),
              (json{{"errorCode", "TOKEN_ALREADY_USED"}}));
    const std::string passwordToken = verified.at("token");
    const auto set =
        server_->request("POST", "auth/set-password", {},
                         json{{"token", passwordToken}, {"password", "first-pass-1"}, {"username", "newbie"}}.dump());
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(server_->request("POST", "auth/login", {}, R"({"username":"newbie","password":"first-pass-1"})").status,
              200);
    EXPECT_EQ(
        parsed(server_->request("POST", "auth/signup", {}, R"({"email":"new@example.com","deepLinkSupport":false})")),
        (json{{"errorCode", "EMAIL_ALREADY_REGISTERED"}}));

    ASSERT_EQ(
        server_->request("POST", "auth/forgot-password", {}, R"({"email":"new@example.com","deepLinkSupport":false})")
            .status,
        200);
    const std::string reset = lastToken();
    EXPECT_EQ(
        server_
            ->request("POST", "auth/reset-password", {}, json{{"token", reset}, {"password", "second-pass-2"}}.dump())
            .status,
        200);
    EXPECT_EQ(parsed(server_->request("POST", "auth/reset-password", {},
                                      json{{"token", reset}, {"password", "third-pass-3"}}.dump())),
              (json{{"errorCode", "TOKEN_ALREADY_USED"}}));
    EXPECT_EQ(parsed(server_->request("POST", "auth/reset-password", {},
                                      json{{"token", std::string(64, 'a')}, {"password", "third-pass-3"}}.dump())),
              (json{{"errorCode", "INVALID_TOKEN"}}));
    EXPECT_EQ(server_->request("POST", "auth/login", {}, R"({"username":"newbie","password":"second-pass-2"})").status,
              200);
    // An address without an account gets the same answer and no mail.
    const auto mailsBefore = server_->mails().size();
    EXPECT_EQ(
        server_
            ->request("POST", "auth/forgot-password", {}, R"({"email":"nobody@example.com","deepLinkSupport":false})")
            .status,
        200);
    EXPECT_EQ(server_->mails().size(), mailsBefore);
}

TEST_F(ServiceAccessTest, MalformedRequestsAre4xxAndTheServiceKeepsServing) {
    const auto id = sharedSpreadsheet();
    const std::string sid = std::to_string(id);
    const auto& token = owner_->token;
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"POST", "auth/login", "{not json", 400},
        {"POST", "auth/login", R"(["username","password"])", 400},
        {"POST", "auth/login", R"({"username":12,"password":"x"})", 400},
        {"POST", "spreadsheets", R"({"name":""})", 400},
        {"POST", "spreadsheets", R"({"name":["x"]})", 400},
        {"GET", "spreadsheets/abc", "", 404},
        {"GET", "spreadsheets/99999999999999999999999", "", 400},
        {"GET", "spreadsheets/-1", "", 404},
        {"POST", "sheets/sync", R"({"sheetId":"1"})", 400},
        {"POST", "sheets/sync", R"({"sheetId":18446744073709551615})", 400},
        {"POST", "sheets/batchUpdate", R"({"operations":{}})", 400},
        {"POST", "sheets/batchUpdate", R"({"operations":[{"type":"DROP_TABLE","sheetId":1}]})", 400},
        {"POST", "sheets/batchUpdate", R"({"operations":[{"type":"APPEND_ROWS","sheetId":1,"rows":[[1,2]]}]})", 400},
        {"POST", "sheets/batchUpdate",
         R"({"operations":[{"type":"CREATE_SHEET","sheetId":0,"spreadsheetId":)" + sid +
             R"(,"sheetName":"../../etc"}]})",
         400},
        {"PUT", "spreadsheets/" + sid + "/public?isPublic=maybe", "", 400},
        {"GET", "users?page=0&size=20&sortBy=password_hash&sortDirection=ASC", "", 403},
        {"POST", "spreadsheets/" + sid + "/permissions", R"({"username":"x@example.com","permissionType":"GOD"})", 400},
        {"POST", "spreadsheets/" + sid + "/permissions", R"({"username":"nobody@example.com","permissionType":"VIEW"})",
         400},
        {"DELETE", "spreadsheets/" + sid + "/permissions/owner@example.com", "", 400},
        {"POST", "metrics/collect", R"({"platform":7})", 400},
    };
    for (const auto& c : cases) {
        const auto reply = server_->request(c.method, c.path, token, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << reply.body;
    }
    // Multipart parts that are not what they should be.
    EXPECT_EQ(server_->upload("spreadsheets/import/zip", token, "not a zip", "x.zip").status, 400);
    EXPECT_EQ(server_->upload("media/spreadsheet/" + sid, token, "").status, 400);
    // A body over the limit is refused from its stated length, before any of it is sent: a client
    // still writing it could lose the answer to a connection reset.
    RawConnection oversized(server_->port());
    ASSERT_TRUE(oversized.send(
        "POST /v1/spreadsheets HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token.toStdString() +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(70u << 20) + "\r\n\r\n"));
    EXPECT_EQ(oversized.status(), 413);
    EXPECT_EQ(server_->request("GET", "status/health").status, 200);
}

// PostgreSQL cannot keep a 0 byte in a text: both databases refuse it alike wherever a name, an
// address or a filter comes from, and keep it in cells, where it is stored escaped.
TEST_F(ServiceAccessTest, AZeroByteIsKeptInCellsAndRefusedInEveryOtherTextAlikeOnEachDatabase) {
    const auto id = sharedSpreadsheet();
    const std::string sid = std::to_string(id);
    const Sheets sheets = withDataSheet(id);
    const std::string zero("a\0b", 3);
    struct Case {
        const char* method;
        std::string path;
        json body;
    };
    const std::vector<Case> cases = {
        {"POST", "spreadsheets", {{"name", zero}}},
        {"POST", "spreadsheets", {{"name", "fine"}, {"description", zero}}},
        {"PUT", "spreadsheets/" + sid, {{"name", zero}}},
        {"POST", "spreadsheets/" + sid + "/versions", {{"name", zero}}},
        {"POST",
         "spreadsheets/" + sid + "/permissions",
         {{"username", zero + "@example.com"}, {"permissionType", "VIEW"}}},
        {"DELETE", "spreadsheets/" + sid + "/permissions/a%00b@example.com", nullptr},
        {"GET", "spreadsheets?filter=a%00b", nullptr},
        {"POST", "spreadsheets/" + sid + "/copy?newName=a%00b", nullptr},
        {"POST", "auth/login", {{"username", zero}, {"password", "user-password-1"}}},
        {"POST",
         "sheets/batchUpdate",
         {{"operations", {{{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "DA" + zero}, {"rows", {{"k9"}}}}}}}},
    };
    for (const auto& c : cases) {
        const auto reply =
            server_->request(c.method, c.path, owner_->token, c.body.is_null() ? "" : c.body.dump(),
                             {{"Gridlark-Data-Checksum", server_->dataChecksum(*owner_, id).toStdString()}});
        EXPECT_EQ(reply.status, 400) << c.method << " " << c.path << " " << c.body.dump() << " -> " << reply.body;
    }
    const json kept = {{{"type", "APPEND_ROWS"}, {"sheetId", sheets.data}, {"rows", Matrix{{"k" + zero, zero}}}},
                       {{"type", "UPDATE_ROW"}, {"sheetId", sheets.data}, {"values", {"k1", zero + zero}}}};
    const auto written =
        server_->request("POST", "sheets/batchUpdate", owner_->token, json{{"operations", kept}}.dump(),
                         {{"Gridlark-Data-Checksum", server_->dataChecksum(*owner_, id).toStdString()}});
    ASSERT_EQ(written.status, 200) << written.body;
    SheetCopy copy;
    copy.apply(parsed(server_->request("POST", "sheets/sync", owner_->token, json{{"sheetId", sheets.data}}.dump())));
    EXPECT_EQ(copy.rows, (Matrix{{"k1", zero + zero}, {"k" + zero, zero}}));
    // Nothing of the refused calls was kept.
    const json list = parsed(server_->request("GET", "spreadsheets", owner_->token));
    for (const auto& spreadsheet : list) EXPECT_NE(spreadsheet.at("name"), "fine");
}

}  // namespace
}  // namespace gridlark::test
