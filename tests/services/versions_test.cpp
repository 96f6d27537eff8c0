// Versions of a spreadsheet against a live local service: what each request sends, the one
// status each accepts, and how versions are read.
#include "service_test_support.h"

#include "platform/json.h"
#include "platform/locale_format.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/back/impl/cloud/spreadsheet_version_dto.h"
#include "store/files/file_update.h"

#include <QDateTime>

using namespace gridlark;
using namespace gridlark::test;

namespace versions_test {

using VersionsTest = ServiceTest;

// Answer body shared by the restore and copy tests, which compare its id 12 and its name. The
// other keys cannot all go: a body of just the id is refused with JsonTypeError in the bad-answer
// test below.
const std::string kSpreadsheet =
    R"({"id":12,"name":"Stock copy","ownerUsername":"ann","ownerUserMail":"ann@example.com","sheets":[]})";

QDateTime utc(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

TEST_F(VersionsTest, EachRequestSendsItsMethodPathHeadersAndBody) {
    answer(200,
           R"([{"id":3,"versionName":"Before import","createdAt":"2024-03-09T14:05:00","sheetCount":4},{"id":2}])");
    const auto versions = waitTask(store.getVersions(QStringLiteral("7")));
    ASSERT_EQ(versions.size(), 2);
    // The createdAt text carries no offset and is read as UTC: 14:05:00 stays 14:05:00. Local-time
    // reading would shift it on a machine outside UTC.
    EXPECT_EQ(versions[0], (SpreadsheetVersionDTO{3, QStringLiteral("Before import"), utc(2024, 3, 9, 14, 5, 0), 4}));
    EXPECT_EQ(versions[1], (SpreadsheetVersionDTO{2, QString(), std::nullopt, 0}));
    auto got = onlyRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, "/v1/spreadsheets/7/versions");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got.header("Content-Type"), "application/json");

    // With a name, an object with that one key; without, no body at all (not "{}").
    answer(201, R"({"id":4,"versionName":"Été","createdAt":"2024-03-09T14:05:00+01:00","sheetCount":2})");
    const auto created = waitTask(store.createVersion(QStringLiteral("7"), QStringLiteral("Été")));
    // An offset is honoured: 14:05 at +01:00 is the instant 13:05 UTC. QDateTime compares
    // instants, so the expected value can be written in UTC.
    EXPECT_EQ(created, (SpreadsheetVersionDTO{4, QStringLiteral("Été"), utc(2024, 3, 9, 13, 5, 0), 2}));
    got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/spreadsheets/7/versions");
    EXPECT_EQ(got.body, "{\"name\":\"Été\"}");
    answer(201, R"({"id":5})");
    EXPECT_EQ(waitTask(store.createVersion(QStringLiteral("7"), std::nullopt)).id, 5);
    got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(got.header("Content-Length"), "0");

    answer(204);
    waitTask(store.deleteVersion(QStringLiteral("7"), 3));
    got = onlyRequest();
    EXPECT_EQ(got.method, "DELETE");
    EXPECT_EQ(got.path, "/v1/spreadsheets/7/versions/3");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_FALSE(got.hasHeader("Content-Type"));

    answer(200, kSpreadsheet);
    EXPECT_EQ(waitTask(store.restoreVersion(QStringLiteral("7"), 3)).name, QStringLiteral("Stock copy"));
    got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    // Unlike a bare path, the target includes the query string, as the copy test's expected values
    // show, so a stray query pair on a restore would fail here.
    EXPECT_EQ(lastTarget(), "/v1/spreadsheets/7/versions/3/restore");
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(got.header("Content-Type"), "application/json");
}

TEST_F(VersionsTest, CopySendsOnlyTheQueryPairsThatApply) {
    struct Case {
        QString newName;
        bool copyPermissions;
        std::string target;
    };
    // A null name and a false flag leave their pair out, instead of sending an empty or false
    // value; with both present the name comes first. The last name needs escaping: a raw & in
    // R&D=1? would end the value after R and start another pair, so it travels as R%26D%3D1%3F.
    const Case cases[] = {
        {QString(), false, "/v1/spreadsheets/7/versions/3/copy"},
        {QString(), true, "/v1/spreadsheets/7/versions/3/copy?copyPermissions=true"},
        {QStringLiteral("Stock copy"), false, "/v1/spreadsheets/7/versions/3/copy?newName=Stock%20copy"},
        {QStringLiteral("R&D=1?"), true,
         "/v1/spreadsheets/7/versions/3/copy?newName=R%26D%3D1%3F&copyPermissions=true"},
    };
    answer(201, kSpreadsheet);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(waitTask(store.copyVersionToNewSpreadsheet(QStringLiteral("7"), 3, c.newName, c.copyPermissions)).id,
                  12);
        const auto got = onlyRequest();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(lastTarget(), c.target);
        EXPECT_TRUE(got.body.empty());
        // Reads back what the server decoded, which shows the escaping loses nothing. The guard
        // matters: without a name there is no such pair, and find would return the end iterator.
        if (!c.newName.isEmpty()) {
            EXPECT_EQ(got.params.find("newName")->second, c.newName.toStdString());
        }
    }
}

