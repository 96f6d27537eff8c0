// What an answer's head carries, read byte for byte off one kept connection: the client reads
// every byte of every head, so only what it and HTTP/1.1 use is there, and the connection stays
// open from one request to the next until the service says it ends.
#include "testserver/raw_http.h"
#include "testserver/service_test_support.h"

#include <set>

namespace gridlark::test {
namespace service_replies_test {

using namespace std::chrono_literals;

std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = {}) {
    std::string text = method + " /v1/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Accepted by the application's client: a JSON answer must still come as it is.
    text += "Accept-Encoding: gzip, deflate, br\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::set<std::string> namesOf(const RawConnection::Reply& reply) {
    std::set<std::string> names;
    for (const auto& [name, value] : reply.headers) names.insert(name);
    return names;
}

class ServiceRepliesTest : public ::testing::Test {
protected:
    TestServer server_;
};

TEST_F(ServiceRepliesTest, AKeptConnectionCarriesEachAnswerWithItsLengthAndTypeOnly) {
    const ServerSession owner = server_.createUser(QStringLiteral("owner"));
    const qint64 spreadsheet = server_.createSpreadsheet(owner);
    // A sheet whose whole copy is far larger than what a socket takes at once: its head waits
    // for the body while the client reads.
    const std::string cell(600, 'x');
    Matrix rows;
    for (int i = 0; i < 3000; ++i) rows.push_back({"k" + std::to_string(i), cell + "é"});
    const json operations = {
        {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", "ITEMS"}},
        {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "ITEMS"}, {"rows", rows}}};
    ASSERT_EQ(server_
                  .request("POST", "sheets/batchUpdate", owner.token, json{{"operations", operations}}.dump(),
                           {{"Gridlark-Data-Checksum", server_.dataChecksum(owner, spreadsheet).toStdString()}})
                  .status,
              200);
    long long items = 0;
    const json infos = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner.token));
    for (const auto& sheet : infos.at("sheets"))
        if (sheet.at("name") == "ITEMS") items = sheet.at("id").get<long long>();
    const qint64 doomed = server_.createSpreadsheet(owner, QStringLiteral("Doomed"));
    const std::string token = owner.token.toStdString();

    struct Case {
        const char* what;
        std::string request;
        int status;
        std::set<std::string> headers;
    };
    const std::set<std::string> withBody = {"Content-Length", "Content-Type"};
    const std::vector<Case> cases = {
        {"health", request("GET", "status/health", {}), 200, withBody},
        {"whole sheet", request("POST", "sheets/sync", token, json{{"sheetId", items}}.dump()), 200, withBody},
        {"unknown spreadsheet", request("GET", "spreadsheets/999999", token), 404, withBody},
        {"no sign-in", request("GET", "spreadsheets", {}), 401, withBody},
        {"removal without content", request("DELETE", "spreadsheets/" + std::to_string(doomed), token), 204, {}},
        {"spreadsheet", request("GET", "spreadsheets/" + std::to_string(spreadsheet), token), 200, withBody},
    };
    RawConnection connection(server_.port());
    ASSERT_TRUE(connection.connected());
    for (const auto& c : cases) {
        ASSERT_TRUE(connection.send(c.request)) << c.what;
        const auto reply = connection.reply();
        ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 200);
        EXPECT_EQ(namesOf(reply), c.headers) << c.what;
        if (reply.status == 204) continue;
        EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8") << c.what;
        const json body = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.what << ": " << reply.body.substr(0, 200);
        if (std::string(c.what) == "whole sheet") {
            EXPECT_EQ(body.at("totalChanges").get<int>(), 6000);
            EXPECT_EQ(body.at("changes").back().at("newValue"), cell + "é");
        }
    }
    // A connection serves a hundred requests: the last answer says the connection ends, and it does.
    for (std::size_t sent = cases.size() + 1; sent <= 100; ++sent) {
        ASSERT_TRUE(connection.send(request("GET", "status/health", {}))) << sent;
        const auto reply = connection.reply();
        ASSERT_EQ(reply.status, 200) << sent;
        if (sent < 100) {
            EXPECT_EQ(namesOf(reply), withBody) << sent;
        } else {
            EXPECT_EQ(reply.header("Connection"), "close");
            EXPECT_TRUE(connection.closedByService(60s));
        }
    }
}

}  // namespace service_replies_test
}  // namespace gridlark::test
