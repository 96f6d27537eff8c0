#include "store/back/impl/cloud/cloud_sign.h"

#include "utils/app_exception.h"

namespace gridlark {

Task<std::optional<QString>> CloudSign::getToken() const { co_return std::optional<QString>(token_); }

Task<std::optional<QString>> CloudSign::getEmail() const { co_return std::optional<QString>(email_); }

void CloudSign::setSession(std::optional<QString> token, std::optional<QString> username,
                           std::optional<QString> email, std::optional<QString> role) {
    token_ = std::move(token);
    username_ = std::move(username);
    email_ = std::move(email);
    role_ = std::move(role);
}

Task<void> CloudSign::clearToken() {
    token_.reset();
    co_return;
}

namespace {
Task<std::optional<CloudSign::StoredSession>> loadStoredSession() { co_return std::nullopt; }
}  // namespace

Task<void> CloudSign::signInSilently(SilentCallback callback) {
    const auto stored = co_await loadStoredSession();
    if (!stored) co_return;
    setSession(stored->token, stored->username, stored->email, stored->role);
    spawn(callback(*stored));
}

Task<void> CloudSign::signIn(QObject*, std::function<void()>) {
    throw AppException(QStringLiteral("The sign-in dialog is not available in this version"));
    co_return;
}

Task<void> CloudSign::signOut() {
    clearSession();
    co_return;
}

void CloudSign::clearSession() { setSession(std::nullopt, std::nullopt, std::nullopt, std::nullopt); }

}  // namespace gridlark
