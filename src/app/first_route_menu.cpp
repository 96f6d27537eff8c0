// The home screen's spreadsheet menu and the pages it opens over the home screen.
#include "app/first_route_state.h"

#include "admin/users_admin_page.h"
#include "forms/route_page.h"
#include "l10n/app_localizations.h"
#include "platform/file_dialogs.h"
#include "settings/settings_route.h"
#include "shell/app_state_route.h"
#include "shell/delete_spreadsheet_dialog.h"
#include "shell/edit_spreadsheet_dialog.h"
#include "shell/permission_page.h"
#include "shell/versions_page.h"
#include "store/back/cloud_client.h"
#include "store/back/spreadsheet_infos.h"
#include "store/front/front_store.h"
#include "store/back/stores_mgr.h"
#include "ui/navigator.h"
#include "ui/page_registry.h"
#include "ui/snack_bar_host.h"
#include "errors/app_exception.h"
#include "utils/generated_file_delivery.h"
#include "utils/user_error.h"

#include <QFile>
#include <QPointer>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

// ---- pages ---------------------------------------------------------------------------------

Task<void> FirstRouteState::pushPage(QWidget* page) {
    // The flag is copied into the coroutine frame before the first co_await. Once the page closes,
    // this object may be gone, so reading the member alive_ then would go through a dead pointer,
    // while the local copy can still be read. The other methods here that touch the object after
    // an await follow the same pattern.
    auto alive = alive_;
    if (auto* route = qobject_cast<RoutePage*>(page)) {
        // A RoutePage goes through pushRoute, any other widget straight to the navigator. Either
        // way the coroutine resumes when the push has finished, so the code below sees the state
        // the page left behind.
        co_await pushRoute(home_, route);
    } else {
        auto* nav = Navigator::of(home_);
        if (!nav) {
            // No navigator has taken the page over at this point, so it is deleted here.
            delete page;
            co_return;
        }
        co_await nav->push(page);
    }
    // The page may have changed what the home screen shows, so callers of pushPage get the rebuild
    // without asking for it.
    if (*alive) rebuild();
}

Task<void> FirstRouteState::openViewList(int index) {
    // Valid indexes run from 0 to forms.size() - 1: with three forms, 2 opens a list and 3 is
    // ignored. The index may be out of date if the forms changed since the card was drawn.
    if (!currentStore || index < 0 || index >= forms.size()) co_return;
    ViewListPageArgs args{currentStore, forms[index].label, std::nullopt, index, Context::empty()};
    co_await pushPage(makeViewListPage(std::move(args)));
}

Task<void> FirstRouteState::openDataPage() {
    if (!currentStore) co_return;
    co_await pushPage(makeDataPage(currentStore));
}

Task<void> FirstRouteState::openViewsEditor() {
    // This does not use pushPage, because the value the editor returns decides whether the forms
    // are read again.
    auto alive = alive_;
    // The local copy keeps working on the same store across the awaits, even if currentStore is
    // switched meanwhile.
    auto store = currentStore;
    if (!store) co_return;
    auto metadatas = co_await store->getMetadatas();
    if (!*alive) co_return;
    QWidget* editor = makeViewsEditorPage(metadatas, store);
    QVariant changed;
    if (auto* route = qobject_cast<RoutePage*>(editor)) {
        changed = co_await pushRoute(home_, route);
    } else {
        auto* nav = Navigator::of(home_);
        if (!nav) co_return;
        changed = co_await nav->push(editor);
    }
    if (!*alive) co_return;
    // An invalid QVariant, as when the editor gives no answer, converts to false and skips the
    // reload. The reload comes before the rebuild so that the cards are drawn from the new forms,
    // and as it suspends too, the flag is tested once more after it.
    if (changed.toBool()) co_await refreshForms();
    if (*alive) rebuild();
}

Task<void> FirstRouteState::openSyncState() {
    if (!currentStore) co_return;
    // Shows the present state before the page covers the screen; pushPage rebuilds again after it
    // closes.
    rebuild();
    co_await pushPage(new AppStateRoute(currentStore, account, this));
}

