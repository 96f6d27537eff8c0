#include "store/back/impl/cloud/cloud_stub.h"

#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "utils/home_screen_notices.h"

namespace gridlark {

CloudStub::CloudStub(std::shared_ptr<CloudAccount> account) : account_(std::move(account)) {}

Task<QMap<QString, QString>> CloudStub::headers() const {
    auto account = account_;
    const QString token = co_await account->token();
    QMap<QString, QString> result;
    result.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    result.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
    co_return result;
}

Task<void> CloudStub::_afterFailure(std::shared_ptr<CloudAccount> account, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const BackStoreHttpException& e) {
        // A refusal is the page's to show; only a refused token changes the session.
        if (e.statusCode != 401) co_return;
    } catch (...) {
        // Time-outs and network failures take the application offline.
        HomeScreenNotices::notify(failure);
        co_return;
    }
    if (account && account->sign()) co_await account->sign()->clearToken();
    HomeScreenNotices::signinRequired(true);
}

}  // namespace gridlark
