#pragma once
// The signed-in session held in memory: the bearer token every call carries and the identity
// that came with it. Accounts read the token from here at each use, so clearing it takes effect
// for every service at once.
#include "platform/async.h"
#include "platform/async_mutex.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace gridlark {

class CloudSign {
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
    // The service refused the token: forget it, keep who the user is.
    Task<void> clearToken();
    // Nobody is signed in any more.
    void clearSession();

    // The session kept from the last run, or none. Kept sessions live in the secret store, which
    // this version does not read yet: there is none.
    struct StoredSession {
        QString username;
        std::optional<QString> token;
        std::optional<QString> email;
        std::optional<QString> role;
    };
    using SilentCallback = std::function<Task<void>(StoredSession)>;
    // Takes the kept session, when there is one, and hands it to the callback without waiting.
    Task<void> signInSilently(SilentCallback callback);
    // Shows the sign-in dialog over the context; completes once it is shown.
    Task<void> signIn(QObject* context, std::function<void()> onNotYou);
    // Forgets the session.
    Task<void> signOut();

private:
    AsyncMutex lock_;
    std::optional<QString> token_;
    std::optional<QString> role_;
    std::optional<QString> email_;
    std::optional<QString> username_;
};

}  // namespace gridlark
