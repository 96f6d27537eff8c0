// What a new data folder starts with.
#include "testserver/service_test_support.h"

#include "parser/parser.h"

#include <set>

namespace gridlark::test {
namespace {

TEST(ServiceSeedTest, TheDemoSpreadsheetShowsEveryColumnTypeAndItsSchemaReadsBack) {
    TestServer server(TestServerOptions{"demo"});
    const auto demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    const json list = parsed(server.request("GET", "spreadsheets", demo.token));
    ASSERT_EQ(list.size(), 1u);
    std::map<std::string, long long> sheets;
    for (const auto& sheet : list[0].at("sheets")) sheets[sheet.at("name")] = sheet.at("id");
    auto rowsOf = [&](const std::string& name) {
        SheetCopy copy;
        copy.apply(parsed(server.request("POST", "sheets/sync", demo.token, json{{"sheetId", sheets.at(name)}}.dump())));
        return copy.rows;
    };
    Grid grid;
    for (const auto& row : rowsOf("_METADATAS")) {
        QStringList cells;
        for (const auto& cell : row) cells << QString::fromStdString(cell);
        grid << cells;
    }
    const auto descriptors = Parser().parseDescriptors(grid);
    std::set<QString> types;
    int virtuals = 0, views = 0;
    for (const auto& [code, descriptor] : descriptors) {
        for (const auto& [columnCode, column] : descriptor.columns) types.insert(column.type);
        virtuals += int(descriptor.virtualColumns.size());
        views += int(descriptor.formDescriptors.size());
        EXPECT_TRUE(sheets.count(code.toStdString())) << code.toStdString();
    }
    const QStringList all = ColumnType::all();
    EXPECT_EQ(types, std::set<QString>(all.begin(), all.end()));
    EXPECT_GE(virtuals, 1);
    EXPECT_GE(views, 1);
    EXPECT_FALSE(Parser().parseForms(grid).isEmpty());
    EXPECT_EQ(descriptors.at(QStringLiteral("ITEMS")).pdfConfigurations.size(), 1);
    EXPECT_EQ(rowsOf("ITEMS").size(), 1000u);
    // Every plan and picture the rows name can be downloaded.
    const Matrix buildings = rowsOf("BUILDINGS");
    for (const auto& row : buildings) {
        ASSERT_EQ(row[3].rfind("_media_", 0), 0u);
        EXPECT_EQ(server.request("GET", "media/spreadsheet/" + std::to_string(list[0].at("id").get<long long>()) + "/media/" +
                                            row[3].substr(7) + "/download?format=thumbnail",
                                 demo.token)
                      .status,
                  200);
    }
}

}  // namespace
}  // namespace gridlark::test
