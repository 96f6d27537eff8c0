// Sharing a spreadsheet against a live local service: what each permission request sends, the
// one status each accepts, and how the listed permissions are read.
#include "service_test_support.h"

#include "platform/json.h"
#include "platform/locale_format.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/back/impl/cloud/spreadsheet_permission_dto.h"
#include "store/files/file_update.h"

#include <QUrl>

using namespace gridlark;
using namespace gridlark::test;

namespace permissions_test {

using PermissionsTest = ServiceTest;

// The answer to the public access request, which is read into a spreadsheet record. Its isPublic
// stays false whichever value is asked for, so the tests judge the flag by the request and take
// only the id from the result.
const std::string kSpreadsheet =
    R"({"id":7,"name":"Stock","ownerUsername":"ann","ownerUserMail":"ann@example.com","isPublic":false,"sheets":[]})";

// The answer is set before each call, because the service replies with whatever was set last.
// onlyRequest is then called once per request: it counts what has been seen, and a skipped call
// would make the next one find two new requests and fail.
TEST_F(PermissionsTest, EachRequestSendsItsMethodPathHeadersAndBody) {
    answer(200, R"([{"id":1,"username":"bob","email":"bob@example.com","permissionType":"EDIT"}])");
    const auto listed = waitTask(store.getPermissions(QStringLiteral("7")));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0], (SpreadsheetPermissionDTO{1, QStringLiteral("bob"), QStringLiteral("bob@example.com"),
                                                   PermissionType::edit}));
    auto got = onlyRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, "/v1/spreadsheets/7/permissions");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got.header("Content-Type"), "application/json");

    // The typed address goes under "username" as typed; the level in upper case.
    answer(200);
    waitTask(store.grantPermission(QStringLiteral("7"), QStringLiteral("Zoé@example.com"), PermissionType::edit));
    got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/spreadsheets/7/permissions");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, "{\"username\":\"Zoé@example.com\",\"permissionType\":\"EDIT\"}");

    answer(204);
    // Success here is 204, not 200. The request has no body and, unlike the listing, no
    // Content-Type header either.
    waitTask(store.revokePermission(QStringLiteral("7"), QStringLiteral("bob")));
    got = onlyRequest();
    EXPECT_EQ(got.method, "DELETE");
    EXPECT_EQ(got.path, "/v1/spreadsheets/7/permissions/bob");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_FALSE(got.hasHeader("Content-Type"));
    EXPECT_TRUE(got.body.empty());

    // Both values are sent because the flag travels in the query string. The path is compared
    // without its query, so only the raw target from lastTarget can show it.
    for (const bool isPublic : {false, true}) {
        answer(200, kSpreadsheet);
        const SpreadsheetDTO dto = waitTask(store.setPublicAccess(QStringLiteral("7"), isPublic));
        EXPECT_EQ(dto.id, 7);
        got = onlyRequest();
        EXPECT_EQ(got.method, "PUT");
        EXPECT_EQ(got.path, "/v1/spreadsheets/7/public");
        EXPECT_EQ(lastTarget(),
                  isPublic ? "/v1/spreadsheets/7/public?isPublic=true" : "/v1/spreadsheets/7/public?isPublic=false");
        EXPECT_EQ(got.header("Content-Type"), "application/json");
        EXPECT_TRUE(got.body.empty());
    }
}

// A name placed in the path unencoded could change which resource is addressed: "bob/../../admin"
// below the permissions path would resolve to /v1/spreadsheets/7/admin.
TEST_F(PermissionsTest, RevokedUserNameIsOneEncodedPathSegment) {
    // Characters that would end the segment, start a query or a fragment, or climb a level.
    const QString names[] = {QStringLiteral("bob/../../admin"), QStringLiteral("a?b=c#d"),
                             QStringLiteral("zoé bob@x.org"), QStringLiteral("50%")};
    // Set once for all four names, since an answer stays in force until it is replaced.
    answer(204);
    for (const auto& name : names) {
        SCOPED_TRACE(name.toStdString());
        waitTask(store.revokePermission(QStringLiteral("7"), name));
        const auto got = onlyRequest();
        // The service decodes the path before it is recorded, so this shows the name as the
        // receiver understands it. It would look the same for a slash sent unencoded, which is why
        // the raw target is examined as well.
        EXPECT_EQ(got.path, "/v1/spreadsheets/7/permissions/" + name.toStdString());
        const std::string target = lastTarget();
        // What follows the fixed prefix has to be one segment. For "a?b=c#d" the question mark
        // must appear as %3F and the hash as %23, or the search below finds them.
        const std::string segment = target.substr(std::string("/v1/spreadsheets/7/permissions/").size());
        EXPECT_EQ(segment.find_first_of("/?# "), std::string::npos) << target;
        // Decoding once must give the name back. "50%" has to travel as 50%25; encoding it twice
        // would decode to "50%25" and fail here.
        EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(segment)), name);
    }
}

