// The catalogue operations of the cloud back store: each one's request, debug line and summary,
// ids that are not whole numbers, operations on the open spreadsheet, and the call frame's rules.
#include "catalogue_fixture.h"

#include "platform/locale_format.h"
#include "store/async/async_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/fake_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "errors/app_exception.h"

#include <functional>

using namespace gridlark;
using namespace gridlark::test;

namespace cloud_back_store_catalogue_test {

// Drives CloudBackStore against a local HTTP service that gives one canned answer, and checks both
// ends: the request that arrived, and the value, log line or exception that came back.
// Spreadsheets are reduced to short id@revision text so that one table can compare operations with
// different results. serve() comes before the store is called and before sent() is read, because
// it creates both the service and the record of its requests. It also empties the log and the home
// screen's records, so what is counted afterwards belongs to the latest serve().
QString summaryOf(const SpreadsheetInfos& infos) { return infos.id + QLatin1Char('@') + infos.revision; }

// Joins the summaries in list order, giving for example 7@...,8@...; an empty list gives an empty
// string, which is what the case answered with [] expects.
QString summaryOf(const QList<SpreadsheetInfos>& list) {
    QStringList parts;
    for (const auto& infos : list) parts << summaryOf(infos);
    return parts.join(QLatin1Char(','));
}

// Adds an open spreadsheet to the fixture, but only for tests that call openSpreadsheet(); without
// that call the store has none, which one test below relies on.
class CloudBackStoreCatalogueTest : public CatalogueTest {
protected:
    // Makes spreadsheet 7 the open one.
    void openSpreadsheet() {
        // The id is what matters here: operations that take no id must end up with
        // /v1/spreadsheets/7 in their target.
        open_ = AsyncStore::create(std::make_shared<FakeBackStore>(), FileItem{QStringLiteral("7")});
        store.setOwningStore(open_);
    }

