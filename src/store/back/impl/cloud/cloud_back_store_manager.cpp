#include "store/back/impl/cloud/cloud_back_store_manager.h"

#include "store/back/back_store_factory.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "utils/app_exception.h"
#include "utils/logger.h"

namespace gridlark {

namespace {

Task<void> handOver(std::weak_ptr<BackStoreFactory> weakFactory, std::shared_ptr<CloudSign> sign,
                    CloudSign::StoredSession stored) {
    if (!stored.email) throw AppException(QStringLiteral("The kept session has no e-mail"));
    auto account = std::make_shared<CloudAccount>(*stored.email, sign);
    if (auto factory = weakFactory.lock()) co_await factory->handleSuccessFullSignin(account);
}

}  // namespace

CloudBackStoreManager::CloudBackStoreManager(std::shared_ptr<CloudSign> sign, std::weak_ptr<BackStoreFactory> factory)
    : sign_(std::move(sign)), factory_(std::move(factory)) {}

Task<void> CloudBackStoreManager::init() {
    Logger::debug(QStringLiteral("CloudBackStoreManager controlSignIn"));
    auto sign = sign_;
    auto factory = factory_;
    CloudSign::SilentCallback callback = [factory, sign](CloudSign::StoredSession stored) {
        return handOver(factory, sign, std::move(stored));
    };
    spawn(sign->signInSilently(std::move(callback)));
    co_return;
}

Task<void> CloudBackStoreManager::handleSignIn(QObject* context, std::function<void()> onNotYou) {
    Logger::debug(QStringLiteral("handleSignIn()"));
    auto sign = sign_;
    try {
        co_await sign->signIn(context, std::move(onNotYou));
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

Task<void> CloudBackStoreManager::handleSignOut() {
    Logger::debug(QStringLiteral("handleSignOut()"));
    auto sign = sign_;
    try {
        co_await sign->signOut();
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

}  // namespace gridlark