// Success is one exact status for each request and not the whole 2xx range: 204 is right for a
// revoke but refused for a grant, and 200 the other way round.
TEST_F(PermissionsTest, EachRequestAcceptsOnlyItsOwnStatusAndKeepsTheRefusalBody) {
    struct Case {
        const char* what;
        int status;
        // Holds a function and not a ready task, so that the task is created only after the answer
        // for its row has been set.
        std::function<Task<void>(CloudBackStore&)> run;
    };
    // Listing and publishing return a value, so discard turns them into tasks without a result and
    // all four fit the table. The other two have no result and pass their task on directly.
    const auto list = [](CloudBackStore& s) { return discard(s.getPermissions(QStringLiteral("7"))); };
    const auto grant = [](CloudBackStore& s) -> Task<void> {
        return s.grantPermission(QStringLiteral("7"), QStringLiteral("bob"), PermissionType::view);
    };
    const auto revoke = [](CloudBackStore& s) -> Task<void> {
        return s.revokePermission(QStringLiteral("7"), QStringLiteral("bob"));
    };
    const auto publish = [](CloudBackStore& s) { return discard(s.setPublicAccess(QStringLiteral("7"), true)); };
    const Case cases[] = {
        {"list 204", 204, list},      {"list 201", 201, list},      {"grant 201", 201, grant},
        {"grant 204", 204, grant},    {"revoke 200", 200, revoke},  {"revoke 404", 404, revoke},
        {"public 201", 201, publish}, {"public 403", 403, publish},
    };
    const std::string body = R"({"errorCode":"USER_NOT_FOUND"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.status, body);
        // A 204 answer carries no body on the wire.
        EXPECT_EQ(refusedStatus(c.run(store), c.status == 204 ? std::string() : body), c.status);
    }
}

// An unreadable level is tolerated, while any other wrong field refuses the whole list.
TEST_F(PermissionsTest, ListedPermissionsAreReadOrRefusedWithATypedError) {
    struct Case {
        const char* body;
        PermissionType type;  // of the one listed permission
    };
    // Letter case does not matter, so "Admin" is read as admin. An unknown word, null, a number or
    // a missing key all become view, and the entry is still listed.
    const Case readable[] = {
        {R"([{"id":1,"username":"u","email":"e","permissionType":"Admin"}])", PermissionType::admin},
        {R"([{"id":1,"username":"u","email":"e","permissionType":"edit"}])", PermissionType::edit},
        {R"([{"id":1,"username":"u","email":"e","permissionType":"OWNER"}])", PermissionType::view},
        {R"([{"id":1,"username":"u","email":"e","permissionType":"writer"}])", PermissionType::view},
        {R"([{"id":1,"username":"u","email":"e","permissionType":null}])", PermissionType::view},
        {R"([{"id":1,"username":"u","email":"e","permissionType":2}])", PermissionType::view},
        {R"([{"id":1,"username":"u","email":"e"}])", PermissionType::view},
    };
    for (const auto& c : readable) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        const auto listed = waitTask(store.getPermissions(QStringLiteral("7")));
        ASSERT_EQ(listed.size(), 1);
        EXPECT_EQ(listed[0].permissionType, c.type);
        EXPECT_EQ(listed[0].username, QStringLiteral("u"));
    }

    // No permissions is a valid answer and gives an empty list, not an error.
    answer(200, "[]");
    EXPECT_TRUE(waitTask(store.getPermissions(QStringLiteral("7"))).isEmpty());

    // In order: an object instead of a list, a missing id, an id as text, a fractional id, a null
    // name, a missing email, and a second entry that is no object. That last row shows that one
    // bad entry fails the list even when the first is good. The missing permissionType is not the
    // cause, as the table above reads it as view.
    const char* typeErrors[] = {
        R"({"id":1,"username":"u","email":"e"})",
        R"([{"username":"u","email":"e"}])",
        R"([{"id":"1","username":"u","email":"e"}])",
        R"([{"id":1.5,"username":"u","email":"e"}])",
        R"([{"id":1,"username":null,"email":"e"}])",
        R"([{"id":1,"username":"u"}])",
        R"([{"id":1,"username":"u","email":"e"},"second"])",
    };
    for (const char* body : typeErrors) {
        SCOPED_TRACE(body);
        answer(200, body);
        EXPECT_THROW(waitTask(store.getPermissions(QStringLiteral("7"))), JsonTypeError);
    }
    // Text that is not JSON raises a different error from JSON of the wrong shape. An empty body
    // belongs here too: status 200 alone does not stand for an empty list.
    for (const char* body : {"<html>busy</html>", ""}) {
        SCOPED_TRACE(body);
        answer(200, body);
        EXPECT_THROW(waitTask(store.getPermissions(QStringLiteral("7"))), JsonParseError);
    }
}

