/*
 * Turns account requests into JSON posts, sends them under one time limit and reads the replies
 * into texts or small response types. Most methods go through call(), which throws for any status
 * but 200 and for a body that is not an object. login() makes those two checks itself, and
 * logout() makes neither. Nothing is remembered between calls: tokens come in as arguments, and
 * what the service returns goes back to the caller to keep.
 */
#include "store/back/impl/cloud/auth_service.h"

#include "platform/json.h"
#include "platform/json_members.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/call_timeout.h"
#include "store/back/impl/cloud/cloud_stub.h"
#include "store/back/impl/cloud/rest_call.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

// Calls made outside any spreadsheet share the time limit of the account pages' calls: a
// service that never answers must not leave the sign-in dialog waiting forever.
const QString kTimeoutMessage = QStringLiteral("Service request timed out after 10 seconds");

RestRequest post(const char* path, const Json& body) {
    RestRequest request;
    request.method = "POST";
    request.path = QString::fromLatin1(path);
    request.headerSet = HeaderSet::jsonWithoutToken;
    request.setJsonBody(body);
    return request;
}

// Valid JSON of another kind, such as an array, is refused here, so the member readers below can
// count on an object.
Json objectOf(const RestAnswer& answer) {
    Json json = answer.json();
    if (!json.is_object()) throw JsonParseError("the service's answer is not a JSON object");
    return json;
}

// Arguments of a coroutine are never made inside a co_await expression: GCC 12 may destroy
// such temporaries twice.
Task<RestAnswer> send(RestRequest request) {
    // The limit comes from CloudStub::kTimeout while the message spells out 10 seconds, so a
    // change to one needs a change to the other.
    return withTimeout(RestCall::send(std::move(request)), CloudStub::kTimeout, kTimeoutMessage);
}

// Any status but 200 is a refusal that carries the answer's status and text.
Task<Json> call(RestRequest request) {
    auto sending = send(std::move(request));
    const RestAnswer answer = co_await std::move(sending);
    // Even 201 or 204 throws. Testing the status before parsing lets a refusal whose body is not
    // JSON still reach the caller with its status and text.
    if (answer.statusCode != 200) throw BackStoreHttpException(answer.statusCode, answer.text());
    co_return objectOf(answer);
}

// A present member must have its type; an absent one (or null) takes the fallback.
std::optional<QString> optionalTextOf(const Json& json, const char* key) {
    return jsonOptionalText(
        json, key, [](const char* member) { throw JsonParseError(std::string("\"") + member + "\" is not a text"); });
}

// Absent, null and empty all come out as the empty text; use optionalTextOf where the difference
// matters.
QString textOf(const Json& json, const char* key) { return optionalTextOf(json, key).value_or(QString()); }

bool boolOf(const Json& json, const char* key, bool fallback) {
    const std::optional<bool> value = jsonOptionalBool(json, key, [](const char* member) {
        throw JsonParseError(std::string("\"") + member + "\" is not a boolean");
    });
    return value.value_or(fallback);
}

// Shared by sign-up, the resent verification and the forgotten password, so a member added here
// goes out with all three.
Json mailBody(const QString& email, const QString& language) {
    Json body = Json::object();
    body["email"] = toStd(email);
    body["deepLinkSupport"] = false;
    if (!language.isEmpty()) body["language"] = toStd(language);
    return body;
}

OrderedMap<QString, QString> messageAndEmail(const Json& json) {
    OrderedMap<QString, QString> result;
    result[QStringLiteral("message")] = textOf(json, "message");
    result[QStringLiteral("email")] = textOf(json, "email");
    return result;
}

}  // namespace

SignupResponse SignupResponse::fromJson(const Json& json) {
    SignupResponse response{textOf(json, "message")};
    // Checked for their types, not kept.
    textOf(json, "email");
    // The result is dropped and the call is made for its throw: a "verificationEmailSent" of "yes"
    // instead of true makes the whole answer fail.
    boolOf(json, "verificationEmailSent", false);
    return response;
}

VerifyEmailResponse VerifyEmailResponse::fromJson(const Json& json) {
    VerifyEmailResponse response;
    response.message = textOf(json, "message");
    response.email = textOf(json, "email");
    textOf(json, "token");
    // Without the member a password counts as required, in line with the field's own default.
    response.requiresPassword = boolOf(json, "requiresPassword", true);
    return response;
}

