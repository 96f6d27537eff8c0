#pragma once
// The signed-in session held in memory: the bearer token every call carries and the identity
// that came with it. Accounts read the token from here at each use, so clearing it takes effect
// for every service at once.
#include "platform/async.h"
#include "platform/async_mutex.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class CloudBackStoreManager;
struct CloudUserDetail;

// Always owned by a shared_ptr: its operations keep it alive while they wait.
class CloudSign : public std::enable_shared_from_this<CloudSign> {
public:
    CloudSign() = default;
    CloudSign(const CloudSign&) = delete;
    CloudSign& operator=(const CloudSign&) = delete;

    // Held for the whole of a credential sign-in.
    AsyncMutex& lock() { return lock_; }

    Task<std::optional<QString>> getToken() const;
    Task<std::optional<QString>> getEmail() const;
    bool hasToken() const { return token_.has_value(); }
    const std::optional<QString>& role() const { return role_; }
    const std::optional<QString>& username() const { return username_; }

    // Replaces the four session values.
    void setSession(std::optional<QString> token, std::optional<QString> username, std::optional<QString> email,
                    std::optional<QString> role);
    // The service refused the token: forget it, keep who the user is, here and in the stored
    // record.
    Task<void> clearToken();
    // Nobody is signed in any more.
    void clearSession();

    void setToken(std::optional<QString> token) { token_ = std::move(token); }

    // Signs in with the credentials, holding the lock throughout, and stores the session when a
    // token came. The token, or none. A refused or failed call changes nothing and is passed on.
    // When given, `sessionKept` tells whether a session that came was written to the secret store.
    Task<std::optional<QString>> login(QString user, QString password, bool* sessionKept = nullptr);
    // Takes the stored session as it is (nobody asks the service) and hands the record to the
    // callback without waiting; nothing when no record is stored or when it is one signed out of.
    using SilentCallback = std::function<Task<void>(CloudUserDetail)>;
    Task<void> signInSilently(SilentCallback callback);
    // Shows the sign-in dialog over the context; completes once it is shown.
    Task<void> signIn(QObject* context, std::shared_ptr<CloudBackStoreManager> manager, std::function<void()> onNotYou);
    // Tells the service, empties the session and deletes the stored record; never fails. False
    // when the secret store kept the record (no start takes it: see
    // CloudUserService::forgetUserDetail).
    Task<bool> signOut();

private:
    AsyncMutex lock_;
    std::optional<QString> token_;
    std::optional<QString> role_;
    std::optional<QString> email_;
    std::optional<QString> username_;
};

}  // namespace gridlark
