/*
 * Passes calls from code without a screen to the one installed receiver, held as a plain pointer
 * in slot(). The static functions look the pointer up and forward to the matching virtual method,
 * or do nothing when it is null. The pointer is not owned, so a receiver must be uninstalled
 * before it is destroyed.
 */
#include "utils/home_screen_notices.h"

namespace gridlark {

namespace {
HomeScreenNotices*& slot() {
    static HomeScreenNotices* receiver = nullptr;
    return receiver;
}
}  // namespace

void HomeScreenNotices::install(HomeScreenNotices* receiver) { slot() = receiver; }

void HomeScreenNotices::uninstall(HomeScreenNotices* receiver) {
    // When a new receiver is installed before the old one uninstalls, the old one's late call must
    // not remove the new one.
    if (slot() == receiver) slot() = nullptr;
}

HomeScreenNotices* HomeScreenNotices::installed() { return slot(); }

bool HomeScreenNotices::grantsRole(const QString&) const { return false; }

void HomeScreenNotices::sessionNotKept() {}

void HomeScreenNotices::sessionNotForgotten() {}

void HomeScreenNotices::notify(std::exception_ptr error) {
    if (auto* r = slot()) r->notifyException(std::move(error));
}

void HomeScreenNotices::signinRequired(bool required) {
    if (auto* r = slot()) r->setSigninRequired(required);
}

// The receiver is read again at each call: a home screen may come or go between awaits.
Task<void> HomeScreenNotices::account(std::shared_ptr<CloudAccount> account) {
    // The co_await in the body makes this a coroutine even with no receiver, so the caller still
    // gets a Task it can await.
    if (auto* r = slot()) co_await r->setAccount(std::move(account));
}

Task<void> HomeScreenNotices::sheetStoreUpdated(std::shared_ptr<const SpreadsheetInfos> infos, QString metadatasCode) {
    if (auto* r = slot()) co_await r->didUpdateSheetStore(std::move(infos), std::move(metadatasCode));
}

Task<void> HomeScreenNotices::sheetStoreNotFound(QString spreadsheetId) {
    if (auto* r = slot()) co_await r->didUpdateSheetStoreNotFound(std::move(spreadsheetId));
}

Task<void> HomeScreenNotices::sheetStoreForbidden(QString spreadsheetId) {
    if (auto* r = slot()) co_await r->didUpdateSheetStoreForbidden(std::move(spreadsheetId));
}

Task<void> HomeScreenNotices::stateChanged() {
    if (auto* r = slot()) co_await r->updateState();
}

const AppLocalizations* HomeScreenNotices::localizations() {
    const auto* r = slot();
    return r ? r->getLocalizations() : nullptr;
}

bool HomeScreenNotices::userHasRole(const QString& role) {
    const auto* r = slot();
    return r && r->grantsRole(role);
}

void HomeScreenNotices::sessionWasNotKept() {
    if (auto* r = slot()) r->sessionNotKept();
}

void HomeScreenNotices::sessionWasNotForgotten() {
    if (auto* r = slot()) r->sessionNotForgotten();
}

}  // namespace gridlark
