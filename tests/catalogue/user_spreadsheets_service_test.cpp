// The requests of the spreadsheets area over a live local service: what each one sends, the one
// status it accepts, what a refusal keeps, and how answers are read.
#include "catalogue_fixture.h"

#include "platform/json.h"
#include "platform/locale_format.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/user_spreadsheets_service.h"
#include "store/files/file_update.h"

#include <functional>

using namespace gridlark;
using namespace gridlark::test;

namespace user_spreadsheets_service_test {

// Sends each request of UserSpreadsheetsService to a local service, checks its method, raw target,
// headers and body, and then checks how the answer is read. Each row of the main table runs three
// times: once with the status it accepts and twice with others that must end in
// BackStoreHttpException. The remaining tests cover archive bytes and answers whose status is
// right but whose content is not. serve() starts a new service and forgets earlier requests, so it
// precedes each call, and sent() follows it.
QString namesOf(const QList<SpreadsheetDTO>& list) {
    QStringList names;
    for (const auto& dto : list) names << dto.name;
    return names.join(QLatin1Char(','));
}

// What the Content-Type must look like: application/json, which is expected even on a GET without
// a body, none at all, or a multipart form. The token is checked in each case.
enum class Headers { json, tokenOnly, multipart };

// One row of the table. The answer serves the accepted run and, unless it is empty, the refused
// runs as well.
struct RequestCase {
    const char* name;
    std::function<QString(UserSpreadsheetsService&)> call;  // the result in short
    // The single status that counts as success: 201 for create and copy, 204 for delete, 200 for
    // the others.
    int successStatus;
    std::string answer;
    QString result;
    std::string method;
    std::string target;
    Headers headers;
    // Compared as exact text, so the order of the JSON members and the lack of spaces matter; not
    // used for multipart rows.
    std::string body;
    bool keepsRefusalBody;
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class UserSpreadsheetsServiceTest : public CatalogueTest {};

TEST_F(UserSpreadsheetsServiceTest, EachRequestSendsItsCallAndAcceptsOneStatus) {
    // The second spreadsheet has no times. That is fine at this level, which returns descriptions
    // and makes no revision.
    const std::string list =
        "[" + kFullSpreadsheet + R"(,{"id":8,"name":"Second","ownerUsername":"bob","ownerUserMail":"b@x.org"}])";
    // An empty filter and an absent one both leave the query out. Other text is percent-encoded
    // from its UTF-8 bytes, so é, the bytes C3 A9, is sent as %C3%A9.
    const RequestCase cases[] = {
        {"own list, filter with space and ampersand",
         [](auto& s) { return namesOf(waitTask(s.getUserSpreadsheets(QStringLiteral("a b&c")))); }, 200, list,
         "Budget,Second", "GET", "/v1/spreadsheets?filter=a%20b%26c", Headers::json, "", false},
        {"own list, empty filter", [](auto& s) { return namesOf(waitTask(s.getUserSpreadsheets(QString()))); }, 200,
         "[]", "", "GET", "/v1/spreadsheets", Headers::json, "", false},
        {"public list, no filter", [](auto& s) { return namesOf(waitTask(s.getPublicSpreadsheets(std::nullopt))); },
         200, list, "Budget,Second", "GET", "/v1/spreadsheets/public", Headers::json, "", true},
        {"public list, filter", [](auto& s) { return namesOf(waitTask(s.getPublicSpreadsheets(QStringLiteral("é")))); },
         200, "[]", "", "GET", "/v1/spreadsheets/public?filter=%C3%A9", Headers::json, "", true},
        {"one spreadsheet", [](auto& s) { return waitTask(s.getSpreadsheetById(7)).name; }, 200, kFullSpreadsheet,
         "Budget", "GET", "/v1/spreadsheets/7", Headers::json, "", false},
        {"create",
         [](auto& s) {
             // The quotes in the description must arrive escaped in the JSON body.
             return waitTask(s.createSpreadsheet(QStringLiteral("Budget"), QStringLiteral("Money \"2024\""),
                                                 QStringLiteral("fr")))
                 .name;
         },
         201, kFullSpreadsheet, "Budget", "POST", "/v1/spreadsheets", Headers::json,
         R"({"name":"Budget","description":"Money \"2024\"","language":"fr"})", true},
        {"update keeping the owner",
         [](auto& s) {
             // An empty description is still sent as "", whereas an absent new owner leaves its
             // member out entirely. The next row shows that member present.
             return waitTask(s.updateSpreadsheet(7, QStringLiteral("B"), QString(), QStringLiteral("en"), std::nullopt))
                 .name;
         },
         200, kFullSpreadsheet, "Budget", "PUT", "/v1/spreadsheets/7", Headers::json,
         R"({"name":"B","description":"","language":"en"})", true},
        {"update giving the spreadsheet away",
         [](auto& s) {
             return waitTask(s.updateSpreadsheet(7, QStringLiteral("B"), QStringLiteral("d"), QStringLiteral("fr"),
                                                 QStringLiteral("bob@x.org")))
                 .name;
         },
         200, kFullSpreadsheet, "Budget", "PUT", "/v1/spreadsheets/7", Headers::json,
         R"({"name":"B","description":"d","language":"fr","newOwnerMail":"bob@x.org"})", true},
        {"delete",
         [](auto& s) {
             waitTask(s.deleteSpreadsheet(7));
             return QString();
         },
         204, "", "", "DELETE", "/v1/spreadsheets/7", Headers::tokenOnly, "", true},
        {"copy with neither name nor permissions",
         [](auto& s) { return waitTask(s.copySpreadsheet(7, false, QString())).name; }, 201, kFullSpreadsheet, "Budget",
         "POST", "/v1/spreadsheets/7/copy", Headers::json, "", true},
        {"copy with both",
         [](auto& s) { return waitTask(s.copySpreadsheet(7, true, QStringLiteral("My copy&1"))).name; }, 201,
         kFullSpreadsheet, "Budget", "POST", "/v1/spreadsheets/7/copy?newName=My%20copy%261&copyPermissions=true",
         Headers::json, "", true},
        {"copy with permissions only", [](auto& s) { return waitTask(s.copySpreadsheet(7, true, QString())).name; },
         201, kFullSpreadsheet, "Budget", "POST", "/v1/spreadsheets/7/copy?copyPermissions=true", Headers::json, "",
         true},
        {"import",
         [](auto& s) {
             // The length is given because the data contains a zero byte; without it the array
             // would end after four bytes.
             return waitTask(s.importFromZip(QByteArray("PK\x03\x04\0\xff", 6), QStringLiteral("budget.zip"))).name;
         },
         200, kFullSpreadsheet, "Budget", "POST", "/v1/spreadsheets/import/zip", Headers::multipart, "", true},
        {"export", [](auto& s) { return QString::fromLatin1(waitTask(s.exportToZip(7)).toHex()); }, 200, "PK\x03\x04",
         "504b0304", "GET", "/v1/spreadsheets/7/export/zip", Headers::tokenOnly, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One object lives through three serve() calls, each of which starts another local service
        // and stores its address, so it has to follow the address setting.
        UserSpreadsheetsService service(account);

        serve(c.successStatus, c.answer);
        EXPECT_EQ(c.call(service), c.result);
        const auto requests = sent();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.request.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.request.header("Authorization"), "Bearer tok-123");
        switch (c.headers) {
        case Headers::json: EXPECT_EQ(r.request.header("Content-Type"), "application/json"); break;
        case Headers::tokenOnly: EXPECT_FALSE(r.request.hasHeader("Content-Type")); break;
        case Headers::multipart:
            // rfind with position 0 tests for a prefix; the boundary that follows the type is not
            // fixed, so the whole value cannot be compared.
            EXPECT_EQ(r.request.header("Content-Type").rfind("multipart/form-data", 0), 0u);
            EXPECT_EQ(r.request.fileName, "budget.zip");
            EXPECT_EQ(r.request.fileContent, std::string("PK\x03\x04\0\xff", 6));
            EXPECT_EQ(r.fileContentType, "application/octet-stream");
            break;
        }
        // A multipart body contains that boundary, so it is checked through its file part above
        // instead.
        if (c.headers != Headers::multipart) {
            EXPECT_EQ(r.request.body, c.body);
        }

        // Any other status is refused, even another success status; the two reads of the own
        // spreadsheets keep only the status.
        const int refused = c.successStatus == 200 ? 201 : 200;
        // Rows accepting 200 are tried with 201, and those accepting 201 or 204 with 200. The
        // answer mostly stays the same valid one, so the refusal must come from the status.
        for (int status : {refused, 400}) {
            SCOPED_TRACE(status);
            // Delete has an empty answer, so an error body takes its place and there is something
            // for the exception to keep.
            serve(status, c.answer.empty() ? std::string(R"({"errorCode":"E1"})") : c.answer);
            try {
                c.call(service);
                // Reached only if nothing was thrown. It records the failure without leaving the
                // loop, so the other status is still tried.
                ADD_FAILURE() << "accepted";
            } catch (const BackStoreHttpException& e) {
                EXPECT_EQ(e.statusCode, status);
                EXPECT_EQ(e.body.has_value(), c.keepsRefusalBody);
            }
        }
    }
}

TEST_F(UserSpreadsheetsServiceTest, ExportHandsTheBytesOnWhateverTheirDeclaredType) {
    // Holds a zero byte, bytes that are not valid UTF-8 and a line ending, so decoding as text or
    // translating line ends would change it. The explicit length 10 keeps what follows the zero.
    const std::string archive("PK\x03\x04\0\x80\xff\xfe\r\n", 10);
    for (const char* type : {"application/zip", "text/plain; charset=utf-8", "application/json"}) {
        SCOPED_TRACE(type);
        serve(200, archive, type);
        UserSpreadsheetsService service(account);
        EXPECT_EQ(waitTask(service.exportToZip(7)), QByteArray(archive.data(), qsizetype(archive.size())));
    }
}

TEST_F(UserSpreadsheetsServiceTest, AnAnswerOfAnotherShapeFailsWithATypedError) {
    // parse means the body is not JSON at all; type means it is valid JSON of the wrong shape.
    enum Error { parse, type };
    struct Case {
        const char* name;
        std::function<void(UserSpreadsheetsService&)> call;
        int status;
        std::string answer;
        Error error;
    };
    // The three calls are named because several rows share them. Each is paired with the status it
    // accepts, so the failure comes from reading the body.
    auto ownList = [](UserSpreadsheetsService& s) { waitTask(s.getUserSpreadsheets(std::nullopt)); };
    auto one = [](UserSpreadsheetsService& s) { waitTask(s.getSpreadsheetById(7)); };
    auto create = [](UserSpreadsheetsService& s) { waitTask(s.createSpreadsheet("n", "d", "en")); };
    // One bad element, here a spreadsheet without ownerUsername, fails the whole list instead of
    // being skipped. The cut at 40 characters falls inside the description "Money", leaving an
    // open string. An empty body is a parse error too, not an empty spreadsheet.
    const Case cases[] = {
        {"list that is not JSON", ownList, 200, "<html>busy</html>", parse},
        {"list that is an object", ownList, 200, kFullSpreadsheet, type},
        {"list with a bad element", ownList, 200, R"([{"id":1,"name":"x","ownerUserMail":"m"}])", type},
        {"list with a non-object", ownList, 200, "[1]", type},
        {"spreadsheet that is a list", one, 200, "[]", type},
        {"spreadsheet cut short", one, 200, kFullSpreadsheet.substr(0, 40), parse},
        {"created spreadsheet with an empty body", create, 201, "", parse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.status, c.answer);
        UserSpreadsheetsService service(account);
        if (c.error == parse)
            EXPECT_THROW(c.call(service), JsonParseError);
        else
            EXPECT_THROW(c.call(service), JsonTypeError);
    }
}

}  // namespace
