/*
 * Turns the session record into JSON and back, and gives it a log text and a hash. Writing and
 * reading share the same five keys, so a record survives the round trip. The user name is
 * mandatory, while the other four values may be null.
 */
#include "store/back/impl/cloud/cloud_user_detail.h"

#include "platform/json.h"
#include "platform/json_members.h"

#include <QHash>

namespace gridlark {

namespace {

// Absence is written as an explicit null, so the key is present in every record.
Json optionalText(const std::optional<QString>& value) { return value ? Json(toStd(*value)) : Json(nullptr); }

std::optional<QString> readOptionalText(const Json& json, const char* key) {
    // The callback turns a complaint about one member into an error that names its key but not its
    // value.
    return jsonOptionalText(json, key, [](const char* member) {
        throw JsonParseError(std::string("session record: \"") + member + "\" is not a text");
    });
}

}  // namespace

Json CloudUserDetail::toJson() const {
    Json json = Json::object();
    json["username"] = toStd(username);
    json["token"] = optionalText(token);
    json["email"] = optionalText(email);
    json["role"] = optionalText(role);
    json["loginCredential"] = optionalText(loginCredential);
    return json;
}

CloudUserDetail CloudUserDetail::fromJson(const Json& json) {
    if (!json.is_object()) throw JsonParseError("session record: not an object");
    // Only the type is checked, so an empty user name is accepted.
    const auto name = json.find("username");
    if (name == json.end() || !name->is_string()) throw JsonParseError("session record: no text \"username\"");
    CloudUserDetail detail;
    detail.username = toQ(name->get<std::string>());
    detail.token = readOptionalText(json, "token");
    detail.email = readOptionalText(json, "email");
    detail.role = readOptionalText(json, "role");
    detail.loginCredential = readOptionalText(json, "loginCredential");
    return detail;
}

QString CloudUserDetail::toString() const {
    // Log lines and traces show this text: a token, even in part, must not reach them.
    return QStringLiteral("CloudUserDetail{username: ") + username +
           (token ? QStringLiteral(", token: set}") : QStringLiteral(", token: null}"));
}

size_t qHash(const CloudUserDetail& detail, size_t seed) noexcept {
    // Hashes just the two fields that equality compares: records differing only in e-mail are
    // equal and must hash alike. An absent token counts as 0.
    const size_t tokenHash = detail.token ? ::qHash(*detail.token) : 0;
    return (::qHash(detail.username) ^ tokenHash) ^ seed;
}

}  // namespace gridlark
