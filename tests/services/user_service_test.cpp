// The users area against a live local service: what each request sends, status 200 as the only
// success, and how accounts and pages are read.
#include "service_test_support.h"

#include "platform/json.h"
#include "store/back/impl/cloud/cloud_stub.h"
#include "store/back/impl/cloud/user_service.h"
#include "store/files/file_update.h"

using namespace gridlark;
using namespace gridlark::test;

namespace user_service_test {

// Works on the stub directly and not through the store of the base class, while the requests still
// reach the same scripted service. The account is a member inherited from a base, so it exists
// before the stub that is built from it.
class UserServiceTest : public ServiceTest {
protected:
    // Returns a service by value, so each call in the tests works with its own object and nothing
    // is carried from one request to the next.
    UserService users() const { return stub.getUserService(); }
    CloudStub stub{account};
};

// The JSON form of the account that ann() builds. The two have to be changed together, since many
// checks read this text and compare the result with that record.
const std::string kAnn =
    R"({"id":42,"username":"ann","email":"ann@example.com","role":"ROLE_ADMIN","createdAt":"2024-03-09T14:05:00Z"})";

// The role stays the text that was sent, and the final Z of the time makes it 14:05 UTC.
User ann() {
    return User{42, QStringLiteral("ann"), QStringLiteral("ann@example.com"), QStringLiteral("ROLE_ADMIN"),
                QDateTime(QDate(2024, 3, 9), QTime(14, 5), Qt::UTC)};
}

// The page size of 20 and the ascending order are fixed by the service class; callers choose only
// the filter, the page and the sort key.
TEST_F(UserServiceTest, ListAsksOnePageSortedAscendingWithTheFilterOnlyWhenGiven) {
    struct Case {
        std::optional<QString> filter;
        int page;
        QString sortBy;
        std::string target;
    };
    // An absent filter and an empty one both leave the parameter out. In the third row the outer
    // spaces are kept as %20, é becomes its two UTF-8 bytes C3 A9, and & and = are encoded. A bare
    // & would end the filter and make "co=1" a parameter of its own.
    const Case cases[] = {
        {std::nullopt, 3, QStringLiteral("username"), "/v1/users?page=3&size=20&sortBy=username&sortDirection=ASC"},
        {QString(), 0, QStringLiteral("email"), "/v1/users?page=0&size=20&sortBy=email&sortDirection=ASC"},
        {QStringLiteral(" zoé & co=1 "), 1, QStringLiteral("createdAt"),
         "/v1/users?page=1&size=20&sortBy=createdAt&sortDirection=ASC&filter=%20zo%C3%A9%20%26%20co%3D1%20"},
    };
    // One answer serves all three rows. Its currentPage is 0 even where page 3 or 1 was asked for,
    // and the reply is still accepted, so the page number is not checked against the request.
    answer(200, R"({"users":[)" + kAnn + R"(],"currentPage":0,"totalItems":1,"totalPages":1})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const UserListResponse page = waitTask(stub.callService(users().listUsers(c.filter, c.page, c.sortBy)));
        ASSERT_EQ(page.users.size(), 1);
        EXPECT_EQ(page.users[0], ann());
        const auto got = onlyRequest();
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(lastTarget(), c.target);
        EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(got.header("Content-Type"), "application/json");
    }
}

TEST_F(UserServiceTest, ChangesSendTheirPathsAndBodiesInOrder) {
    answer(200);
    // The quote inside the password has to be escaped in the body. The answer is empty, so
    // creating a user succeeds on the status alone.
    waitTask(users().createUser(QStringLiteral("zoé"), QStringLiteral("zoe@example.com"), QStringLiteral("p\"w")));
    auto got = onlyRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/users");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.body, R"({"username":"zoé","email":"zoe@example.com","password":"p\"w"})");

    // Only what is given and not empty is sent; nothing given is the empty object.
    struct Case {
        // The four values stand in the order username, email, password, role, as the row with all
        // of them given shows.
        UserService::UserChanges changes;
        std::string body;
    };
    // Absent and empty are treated alike, so an empty text cannot be used to blank a field on the
    // server. In the last row the empty email and the absent password both drop out, leaving
    // username and role.
    const Case cases[] = {
        {{std::nullopt, std::nullopt, QStringLiteral("secret"), std::nullopt}, R"({"password":"secret"})"},
        {{}, "{}"},
        {{QString(), QString(), QString(), QString()}, "{}"},
        {{QStringLiteral("bo"), QStringLiteral("bo@x.org"), QStringLiteral("pw"), QStringLiteral("ADMIN")},
         R"({"username":"bo","email":"bo@x.org","password":"pw","role":"ADMIN"})"},
        {{QStringLiteral("bo"), QString(), std::nullopt, QStringLiteral("USER")}, R"({"username":"bo","role":"USER"})"},
    };
    // Modifying a user reads the changed account from the answer, so a full account is needed here
    // where creation managed with an empty body.
    answer(200, kAnn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(waitTask(users().modifyUser(42, c.changes)), ann());
        got = onlyRequest();
        EXPECT_EQ(got.method, "PUT");
        EXPECT_EQ(got.path, "/v1/users/42");
        EXPECT_EQ(got.body, c.body);
    }

    answer(200, R"({"currentPassword":"old","newPassword":"new"})");
    // The path has a fixed word where the other changes have an id: the call takes only the old
    // and the new password and cannot name another user.
    waitTask(users().changePassword(QStringLiteral("old"), QStringLiteral("new")));
    got = onlyRequest();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.path, "/v1/users/password");
    EXPECT_EQ(got.body, R"({"currentPassword":"old","newPassword":"new"})");