TEST_F(VersionsTest, EachRequestAcceptsOnlyItsOwnStatusAndKeepsTheRefusalBody) {
    struct Case {
        const char* what;
        int status;
        // discard turns the differing result types into Task<void>, so one table can hold every
        // call; deleteVersion already fits and is returned as it is.
        std::function<Task<void>(CloudBackStore&)> run;
    };
    const auto list = [](CloudBackStore& s) { return discard(s.getVersions(QStringLiteral("7"))); };
    const auto create = [](CloudBackStore& s) {
        return discard(s.createVersion(QStringLiteral("7"), QStringLiteral("v")));
    };
    const auto copy = [](CloudBackStore& s) {
        return discard(s.copyVersionToNewSpreadsheet(QStringLiteral("7"), 3, QString(), false));
    };
    const auto remove = [](CloudBackStore& s) { return s.deleteVersion(QStringLiteral("7"), 3); };
    const auto restore = [](CloudBackStore& s) { return discard(s.restoreVersion(QStringLiteral("7"), 3)); };
    // Seven of the eight statuses are successes in HTTP, yet wrong for that call: 201 belongs to
    // create, not to list. A check for any 2xx status would let them through.
    const Case cases[] = {
        {"list 201", 201, list},       {"create 200", 200, create},   {"create 204", 204, create},
        {"copy 200", 200, copy},       {"delete 200", 200, remove},   {"restore 201", 201, restore},
        {"restore 204", 204, restore}, {"restore 409", 409, restore},
    };
    const std::string body = R"({"errorCode":"VERSION_NOT_FOUND"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.status, body);
        // A 204 answer carries no body on the wire.
        EXPECT_EQ(refusedStatus(c.run(store), c.status == 204 ? std::string() : body), c.status);
    }
}

TEST_F(VersionsTest, BadVersionAnswersFailWithATypedError) {
    // Each body breaks one rule: an object in place of the array, a missing id, an id, name, count
    // or time of the wrong JSON type, a time that does not parse, a null element.
    // 18446744073709551615 is 2^64 - 1, more than a signed 64-bit integer can hold, and must be
    // refused, not wrapped to -1.
    const char* typeErrors[] = {
        R"({"id":3})",
        R"([{"versionName":"a"}])",
        R"([{"id":"3"}])",
        R"([{"id":3,"versionName":5}])",
        R"([{"id":3,"sheetCount":"4"}])",
        R"([{"id":3,"createdAt":12}])",
        R"([{"id":3,"createdAt":"yesterday"}])",
        R"([{"id":18446744073709551615}])",
        R"([null])",
    };
    for (const char* body : typeErrors) {
        SCOPED_TRACE(body);
        answer(200, body);
        EXPECT_THROW(waitTask(store.getVersions(QStringLiteral("7"))), JsonTypeError);
    }
    // The 201 lets the answer past the status check, so it is the cut-off text that fails, with a
    // parse error and not a type error.
    answer(201, "[1,2");
    EXPECT_THROW(waitTask(store.createVersion(QStringLiteral("7"), std::nullopt)), JsonParseError);
    // A restored spreadsheet of the wrong shape is refused by its own reader, not taken.
    answer(200, R"({"id":12})");
    EXPECT_THROW(waitTask(store.restoreVersion(QStringLiteral("7"), 3)), JsonTypeError);
}

TEST_F(VersionsTest, IdThatIsNotANumberFailsInsideTheFrameBeforeSending) {
    EXPECT_THROW(waitTask(store.getVersions(QStringLiteral("seven"))), FormatError);
    // 1e3 would pass as a floating-point number; an id has to be plain integer text.
    EXPECT_THROW(waitTask(store.deleteVersion(QStringLiteral("1e3"), 3)), FormatError);
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(home.exceptions.size(), 2u);
}

TEST_F(VersionsTest, DebugLinesNameTheSpreadsheetAndTheVersion) {
    answer(201, R"({"id":5})");
    waitTask(store.createVersion(QStringLiteral("7"), std::nullopt));
    waitTask(store.createVersion(QStringLiteral("7"), QStringLiteral("Monday")));
    answer(204);
    waitTask(store.deleteVersion(QStringLiteral("7"), 3));
    answer(200, kSpreadsheet);
    waitTask(store.restoreVersion(QStringLiteral("7"), 3));
    EXPECT_EQ(logLinesWith(QStringLiteral("createVersion: 7, name: null")), 1);
    EXPECT_EQ(logLinesWith(QStringLiteral("createVersion: 7, name: Monday")), 1);
    EXPECT_EQ(logLinesWith(QStringLiteral("deleteVersion: 7, versionId: 3")), 1);
    EXPECT_EQ(logLinesWith(QStringLiteral("restoreVersion: 7, versionId: 3")), 1);
}

TEST(VersionRecordTest, WritesItsKeysInOrderAndNullForNoTime) {
    const SpreadsheetVersionDTO dated{3, QStringLiteral("v"), utc(2024, 3, 9, 14, 5, 0), 4};
    // Times are written in UTC with milliseconds and a Z; the text comparison also fixes the key
    // order.
    EXPECT_EQ(toJsonText(dated.toJson()),
              R"({"id":3,"versionName":"v","createdAt":"2024-03-09T14:05:00.000Z","sheetCount":4})");
    EXPECT_EQ(SpreadsheetVersionDTO::fromJson(dated.toJson()), dated);
    // Without a time the key is still written, with null as its value, and an empty name becomes
    // an empty string.
    EXPECT_EQ(toJsonText(SpreadsheetVersionDTO{3, QString(), std::nullopt, 0}.toJson()),
              R"({"id":3,"versionName":"","createdAt":null,"sheetCount":0})");
}

}  // namespace