Task<void> FirstRouteState::openPermissions() {
    const auto current = storesMgr.getCurrentStore();
    // Both are needed: the manager's entry supplies the spreadsheet id, and currentStore shows
    // that a spreadsheet is open on this screen.
    if (!current || !currentStore) co_return;
    auto* page = new PermissionPage(currentBackStore(), current->spreadSheetId, this);
    co_await pushPage(page);
}

Task<void> FirstRouteState::openVersions() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current || !currentStore) co_return;
    // The callback holds the flag weakly, so it does not prolong its life. It must then pass two
    // tests: the lock fails once the flag is freed, and the value is false once the state is
    // closed but a coroutine still holds the flag.
    std::weak_ptr<bool> weak = alive;
    auto store = currentStore;
    const std::function<Task<void>()> onRestored = [this, weak]() -> Task<void> {
        auto still = weak.lock();
        if (still && *still) co_await reloadSpreadsheet();
    };
    // Tries to send the queue before answering, so the result tells what could not be sent. With
    // three changes queued, it returns false if all three go out and true if one stays behind. It
    // captures the store and not this, hence no test of the flag.
    const std::function<Task<bool>()> hasPendingUpdates = [store]() -> Task<bool> {
        if (!store->isOpen()) co_return false;
        // Named, not awaited inside the condition (GCC 12 lays such a frame out wrongly).
        const bool queued = co_await store->hasUpdates();
        if (queued) co_await store->synchronizeDatas();
        co_return co_await store->hasUpdates();
    };
    auto* page = new VersionsPage(currentBackStore(), current->spreadSheetId, current->spreadSheetName, onRestored,
                                  hasPendingUpdates, this);
    co_await pushPage(page);
}

Task<void> FirstRouteState::openSettings() {
    auto alive = alive_;
    auto search = co_await getSearchStore();
    if (!*alive) co_return;
    auto* nav = Navigator::of(home_);
    if (!nav) co_return;
    // Pushed directly, not through pushPage, because the answer chooses the next step.
    const QVariant answer = co_await nav->push(new SettingsRoute(search, account, this));
    const QString result = answer.toString();
    if (!*alive) co_return;
    // Signing out and deleting the account both end in the sign-out path. Closing the page without
    // an answer gives an empty string, which matches no branch and leads to a plain rebuild.
    if (result == QLatin1String("deconnect") || result == QLatin1String("deleteAccount"))
        co_await handleSignOut();
    else if (result == QLatin1String("reconnect"))
        co_await handleSignIn();
    else
        rebuild();
}

Task<void> FirstRouteState::openUsersAdmin() {
    // The page is built for an account, so nothing opens while signed out.
    if (!account) co_return;
    co_await pushPage(new UsersAdminPage(account));
}

// ---- menu ----------------------------------------------------------------------------------

Task<void> FirstRouteState::handleDelete() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return;
    // The search suspends, so the flag and home_ are both tested afterwards, before the dialog is
    // attached to home_.
    auto cloud = co_await searchBackStore();
    if (!*alive || !home_ || !cloud) co_return;
    // A QPointer becomes null when the widget is destroyed, so the callback can tell whether there
    // is still a screen to show its message on.
    QPointer<QWidget> home = home_;
    std::weak_ptr<bool> weak = alive;
    const DeleteSpreadsheetDialog::OnDelete onDelete = [this, weak, cloud, home,
                                                        name = current->spreadSheetName](QString id) -> Task<bool> {
        // The queue of a spreadsheet that is going away is lost: the user says so first.
        std::shared_ptr<FrontStore> store;
        if (auto it = frontStores.find(id); it != frontStores.end()) store = it->second;
        // Unsent changes are flushed first, and what is left is what the user is asked to give up.
        // The store stays null when this spreadsheet has none in frontStores.
        const int left = co_await flushAndCount(store);
        auto still = weak.lock();
        if (!still || !*still) co_return false;
        // A refusal returns false before anything has been deleted on the server.
        if (!co_await confirmLoss(left)) co_return false;
        co_await cloud->deleteSpreadsheet(id);
        still = weak.lock();
        // The deletion has already succeeded here, so the answer is true even though the screen is
        // gone; just the message and the clearing are skipped.
        if (!still || !*still) co_return true;
        if (home)
            if (auto* bar = SnackBarHost::of(home))
                bar->showMessage(getLocalizations()->homeSpreadsheetDeleted(name), SnackBarKind::success, 3s);
        // Reached after the server has confirmed: if deleteSpreadsheet throws, the sheet stays
        // open.
        co_await clearSheet(true);
        co_return true;
    };
    co_await DeleteSpreadsheetDialog::show(home_, current->spreadSheetId, current->spreadSheetName, onDelete);
}