// The id arrives as text and must be a number as a whole. A trailing letter, a leading space and
// an empty id are each refused and not trimmed or cut to 7.
TEST_F(PermissionsTest, IdThatIsNotANumberFailsInsideTheFrameBeforeSending) {
    // Starts the count from zero, so that the three failures below are the only ones it holds.
    home.exceptions.clear();
    EXPECT_THROW(waitTask(store.revokePermission(QStringLiteral("7x"), QStringLiteral("bob"))), FormatError);
    EXPECT_THROW(waitTask(store.getPermissions(QStringLiteral(" 7"))), FormatError);
    EXPECT_THROW(waitTask(store.getPermissions(QString())), FormatError);
    // Reads the total without marking anything as seen, unlike onlyRequest, which would fail when
    // there is no request.
    EXPECT_EQ(requestCount(), 0u);
    // The frame saw the failures and told the home screen.
    EXPECT_EQ(home.exceptions.size(), 3u);
}

// Each call gets the status it accepts, and the last one also a readable spreadsheet, so the three
// calls run to their end.
TEST_F(PermissionsTest, DebugLinesNameTheSpreadsheetTheUserAndTheLevel) {
    answer(200);
    waitTask(store.grantPermission(QStringLiteral("7"), QStringLiteral("bob@example.com"), PermissionType::view));
    answer(204);
    waitTask(store.revokePermission(QStringLiteral("7"), QStringLiteral("bob")));
    answer(200, kSpreadsheet);
    waitTask(store.setPublicAccess(QStringLiteral("7"), false));
    // Exactly one line must match, so a line written twice fails as well. The level is logged as
    // PermissionType.view, a third form next to the upper case of a grant and the lower case of a
    // stored record.
    EXPECT_EQ(logLinesWith(QStringLiteral("grantPermission: 7, user: bob@example.com, type: PermissionType.view")), 1);
    EXPECT_EQ(logLinesWith(QStringLiteral("revokePermission: 7, user: bob")), 1);
    EXPECT_EQ(logLinesWith(QStringLiteral("setPublicAccess: 7, isPublic: false")), 1);
}

// The level is in lower case here, while a grant sends it in upper case, so the two cannot share
// one way of writing it.
TEST(PermissionRecordTest, WritesItsKeysInOrderWithTheLevelInLowerCase) {
    const SpreadsheetPermissionDTO dto{3, QStringLiteral("bob"), QStringLiteral("bob@example.com"),
                                       PermissionType::admin};
    // Compares text and not parsed objects, because only text shows the order of the keys.
    EXPECT_EQ(toJsonText(dto.toJson()),
              R"({"id":3,"username":"bob","email":"bob@example.com","permissionType":"admin"})");
    EXPECT_EQ(SpreadsheetPermissionDTO::fromJson(dto.toJson()), dto);
}

}  // namespace
