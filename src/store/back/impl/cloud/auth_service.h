#pragma once
// The client of the service's "auth/" area: sign-in, sign-out, account creation, the
// verification mail, the first password and the forgotten-password mail and reset. These calls
// are made before a session exists (only sign-out carries a token), so they compose their
// addresses like every call but carry no account.
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "platform/ordered_map.h"

#include <QString>
#include <optional>

namespace gridlark {

// The answer to sign-up and to resending the verification mail.
struct SignupResponse {
    QString message;
    static SignupResponse fromJson(const Json& json);
};

// The answer to an e-mail verification.
struct VerifyEmailResponse {
    QString message;
    QString email;
    bool requiresPassword = true;
    static VerifyEmailResponse fromJson(const Json& json);
};

// The answer to setting the first password.
struct SetPasswordResponse {
    QString message;
    QString username;
    QString email;
    static SetPasswordResponse fromJson(const Json& json);
};

class AuthService {
public:
    // "token", "username", "email" and "role" as the service gave them (none when it gave none).
    // A status other than 200 fails with BackStoreHttpException without body.
    Task<OrderedMap<QString, std::optional<QString>>> login(QString username, QString password);
    // Never fails: the answer is ignored and a failure only logged.
    Task<void> logout(std::optional<QString> token);
    // An empty language is left out.
    Task<SignupResponse> signup(QString email, QString language);
    Task<SignupResponse> resendVerification(QString email, QString language);
    Task<VerifyEmailResponse> verifyEmail(QString token);
    // The user name is sent only when given and not empty.
    Task<SetPasswordResponse> setPassword(QString token, QString password, std::optional<QString> username);
    // "message" and "email", the empty text for each the answer lacks.
    Task<OrderedMap<QString, QString>> forgotPassword(QString email, QString language);
    Task<OrderedMap<QString, QString>> resetPassword(QString token, QString password);
};

}  // namespace gridlark
