/*
 * Ties the sign-in machinery to the back store type held in the stores manager's state. create and
 * the three handlers first run init, which starts prepareManager when that type is cloud and goes
 * on without waiting for it. prepareManager sets manager_ before the manager's own init and
 * preparedType_ only after it, so a manager can exist while no type is recorded yet. The handlers
 * hold a shared pointer to the factory across their awaits.
 */
#include "store/back/back_store_factory.h"

#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_back_store_manager.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "utils/home_screen_notices.h"
#include "store/back/stores_mgr.h"
#include "errors/app_exception.h"

namespace gridlark {

bool BackStoreFactory::isSupported(const std::optional<QString>& type) { return type && *type == kCloudType; }

std::optional<QString> BackStoreFactory::rememberedType() {
    const auto& state = StoresMgr::instance().state();
    if (!state) throw AppException(QStringLiteral("The remembered spreadsheets are not loaded"));
    return state->backStoreType;
}

Task<void> BackStoreFactory::init() {
    if (rememberedType() == kCloudType) spawn(prepareManager());
    co_return;
}

Task<void> BackStoreFactory::prepareManager() {
    // manager_ is set before the await, so a call arriving meanwhile builds no second manager; it
    // records the type without waiting for the first init.
    if (!manager_) {
        auto manager = std::make_shared<CloudBackStoreManager>(std::make_shared<CloudSign>(), weak_from_this());
        manager_ = manager;
        co_await manager->init();
    }
    preparedType_ = kCloudType;
}

Task<std::shared_ptr<BackStore>> BackStoreFactory::create(std::shared_ptr<BackStoreGlobalState> globalState) {
    co_await init();
    if (rememberedType() != kCloudType) co_return std::shared_ptr<BackStore>();
    co_return std::shared_ptr<BackStore>(std::make_shared<CloudBackStore>(std::move(globalState)));
}

Task<void> BackStoreFactory::handleSuccessFullSignin(std::shared_ptr<CloudAccount> account) {
    // Kept alive across the awaits: the caller may drop its factory meanwhile.
    auto self = shared_from_this();
    co_await init();
    const auto remembered = rememberedType();
    // With nothing prepared yet the type written is cloud, even when cloud is already remembered.
    if (!remembered || remembered != preparedType_) {
        const QString type = preparedType_.value_or(kCloudType);
        co_await StoresMgr::instance().changeBackStoreType(type);
    }
    co_await HomeScreenNotices::account(std::move(account));
}

Task<void> BackStoreFactory::handleSignIn(QObject* context, std::function<void()> onNotYou) {
    auto self = shared_from_this();
    co_await init();
    if (preparedType_ != kCloudType) co_return;
    auto manager = manager_;
    if (!manager) throw AppException(QStringLiteral("Sign-in asked before the sign-in manager was prepared"));
    co_await manager->handleSignIn(context, std::move(onNotYou));
}

Task<void> BackStoreFactory::handleSignout() {
    auto self = shared_from_this();
    co_await init();
    if (rememberedType() != kCloudType) co_return;
    // The local copy keeps the manager alive if reset drops manager_ during the sign-out.
    auto manager = manager_;
    if (manager) co_await manager->handleSignOut();
}

}  // namespace gridlark
