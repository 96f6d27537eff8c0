/*
 * Token, sign-in and role questions are all answered from one shared session object, and a null
 * session reads as neither authorised nor administrator.
 */
#include "store/back/impl/cloud/cloud_account.h"

#include "store/back/impl/cloud/cloud_sign.h"
#include "errors/app_exception.h"

namespace gridlark {

CloudAccount::CloudAccount(QString email_, std::shared_ptr<CloudSign> sign)
    : email(std::move(email_)), sign_(std::move(sign)) {}

Task<QString> CloudAccount::token() const {
    // Copied before the await: the account may go while the coroutine waits.
    auto sign = sign_;
    const auto token = co_await sign->getToken();
    if (!token) throw AppException(QStringLiteral("Not signed in: the session holds no token"));
    co_return QString(*token);
}

bool CloudAccount::isAuthorized() const { return sign_ && sign_->hasToken(); }

// The whole text must match, case included: "role_admin" gives false.
bool CloudAccount::isAdmin() const { return sign_ && sign_->role() == QStringLiteral("ROLE_ADMIN"); }

}  // namespace gridlark
