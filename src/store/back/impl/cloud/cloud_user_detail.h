#pragma once
// The session record kept in the secret store, so that the next start signs the user in without
// asking: who the user is, the bearer token, and the identifier typed at the last sign-in.
#include "platform/json_fwd.h"

#include <QString>
#include <optional>

namespace gridlark {

struct CloudUserDetail {
    QString username;
    std::optional<QString> token;
    std::optional<QString> email;
    std::optional<QString> role;
    std::optional<QString> loginCredential;

    // "username", "token", "email", "role", "loginCredential" in that order, null when absent.
    Json toJson() const;
    // Needs a text "username"; the others are text or null. Throws JsonParseError otherwise.
    static CloudUserDetail fromJson(const Json& json);

    // Names the user and says whether a token is set; never shows any part of the token.
    QString toString() const;

    // The same user with the same token; e-mail, role and identifier do not count.
    friend bool operator==(const CloudUserDetail& a, const CloudUserDetail& b) {
        return a.username == b.username && a.token == b.token;
    }
};

size_t qHash(const CloudUserDetail& detail, size_t seed = 0) noexcept;

}  // namespace gridlark