    // The body of a deletion's answer is not read.
    answer(200, "<html>deleted</html>");
    // The text is not JSON, so any attempt to read it would fail the call. The request carries a
    // Content-Type although it has no body, unlike the revoking of a permission.
    waitTask(users().deleteUser(42));
    got = onlyRequest();
    EXPECT_EQ(got.method, "DELETE");
    EXPECT_EQ(got.path, "/v1/users/42");
    EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    // The answer set for the previous deletion is still in force, so this call too succeeds with a
    // body that is not JSON.
    waitTask(users().deleteMe());
    got = onlyRequest();
    EXPECT_EQ(got.method, "DELETE");
    EXPECT_EQ(got.path, "/v1/users/me");
}

// Success is status 200 alone for all six operations, deletion included; 201 and 204 are refused
// just as 400 is.
TEST_F(UserServiceTest, OnlyStatus200SucceedsAndARefusalKeepsItsBody) {
    struct Case {
        const char* what;
        // Takes the service by value and returns a task without a result. Listing and modifying do
        // have one, so those rows go through discard.
        std::function<Task<void>(UserService)> run;
    };
    const Case operations[] = {
        {"list", [](UserService s) { return discard(s.listUsers(std::nullopt, 0, QStringLiteral("username"))); }},
        {"create",
         [](UserService s) { return s.createUser(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")); }},
        {"modify", [](UserService s) { return discard(s.modifyUser(42, {})); }},
        {"delete", [](UserService s) { return s.deleteUser(42); }},
        {"password", [](UserService s) { return s.changePassword(QStringLiteral("a"), QStringLiteral("b")); }},
        {"deleteMe", [](UserService s) { return s.deleteMe(); }},
    };
    const std::string body = R"({"errorCode":"USERNAME_ALREADY_IN_USE"})";
    // Six operations with three statuses each make eighteen requests. The trace joins both names,
    // as in "delete 204", so a failure points to one pair.
    for (const auto& op : operations) {
        for (const int status : {201, 204, 400}) {
            SCOPED_TRACE(std::string(op.what) + " " + std::to_string(status));
            answer(status, body);
            // A 204 answer carries no body on the wire.
            EXPECT_EQ(refusedStatus(op.run(users()), status == 204 ? std::string() : body), status);
        }
    }
}

// Covers the reading side only: what a page says about its successor, how times are interpreted,
// and which shapes are refused.
TEST_F(UserServiceTest, PagesAndAccountsAreReadOrRefusedWithATypedError) {
    struct Page {
        std::string body;
        bool hasNext;
    };
    // Pages count from 0, so another one follows when currentPage + 1 is below totalPages: 1 + 1 <
    // 3 holds, 2 + 1 < 3 does not, and an empty result with 0 pages has none.
    const Page pages[] = {
        {R"({"users":[],"currentPage":0,"totalItems":0,"totalPages":0})", false},
        {R"({"users":[],"currentPage":0,"totalItems":20,"totalPages":1})", false},
        {R"({"users":[],"currentPage":1,"totalItems":50,"totalPages":3})", true},
        {R"({"users":[],"currentPage":2,"totalItems":50,"totalPages":3})", false},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.body);
        answer(200, p.body);
        EXPECT_EQ(waitTask(users().listUsers(std::nullopt, 0, QStringLiteral("id"))).hasNextPage(), p.hasNext);
    }

    // Without a zone designator the time is a local one; absent and null give none.
    answer(200,
           R"({"users":[{"id":1,"username":"a","email":"a@x","role":"ROLE_USER","createdAt":"2024-03-09T14:05:00"},)"
           R"({"id":2,"username":"b","email":"b@x","role":"ROLE_USER","createdAt":null},)"
           R"({"id":3,"username":"c","email":"c@x","role":"ROLE_USER"},)"
           R"({"id":4,"username":"d","email":"d@x","role":"ROLE_USER","createdAt":"2024-03-09T14:05:00+01:00"}],)"
           R"("currentPage":0,"totalItems":3,"totalPages":1})");
    const auto page = waitTask(users().listUsers(std::nullopt, 0, QStringLiteral("id")));
    // Four users arrive although the answer states three in total. The total is taken as sent and
    // not counted from the list, as the last check of this group shows.
    ASSERT_EQ(page.users.size(), 4);
    // QDateTime compares moments, so the next line would also pass for a time kept with its
    // offset. This check shows that it was really converted: 14:05 at +01:00 is stored as 13:05
    // UTC.
    EXPECT_EQ(page.users[3].createdAt->timeSpec(), Qt::UTC);
    EXPECT_EQ(page.users[3].createdAt, QDateTime(QDate(2024, 3, 9), QTime(13, 5), Qt::UTC));
    EXPECT_EQ(page.users[0].createdAt, QDateTime(QDate(2024, 3, 9), QTime(14, 5), Qt::LocalTime));
    EXPECT_EQ(page.users[1].createdAt, std::nullopt);
    EXPECT_EQ(page.users[2].createdAt, std::nullopt);
    EXPECT_EQ(page.totalItems, 3);

    // A missing count, a count given as text, users that are null or an object, and a top level
    // that is a list all fail. So does one bad user inside an otherwise good page. A createdAt may
    // be absent or null, but a text that is no time, such as "soon", is refused.
    const char* listErrors[] = {
        R"({"users":[],"currentPage":0,"totalItems":0})",
        R"({"users":null,"currentPage":0,"totalItems":0,"totalPages":0})",
        R"({"users":{},"currentPage":0,"totalItems":0,"totalPages":0})",
        R"({"users":[],"currentPage":"0","totalItems":0,"totalPages":0})",
        R"({"users":[{"id":1,"username":"a","email":"a@x"}],"currentPage":0,"totalItems":1,"totalPages":1})",
        R"({"users":[{"id":1,"username":"a","email":"a@x","role":"R","createdAt":"soon"}],"currentPage":0,"totalItems":1,"totalPages":1})",
        R"([])",
    };
    for (const char* body : listErrors) {
        SCOPED_TRACE(body);
        answer(200, body);
        EXPECT_THROW(waitTask(users().listUsers(std::nullopt, 0, QStringLiteral("id"))), JsonTypeError);
    }
    // The same strictness for a single account: a role that is a number, a missing email, an id
    // given as text, and a bare string in place of an object.
    const char* userErrors[] = {
        R"({"id":42,"username":"ann","email":"ann@example.com","role":7})",
        R"({"id":42,"username":"ann","role":"ROLE_USER"})",
        R"({"id":"42","username":"ann","email":"a","role":"ROLE_USER"})",
        R"("ann")",
    };
    for (const char* body : userErrors) {
        SCOPED_TRACE(body);
        answer(200, body);
        EXPECT_THROW(waitTask(users().modifyUser(42, {})), JsonTypeError);
    }
    // A body cut off in the middle is not JSON at all and so gives the parse error, not the type
    // error of the tables above.
    answer(200, "{\"users\":[");
    EXPECT_THROW(waitTask(users().listUsers(std::nullopt, 0, QStringLiteral("id"))), JsonParseError);
}

// The written form is compared as text, which fixes the order of the keys as well as their values.
TEST(UserRecordTest, WritesItsKeysInOrder) {
    // An account without a time writes createdAt as null instead of leaving the key out, and
    // reading accepts that null again.
    User noTime = ann();
    noTime.createdAt.reset();
    // The second and last page of two: currentPage is 1 and 1 + 1 is not below 2, so no further
    // page is expected after reading it back.
    const UserListResponse page{{ann(), noTime}, 1, 21, 2};
    EXPECT_EQ(
        toJsonText(page.toJson()),
        R"({"users":[{"id":42,"username":"ann","email":"ann@example.com","role":"ROLE_ADMIN","createdAt":"2024-03-09T14:05:00.000Z"},)"
        R"({"id":42,"username":"ann","email":"ann@example.com","role":"ROLE_ADMIN","createdAt":null}],)"
        R"("currentPage":1,"totalItems":21,"totalPages":2})");
    // The time is written with milliseconds, as 14:05:00.000Z, where the service sent none.
    // Reading it back must still give equal users.
    const auto read = UserListResponse::fromJson(page.toJson());
    EXPECT_EQ(read.users, page.users);
    EXPECT_FALSE(read.hasNextPage());
}

}  // namespace