SetPasswordResponse SetPasswordResponse::fromJson(const Json& json) {
    // The values fill the fields in their declared order. All three are QString, so reordering the
    // struct would still compile and mix them up.
    return SetPasswordResponse{textOf(json, "message"), textOf(json, "username"), textOf(json, "email")};
}

Task<OrderedMap<QString, std::optional<QString>>> AuthService::login(QString username, QString password) {
    Json body = Json::object();
    body["username"] = toStd(username);
    body["password"] = toStd(password);
    auto sending = send(post("/auth/login", body));
    const RestAnswer answer = co_await std::move(sending);
    // The refusal's body is not kept: it could echo what was typed.
    if (answer.statusCode != 200) throw BackStoreHttpException(answer.statusCode);
    const Json json = objectOf(answer);
    OrderedMap<QString, std::optional<QString>> result;
    // All four keys are inserted whatever the answer holds: {"token":"t1","username":"ann"} also
    // yields "email" and "role" with no value. Callers must therefore test the value, not the
    // presence of the key.
    for (const char* key : {"token", "username", "email", "role"})
        result[QString::fromLatin1(key)] = optionalTextOf(json, key);
    co_return result;
}

Task<void> AuthService::logout(std::optional<QString> token) {
    RestRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/auth/logout");
    request.headerSet = HeaderSet::jsonWithoutToken;
    if (token) request.extraHeaders.append({"Authorization", "Bearer " + token->toUtf8()});
    // The answer is dropped unread, so a refusal's status is neither checked nor logged; only a
    // thrown failure reaches the handler.
    try {
        auto sending = send(std::move(request));
        co_await std::move(sending);
    } catch (const std::exception& e) {
        Logger::debug(QStringLiteral("Logout request failed: ") + errorText(e));
    }
}

// Like the other coroutines here, it takes its texts by value: a reference could dangle once the
// coroutine is suspended.
Task<SignupResponse> AuthService::signup(QString email, QString language) {
    auto calling = call(post("/auth/signup", mailBody(email, language)));
    const Json json = co_await std::move(calling);
    co_return SignupResponse::fromJson(json);
}

Task<SignupResponse> AuthService::resendVerification(QString email, QString language) {
    auto calling = call(post("/auth/resend-verification", mailBody(email, language)));
    const Json json = co_await std::move(calling);
    co_return SignupResponse::fromJson(json);
}

// The token travels in the body, not in an Authorization header as in logout().
Task<VerifyEmailResponse> AuthService::verifyEmail(QString token) {
    Json body = Json::object();
    body["token"] = toStd(token);
    auto calling = call(post("/auth/verify-email", body));
    const Json json = co_await std::move(calling);
    co_return VerifyEmailResponse::fromJson(json);
}

Task<SetPasswordResponse> AuthService::setPassword(QString token, QString password, std::optional<QString> username) {
    Json body = Json::object();
    body["token"] = toStd(token);
    body["password"] = toStd(password);
    if (username && !username->isEmpty()) body["username"] = toStd(*username);
    auto calling = call(post("/auth/set-password", body));
    const Json json = co_await std::move(calling);
    co_return SetPasswordResponse::fromJson(json);
}

// A reply of {"message":"sent"} gives "message" as "sent" and "email" as the empty text, so a
// missing member cannot be told from an empty one.
Task<OrderedMap<QString, QString>> AuthService::forgotPassword(QString email, QString language) {
    auto calling = call(post("/auth/forgot-password", mailBody(email, language)));
    const Json json = co_await std::move(calling);
    co_return messageAndEmail(json);
}

// Only the message and the e-mail come back and any other member is ignored, so obtaining a
// session token takes a separate login() with the new password.
Task<OrderedMap<QString, QString>> AuthService::resetPassword(QString token, QString password) {
    Json body = Json::object();
    body["token"] = toStd(token);
    body["password"] = toStd(password);
    auto calling = call(post("/auth/reset-password", body));
    const Json json = co_await std::move(calling);
    co_return messageAndEmail(json);
}

}  // namespace gridlark
