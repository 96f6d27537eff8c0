// Versions of a spreadsheet: kept, restored and copied with every text and sheet as they were,
// what one restore or copy holds bounded by the version's text, and a version too large for
// either database refused before anything is written.
#include "testserver/service_memory.h"
#include "testserver/service_test_support.h"

#include <map>

namespace gridlark::test {
namespace service_versions_test {

using Contents = std::map<std::string, Matrix>;

class ServiceVersionsTest : public ::testing::Test {
protected:
    explicit ServiceVersionsTest(TestServerOptions options = {}) : server_(std::move(options)) {}
    void SetUp() override {
        owner_ = server_.createUser(QStringLiteral("owner"));
        spreadsheet_ = server_.createSpreadsheet(owner_);
    }

    ServerReply batch(long long spreadsheet, const json& operations) {
        const std::string sum = server_.dataChecksum(owner_, spreadsheet).toStdString();
        return server_.request("POST", "sheets/batchUpdate", owner_.token, json{{"operations", operations}}.dump(),
                               {{"Gridlark-Data-Checksum", sum}});
    }
    ServerReply batch(long long spreadsheet, const std::string& body) {
        const std::string sum = server_.dataChecksum(owner_, spreadsheet).toStdString();
        return server_.request("POST", "sheets/batchUpdate", owner_.token, body, {{"Gridlark-Data-Checksum", sum}});
    }
    std::map<std::string, long long> sheetIds(long long spreadsheet) {
        const json dto = parsed(server_.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner_.token));
        std::map<std::string, long long> ids;
        for (const auto& sheet : dto.at("sheets")) ids[sheet.at("name")] = sheet.at("id").get<long long>();
        return ids;
    }
    // Every sheet's rows, by name, as a client holding them all after a full sync has them.
    Contents contents(long long spreadsheet) {
        Contents all;
        for (const auto& [name, id] : sheetIds(spreadsheet)) {
            const auto reply = server_.request("POST", "sheets/sync", owner_.token, json{{"sheetId", id}}.dump());
            EXPECT_EQ(reply.status, 200) << reply.body;
            SheetCopy copy;
            copy.apply(parsed(reply));
            all[name] = copy.rows;
        }
        return all;
    }
    long long createVersion(long long spreadsheet) {
        const auto reply = server_.request("POST", "spreadsheets/" + std::to_string(spreadsheet) + "/versions",
                                           owner_.token, R"({"name":"kept"})");
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.status == 201 ? parsed(reply).at("id").get<long long>() : -1;
    }
    std::string versionPath(long long version, const std::string& action) {
        return "spreadsheets/" + std::to_string(spreadsheet_) + "/versions/" + std::to_string(version) + "/" + action;
    }

    TestServer server_;
    ServerSession owner_;
    long long spreadsheet_ = 0;
};

// Texts that JSON escapes, or that a reader of the version's text could cut or change, survive
// a restore and a copy, and the sheets are those the version held: a sheet made since goes, one
// removed since comes back.
TEST_F(ServiceVersionsTest, RestoreAndCopyGiveBackEveryTextAndSheetAsTheVersionHeldThem) {
    const Matrix data = {{"k1", "quote \" and back\\slash", "é 漢字 🙂"},
                         {"k2", "two\nlines\ttabbed", std::string("zero\0byte", 9)},
                         {"k3", "", "after an empty cell"},
                         {"", "", ""},
                         {"k5", "[\"not\",\"a row\"]", "{\"name\":\"not a sheet\"}"}};
    ASSERT_EQ(
        batch(spreadsheet_,
              json::array(
                  {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "DATA"}},
                   {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "DATA"}, {"rows", data}},
                   {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "OTHER"}},
                   {{"type", "APPEND_ROWS"}, {"sheetId", 0}, {"sheetName", "OTHER"}, {"rows", Matrix{{"o1"}}}}}))
            .status,
        200);
    const Contents kept = contents(spreadsheet_);
    ASSERT_EQ(kept.at("DATA"), data);
    const auto version = createVersion(spreadsheet_);
    ASSERT_GT(version, 0);

    // Changed since: rows added and changed, a sheet removed, another made.
    auto ids = sheetIds(spreadsheet_);
    ASSERT_EQ(
        batch(
            spreadsheet_,
            json::array(
                {{{"type", "APPEND_ROWS"}, {"sheetId", ids["DATA"]}, {"rows", Matrix{{"k6", "new"}}}},
                 {{"type", "UPDATE_ROW"},
                  {"sheetId", ids["DATA"]},
                  {"values", json::array({"k1", "changed", "changed"})}},
                 {{"type", "DELETE_SHEET"}, {"sheetId", ids["OTHER"]}},
                 {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "LATER"}}}))
            .status,
        200);
    ASSERT_NE(contents(spreadsheet_), kept);

    const auto copied = server_.request("POST", versionPath(version, "copy") + "?newName=Copy", owner_.token);
    ASSERT_EQ(copied.status, 201) << copied.body;
    EXPECT_EQ(contents(parsed(copied).at("id").get<long long>()), kept);

    const auto restored = server_.request("POST", versionPath(version, "restore"), owner_.token);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(contents(spreadsheet_), kept);
    // Written as any write is: the next one starts from the restored rows.
    ids = sheetIds(spreadsheet_);
    ASSERT_EQ(
        batch(spreadsheet_,
              json::array({{{"type", "APPEND_ROWS"}, {"sheetId", ids["DATA"]}, {"rows", Matrix{{"k7", "after"}}}}}))
            .status,
        200);
    Matrix grown = data;
    grown.push_back({"k7", "after", ""});
    EXPECT_EQ(contents(spreadsheet_).at("DATA"), grown);
}

