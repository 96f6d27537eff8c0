/*
 * Runs the home screen: opens, refreshes and closes spreadsheets, signs the user in and out, and
 * turns reports from the synchronisation into dialogs and notices. A live state publishes itself
 * in a static pointer, through which the static helpers and the deep links reach it. Work runs in
 * coroutines, so a method copies the shared `alive_` flag before it waits and tests it before it
 * touches members again. Closing and signing out follow one order: send the queue, count what is
 * left, ask about the loss, and only then stop stores and clear fields. Opening records the
 * spreadsheet, makes it current, then loads it.
 */
#include "app/first_route_state.h"

#include "model/error_variable.h"
#include "filters/parser_error_translation.h"
#include "l10n/app_localizations.h"
#include "errors/back_store_exceptions.h"
#include "errors/store_exceptions.h"
#include "store/back/back_store_factory.h"
#include "store/back/back_store_global_state.h"
#include "store/back/cloud_client.h"
#include "store/back/spreadsheet_infos.h"
#include "store/front/front_store.h"
#include "model/sheet.h"
#include "store/back/metrics.h"
#include "store/back/stores_mgr.h"
#include "shell/choose_file_dialog.h"
#include "shell/copy_spreadsheet_dialog.h"
#include "ui/confirm_dialog.h"
#include "ui/navigator.h"
#include "ui/snack_bar_host.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

// Set by `initState` and reset by the destructor of the state it points to. The static helpers
// test it for null before each use.
FirstRouteState* FirstRouteState::instance = nullptr;
// Static, so one flag serves the whole application: it goes up when an error dialog is scheduled
// and must come down on every path that ends or abandons that dialog.
bool FirstRouteState::errorDialogPending = false;