Task<void> FirstRouteState::handleCopy() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return;
    const auto backStore = currentBackStore();
    // The role decides whether the copy dialog offers to carry the sharing over.
    const bool offerSharing = hasRole(QStringLiteral("ADMIN"));
    const auto copy =
        co_await copySpreadsheet(backStore, offerSharing, current->spreadSheetId, current->spreadSheetName);
    // An empty result means no copy was made, and the current spreadsheet stays open.
    if (!*alive || !copy) co_return;
    co_await openSpreadsheet(*copy);
}

Task<void> FirstRouteState::handleUpdateSpreadsheetProperties() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    auto cloud = currentBackStore();
    if (!current || !cloud) co_return;
    // The form is filled from a fresh server read, not from the manager's entry, which is used for
    // the id.
    const SpreadsheetInfos infos = co_await cloud->getSpreadsheetInfosById(current->spreadSheetId);
    if (!*alive || !home_) co_return;
    EditSpreadsheetParams params;
    params.isUpdate = true;
    params.initialName = infos.name;
    params.initialDescription = infos.description;
    params.initialLanguage = infos.language;
    params.ownerEmail = infos.ownerUserMail;
    params.canChangeOwner = infos.userPermission == QLatin1String("OWNER");
    params.dismissible = true;
    std::weak_ptr<bool> weak = alive;
    const QString id = current->spreadSheetId;
    const QString owner = infos.ownerUserMail;
    const EditSpreadsheetDialog::OnSubmit onSubmit = [this, weak, cloud, id, owner](
                                                         QString name, QString description, QString language,
                                                         std::optional<QString> ownerEmail) -> Task<void> {
        // An owner equal to the one loaded is dropped, so a transfer is requested just when the
        // address really changed. Submitting the same address sends no owner at all.
        if (!ownerEmail || *ownerEmail == owner) ownerEmail.reset();
        co_await cloud->updateSpreadsheet(name, description, language, ownerEmail);
        auto still = weak.lock();
        if (!still || !*still) co_return;
        // The record is read back after the update, so the screen takes over what the server
        // stored rather than what was typed.
        auto fresh = std::make_shared<SpreadsheetInfos>(co_await cloud->getSpreadsheetInfosById(id));
        still = weak.lock();
        if (!still || !*still) co_return;
        const std::shared_ptr<const SpreadsheetInfos> updated = fresh;
        const QString noCode;
        co_await didUpdateSheetStore(updated, noCode);
    };
    co_await EditSpreadsheetDialog::show(home_, params, onSubmit);
}

Task<void> FirstRouteState::handleCreateNewSpreadsheet() {
    auto alive = alive_;
    auto cloud = co_await searchBackStore();
    if (!*alive || !home_ || !cloud) co_return;
    EditSpreadsheetParams params;
    std::weak_ptr<bool> weak = alive;
    // Shared between the callback, which fills it, and this method, which reads it once the dialog
    // has closed. It stays empty if the dialog is cancelled or the creation fails, and then
    // nothing is opened.
    auto created = std::make_shared<std::optional<SpreadsheetInfos>>();
    const EditSpreadsheetDialog::OnSubmit onSubmit =
        [cloud, created](QString name, QString description, QString language, std::optional<QString>) -> Task<void> {
        *created = co_await cloud->createSpreadsheet(name, description, language);
    };
    co_await EditSpreadsheetDialog::show(home_, params, onSubmit);
    if (!*alive || !*created) co_return;
    co_await openSpreadsheet(**created);
}

