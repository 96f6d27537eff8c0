#include "store/back/impl/cloud/cloud_back_store.h"

#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/owning_store.h"
#include "model/file_item.h"
#include "utils/home_screen_notices.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

namespace gridlark {

CloudBackStore::CloudBackStore(std::shared_ptr<BackStoreGlobalState> globalState)
    : globalState_(std::move(globalState)) {}

bool CloudBackStore::isAvailable() const { return globalState_ && globalState_->available(); }

void CloudBackStore::setOwningStore(std::weak_ptr<OwningStore> store) { owningStore_ = std::move(store); }

std::shared_ptr<CloudAccount> CloudBackStore::account() const {
    if (!globalState_ || !globalState_->account) throw AppException(QStringLiteral("Not signed in: no account"));
    return globalState_->account;
}

qint64 CloudBackStore::spreadsheetId() const {
    const auto store = owningStore();
    if (!store) throw AppException(QStringLiteral("No spreadsheet defined"));
    bool ok = false;
    const qint64 id = store->fileItem().id.toLongLong(&ok);
    if (!ok) throw AppException(QStringLiteral("Invalid spreadsheet id: ") + store->fileItem().id);
    return id;
}

QString CloudBackStore::timeoutMessage(std::chrono::milliseconds limit) {
    return QStringLiteral("Service request timed out after %1 seconds")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

Task<void> CloudBackStore::_afterFailure(std::shared_ptr<BackStoreGlobalState> globalState,
                                         std::exception_ptr failure) {
    int refusedStatus = 0;
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutException& e) {
        Logger::error(QStringLiteral("Service call timeout: ") + e.toString());
        HomeScreenNotices::notify(failure);
        co_return;
    } catch (const BackStoreHttpException& e) {
        refusedStatus = e.statusCode;
    } catch (...) {
        // A failure without a status (network, parse): nothing below applies to it.
    }
    if (refusedStatus == 401) {
        Logger::error(QStringLiteral("Service call error 401"));
        if (globalState && globalState->account && globalState->account->sign())
            co_await globalState->account->sign()->clearToken();
        HomeScreenNotices::signinRequired(true);
    } else if (refusedStatus == 400) {
        Logger::error(QStringLiteral("Service call error 400"));
    }
    HomeScreenNotices::notify(failure);
}

}  // namespace gridlark
