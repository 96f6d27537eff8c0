/*
 * Reads, writes and deletes the session record in the secret store, each operation under a time
 * limit, and turns store errors into plain results. A mark in the preferences works beside the
 * store: a failed deletion at sign-out sets it, and a successful save or deletion takes it away. A
 * start therefore has to ask storedRecordIsRevoked before it loads the record.
 */
#include "store/back/impl/cloud/cloud_user_service.h"

#include "platform/json.h"
#include "platform/preferences.h"
#include "platform/secret_store.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "store/back/impl/cloud/call_timeout.h"

namespace gridlark {

namespace {

// Returned by reference so that the setter changes the one value the getter and bounded read.
std::chrono::milliseconds& storeLimit() {
    static std::chrono::milliseconds limit = CloudUserService::kDefaultStoreTimeLimit;
    return limit;
}

// A hung keyring fails as an unreachable one does, only later: the operation is not cancelled
// (the keyring's own job ends when its bus call does) and its late result is dropped.
template <typename T>
Task<T> bounded(Task<T> operation) {
    // Read once per operation, so a new limit affects only operations begun afterwards.
    const auto limit = storeLimit();
    return withTimeout(std::move(operation), limit,
                       QStringLiteral("The system keyring did not answer within %1 ms").arg(limit.count()));
}

}  // namespace

std::chrono::milliseconds CloudUserService::storeTimeLimit() { return storeLimit(); }

void CloudUserService::setStoreTimeLimit(std::chrono::milliseconds limit) { storeLimit() = limit; }

Task<std::optional<CloudUserDetail>> CloudUserService::loadUserDetail(bool* storeFailed) {
    // Cleared first, so that an empty store and an unreadable record both leave it false. The
    // pointer must stay valid until the task ends.
    if (storeFailed) *storeFailed = false;
    std::optional<QString> text;
    try {
        auto reading = bounded(SecretStore::current()->read(kUserDetailKey));
        text = co_await std::move(reading);
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Error loading user detail: ") + errorText(e));
        if (storeFailed) *storeFailed = true;
        co_return std::nullopt;
    }
    if (!text) co_return std::nullopt;
    // Kept apart from the read above: the store did answer, so bad text is not reported through
    // storeFailed.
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
        // The mark below is removed only after this write succeeds; a failed write leaves it, and
        // the old record stays ignored.
        auto writing = bounded(SecretStore::current()->write(kUserDetailKey, toJsonQString(detail.toJson())));
        co_await std::move(writing);
        // The record signed out of, if one was left, is replaced by this one.
        Preferences::remove(kRevokedRecordKey);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Error saving user detail: ") + errorText(e));
        co_return false;
    }
}

Task<bool> CloudUserService::clearUserDetail() {
    try {
        auto removing = bounded(SecretStore::current()->remove(kUserDetailKey));
        co_await std::move(removing);
        co_return true;
    } catch (const std::exception& e) {
        Logger::error(QStringLiteral("Error clearing user detail: ") + errorText(e));
        co_return false;
    }
}

Task<bool> CloudUserService::forgetUserDetail() {
    auto clearing = clearUserDetail();
    if (co_await std::move(clearing)) {
        Preferences::remove(kRevokedRecordKey);
        co_return true;
    }
    // Only the presence of the mark is tested later, not its text.
    Preferences::setString(kRevokedRecordKey, QStringLiteral("true"));
    co_return false;
}

Task<bool> CloudUserService::storedRecordIsRevoked() {
    // Without a mark the secret store is not touched at all.
    if (!Preferences::getString(kRevokedRecordKey)) co_return false;
    auto clearing = clearUserDetail();
    // The answer is true even when this deletion succeeds, so the current start stays signed out;
    // the next one finds no mark.
    if (co_await std::move(clearing)) Preferences::remove(kRevokedRecordKey);
    co_return true;
}

Task<std::optional<QString>> CloudUserService::loadLoginCredential() {
    try {
        auto reading = bounded(SecretStore::current()->read(kLoginCredentialKey));
        co_return co_await std::move(reading);
    } catch (...) {
        // Nothing is logged here, and a failure looks the same as no stored identifier.
        co_return std::nullopt;
    }
}

}  // namespace gridlark
