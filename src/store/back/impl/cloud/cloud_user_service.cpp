#include "store/back/impl/cloud/cloud_user_service.h"

#include "platform/json.h"
#include "platform/secret_store.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

Task<std::optional<CloudUserDetail>> CloudUserService::loadUserDetail() {
    std::optional<QString> text;
    try {
        auto reading = SecretStore::current()->read(kUserDetailKey);
        text = co_await std::move(reading);
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Error loading user detail: ") + errorText(e));
        co_return std::nullopt;
    }
    if (!text) co_return std::nullopt;
    try {
        co_return CloudUserDetail::fromJson(parseJson(*text));
    } catch (const std::exception&) {
        // The parser's message may quote the stored text, token included: say only what is wrong.
        Logger::error(QStringLiteral("Error loading user detail: the stored session record is unreadable"));
        co_return std::nullopt;
    }
}

Task<bool> CloudUserService::saveUserDetail(CloudUserDetail detail) {
    try {
        auto writing = SecretStore::current()->write(kUserDetailKey, toJsonQString(detail.toJson()));
        co_await std::move(writing);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Error saving user detail: ") + errorText(e));
        co_return false;
    }
}

Task<bool> CloudUserService::clearUserDetail() {
    try {
        auto removing = SecretStore::current()->remove(kUserDetailKey);
        co_await std::move(removing);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Error clearing user detail: ") + errorText(e));
        co_return false;
    }
}

Task<std::optional<QString>> CloudUserService::loadLoginCredential() {
    try {
        auto reading = SecretStore::current()->read(kLoginCredentialKey);
        co_return co_await std::move(reading);
    } catch (...) {
        co_return std::nullopt;
    }
}

}  // namespace gridlark
