#pragma once
// Ties one session holder to the factory that owns it: the silent sign-in from the stored
// record at start, the sign-in dialog on request (whose credential sign-in runs here), and the
// sign-out.
#include "platform/async.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class BackStoreFactory;
class CloudSign;

class CloudBackStoreManager : public std::enable_shared_from_this<CloudBackStoreManager> {
public:
    CloudBackStoreManager(std::shared_ptr<CloudSign> sign, std::weak_ptr<BackStoreFactory> factory);

    const std::shared_ptr<CloudSign>& sign() const { return sign_; }

    // Starts the silent sign-in and returns at once; a kept session reaches the factory as a
    // signed-in account.
    Task<void> init();
    // Nothing on success (the account goes to the factory without waiting); "Login failed" for
    // every other outcome.
    Task<std::optional<QString>> controlSignIn(QString user, QString password);
    // Both log their failures and complete normally.
    Task<void> handleSignIn(QObject* context, std::function<void()> onNotYou);
    Task<void> handleSignOut();

private:
    std::shared_ptr<CloudSign> sign_;
    std::weak_ptr<BackStoreFactory> factory_;
};

}  // namespace gridlark
