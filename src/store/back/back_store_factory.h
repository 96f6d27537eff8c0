#pragma once
// Makes the back store of an open spreadsheet and owns the sign-in machinery of the service.
// "cloud" is the only kind of back store; a factory acts only when the remembered spreadsheets
// are of that kind, or when it was prepared explicitly (the sign-in panel).
#include "platform/async.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class BackStore;
class BackStoreGlobalState;
class CloudAccount;
class CloudBackStoreManager;

class BackStoreFactory : public std::enable_shared_from_this<BackStoreFactory> {
public:
    static inline const QString kCloudType = QStringLiteral("cloud");

    // True only for "cloud".
    static bool isSupported(const std::optional<QString>& type);

    // Prepares the manager, without waiting, when the remembered type is "cloud". The stores
    // manager's state must be loaded (as for create, handleSuccessFullSignin, handleSignout).
    Task<void> init();
    // Makes the manager once (which starts the silent sign-in) and records the type "cloud".
    Task<void> prepareManager();
    // A new back store bound to the global state when the remembered type is "cloud", else none.
    Task<std::shared_ptr<BackStore>> create(std::shared_ptr<BackStoreGlobalState> globalState);
    // The refresh loop's call while nobody is signed in: the same as init.
    Task<void> processToAuthentication() { return init(); }
    // A freshly signed-in account: records the type on a first sign-in, then hands the account
    // to the home screen.
    Task<void> handleSuccessFullSignin(std::shared_ptr<CloudAccount> account);
    // Shows the sign-in dialog; fails when the manager was forgotten and not prepared again.
    Task<void> handleSignIn(QObject* context, std::function<void()> onNotYou);
    Task<void> handleSignout();
    // Forgets the manager; the prepared type stays.
    void reset() { manager_.reset(); }

    const std::shared_ptr<CloudBackStoreManager>& manager() const { return manager_; }
    const std::optional<QString>& preparedType() const { return preparedType_; }

private:
    static std::optional<QString> rememberedType();

    std::shared_ptr<CloudBackStoreManager> manager_;
    std::optional<QString> preparedType_;
};

}  // namespace gridlark
