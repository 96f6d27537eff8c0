#include "store/back/impl/cloud/cloud_sign.h"

#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/auth_dialog_host.h"
#include "store/back/impl/cloud/auth_service.h"
#include "store/back/impl/cloud/cloud_back_store_manager.h"
#include "store/back/impl/cloud/cloud_user_service.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QPointer>

namespace gridlark {

Task<std::optional<QString>> CloudSign::getToken() const { co_return std::optional<QString>(token_); }

Task<std::optional<QString>> CloudSign::getEmail() const { co_return std::optional<QString>(email_); }

void CloudSign::setSession(std::optional<QString> token, std::optional<QString> username, std::optional<QString> email,
                           std::optional<QString> role) {
    token_ = std::move(token);
    username_ = std::move(username);
    email_ = std::move(email);
    role_ = std::move(role);
}

void CloudSign::clearSession() { setSession(std::nullopt, std::nullopt, std::nullopt, std::nullopt); }

Task<std::optional<QString>> CloudSign::login(QString user, QString password, bool* sessionKept) {
    Logger::debug(QStringLiteral("login -----------"));
    if (sessionKept) *sessionKept = false;
    auto self = shared_from_this();
    auto guard = co_await lock_.lock();
    AuthService auth;
    auto asking = auth.login(user, password);
    const auto answer = co_await std::move(asking);
    token_ = answer.at(QStringLiteral("token"));
    if (token_) {
        username_ = answer.at(QStringLiteral("username")).value_or(user);
        email_ = answer.at(QStringLiteral("email"));
        role_ = answer.at(QStringLiteral("role"));
        auto saving = CloudUserService::saveUserDetail(CloudUserDetail{*username_, token_, email_, role_, user});
        const bool saved = co_await std::move(saving);
        if (sessionKept) *sessionKept = saved;
        Logger::debug(QStringLiteral("User logged in with role: ") + role_.value_or(QStringLiteral("null")));
    }
    guard.unlock();
    co_return std::optional<QString>(token_);
}

namespace {

// Only a dialog whose window is still there is closed.
void closeDialog(const QPointer<QObject>& context, const std::shared_ptr<std::weak_ptr<AuthDialogHandle>>& dialog) {
    if (!context) return;
    if (auto handle = dialog->lock()) handle->close();
}

// What the dialog's sign-in does: the manager signs in; a refusal stays in the dialog, a
// success closes it (unless its window went meanwhile).
Task<void> signInFromDialog(std::weak_ptr<CloudBackStoreManager> weakManager, QPointer<QObject> context,
                            std::shared_ptr<std::weak_ptr<AuthDialogHandle>> dialog, QString identifier,
                            QString password) {
    auto manager = weakManager.lock();
    if (!manager) throw LoginFailedException();
    auto signingIn = manager->controlSignIn(identifier, password);
    const auto refusal = co_await std::move(signingIn);
    if (refusal) throw LoginFailedException();
    closeDialog(context, dialog);
}

}  // namespace

Task<void> CloudSign::signIn(QObject* window, std::shared_ptr<CloudBackStoreManager> manager,
                             std::function<void()> onNotYou) {
    QPointer<QObject> context(window);
    auto self = shared_from_this();
    bool keyringFailed = false;
    auto loading = CloudUserService::loadUserDetail(&keyringFailed);
    const auto stored = co_await std::move(loading);
    std::optional<QString> remembered = stored ? stored->loginCredential : std::nullopt;
    // A keyring that just failed is not asked again: the dialog opens without waiting a second
    // time, and says that the session will not be kept.
    if (!remembered && !keyringFailed) remembered = co_await CloudUserService::loadLoginCredential();

    // The window went while the record was read: there is nothing to show the dialog over.
    if (window && !context) co_return;
    auto host = AuthDialogHost::installed();
    if (!host) throw AppException(QStringLiteral("No sign-in dialog can be shown"));
    auto dialog = std::make_shared<std::weak_ptr<AuthDialogHandle>>();
    std::weak_ptr<CloudBackStoreManager> weakManager = manager;
    AuthDialogParams params;
    params.initialMode = AuthMode::signIn;
    params.loginCredential = remembered;
    params.onNotYou = std::move(onNotYou);
    params.closableByTapOutside = true;
    params.keyringUnavailable = keyringFailed;
    params.onSignIn = [weakManager, context, dialog](QString identifier, QString password) {
        return signInFromDialog(weakManager, context, dialog, std::move(identifier), std::move(password));
    };
    params.onSignUpComplete = [context, dialog](QString, QString) { closeDialog(context, dialog); };
    *dialog = host->open(context, std::move(params));
}

Task<void> CloudSign::signInSilently(SilentCallback callback) {
    auto self = shared_from_this();
    // A session signed out of whose record the secret store would not delete: its token is
    // revoked, so the start is a signed-out one rather than one failing at its first call.
    auto checking = CloudUserService::storedRecordIsRevoked();
    if (co_await std::move(checking)) {
        Logger::debug(QStringLiteral("Silent sign-in: the stored session was signed out of"));
        co_return;
    }
    const auto stored = co_await CloudUserService::loadUserDetail();
    if (!stored) {
        Logger::debug(QStringLiteral("Silent sign-in: no stored session"));
        co_return;
    }
    setSession(stored->token, stored->username, stored->email, stored->role);
    spawn(callback(*stored));
}

Task<bool> CloudSign::signOut() {
    auto self = shared_from_this();
    AuthService auth;
    auto loggingOut = auth.logout(token_);
    co_await std::move(loggingOut);
    clearSession();
    co_return co_await CloudUserService::forgetUserDetail();
}

Task<void> CloudSign::clearToken() {
    auto self = shared_from_this();
    token_.reset();
    auto stored = co_await CloudUserService::loadUserDetail();
    if (!stored) co_return;
    stored->token.reset();
    auto saving = CloudUserService::saveUserDetail(*stored);
    co_await std::move(saving);
}

}  // namespace gridlark
