/*
 * Turns a session into a signed-in account and hands it to the factory, either from the stored
 * record at start or from a user name and password. Both ways build a CloudAccount around the same
 * shared CloudSign, so the token set there serves whichever account the factory receives. The
 * factory is held weakly and locked only at the moment of handing over, so a pending sign-in does
 * not keep it alive. Sign-out goes through that CloudSign too, and the user is told when a session
 * could not be kept or forgotten.
 */
#include "store/back/impl/cloud/cloud_back_store_manager.h"

#include "store/back/back_store_factory.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/cloud_user_detail.h"
#include "utils/home_screen_notices.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

namespace {

const QString kLoginFailed = QStringLiteral("Login failed");

// The silent sign-in's callback: the stored token as it is, and an account for the factory.
Task<void> handOver(std::weak_ptr<BackStoreFactory> weakFactory, std::shared_ptr<CloudSign> sign,
                    CloudUserDetail stored) {
    // Set before the e-mail check, so the token stays on the sign even when the record is then
    // refused or the factory is gone.
    sign->setToken(stored.token);
    if (!stored.email) throw AppException(QStringLiteral("The stored session record has no e-mail"));
    auto account = std::make_shared<CloudAccount>(*stored.email, sign);
    auto factory = weakFactory.lock();
    if (!factory) co_return;
    auto handing = factory->handleSuccessFullSignin(account);
    co_await std::move(handing);
}

}  // namespace

CloudBackStoreManager::CloudBackStoreManager(std::shared_ptr<CloudSign> sign, std::weak_ptr<BackStoreFactory> factory)
    : sign_(std::move(sign)), factory_(std::move(factory)) {}

Task<void> CloudBackStoreManager::init() {
    Logger::debug(QStringLiteral("CloudBackStoreManager controlSignIn"));
    auto sign = sign_;
    auto factory = factory_;
    // The callback holds the factory weakly and the sign strongly, and handOver takes its
    // parameters by value, so the running task does not depend on the callback object.
    CloudSign::SilentCallback callback = [factory, sign](CloudUserDetail stored) {
        return handOver(factory, sign, std::move(stored));
    };
    spawn(sign->signInSilently(std::move(callback)));
    co_return;
}

Task<std::optional<QString>> CloudBackStoreManager::controlSignIn(QString user, QString password) {
    Logger::debug(QStringLiteral("CloudBackStoreManager controlSignIn"));
    auto sign = sign_;
    auto weakFactory = factory_;
    std::optional<QString> token;
    bool kept = false;
    try {
        // kept lives in this coroutine's frame, which outlasts the awaited login that writes to
        // it.
        auto signingIn = sign->login(user, password, &kept);
        token = co_await std::move(signingIn);
    } catch (...) {
        co_return std::optional<QString>(kLoginFailed);
    }
    // A login can also end without a token and without throwing; both cases give the same text.
    if (!token) co_return std::optional<QString>(kLoginFailed);
    const auto email = co_await sign->getEmail();
    if (!email) co_return std::optional<QString>(kLoginFailed);
    auto account = std::make_shared<CloudAccount>(*email, sign);
    if (auto factory = weakFactory.lock()) spawn(factory->handleSuccessFullSignin(account));
    // The sign-in holds, so the dialog closes as after any other; the user still has to learn
    // that the next start will ask again, and why.
    if (!kept) HomeScreenNotices::sessionWasNotKept();
    co_return std::nullopt;
}

Task<void> CloudBackStoreManager::handleSignIn(QObject* context, std::function<void()> onNotYou) {
    Logger::debug(QStringLiteral("handleSignIn()"));
    // Requires a manager owned by a shared_ptr; this reference keeps it alive until signIn
    // completes.
    auto self = shared_from_this();
    try {
        auto showing = self->sign_->signIn(context, self, std::move(onNotYou));
        co_await std::move(showing);
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

Task<void> CloudBackStoreManager::handleSignOut() {
    Logger::debug(QStringLiteral("handleSignOut()"));
    auto sign = sign_;
    try {
        auto signingOut = sign->signOut();
        const bool forgotten = co_await std::move(signingOut);
        // A false result is no exception: it reaches the user as a notice, whereas a thrown
        // failure is only logged.
        if (!forgotten) HomeScreenNotices::sessionWasNotForgotten();
    } catch (const std::exception& e) {
        Logger::error(e);
    }
}

}  // namespace gridlark