// A version of many short cells (the costliest shape once each cell is a value of its own) is
// restored and copied holding little more than its text: read straight into the sheets' rows,
// never into a tree of its cells, and a copy writes none of the spreadsheet's current rows.
TEST_F(ServiceVersionsTest, RestoringOrCopyingALargeVersionHoldsLittleMoreThanItsText) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memory is not measured under AddressSanitizer";
#endif
    ASSERT_EQ(
        batch(spreadsheet_,
              json::array(
                  {{{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet_}, {"sheetName", "DATA"}}}))
            .status,
        200);
    const std::string row = R"(["a","b","c","d","e","f","g","h","i","j"])";
    std::string body = R"({"operations":[{"type":"APPEND_ROWS","sheetId":)" +
                       std::to_string(sheetIds(spreadsheet_)["DATA"]) + R"(,"rows":[)";
    constexpr std::size_t kRows = 400'000;  // some 16 MB of text
    body.reserve(kRows * (row.size() + 1) + 64);
    for (std::size_t i = 0; i < kRows; ++i) {
        if (i) body += ',';
        body += row;
    }
    body += "]}]}";
    ASSERT_EQ(batch(spreadsheet_, body).status, 200);
    const auto version = createVersion(spreadsheet_);
    ASSERT_GT(version, 0);

    const int pid = serviceProcess(server_);
    ASSERT_GT(pid, 0);
    for (const char* action : {"restore", "copy"}) {
        SCOPED_TRACE(action);
        ASSERT_TRUE(resetServicePeak(pid)) << "the service's peak memory cannot be counted again";
        const auto before = serviceMemory(pid, "VmRSS");
        ASSERT_TRUE(before) << "the service has ended" << serviceLogEnd(server_);
        const auto reply = server_.request("POST", versionPath(version, action), owner_.token);
        ASSERT_EQ(reply.status, std::string(action) == "copy" ? 201 : 200) << reply.body << serviceLogEnd(server_);
        const auto peak = serviceMemory(pid);
        ASSERT_TRUE(peak) << "the service has ended" << serviceLogEnd(server_);
        const double multiple = (double(*peak) - double(*before)) / double(body.size());
        EXPECT_LE(multiple, 4.0) << "a version of " << body.size() << " bytes";
    }
}

class ServiceVersionLimitTest : public ServiceVersionsTest {
protected:
    ServiceVersionLimitTest()
        : ServiceVersionsTest([] {
              TestServerOptions options;
              options.extraArguments = {QStringLiteral("--max-version-mb"), QStringLiteral("1")};
              return options;
          }()) {}
};

// A spreadsheet whose version would be past the service's limit is told so (413, with the limit)
// and keeps no version; one within it keeps its version as usual.
TEST_F(ServiceVersionLimitTest, AVersionPastTheLimitIsRefusedAndNoneKept) {
    struct Case {
        const char* name;
        std::size_t cellBytes;
        int status;
    };
    const Case cases[] = {{"WITHIN", 200u << 10, 201}, {"PAST", 600u << 10, 413}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spreadsheet = server_.createSpreadsheet(owner_, QString::fromLatin1(c.name));
        // Two sheets: the limit counts the whole version, not one sheet.
        json operations = json::array();
        for (const char* sheet : {"FIRST", "SECOND"}) {
            operations.push_back(
                {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", sheet}});
            operations.push_back({{"type", "APPEND_ROWS"},
                                  {"sheetId", 0},
                                  {"sheetName", sheet},
                                  {"rows", Matrix{{"k", std::string(c.cellBytes, 'x')}}}});
        }
        ASSERT_EQ(batch(spreadsheet, operations).status, 200);
        const std::string versions = "spreadsheets/" + std::to_string(spreadsheet) + "/versions";
        const auto reply = server_.request("POST", versions, owner_.token, R"({"name":"v"})");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const auto listed = parsed(server_.request("GET", versions, owner_.token));
        EXPECT_EQ(listed.size(), c.status == 201 ? 1u : 0u);
        if (c.status == 413) {
            EXPECT_NE(parsed(reply).value("message", "").find("at most 1 MB"), std::string::npos) << reply.body;
        }
    }
}

}  // namespace service_versions_test
}  // namespace gridlark::test
