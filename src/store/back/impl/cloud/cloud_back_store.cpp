/*
 * Finds what a service call needs in shared state: the account in the global state, the
 * spreadsheet and sheet ids through the owning store. That store is held weakly, so methods lock
 * it at each use; when it is gone, the spreadsheet id throws while the sheet lookups answer empty.
 * serviceSheetId loads the store's description before looking a sheet up in it. A failed call
 * passes through _afterFailure, which logs, clears a refused session and tells the home screen,
 * before callService rethrows it.
 */
#include "store/back/impl/cloud/cloud_back_store.h"

#include "errors/back_store_exceptions.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/owning_store.h"
#include "store/back/spreadsheet_infos.h"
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
    // The whole text has to parse: "42" gives 42, while "42a" and an empty text clear ok and
    // throw.
    const qint64 id = store->fileItem().id.toLongLong(&ok);
    if (!ok) throw AppException(QStringLiteral("Invalid spreadsheet id: ") + store->fileItem().id);
    return id;
}

Task<void> CloudBackStore::ensureSpreadsheetInfos() {
    auto store = owningStore();
    // The awaited value is unused, as the lookup that follows reads the description from the store
    // again.
    if (store && !store->spreadsheetInfos()) co_await store->getSpreadsheetInfos();
}

OrderedMap<QString, qint64> CloudBackStore::_getSheetsId() const {
    OrderedMap<QString, qint64> ids;
    const auto store = owningStore();
    const auto infos = store ? store->spreadsheetInfos() : nullptr;
    if (!infos) return ids;
    for (const auto& [name, summary] : infos->sheets) ids.insert({name, summary.id});
    return ids;
}

std::optional<qint64> CloudBackStore::_getSheetFileId(const QString& sheet) const {
    const auto store = owningStore();
    const auto infos = store ? store->spreadsheetInfos() : nullptr;
    if (!infos) return std::nullopt;
    auto it = infos->sheets.find(sheet);
    if (it == infos->sheets.end()) return std::nullopt;
    return it->second.id;
}

Task<qint64> CloudBackStore::serviceSheetId(QString sheet) {
    co_await ensureSpreadsheetInfos();
    const std::optional<qint64> id = _getSheetFileId(sheet);
    // As the service answers a call on a sheet it does not have.
    if (!id) throw BackStoreHttpException(404);
    co_return *id;
}

QString CloudBackStore::timeoutMessage(std::chrono::milliseconds limit) {
    // duration_cast drops the fraction: a limit of 1500 ms is reported as 1 second.
    return QStringLiteral("Service request timed out after %1 seconds")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

Task<void> CloudBackStore::_afterFailure(std::shared_ptr<BackStoreGlobalState> globalState,
                                         std::exception_ptr failure) {
    // The status is carried out of the handlers because co_await is not allowed inside a catch
    // block, and clearing the token has to be awaited.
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
        // Asked for only once the refused token is cleared; a 401 still goes on to the general
        // notice below.
        HomeScreenNotices::signinRequired(true);
    } else if (refusedStatus == 400) {
        Logger::error(QStringLiteral("Service call error 400"));
    }
    HomeScreenNotices::notify(failure);
}

}  // namespace gridlark