    // Held by the fixture so that the open spreadsheet lives for the whole test, whatever the
    // store itself keeps of it.
    std::shared_ptr<AsyncStore> open_;
};

TEST_F(CloudBackStoreCatalogueTest, EachOperationSendsItsRequestAndSummarises) {
    const std::string list =
        "[" + kFullSpreadsheet +
        R"(,{"id":8,"name":"B","ownerUsername":"b","ownerUserMail":"b@x.org","createdAt":"2024-01-05T08:00:00Z"}])";
    // The revision comes from updatedAt when there is one. Spreadsheet 8 in the list has only
    // createdAt, so its part ends in the creation time, 2024-01-05 08:00:00.000Z.
    const QString budget = QStringLiteral("7@2024-03-02 11:12:13.456Z");
    struct Case {
        const char* name;
        std::function<QString(CloudBackStore&)> call;
        int status;
        std::string answer;
        QString result;
        std::string method;
        std::string target;
        const char* debugLine;  // nullptr: none
    };
    // Targets are compared as sent, before decoding: the filter "a b&c" must travel as a%20b%26c,
    // or its ampersand would begin another parameter. An empty filter leaves the query out
    // altogether.
    const Case cases[] = {
        {"own list", [](auto& s) { return summaryOf(waitTask(s.allFileList(QStringLiteral("a b&c")))); }, 200, list,
         budget + ",8@2024-01-05 08:00:00.000Z", "GET", "/v1/spreadsheets?filter=a%20b%26c", nullptr},
        {"own list without filter", [](auto& s) { return summaryOf(waitTask(s.allFileList(QString()))); }, 200, "[]",
         "", "GET", "/v1/spreadsheets", nullptr},
        {"public list", [](auto& s) { return summaryOf(waitTask(s.getPublicSpreadsheets(QStringLiteral("x")))); }, 200,
         list, budget + ",8@2024-01-05 08:00:00.000Z", "GET", "/v1/spreadsheets/public?filter=x",
         "getPublicSpreadsheets: filter=x"},
        {"description by id",
         [](auto& s) {
             // This operation returns the whole description instead of a summary, so the case
             // shortens it to the name and the public flag.
             const auto dto = waitTask(s.getSpreadsheetById(QStringLiteral("7")));
             return dto.name + (dto.isPublic ? "/public" : "");
         },
         200, kFullSpreadsheet, "Budget/public", "GET", "/v1/spreadsheets/7", "getSpreadsheetById: 7"},
        {"summary by id", [](auto& s) { return summaryOf(waitTask(s.getSpreadsheetInfosById(QStringLiteral("7")))); },
         200, kFullSpreadsheet, budget, "GET", "/v1/spreadsheets/7", "Cloud getSpreadsheetInfos: 7"},
        {"summary of the open one", [](auto& s) { return summaryOf(waitTask(s.getSpreadsheetInfos())); }, 200,
         kFullSpreadsheet, budget, "GET", "/v1/spreadsheets/7", "Cloud getSpreadsheetInfos"},
        {"create",
         [](auto& s) {
             return summaryOf(
                 waitTask(s.createSpreadsheet(QStringLiteral("Budget"), QStringLiteral("d"), QStringLiteral("fr"))));
         },
         201, kFullSpreadsheet, budget, "POST", "/v1/spreadsheets", "Cloud createSpreadsheet: Budget"},
        {"update the open one",
         [](auto& s) {
             // The new name shows up only in the debug line. The summary is built from the
             // service's answer, so it is still that of the canned spreadsheet.
             return summaryOf(
                 waitTask(s.updateSpreadsheet(QStringLiteral("New"), QString(), QStringLiteral("en"), std::nullopt)));
         },
         200, kFullSpreadsheet, budget, "PUT", "/v1/spreadsheets/7", "Cloud updateSpreadsheet: New"},
        {"delete",
         [](auto& s) {
             waitTask(s.deleteSpreadsheet(QStringLiteral("7")));
             return QString();
         },
         204, "", "", "DELETE", "/v1/spreadsheets/7", "deleteSpreadsheet: 7"},
        {"copy",
         [](auto& s) {
             return summaryOf(waitTask(s.copySpreadsheet(QStringLiteral("C 2"), true, QStringLiteral("7"))));
         },
         201, kFullSpreadsheet, budget, "POST", "/v1/spreadsheets/7/copy?newName=C%202&copyPermissions=true",
         "Clould copySpreadsheet"},
        {"import",
         [](auto& s) { return summaryOf(waitTask(s.importFromZip(QByteArray("PK"), QStringLiteral("in.zip")))); }, 200,
         kFullSpreadsheet, budget, "POST", "/v1/spreadsheets/import/zip", "importFromZip: in.zip"},
        {"export the open one", [](auto& s) { return QString::fromLatin1(waitTask(s.exportToZip())); }, 200, "PK-zip",
         "PK-zip", "GET", "/v1/spreadsheets/7/export/zip", "exportToZip: 7"},
    };
    // Opened before the loop because the cases for the summary without an id, the update and the
    // export take their id from the open spreadsheet.
    openSpreadsheet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.status, c.answer);
        EXPECT_EQ(c.call(store), c.result);
        const auto requests = sent();
        // An assertion that stops the test, since requests[0] is read right after it.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request.method, c.method);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(requests[0].request.header("Authorization"), "Bearer tok-123");
        if (c.debugLine) {
            // The text must be logged exactly once. Cases with a null debugLine check nothing
            // here; they do not prove that the log stayed empty.
            EXPECT_EQ(logLinesWith(QString::fromLatin1(c.debugLine)), 1);
        }
        EXPECT_TRUE(home.exceptions.empty());
    }
}

