#pragma once
// Ties one session holder to the factory that owns it: the silent sign-in at start, the sign-in
// dialog on request, and the sign-out.
#include "platform/async.h"

#include <QObject>
#include <functional>
#include <memory>

namespace gridlark {

class BackStoreFactory;
class CloudSign;

class CloudBackStoreManager {
public:
    CloudBackStoreManager(std::shared_ptr<CloudSign> sign, std::weak_ptr<BackStoreFactory> factory);

    const std::shared_ptr<CloudSign>& sign() const { return sign_; }

    // Starts the silent sign-in and returns at once; a kept session reaches the factory as a
    // signed-in account.
    Task<void> init();
    // Both log their failures and complete normally.
    Task<void> handleSignIn(QObject* context, std::function<void()> onNotYou);
    Task<void> handleSignOut();

private:
    std::shared_ptr<CloudSign> sign_;
    std::weak_ptr<BackStoreFactory> factory_;
};

}  // namespace gridlark
