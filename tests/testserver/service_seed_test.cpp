// What a new data folder starts with.
#include "testserver/service_test_support.h"

#include "parser/parser.h"

#include <QDir>
#include <QTemporaryDir>

#include <set>

namespace gridlark::test {
namespace service_seed_test {

// The rows of each sheet of a spreadsheet as `token` reads them, by sheet name.
std::map<std::string, Matrix> rowsBySheet(const TestServer& server, const QString& token, const json& spreadsheet) {
    std::map<std::string, Matrix> rows;
    for (const auto& sheet : spreadsheet.at("sheets")) {
        SheetCopy copy;
        copy.apply(parsed(server.request("POST", "sheets/sync", token, json{{"sheetId", sheet.at("id")}}.dump())));
        rows[sheet.at("name")] = copy.rows;
    }
    return rows;
}

Grid gridOf(const Matrix& rows) {
    Grid grid;
    for (const auto& row : rows) {
        QStringList cells;
        for (const auto& cell : row) cells << QString::fromStdString(cell);
        grid << cells;
    }
    return grid;
}

TEST(ServiceSeedTest, TheDemoSpreadsheetShowsEveryColumnTypeAndItsSchemaReadsBack) {
    TestServer server(TestServerOptions{"demo"});
    const auto demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
    const json list = parsed(server.request("GET", "spreadsheets", demo.token));
    ASSERT_EQ(list.size(), 1u);
    const auto sheets = rowsBySheet(server, demo.token, list[0]);
    auto rowsOf = [&](const std::string& name) { return sheets.at(name); };
    const Grid grid = gridOf(rowsOf("_METADATAS"));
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
        EXPECT_EQ(server
                      .request("GET",
                               "media/spreadsheet/" + std::to_string(list[0].at("id").get<long long>()) + "/media/" +
                                   row[3].substr(7) + "/download?format=thumbnail",
                               demo.token)
                      .status,
                  200);
    }
}

// The home screen sends a user without a spreadsheet to the public list: a new data folder has an
// example there in each language, readable and copyable by anyone, made only once.
TEST(ServiceSeedTest, ThePublicExamplesAreWholeReadableAndCopyableByAnyUserAndMadeOncePerDataFolder) {
    TestServer server(TestServerOptions{"demo"});
    const auto reader = server.createUser(QStringLiteral("reader"));
    auto publicList = [&] { return parsed(server.request("GET", "spreadsheets/public", reader.token)); };
    const json examples = publicList();
    ASSERT_EQ(examples.size(), 2u) << examples.dump();
    std::set<std::string> languages;
    for (const auto& example : examples) {
        SCOPED_TRACE(example.at("name").get<std::string>());
        languages.insert(example.at("language").get<std::string>());
        EXPECT_TRUE(example.at("isPublic").get<bool>());
        EXPECT_FALSE(example.contains("userPermission"));  // read as a public spreadsheet, not as a member
        const auto id = std::to_string(example.at("id").get<long long>());
        const auto rows = rowsBySheet(server, reader.token, example);
        const auto descriptors = Parser().parseDescriptors(gridOf(rows.at("_METADATAS")));
        EXPECT_FALSE(Parser().parseForms(gridOf(rows.at("_METADATAS"))).isEmpty());
        std::set<QString> types;
        for (const auto& [code, descriptor] : descriptors) {
            const Matrix& data = rows.at(code.toStdString());
            ASSERT_FALSE(data.empty()) << code.toStdString();
            int index = 0;
            for (const auto& [columnCode, column] : descriptor.columns) {
                types.insert(column.type);
                for (const auto& row : data) {
                    const std::string& cell = row.at(std::size_t(index));
                    if (cell.empty()) continue;
                    if (column.type == ColumnType::Reference) {
                        // Every reference names a row of the sheet it refers to, by its key (first column).
                        const Matrix& target = rows.at(column.reference.toStdString());
                        EXPECT_TRUE(
                            std::any_of(target.begin(), target.end(), [&](const auto& r) { return r.at(0) == cell; }))
                            << columnCode.toStdString() << " " << cell;
                    } else if (column.type == ColumnType::Picture) {
                        ASSERT_EQ(cell.rfind("_media_", 0), 0u) << cell;
                        EXPECT_EQ(
                            server
                                .request("GET", "media/spreadsheet/" + id + "/media/" + cell.substr(7) + "/download",
                                         reader.token)
                                .status,
                            200);
                    } else if (column.type == ColumnType::Annotation) {
                        // A marker lies on its plan: two fractions of its width and height.
                        const auto parts = QString::fromStdString(cell).split(QLatin1Char(';'));
                        ASSERT_EQ(parts.size(), 2) << cell;
                        for (const auto& part : parts) {
                            bool ok = false;
                            const double at = part.toDouble(&ok);
                            EXPECT_TRUE(ok && at > 0 && at < 1) << cell;
                        }
                    }
                }
                ++index;
            }
        }
        for (const QString& type :
             {QString(ColumnType::Reference), QString(ColumnType::Picture), QString(ColumnType::Annotation)})
            EXPECT_TRUE(types.count(type)) << type.toStdString();

        // Read-only for the reader; a copy is the reader's own, with its pictures.
        EXPECT_EQ(server
                      .request("PUT", "spreadsheets/" + id, reader.token,
                               json{{"name", "Taken"}, {"description", ""}, {"language", "en"}}.dump())
                      .status,
                  403);
        const auto copied = server.request("POST", "spreadsheets/" + id + "/copy?newName=Mine", reader.token);
        ASSERT_EQ(copied.status, 201) << copied.body;
        const json copy = parsed(copied);
        EXPECT_EQ(copy.at("userPermission"), "OWNER");
        const auto copyRows = rowsBySheet(server, reader.token, copy);
        for (const auto& [name, data] : rows) EXPECT_EQ(copyRows.at(name), data) << name;
    }
    EXPECT_EQ(languages, (std::set<std::string>{"en", "fr"}));
    const json own = parsed(server.request("GET", "spreadsheets", reader.token));
    EXPECT_EQ(own.size(), 2u);  // the two copies only

    // A restart on the same data folder adds nothing; examples an administrator removed stay removed.
    server.killAndRestart();
    EXPECT_EQ(publicList(), examples);
    const auto admin = server.admin();
    const json owners =
        parsed(server.request("GET", "users?page=0&size=20&sortBy=id&sortDirection=ASC&filter=examples", admin.token));
    ASSERT_EQ(owners.at("users").size(), 1u);
    const auto ownerId = std::to_string(owners.at("users")[0].at("id").get<long long>());
    ASSERT_EQ(server.request("DELETE", "users/" + ownerId, admin.token).status, 200);
    server.killAndRestart();
    EXPECT_TRUE(publicList().empty());
}

// Nobody hands a spreadsheet or a right to the examples' account: it would be listed as an official
// example while its giver still wrote to it, and nobody could remove it. The system administrator
// removes any spreadsheet, the examples included.
TEST(ServiceSeedTest, TheExamplesAccountReceivesNothingAndTheAdministratorRemovesAnySpreadsheet) {
    TestServer server(TestServerOptions{"demo"});
    const auto giver = server.createUser(QStringLiteral("giver"));
    const auto mine = server.createSpreadsheet(giver, QStringLiteral("Mine"));
    const std::string id = std::to_string(mine);
    ASSERT_EQ(server.request("PUT", "spreadsheets/" + id + "/public?isPublic=true", giver.token).status, 200);
    struct Case {
        const char* how;
        std::string method, path;
        json body;
    };
    const std::vector<Case> cases = {
        {"handed over by its address",
         "PUT",
         "spreadsheets/" + id,
         {{"name", "Mine"}, {"description", ""}, {"language", "en"}, {"newOwnerMail", "examples@gridlark.local"}}},
        {"shared by its name",
         "POST",
         "spreadsheets/" + id + "/permissions",
         {{"username", "gridlark-examples"}, {"permissionType", "ADMIN"}}},
        {"shared by its address",
         "POST",
         "spreadsheets/" + id + "/permissions",
         {{"username", "examples@gridlark.local"}, {"permissionType", "VIEW"}}},
    };
    for (const auto& c : cases) {
        const auto reply = server.request(c.method, c.path, giver.token, c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.how << ": " << reply.body;
        EXPECT_EQ(parsed(reply).value("errorCode", ""), "USER_NOT_FOUND") << c.how;
    }
    const json after = parsed(server.request("GET", "spreadsheets/" + id, giver.token));
    EXPECT_EQ(after.at("ownerUsername"), "giver");
    EXPECT_TRUE(parsed(server.request("GET", "spreadsheets/" + id + "/permissions", giver.token)).empty());
    const json examples = parsed(server.request("GET", "spreadsheets/public", giver.token));
    EXPECT_EQ(std::count_if(examples.begin(), examples.end(),
                            [](const json& s) { return s.at("ownerUsername") == "gridlark-examples"; }),
              2);

    // Only the administrator, besides owners, removes a spreadsheet: an example, and a user's own.
    const auto example = std::to_string(examples.at(0).at("id").get<long long>());
    EXPECT_EQ(server.request("DELETE", "spreadsheets/" + example, giver.token).status, 403);
    const auto admin = server.admin();
    EXPECT_EQ(server.request("DELETE", "spreadsheets/" + example, admin.token).status, 204);
    EXPECT_EQ(server.request("DELETE", "spreadsheets/" + id, admin.token).status, 204);
    EXPECT_EQ(server.request("GET", "spreadsheets/" + id, giver.token).status, 404);
    EXPECT_EQ(server.request("DELETE", "spreadsheets/" + id, admin.token).status, 404);
    EXPECT_EQ(parsed(server.request("GET", "spreadsheets/public", giver.token)).size(), 1u);
}

// The seed's pictures are the same bytes whether a start draws them, draws them into a folder of
// pictures kept for later starts, or reads them from there: every picture of the demo spreadsheet
// and of both public examples, in the order their cells name them.
TEST(ServiceSeedTest, TheSeedsPicturesAreTheSameDrawnOrKeptForLaterStarts) {
    auto pictures = [](const QString& kept) {
        TestServer server(
            TestServerOptions{.seed = "demo", .extraArguments = {QStringLiteral("--seed-pictures"), kept}});
        const auto demo = server.signIn(QStringLiteral("demo"), TestServer::kDemoPassword);
        std::vector<std::string> found;
        for (const char* list : {"spreadsheets", "spreadsheets/public"})
            for (const auto& spreadsheet : parsed(server.request("GET", list, demo.token))) {
                const auto id = std::to_string(spreadsheet.at("id").get<long long>());
                for (const auto& [name, rows] : rowsBySheet(server, demo.token, spreadsheet))
                    for (const auto& row : rows)
                        for (const std::string& cell : row)
                            if (cell.rfind("_media_", 0) == 0)
                                found.push_back(
                                    server
                                        .request("GET",
                                                 "media/spreadsheet/" + id + "/media/" + cell.substr(7) + "/download",
                                                 demo.token)
                                        .body);
            }
        return found;
    };
    QTemporaryDir kept;
    const auto drawn = pictures(QString());
    const auto drawnAndKept = pictures(kept.path());
    EXPECT_EQ(QDir(kept.path()).entryList(QDir::Files).size(), 11);
    const auto read = pictures(kept.path());
    ASSERT_GE(drawn.size(), 20u);
    EXPECT_TRUE(drawn == drawnAndKept);
    EXPECT_TRUE(drawn == read);
}

}  // namespace
}  // namespace gridlark::test