// The service stands ready with a valid answer, so a request that did go out could succeed; the
// FormatError therefore has to come from the check of the id.
TEST_F(CloudBackStoreCatalogueTest, AnIdThatIsNotAWholeNumberIsRefusedBeforeAnyRequest) {
    struct Case {
        const char* name;
        std::function<void(CloudBackStore&)> call;
        bool throughFrame;  // the home screen is told
    };
    // The id becomes part of the request path, so "../7" or an empty id must be stopped before a
    // target is built. Trailing spaces and a plus sign are refused too, not trimmed or skipped.
    const Case cases[] = {
        {"description", [](auto& s) { waitTask(s.getSpreadsheetById(QStringLiteral("7a"))); }, true},
        {"delete", [](auto& s) { waitTask(s.deleteSpreadsheet(QStringLiteral("../7"))); }, true},
        {"copy", [](auto& s) { waitTask(s.copySpreadsheet(QString(), false, QStringLiteral(""))); }, true},
        {"summary", [](auto& s) { waitTask(s.getSpreadsheetInfosById(QStringLiteral("7 "))); }, false},
        {"summary, sign", [](auto& s) { waitTask(s.getSpreadsheetInfosById(QStringLiteral("+7"))); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(200, kFullSpreadsheet);
        EXPECT_THROW(c.call(store), FormatError);
        EXPECT_TRUE(sent().empty());
        // The summary converts its id before entering the call frame, so its failure reaches only
        // the caller.
        EXPECT_EQ(home.exceptions.size(), c.throughFrame ? 1u : 0u);
    }
}

// openSpreadsheet() is deliberately not called, so the store has no id to work with.
TEST_F(CloudBackStoreCatalogueTest, OperationsOnTheOpenSpreadsheetNeedOne) {
    serve(200, kFullSpreadsheet);
    // The archive is refused at once, in the service's own terms.
    try {
        waitTask(store.exportToZip());
        ADD_FAILURE() << "exported";
    } catch (const BackStoreHttpException& e) {
        // The service is set to answer 200, so this 400 can only have been made on the client's
        // side.
        EXPECT_EQ(e.statusCode, 400);
        EXPECT_EQ(e.body, QStringLiteral("No spreadsheet loaded"));
    }
    EXPECT_TRUE(home.exceptions.empty());
    // Reading its summary fails before the frame; changing it fails inside.
    EXPECT_THROW(waitTask(store.getSpreadsheetInfos()), AppException);
    EXPECT_TRUE(home.exceptions.empty());
    EXPECT_THROW(waitTask(store.updateSpreadsheet(QStringLiteral("n"), QString(), QStringLiteral("en"), std::nullopt)),
                 AppException);
    // One entry in total: the update's. The export and the summary before it added nothing.
    EXPECT_EQ(home.exceptions.size(), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(CloudBackStoreCatalogueTest, FailuresGoThroughTheCallFrame) {
    // A refused token is dropped and a new sign-in asked for; the caller still gets the refusal.
    serve(401, "{}");
    try {
        // No filter is passed; the 401 alone decides the outcome.
        waitTask(store.allFileList(std::nullopt));
        ADD_FAILURE() << "listed";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 401);
    }
    EXPECT_FALSE(account->isAuthorized());
    EXPECT_EQ(home.signinRequired, std::vector<bool>{true});

    // A description without any time fails the summary, after the frame let the answer through.
    sign->setSession(QStringLiteral("tok-123"), QStringLiteral("ann"), QStringLiteral("ann@example.com"), std::nullopt);
    // All required members are present, so the description itself reads well; only the revision
    // cannot be made, as both times are missing. The session is set again first because the 401
    // above dropped the token.
    serve(200, R"([{"id":8,"name":"B","ownerUsername":"b","ownerUserMail":"b@x.org"}])");
    EXPECT_THROW(waitTask(store.allFileList(std::nullopt)), AppException);
    // A malformed answer reaches the caller as a typed error.
    serve(201, R"({"id":"8"})");
    EXPECT_THROW(waitTask(store.createSpreadsheet("n", "d", "en")), JsonTypeError);
    // serve() emptied the list just before, so the single entry belongs to the malformed answer.
    EXPECT_EQ(home.exceptions.size(), 1u);
}

}  // namespace
