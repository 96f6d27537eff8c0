// Two service processes on one data folder, as a team runs several behind one address: what one
// writes, the other reads at once, and a write made from what was read before it meets 409
// through either.
#include "testserver/service_test_support.h"

namespace gridlark::test {
namespace service_processes_test {

struct Through {
    const TestServer& server;
    const ServerSession& owner;
    long long spreadsheet;
    long long sheet;

    json sync(std::optional<long long> version) const {
        json body = {{"sheetId", sheet}};
        if (version) body["lastKnownVersion"] = *version;
        const auto reply = server.request("POST", "sheets/sync", owner.token, body.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parsed(reply);
    }
    int write(const json& operations, const std::string& checksum) const {
        const auto reply =
            server.request("POST", "sheets/batchUpdate", owner.token, json{{"operations", operations}}.dump(),
                           {{"Gridlark-Data-Checksum", checksum}});
        EXPECT_TRUE(reply.status == 200 || reply.status == 409) << operations.dump() << "\n" << reply.body;
        return reply.status;
    }
    std::string checksum() const { return server.dataChecksum(owner, spreadsheet).toStdString(); }
    // The sheet read whole, and its cell checksum.
    std::pair<Matrix, std::string> whole() const {
        SheetCopy copy;
        const json reply = sync(std::nullopt);
        copy.apply(reply);
        return {copy.rows, reply.at("checksum").get<std::string>()};
    }
};

TEST(ServiceProcessesTest, TwoProcessesOnOneFolderReadEachOthersWritesAndTakeTurns) {
    TestServer first;
    TestServerOptions options;
    options.extraArguments = {QStringLiteral("--data"), first.dataDir() + QStringLiteral("/service")};
    TestServer second(options);

    const ServerSession owner = first.createUser(QStringLiteral("owner"));
    const long long spreadsheet = first.createSpreadsheet(owner);
    const json create = {
        {{"type", "CREATE_SHEET"}, {"sheetId", 0}, {"spreadsheetId", spreadsheet}, {"sheetName", "ITEMS"}}};
    Through a{first, owner, spreadsheet, 0};
    ASSERT_EQ(a.write(create, a.checksum()), 200);
    const json dto = parsed(first.request("GET", "spreadsheets/" + std::to_string(spreadsheet), owner.token));
    for (const auto& listed : dto.at("sheets"))
        if (listed.at("name") == "ITEMS") a.sheet = listed.at("id").get<long long>();
    ASSERT_GT(a.sheet, 0);
    const Through b{second, owner, spreadsheet, a.sheet};
    auto append = [&](const std::vector<std::string>& row) {
        return json::array({{{"type", "APPEND_ROWS"}, {"sheetId", a.sheet}, {"rows", json::array({json(row)})}}});
    };

    ASSERT_EQ(a.write(append({"k1", "one"}), a.checksum()), 200);
    // The second process holds the sheet from here on.
    SheetCopy copy;
    copy.apply(b.sync(std::nullopt));
    EXPECT_EQ(copy.rows, (Matrix{{"k1", "one"}}));

    // Written through the first: the second's delta and whole reads have it, with the first's checksum.
    const std::string before = b.checksum();
    ASSERT_EQ(a.write(append({"k2", "two"}), a.checksum()), 200);
    const json delta = b.sync(copy.version);
    EXPECT_FALSE(delta.value("isFullSync", true));
    copy.apply(delta);
    EXPECT_EQ(copy.rows, (Matrix{{"k1", "one"}, {"k2", "two"}}));
    EXPECT_EQ(b.whole(), a.whole());
    EXPECT_EQ(delta.at("checksum"), a.whole().second);

    // A write through the second made from what it read before that one: refused, nothing applied.
    EXPECT_EQ(b.write(append({"k3", "stale"}), before), 409);
    EXPECT_EQ(a.whole().first, (Matrix{{"k1", "one"}, {"k2", "two"}}));

    // Written through the second from a fresh read: the first reads it by delta, keyed rows included.
    const json update = json::array({{{"type", "UPDATE_ROW"}, {"sheetId", a.sheet}, {"values", {"k1", "ONE"}}}});
    ASSERT_EQ(b.write(update, b.checksum()), 200);
    SheetCopy other;
    other.apply(a.sync(std::nullopt));
    EXPECT_EQ(other.rows, (Matrix{{"k1", "ONE"}, {"k2", "two"}}));
    const json removal = json::array(
        {{{"type", "DELETE_ROWS"}, {"sheetId", 0}, {"deleteRows", {{{"sheetId", a.sheet}, {"expectedId", "k2"}}}}}});
    ASSERT_EQ(a.write(removal, a.checksum()), 200);
    copy.apply(b.sync(copy.version));
    EXPECT_EQ(copy.rows, (Matrix{{"k1", "ONE"}}));
    EXPECT_EQ(b.whole(), a.whole());
}

}  // namespace service_processes_test
}  // namespace gridlark::test