Task<void> FirstRouteState::handleExportToZip() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    auto cloud = currentBackStore();
    if (!current || !cloud || !home_) co_return;
    QPointer<QWidget> home = home_;
    const AppLocalizations& loc = *getLocalizations();
    // These texts are fetched before the first await, so the code after it, the catch block
    // included, can report without going back to the localizations.
    const QString failed = loc.zipExportFailed();
    const QString done = loc.zipExported();
    const QString title = loc.zipExport();
    try {
        if (auto* bar = SnackBarHost::of(home)) bar->showMessage(loc.zipExporting(), SnackBarKind::plain, 2s);
        const QByteArray bytes = co_await cloud->exportToZip();
        // The archive is dropped if the screen closed during the download, before any file dialog
        // appears.
        if (!*alive) co_return;
        const QString proposed = sanitizeFileName(current->spreadSheetName) + QStringLiteral(".zip");
        auto dialogs = fileDialogs();
        std::optional<QString> path;
        QStringList extensions;
        extensions.append(QStringLiteral("zip"));
        if (dialogs) path = co_await dialogs->saveFile(title, proposed, extensions);
        // Covers both a cancelled dialog and a platform without file dialogs; neither counts as a
        // failure.
        if (!path) co_return;
        QFile file(*path);
        // A short write counts as a failure: 4096 written out of 5000 bytes throws. The flush
        // pushes buffered data out here, because close() returns no result that could be checked.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            throw AppException(QStringLiteral("Cannot write ") + *path);
        file.close();
        if (home)
            if (auto* bar = SnackBarHost::of(home)) bar->showMessage(done, SnackBarKind::success, 3s);
    } catch (...) {
        // Uses locals and the guarded widget, not members, since the exception may arrive after
        // this object is gone.
        const QString text = failed + QLatin1String(": ") + UserError::getAndLogErrorMsg(std::current_exception());
        if (home)
            if (auto* bar = SnackBarHost::of(home)) bar->showMessage(text, SnackBarKind::failure, 3s);
    }
}

Task<void> FirstRouteState::handleImportFromZip() {
    auto alive = alive_;
    if (!home_) co_return;
    QPointer<QWidget> home = home_;
    const AppLocalizations& loc = *getLocalizations();
    const QString failed = loc.zipImportFailed();
    try {
        auto dialogs = fileDialogs();
        std::optional<PickedFile> picked;
        QStringList extensions;
        extensions.append(QStringLiteral("zip"));
        const QString title = loc.zipImport();
        if (dialogs) picked = co_await dialogs->openFile(title, extensions);
        if (!picked || !*alive) co_return;
        // A file was chosen but its content is missing or has no bytes, so it is refused before
        // any service is contacted.
        if (!picked->bytes || picked->bytes->isEmpty()) {
            if (home)
                if (auto* bar = SnackBarHost::of(home)) bar->showMessage(loc.zipInvalid(), SnackBarKind::failure, 3s);
            co_return;
        }
        if (auto* bar = SnackBarHost::of(home)) bar->showMessage(loc.zipImporting(), SnackBarKind::plain, 2s);
        // An import needs no open spreadsheet, so the service is looked up instead of taken from
        // the current one.
        auto cloud = co_await searchBackStore();
        if (!*alive) co_return;
        // Thrown so that a missing service is reported by the handler below, like a failed import.
        if (!cloud) throw AppException(QStringLiteral("No service"));
        const SpreadsheetInfos infos = co_await cloud->importFromZip(*picked->bytes, picked->name);
        if (!*alive) co_return;
        // Success is announced after the new spreadsheet has opened; if opening throws, the
        // failure message appears instead, although the import itself went through.
        co_await openSpreadsheet(infos);
        if (!*alive || !home) co_return;
        if (auto* bar = SnackBarHost::of(home))
            bar->showMessage(getLocalizations()->zipImported(infos.name), SnackBarKind::success, 3s);
    } catch (...) {
        const QString text = failed + QLatin1String(": ") + UserError::getAndLogErrorMsg(std::current_exception());
        if (home)
            if (auto* bar = SnackBarHost::of(home)) bar->showMessage(text, SnackBarKind::failure, 3s);
    }
}

}  // namespace gridlark
