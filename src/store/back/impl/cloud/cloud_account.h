#pragma once
// The signed-in account that every call to the service receives. It never copies the token: it
// reads its session's current one at each use.
#include "platform/async.h"

#include <QString>
#include <memory>

namespace gridlark {

class CloudSign;

class CloudAccount {
public:
    CloudAccount(QString email, std::shared_ptr<CloudSign> sign);

    const QString email;

    const std::shared_ptr<CloudSign>& sign() const { return sign_; }

    // The session's token; fails when the session holds none (nothing is sent then).
    Task<QString> token() const;
    Task<QString> getSignInToken() const { return token(); }
    // The session holds a token.
    bool isAuthorized() const;
    // The session's role is exactly the system administrator's.
    bool isAdmin() const;

private:
    std::shared_ptr<CloudSign> sign_;
};

}  // namespace gridlark