namespace {

// Long enough to read the keyring's two sentences; a failure's usual 3 s is not.
constexpr std::chrono::milliseconds kSessionNotKeptDuration = 10s;
// Long enough to read a path.
constexpr std::chrono::milliseconds kSetAsideNoticeDuration = 10s;

// Fallback texts for the synchronisation's reports when the home screen has no localizations. The
// static is built on the first call and kept, so the returned reference stays valid between calls.
const AppLocalizations& englishCatalogue() {
    static const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations(QStringLiteral("en"));
    return *en;
}

// An `exception_ptr` can only be examined by rethrowing it, so the type is sorted out by the catch
// clauses. The pointer must hold an exception: rethrowing a null one is undefined.
bool isNetworkFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SocketException&) {
        return true;
    } catch (const TimeoutException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// `typeid` on the caught reference gives the thrown type, not the base class. The name's form
// depends on the compiler, so it suits the log and not the user.
QString errorTypeName(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromLatin1(typeid(e).name());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

// Without a code the record says that none is known yet, as when a spreadsheet has just been
// chosen.
SpreadsheetStore recordOf(const SpreadsheetInfos& infos, std::optional<QString> code = std::nullopt) {
    return SpreadsheetStore{infos.id, infos.name, infos.language, infos.userPermission, std::move(code)};
}

}  // namespace

FirstRouteState::FirstRouteState(QWidget* home) : Session(home), home_(home) {}

FirstRouteState::~FirstRouteState() {
    end();
    // Only the published state withdraws the pointer and the describer. If another state has taken
    // its place, both belong to that one and must stay.
    if (instance == this) {
        instance = nullptr;
        ErrorVariable::setDescriber({});
    }
    HomeScreenNotices::uninstall(this);
}

void FirstRouteState::initState() {
    // Published before `init` is started, so that the static helpers already answer for this state
    // while `init` runs.
    instance = this;
    // A receiver already installed (a test's recorder) keeps the notices.
    if (!HomeScreenNotices::installed()) HomeScreenNotices::install(this);
    installDescriber();
    spawn(init());
}

void FirstRouteState::installDescriber() {
    // The describer captures nothing and looks the home screen up at each call, so it holds no
    // pointer to a state that may go. Without localizations it answers none.
    ErrorVariable::setDescriber([](const ErrorVariable& error) -> std::optional<QString> {
        const AppLocalizations* loc = localizationsOfHome();
        if (!loc) return std::nullopt;
        return describeErrorVariable(*loc, error);
    });
}

void FirstRouteState::connectDeepLinks(DeepLinkHandler& links) {
    // Goes through `instance` rather than capturing `this`: a link that arrives when no home
    // screen is alive is dropped.
    links.onVerificationToken = [](const QString& token) {
        if (instance) instance->handleVerificationToken(token);
    };
    links.onPasswordResetToken = [](const QString& token) {
        if (instance) instance->handlePasswordResetToken(token);
    };
}

// ---- static helpers ------------------------------------------------------------------------

const AppLocalizations* FirstRouteState::localizationsOfHome() {
    return instance ? instance->getLocalizations() : nullptr;
}

const AppLocalizations* FirstRouteState::getLocalizations() const {
    // `home_` turns null by itself when the page is destroyed, so callers must expect null here
    // even while the state still exists.
    return home_ ? AppLocalizations::of(home_.data()) : nullptr;
}

// The qualified name reaches the session's version. An unqualified call would find this override
// again and recurse without end.
void FirstRouteState::setSigninRequired(bool required) { Session::setSigninRequired(required); }

Task<void> FirstRouteState::updateState() {
    rebuild();
    co_return;
}

// With no home screen the answer is false, the same as offline.
bool FirstRouteState::getOnlineMode() { return instance && instance->onlineMode; }

void FirstRouteState::setOnlineMode(bool value) {
    if (instance) instance->onlineMode = value;
}

bool FirstRouteState::isSigninRequired() { return instance && instance->signinRequired; }

void FirstRouteState::switchToOffLineMode() {
    if (instance) instance->goOffline();
}

void FirstRouteState::notifyException(std::exception_ptr error) {
    Logger::debug(QStringLiteral("notifyException ") + exceptionText(error) + QStringLiteral(" type:") +
                  errorTypeName(error));
    // Only socket and timeout failures take the session offline; other exceptions end with the log
    // line above. The mode is already false when `goOffline` runs.
    if (isNetworkFailure(error) && instance) {
        setOnlineMode(false);
        switchToOffLineMode();
    }
}

bool FirstRouteState::hasUserRole(const QString& role) { return instance && instance->hasRole(role); }

bool FirstRouteState::grantsRole(const QString& role) const { return hasRole(role); }

namespace {

// A keyring's news about the session, shown in the window beneath once the dialog or page that
// reported it has made way (it closes or changes right after the report).
void showSessionNotice(QPointer<QWidget> home, QString (*text)(const AppLocalizations&)) {
    if (!home) return;
    // A zero delay waits for control to return to the event loop. The page is the timer's context,
    // so Qt drops the call if the page is destroyed first, and the text is looked up only when it
    // is shown.
    QTimer::singleShot(0, home.data(), [home, text] {
        if (!home) return;
        auto* bar = SnackBarHost::of(home);
        const auto* loc = AppLocalizations::of(home);
        if (bar && loc) bar->showMessage(text(*loc), SnackBarKind::warning, kSessionNotKeptDuration);
    });
}

}  // namespace

// The text is the one the sign-in dialog shows when it opens on a keyring that fails.
void FirstRouteState::sessionNotKept() {
    showSessionNotice(home_, [](const AppLocalizations& loc) { return loc.authKeyringUnavailable(); });
}

void FirstRouteState::sessionNotForgotten() {
    showSessionNotice(home_, [](const AppLocalizations& loc) { return loc.signOutSessionNotForgotten(); });
}

bool FirstRouteState::isAdmin() { return instance && instance->accountIsAdmin(); }

std::optional<SpreadsheetStore> FirstRouteState::getSpreadsheetStore(const QString& spreadsheetId) {
    return instance ? instance->remembered(spreadsheetId) : std::nullopt;
}

Task<void> FirstRouteState::checkAndRefreshAllStores() {
    Logger::debug(QStringLiteral("refreshing all stores"));
    if (instance) instance->refreshAllStores();
    co_return;
}

Task<void> FirstRouteState::setAccount(std::shared_ptr<CloudAccount> newAccount) {
    return Session::setAccount(std::move(newAccount));
}

// ---- remembered spreadsheets reported by the synchronisation -------------------------------

Task<void> FirstRouteState::didUpdateSheetStore(std::shared_ptr<const SpreadsheetInfos> infos, QString code) {
    if (!infos || !storesMgr.state()) co_return;
    // The copy keeps the flag readable even after the state is gone. It has to be tested after
    // each wait, before a member is used.
    auto alive = alive_;
    bool reload = false;
    // A copy, because `addStore` below works on the same records while this loop is suspended, and
    // that could invalidate iterators into them.
    const auto records = storesMgr.state()->stores;
    for (const auto& [id, old] : records) {
        if (id != infos->id) continue;
        // An empty code means the report brings none, so the recorded one is kept: old "a1" with
        // new "" stays "a1", while new "b2" replaces it.
        std::optional<QString> metadatasCode = code.isEmpty() ? old.metadatasCode : std::optional<QString>(code);
        SpreadsheetStore record = recordOf(*infos, metadatasCode);
        if (metadatasCode == QStringLiteral("ERROR")) {
            const AppLocalizations& loc = getLocalizations() ? *getLocalizations() : englishCatalogue();
            // Leaves before `addStore`, so the "ERROR" code is not written to the remembered
            // record.
            showErrorDialog(loc.homeIncompatibleMessage(record.spreadSheetName), id, loc.homeMustUpdateTitle());
            co_return;
        }
        // A report that changes nothing costs neither a write nor a reload.
        if (record == old) continue;
        // The current spreadsheet is noted before the record is written and selected again
        // afterwards if it is another one: a report about B while A is current ends with A current
        // and no reload.
        const auto current = storesMgr.getCurrentStore();
        co_await storesMgr.addStore(record);
        if (!*alive) co_return;
        if (current && current->spreadSheetId != id) co_await storesMgr.switchCurrentStore(current->spreadSheetId);
        if (!*alive) co_return;
        if (current && current->spreadSheetId == id) reload = true;
    }
    // Started once after the loop and not awaited, so the rebuild below does not wait for the
    // load. The default argument leaves out the first-sheet dialog.
    if (reload) spawn(loadSheet());
    rebuild();
}

Task<void> FirstRouteState::didUpdateSheetStoreNotFound(QString spreadsheetId) {
    // Only a remembered spreadsheet is worth a dialog. While another error dialog is pending the
    // report is dropped, not queued.
    if (const auto record = getSpreadsheetStore(spreadsheetId); record && !errorDialogPending) {
        const AppLocalizations& loc = getLocalizations() ? *getLocalizations() : englishCatalogue();
        showErrorDialog(loc.homeNotFoundMessage(record->spreadSheetName), spreadsheetId, loc.homeNotFoundTitle());
    }
    co_return;
}

Task<void> FirstRouteState::didUpdateSheetStoreForbidden(QString spreadsheetId) {
    if (const auto record = getSpreadsheetStore(spreadsheetId); record && !errorDialogPending) {
        const AppLocalizations& loc = getLocalizations() ? *getLocalizations() : englishCatalogue();
        showErrorDialog(loc.homeForbiddenMessage(record->spreadSheetName), spreadsheetId, loc.homeForbiddenTitle());
    }
    co_return;
}

void FirstRouteState::showErrorDialog(QString message, QString spreadsheetId, QString title) {
    // Two guards: one dialog at a time for the application, and none for a spreadsheet being
    // closed. While A's dialog is up, reports on A and B are both dropped; once it is answered, B
    // may ask even though A is still closing.
    if (errorDialogPending || closingAfterDialog_.contains(spreadsheetId)) return;
    // Raised now and not when the dialog opens, so that a second report arriving before the timer
    // fires is already turned away.
    errorDialogPending = true;
    // After the next frame: the report may come from inside a build or a paint. The step is
    // scheduled on the application, not on this state: should the home screen go first, the step
    // still runs, shows nothing and lets later error dialogs through.
    QPointer<FirstRouteState> self(this);
    QTimer::singleShot(0, QCoreApplication::instance(), [self, message, spreadsheetId, title] {
        if (!self) {
            errorDialogPending = false;
            return;
        }
        spawn(self->runErrorDialog(message, spreadsheetId, title));
    });
}

Task<void> FirstRouteState::runErrorDialog(QString message, QString spreadsheetId, QString title) {
    auto alive = alive_;
    if (!home_) {
        // Leaving without lowering the flag would block later error dialogs for the rest of the
        // run.
        errorDialogPending = false;
        co_return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, home_->window());
    box->setObjectName(QStringLiteral("homeErrorDialog"));
    // The message names the spreadsheet as its owner wrote it: shown as written, never as markup.
    box->setTextFormat(Qt::PlainText);
    QPushButton* ok = box->addButton(getLocalizations()->ok(), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("homeErrorDialogOk"));
    box->setEscapeButton(static_cast<QAbstractButton*>(nullptr));
    box->setDefaultButton(ok);
    const int code = co_await openDialog(box);
    // Lowered before the `alive` test: the flag is static and outlives this state, so it must come
    // down even if the home screen went while the dialog was open.
    errorDialogPending = false;
    if (!*alive) co_return;
    Q_UNUSED(code);
    // Marked before the close starts, because sending the queue may itself bring the same report
    // again.
    closingAfterDialog_.insert(spreadsheetId);
    const auto current = storesMgr.getCurrentStore();
    // Pages lying over the home screen go only when the spreadsheet being closed is the current
    // one; otherwise the user's page is left alone.
    if (current && current->spreadSheetId == spreadsheetId) {
        if (auto* nav = Navigator::of(home_)) nav->popToRoot();
    }
    try {
        co_await clearSheetById(spreadsheetId);
    } catch (...) {
        // The mark is removed on failure too, or this spreadsheet could not raise a dialog again
        // while this state lives.
        if (*alive) closingAfterDialog_.remove(spreadsheetId);
        throw;
    }
    // Kept open (the user chose to keep unsent records): a later report asks again.
    if (*alive) closingAfterDialog_.remove(spreadsheetId);
}

// ---- opening -------------------------------------------------------------------------------

Task<void> FirstRouteState::loadSheet(bool openSheet) {
    auto alive = alive_;
    co_await Session::loadSheet();
    // The load may end with no current store, and a first-sheet hint makes sense only after the
    // user opened a spreadsheet, which is when `openSpreadsheet` passes true.
    if (openSheet && *alive && currentStore) co_await showFirstSheetDialog();
}

Task<void> FirstRouteState::showFirstSheetDialog() {
    auto alive = alive_;
    // Holding the store here keeps it alive during the wait even if `currentStore` is replaced or
    // reset meanwhile.
    auto store = currentStore;
    std::shared_ptr<const MetaDatas> metadatas;
    try {
        metadatas = co_await store->getMetadatas();
    } catch (...) {
        // The hint is optional, so a failure to read the metadata is logged and not shown.
        Logger::error(std::current_exception());
        co_return;
    }
    if (!*alive || !home_ || !metadatas) co_return;
    // The sheets are the schema's: the service also lists the sheet that holds the schema
    // itself, so its list of names is never empty.
    if (!metadatas->descriptors.empty()) co_return;
    const AppLocalizations& loc = *getLocalizations();
    auto* box =
        new QMessageBox(QMessageBox::Information, loc.homeFirstSheetTitle(),
                        loc.homeFirstSheetMessage(loc.menuManageDatas()), QMessageBox::NoButton, home_->window());
    box->setObjectName(QStringLiteral("firstSheetDialog"));
    box->addButton(loc.ok(), QMessageBox::AcceptRole);
    co_await openDialog(box);
}

Task<void> FirstRouteState::showChooseFileDialog(bool showPublic) {
    auto alive = alive_;
    auto search = co_await getSearchStore();
    if (!*alive || !home_ || !search) co_return;
    std::weak_ptr<bool> weak = alive;
    // The dialog calls this back later, so it tests the flag before using `this`. A lambda
    // coroutine reads its captures from the closure object, and the named local keeps that object
    // for as long as `show` runs.
    const ChooseFileDialog::Resolver resolver =
        [this, weak](SpreadsheetInfos infos) -> Task<std::optional<SpreadsheetInfos>> {
        auto still = weak.lock();
        if (!still || !*still) co_return std::nullopt;
        co_return co_await resolveSpreadsheetToOpen(std::move(infos));
    };
    const auto chosen = co_await ChooseFileDialog::show(home_, search, resolver, showPublic);
    if (!*alive || !chosen) co_return;
    co_await openSpreadsheet(*chosen);
}

Task<std::optional<SpreadsheetInfos>> FirstRouteState::resolveSpreadsheetToOpen(SpreadsheetInfos infos) {
    auto alive = alive_;
    auto cloud = co_await searchBackStore();
    if (!*alive || !cloud) co_return std::nullopt;
    SpreadsheetInfos fetched = co_await cloud->getSpreadsheetInfosById(infos.id);
    if (!*alive) co_return std::nullopt;
    // An empty permission leads to a question with three outcomes: none cancels, false opens the
    // spreadsheet as it is, and true makes a copy whose infos are returned in its place.
    if (fetched.userPermission.isEmpty() && home_) {
        const std::optional<bool> copy = co_await askPublicSpreadsheet(home_);
        if (!*alive || !copy) co_return std::nullopt;
        if (!*copy) co_return fetched;
        co_return co_await copySpreadsheet(cloud, false, fetched.id, fetched.name);
    }
    co_return fetched;
}

Task<std::optional<SpreadsheetInfos>> FirstRouteState::copySpreadsheet(std::shared_ptr<CloudBackStore> backStore,
                                                                       bool offerSharingOption, QString id,
                                                                       QString name) {
    auto alive = alive_;
    if (!home_ || !backStore) co_return std::nullopt;
    // The catch block shows its message through this copy, so it needs no member of a state that
    // may have gone during a wait.
    QPointer<QWidget> home = home_;
    try {
        const auto choice = co_await CopySpreadsheetDialog::show(home_, name, offerSharingOption);
        if (!*alive || !choice) co_return std::nullopt;
        const SpreadsheetInfos copy = co_await backStore->copySpreadsheet(choice->name, choice->copyPermissions, id);
        if (!*alive || !home) co_return std::nullopt;
        if (auto* bar = SnackBarHost::of(home))
            bar->showMessage(getLocalizations()->homeSpreadsheetCopied(copy.name), SnackBarKind::success, 3s);
        // The infos are fetched again by the copy's id. Awaiting inside the try lets a failure
        // here reach the catch below instead of the caller.
        co_return co_await backStore->getSpreadsheetInfosById(copy.id);
    } catch (...) {
        const QString text = UserError::getAndLogErrorMsg(std::current_exception());
        if (home)
            if (auto* bar = SnackBarHost::of(home)) bar->showMessage(text, SnackBarKind::failure, 3s);
        co_return std::nullopt;
    }
}

Task<void> FirstRouteState::openSpreadsheet(SpreadsheetInfos infos) {
    auto alive = alive_;
    SpreadsheetStore record = recordOf(infos);
    // Recorded first and made current second: the switch names the spreadsheet by its id only.
    co_await storesMgr.addStore(record);
    co_await storesMgr.switchCurrentStore(record.spreadSheetId);
    if (!*alive) co_return;
    co_await loadSheet(true);
}

// ---- closing -------------------------------------------------------------------------------

Task<bool> FirstRouteState::confirmLoss(int count) {
    // Nothing unsent means nothing to ask. With records left but no window to ask in, the answer
    // is no, so callers stop before anything is deleted.
    if (count <= 0) co_return true;
    if (!home_) co_return false;
    const AppLocalizations& loc = *getLocalizations();
    // Named: GCC 12 destroys a temporary written inside the co_await expression twice.
    ConfirmRequest request{loc.homeWarningTitle(), loc.homeUnsentUpdatesMessage(count), loc.homeConfirm(),
                           loc.cancelLabel()};
    QWidget* window = home_->window();
    const bool yes = co_await confirm(window, std::move(request));
    co_return yes;
}

Task<void> FirstRouteState::closeCurrentSpreadsheet() {
    auto alive = alive_;
    auto store = currentStore;
    // Without an open store there is no queue to send or count, so the sheet is cleared at once.
    if (!store || !store->isOpen()) {
        co_await clearSheet(true);
        co_return;
    }
    int left = 0;
    try {
        // Decides only whether the notice is shown; the queue is flushed and counted either way.
        if (co_await store->hasUpdates()) {
            if (!*alive) co_return;
            if (home_)
                if (auto* bar = SnackBarHost::of(home_))
                    bar->showMessage(getLocalizations()->homeSynchronizing(), SnackBarKind::plain, 2s);
        }
        left = co_await flushAndCount(store);
    } catch (...) {
        // The unsent records cannot even be counted (their file is unreadable): nothing is closed
        // or deleted, and the user learns why the close did nothing, and the way on.
        const std::exception_ptr error = std::current_exception();
        // Taken before the `alive` test so that the error reaches the log even when no screen is
        // left to show it.
        const QString text = UserError::getAndLogErrorMsg(error);
        if (!*alive) co_return;
        try {
            std::rethrow_exception(error);
        } catch (const UnreadableQueueException&) {
            // The current spreadsheet may have changed during the waits; the mark is set only if
            // the failing store is still the current one. Other exceptions fall through the empty
            // catch, and their text is still shown below.
            if (store == currentStore && !queueUnreadable) {
                queueUnreadable = true;
                rebuild();
            }
        } catch (...) {
        }
        if (home_)
            if (auto* bar = SnackBarHost::of(home_)) bar->showFailure(text);
        co_return;
    }
    if (!*alive) co_return;
    // A refusal returns here, before `clearSheet`, and leaves the spreadsheet open.
    if (!co_await confirmLoss(left)) co_return;
    if (!*alive) co_return;
    co_await clearSheet(true);
}

Task<void> FirstRouteState::setQueueAside() {
    auto alive = alive_;
    if (!home_) co_return;
    const AppLocalizations& loc = *getLocalizations();
    ConfirmRequest request{loc.homeWarningTitle(), loc.unsentQueueSetAsideQuestion(), loc.unsentQueueSetAsideAction(),
                           loc.cancelLabel()};
    QWidget* window = home_->window();
    const bool yes = co_await confirm(window, std::move(request));
    if (!yes || !*alive) co_return;
    QString message;
    bool done = false;
    try {
        const QString copy = co_await setUnreadableQueueAside();
        // Shows the path as the platform writes it: on Windows "C:/a/b" reads "C:\a\b", elsewhere
        // it is unchanged.
        message = loc.unsentQueueSetAside(QDir::toNativeSeparators(copy));
        done = true;
    } catch (const std::exception& e) {
        Logger::error(e);
        message = loc.unsentQueueSetAsideFailed(errorText(e));
    }
    // Tested after the work: if the home screen went meanwhile, only the notice is lost, not the
    // outcome.
    if (!*alive || !home_) co_return;
    if (auto* bar = SnackBarHost::of(home_))
        bar->showMessage(message, done ? SnackBarKind::success : SnackBarKind::failure, kSetAsideNoticeDuration);
}

Task<void> FirstRouteState::clearSheetById(QString spreadsheetId) {
    auto alive = alive_;
    std::shared_ptr<FrontStore> store;
    // A remembered spreadsheet need not be open. `store` then stays null, and the stop below is
    // skipped while the record is still closed.
    if (auto it = frontStores.find(spreadsheetId); it != frontStores.end()) store = it->second;
    const int left = co_await flushAndCount(store);
    if (!*alive) co_return;
    if (!co_await confirmLoss(left)) co_return;
    if (!*alive) co_return;
    if (store) {
        try {
            // Discarding is allowed here because `confirmLoss` has just answered yes, either from
            // the user or because nothing was left.
            const ClearOptions clearOptions{.keepLocalFolder = false, .discardUnsentConfirmed = true};
            co_await store->stop(clearOptions);
        } catch (...) {
            // A store that fails to stop must not keep the spreadsheet on the list, so the close
            // goes on.
            Logger::error(std::current_exception());
        }
    }
    if (!*alive) co_return;
    frontStores.erase(spreadsheetId);
    co_await storesMgr.closeStore(spreadsheetId);
    if (!*alive) co_return;
    // Dropped whichever spreadsheet was closed; the load started below sets the session up again
    // from the remaining records.
    currentStore.reset();
    forms.clear();
    rebuild();
    spawn(loadSheet());
}

// ---- sign-in and sign-out ------------------------------------------------------------------

Task<void> FirstRouteState::handleSignIn() {
    auto alive = alive_;
    std::weak_ptr<bool> weak = alive;
    std::function<void()> onNotYou = [this, weak] {
        auto still = weak.lock();
        // The state is passed as a parameter because parameters are copied into the coroutine,
        // while captures would vanish with this temporary closure. The wrapper also drops the bool
        // that `handleSignOut` returns.
        if (still && *still) spawn([](FirstRouteState* self) -> Task<void> { co_await self->handleSignOut(); }(this));
    };
    auto factory = backStoreFactory;
    co_await factory->handleSignIn(home_.data(), onNotYou);
    if (!*alive) co_return;
    co_await loadSheet();
}

Task<bool> FirstRouteState::handleSignOut() {
    auto alive = alive_;
    // Every open spreadsheet first sends what it can; what is left is lost only on the user's word.
    int left = 0;
    // A copy, so that the loop withstands changes to `frontStores` during the waits, and the
    // stores can still be stopped after the map is cleared.
    const auto stores = frontStores;
    for (const auto& [id, store] : stores) {
        // Summed over the stores so that the user is asked once: 2 records left in one and 3 in
        // another make one question about 5.
        left += co_await flushAndCount(store);
        if (!*alive) co_return false;
    }
    if (!co_await confirmLoss(left)) co_return false;
    if (!*alive) co_return false;
    // Comes before the local clean-up: if it throws, the stores and the account are still in
    // place.
    co_await backStoreFactory->handleSignout();
    // True, because the sign-out has already happened even though no state is left to clear.
    if (!*alive) co_return true;
    // The stops are started and not awaited. Each task takes its own pointer to the store, which
    // keeps the store alive after the map is cleared.
    for (const auto& [id, store] : stores)
        if (store)
            spawn([](std::shared_ptr<FrontStore> s) -> Task<void> {
                const ClearOptions clearOptions{.keepLocalFolder = false, .discardUnsentConfirmed = true};
                co_await s->stop(clearOptions);
            }(store));
    if (searchStore) spawn(Metrics::_instance().stop());
    spawn(storesMgr.deleteStores());
    backStoreFactory->reset();
    // Nothing from here on waits, so the remaining fields are cleared together and the rebuild
    // sees a session fully signed out.
    account.reset();
    globalState->account.reset();
    signedIn = false;
    frontStores.clear();
    currentStore.reset();
    searchStore.reset();
    forms.clear();
    rebuild();
    co_return true;
}

void FirstRouteState::handleVerificationToken(const QString& token) {
    // Records only that a token came. The token itself grants an action on an account and belongs
    // in no log.
    Logger::debug(QStringLiteral("Received verification token from deep link"));
    if (!home_) return;
    spawn(openAuthDialogForToken(int(AuthMode::verifyEmail), token));
}

void FirstRouteState::handlePasswordResetToken(const QString& token) {
    Logger::debug(QStringLiteral("Received password reset token from deep link"));
    if (!home_) return;
    spawn(openAuthDialogForToken(int(AuthMode::resetPassword), token));
}

Task<void> FirstRouteState::openAuthDialogForToken(int mode, QString token) {
    // Goes back to the home page first, so that the dialog does not open over another page.
    if (auto* nav = Navigator::of(home_)) nav->popToRoot();
    auto host = AuthDialogHost::installed();
    // Without an installed host there is nothing to show the dialog, and the token is dropped.
    if (!host) co_return;
    AuthDialogParams params;
    params.initialMode = AuthMode(mode);
    std::weak_ptr<bool> weak = alive_;
    params.onSignIn = [this, weak](QString user, QString password) -> Task<void> {
        auto still = weak.lock();
        if (!still || !*still) co_return;
        co_await tokenSignIn(user, password);
    };
    QPointer<QWidget> home = home_;
    if (params.initialMode == AuthMode::verifyEmail) {
        params.verificationToken = token;
        // Captures the page and not the state, since it needs only the snack bar; it does nothing
        // once the page is gone.
        params.onSignUpComplete = [home](QString, QString) {
            if (home)
                if (auto* bar = SnackBarHost::of(home))
                    bar->showMessage(QStringLiteral("Account created successfully! Please sign in."),
                                     SnackBarKind::success, 4s);
        };
    } else {
        // Any mode other than `verifyEmail` is handled as a password reset.
        params.resetToken = token;
        params.onPasswordResetDone = [home] {
            if (home)
                if (auto* bar = SnackBarHost::of(home))
                    if (const auto* loc = AppLocalizations::of(home)) bar->showSuccess(loc->authResetSuccessTitle());
        };
    }
    params.closableByTapOutside = false;
    host->open(QPointer<QObject>(home_.data()), std::move(params));
}

Task<void> FirstRouteState::tokenSignIn(QString user, QString password) {
    auto alive = alive_;
    // The manager is asked for only after this step, and may still be null, which counts as a
    // failed sign-in.
    co_await backStoreFactory->prepareManager();
    auto manager = backStoreFactory->manager();
    if (!manager) throw LoginFailedException();
    const auto failure = co_await manager->controlSignIn(user, password);
    // A failure comes back as a value and becomes an exception for whoever awaits `onSignIn`; its
    // details are not passed on.
    if (failure) throw LoginFailedException();
    // The sign-in has already gone through at this point, so a state that is gone skips only the
    // load.
    if (!*alive) co_return;
    co_await loadSheet();
}

}  // namespace gridlark
