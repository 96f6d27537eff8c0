/*
 * Runs the account operations as single requests. Each one fills a RestRequest with the stub's
 * account, hands it to RestCall::expect with status 200, and then either drops the answer or reads
 * it with the fromJson of User or UserListResponse. The operations share just stub_ and need no
 * order among themselves. They reach it through this, so the service must stay alive until the
 * returned task is done.
 */
#include "store/back/impl/cloud/user_service.h"

#include "platform/json.h"
#include "store/back/impl/cloud/rest_call.h"

namespace gridlark {

namespace {

Json object() { return Json::object(); }

// Absent and empty are treated alike, so a member cannot be cleared through this: username "ann"
// with email "" puts only username into the body.
void putIfGiven(Json& body, const char* key, const std::optional<QString>& value) {
    if (value && !value->isEmpty()) body[key] = toStd(*value);
}

}  // namespace

UserService CloudStub::getUserService() const { return UserService(*this); }

// Taken by value, so the service holds its own copy of the stub.
UserService::UserService(CloudStub stub) : stub_(std::move(stub)) {}

Task<UserListResponse> UserService::listUsers(std::optional<QString> filter, int page, QString sortBy) {
    RestRequest request;
    request.path = QStringLiteral("/users");
    request.account = stub_.account();
    // Page 2 asks for page=2 and size=20 in ascending order; the page number is sent as given,
    // without a range check.
    request.query = {{QStringLiteral("page"), QString::number(page)},
                     {QStringLiteral("size"), QString::number(kPageSize)},
                     {QStringLiteral("sortBy"), sortBy},
                     {QStringLiteral("sortDirection"), QStringLiteral("ASC")}};
    if (filter && !filter->isEmpty()) request.query.append({QStringLiteral("filter"), *filter});
    // The call is a named local, not a temporary inside the co_await expression; keep this form in
    // the other operations too.
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    co_return UserListResponse::fromJson(answer.json());
}

// Sends all three members even when one is empty, unlike modifyUser. The parameters are values,
// not references, so that they live in the coroutine for as long as it runs.
Task<void> UserService::createUser(QString username, QString email, QString password) {
    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/users");
    request.account = stub_.account();
    Json body = object();
    body["username"] = toStd(username);
    body["email"] = toStd(email);
    body["password"] = toStd(password);
    request.setJsonBody(body);
    auto call = RestCall::expect(std::move(request), 200);
    co_await std::move(call);
}

// With no change given, the body is an empty object and the request is still sent; the account is
// then read from the answer as usual.
Task<User> UserService::modifyUser(qint64 id, UserChanges changes) {
    RestRequest request;
    request.method = "PUT";
    request.path = QStringLiteral("/users/%1").arg(id);
    request.account = stub_.account();
    Json body = object();
    putIfGiven(body, "username", changes.username);
    putIfGiven(body, "email", changes.email);
    putIfGiven(body, "password", changes.password);
    putIfGiven(body, "role", changes.role);
    request.setJsonBody(body);
    auto call = RestCall::expect(std::move(request), 200);
    const RestAnswer answer = co_await std::move(call);
    co_return User::fromJson(answer.json());
}

Task<void> UserService::deleteUser(qint64 id) {
    RestRequest request;
    request.method = "DELETE";
    request.path = QStringLiteral("/users/%1").arg(id);
    request.account = stub_.account();
    auto call = RestCall::expect(std::move(request), 200);
    co_await std::move(call);
}

Task<void> UserService::changePassword(QString currentPassword, QString newPassword) {
    RestRequest request;
    request.method = "PUT";
    // No id in the path or body: the account meant is the one whose token the request carries, as
    // with deleteMe.
    request.path = QStringLiteral("/users/password");
    request.account = stub_.account();
    Json body = object();
    body["currentPassword"] = toStd(currentPassword);
    body["newPassword"] = toStd(newPassword);
    request.setJsonBody(body);
    auto call = RestCall::expect(std::move(request), 200);
    co_await std::move(call);
}

Task<void> UserService::deleteMe() {
    RestRequest request;
    request.method = "DELETE";
    request.path = QStringLiteral("/users/me");
    request.account = stub_.account();
    auto call = RestCall::expect(std::move(request), 200);
    co_await std::move(call);
}

}  // namespace gridlark
