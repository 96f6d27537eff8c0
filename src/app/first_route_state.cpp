#include "app/first_route_state.h"

#include "filters/error_variable.h"
#include "filters/parser_error_translation.h"
#include "l10n/app_localizations.h"
#include "platform/deep_link_source.h"
#include "platform/environment.h"
#include "platform/file_dialogs.h"
#include "platform/preferences.h"
#include "store/async/async_store.h"
#include "store/async/unsent_updates_exception.h"
#include "store/back/back_store.h"
#include "store/back/back_store_exceptions.h"
#include "store/back/back_store_factory.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/auth_dialog_host.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_back_store_manager.h"
#include "store/back/impl/cloud/deep_link_handler.h"
#include "store/back/impl/cloud/status_service.h"
#include "store/back/spreadsheet_infos.h"
#include "store/front/front_store.h"
#include "store/metrics.h"
#include "store/stores_mgr.h"
#include "ui/confirm_dialog.h"
#include "forms/route_page.h"
#include "ui/navigator.h"
#include "ui/page_registry.h"
#include "ui/snack_bar_host.h"
#include "shell/app_state_route.h"
#include "shell/choose_file_dialog.h"
#include "shell/copy_spreadsheet_dialog.h"
#include "shell/delete_spreadsheet_dialog.h"
#include "shell/edit_spreadsheet_dialog.h"
#include "shell/permission_page.h"
#include "shell/versions_page.h"
#include "admin/users_admin_page.h"
#include "settings/settings_route.h"
#include "utils/app_exception.h"
#include "utils/generated_file_delivery.h"
#include "utils/logger.h"
#include "utils/user_error.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

FirstRouteState* FirstRouteState::instance = nullptr;
bool FirstRouteState::errorDialogPending = false;

namespace {

const AppLocalizations& englishCatalogue() {
    static const std::unique_ptr<AppLocalizations> en = lookupAppLocalizations(QStringLiteral("en"));
    return *en;
}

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

QString errorTypeName(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromLatin1(typeid(e).name());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

SpreadsheetStore recordOf(const SpreadsheetInfos& infos, std::optional<QString> code = std::nullopt) {
    return SpreadsheetStore{infos.id, infos.name, infos.language, infos.userPermission, std::move(code)};
}

// One drain of the store's queue to the service.
Task<void> synchronizeQueue(std::shared_ptr<AsyncStore> store) {
    if (store) co_await store->synchronizeDatas();
}

Task<void> refreshFromService(std::shared_ptr<AsyncStore> store) {
    if (store) co_await store->checkAndRefresh();
}

}  // namespace

FirstRouteState::FirstRouteState(QWidget* home)
    : QObject(home), globalState(std::make_shared<BackStoreGlobalState>()), storesMgr(StoresMgr::instance()),
      backStoreFactory(std::make_shared<BackStoreFactory>()), home_(home), loadLock_(std::make_shared<AsyncMutex>()),
      alive_(std::make_shared<bool>(true)) {}

FirstRouteState::~FirstRouteState() {
    *alive_ = false;
    running = false;
    // The open spreadsheets' loops hold their stores alive: without a stop they would go on
    // calling the service, and report its failures to whatever home screen comes next.
    for (const auto& [id, store] : frontStores)
        if (store && store->asyncStore()) store->asyncStore()->stop();
    if (instance == this) {
        instance = nullptr;
        ErrorVariable::setDescriber({});
    }
    HomeScreenNotices::uninstall(this);
}

FirstRouteState::BackStoreMaker& FirstRouteState::backStoreMakerForTests() {
    static BackStoreMaker maker;
    return maker;
}

FirstRouteState::FilesStoreMaker& FirstRouteState::filesStoreMakerForTests() {
    static FilesStoreMaker maker;
    return maker;
}

std::chrono::milliseconds& FirstRouteState::startDelayForTests() {
    static std::chrono::milliseconds delay = 3s;
    return delay;
}

bool& FirstRouteState::noRefreshLoopForTests() {
    static bool value = false;
    return value;
}

void FirstRouteState::initState() {
    instance = this;
    // A receiver already installed (a test's recorder) keeps the notices.
    if (!HomeScreenNotices::installed()) HomeScreenNotices::install(this);
    installDescriber();
    spawn(init());
}

void FirstRouteState::installDescriber() {
    ErrorVariable::setDescriber([](const ErrorVariable& error) -> std::optional<QString> {
        const AppLocalizations* loc = localizationsOfHome();
        if (!loc) return std::nullopt;
        return describeErrorVariable(*loc, error);
    });
}

void FirstRouteState::dispose() { running = false; }

void FirstRouteState::rebuild() {
    if (*alive_) emit changed();
}

Task<std::shared_ptr<BackStore>> FirstRouteState::makeBackStore(std::shared_ptr<BackStoreFactory> factory) {
    if (auto& maker = backStoreMakerForTests()) co_return co_await maker(factory, globalState);
    co_return co_await factory->create(globalState);
}

Task<void> FirstRouteState::init() {
    auto alive = alive_;
    Logger::debug(QStringLiteral("init"));
    initializing = true;
    try {
        co_await sleepFor(startDelayForTests());
        if (!*alive) co_return;
        Logger::debug(QStringLiteral("init deep link handler"));
        DeepLinkHandler& links = DeepLinkHandler::instance();
        links.onVerificationToken = [](const QString& token) {
            if (instance) instance->handleVerificationToken(token);
        };
        links.onPasswordResetToken = [](const QString& token) {
            if (instance) instance->handlePasswordResetToken(token);
        };
        co_await links.initialize();
        if (!*alive) co_return;
        co_await storesMgr.init();
        if (!*alive) co_return;
        Logger::debug(QStringLiteral("init sheet stores"));
        const auto remembered = storesMgr.state() ? storesMgr.state()->stores : OrderedMap<QString, SpreadsheetStore>();
        for (const auto& [id, record] : remembered) {
            auto factory = std::make_shared<BackStoreFactory>();
            auto backStore = co_await makeBackStore(factory);
            if (!*alive) co_return;
            if (!backStore) continue;
            co_await createSheetStore(backStore, record);
            if (!*alive) co_return;
        }
        Logger::debug(QStringLiteral("init sheet"));
        if (storesMgr.getCurrentStore() || (storesMgr.state() && storesMgr.state()->backStoreType)) {
            signedIn = true;
            spawn(loadSheet());
        }
        Logger::debug(QStringLiteral("init prefs"));
        Logger::debug(QStringLiteral("init logger"));
        Logger::initLevel();
        Logger::debug(QStringLiteral("init refreshThread"));
        if (!noRefreshLoopForTests()) {
            spawn([](std::weak_ptr<bool> alive, FirstRouteState* self) -> Task<void> {
                co_await sleepFor(10s);
                auto still = alive.lock();
                if (still && *still) co_await self->refreshTread();
            }(alive, this));
        }
    } catch (...) {
        if (*alive) initializing = false;
        throw;
    }
    initializing = false;
    initDone = true;
    Logger::debug(QStringLiteral("init done"));
    rebuild();
}

// ---- static helpers ------------------------------------------------------------------------

const AppLocalizations* FirstRouteState::localizationsOfHome() {
    return instance ? instance->getLocalizations() : nullptr;
}

const AppLocalizations* FirstRouteState::getLocalizations() const {
    return home_ ? AppLocalizations::of(home_.data()) : nullptr;
}

void FirstRouteState::setSigninRequiredStatic(bool value) {
    if (instance) instance->setSigninRequired(value);
}

void FirstRouteState::setSigninRequired(bool required) {
    signinRequired = required;
    rebuild();
}

Task<void> FirstRouteState::updateStateStatic() {
    if (instance) instance->rebuild();
    co_return;
}

Task<void> FirstRouteState::updateState() {
    rebuild();
    co_return;
}

bool FirstRouteState::getOnlineMode() { return instance && instance->onlineMode; }

void FirstRouteState::setOnlineMode(bool value) {
    if (instance) instance->onlineMode = value;
}

bool FirstRouteState::isSigninRequired() { return instance && instance->signinRequired; }

bool FirstRouteState::isLoadingSpreadsheet() { return instance && instance->loading; }

void FirstRouteState::switchToOffLineMode() {
    if (!instance) return;
    instance->globalState->online = false;
    instance->rebuild();
}

void FirstRouteState::notifyException(std::exception_ptr error) {
    Logger::debug(QStringLiteral("notifyException ") + exceptionText(error) + QStringLiteral(" type:") +
                  errorTypeName(error));
    if (isNetworkFailure(error) && instance) {
        setOnlineMode(false);
        switchToOffLineMode();
    }
}

bool FirstRouteState::hasUserRole(const QString& role) {
    if (!instance) return false;
    const auto current = instance->storesMgr.getCurrentStore();
    if (!current) return false;
    const QString& mine = current->userRole;
    if (role == QLatin1String("EDIT"))
        return mine == QLatin1String("EDIT") || mine == QLatin1String("ADMIN") || mine == QLatin1String("OWNER");
    if (role == QLatin1String("ADMIN")) return mine == QLatin1String("ADMIN") || mine == QLatin1String("OWNER");
    if (role == QLatin1String("OWNER")) return mine == QLatin1String("OWNER");
    return false;
}

bool FirstRouteState::isAdmin() { return instance && instance->account && instance->account->isAdmin(); }

std::optional<SpreadsheetStore> FirstRouteState::getSpreadsheetStore(const QString& spreadsheetId) {
    if (!instance || !instance->storesMgr.state()) return std::nullopt;
    const auto& stores = instance->storesMgr.state()->stores;
    const auto it = stores.find(spreadsheetId);
    if (it == stores.end()) return std::nullopt;
    return it->second;
}

Task<void> FirstRouteState::checkAndRefreshAllStores() {
    Logger::debug(QStringLiteral("refreshing all stores"));
    if (!instance) co_return;
    for (const auto& [id, store] : instance->frontStores)
        if (store && store->asyncStore()) spawn(refreshFromService(store->asyncStore()));
}

void FirstRouteState::stopBackstoreForTests() {
    if (instance && instance->currentStore) instance->globalState->online = false;
}

bool FirstRouteState::hasSilentBackstoreFailure() {
    if (!instance) return false;
    const FirstRouteState& s = *instance;
    return s.signedIn && s.onlineMode && s.currentStore && !s.currentAvailable() && !s.signinRequired;
}

bool FirstRouteState::available() const { return globalState->available(); }

bool FirstRouteState::currentAvailable() const {
    return currentStore && currentStore->backStore() && currentStore->backStore()->isAvailable();
}

std::shared_ptr<CloudBackStore> FirstRouteState::currentBackStore() const {
    return currentStore ? std::dynamic_pointer_cast<CloudBackStore>(currentStore->backStore()) : nullptr;
}

// ---- account -------------------------------------------------------------------------------

Task<void> FirstRouteState::setAccount(std::shared_ptr<CloudAccount> newAccount) {
    auto alive = alive_;
    signedIn = true;
    account = newAccount;
    setSigninRequired(false);
    globalState->account = newAccount;
    globalState->online = true;
    if (!initializing) {
        const auto stores = frontStores;
        for (const auto& [id, store] : stores) {
            if (!store || !store->asyncStore()) continue;
            store->asyncStore()->initErrorState();
            co_await sleepFor(0ms);
            if (!*alive) co_return;
            try {
                co_await refreshFromService(store->asyncStore());
            } catch (...) {
                Logger::error(std::current_exception());
            }
            if (!*alive) co_return;
        }
        spawn(loadSheet());
    }
    auto search = co_await getSearchStore();
    if (!*alive) co_return;
    if (auto cloud = search ? std::dynamic_pointer_cast<CloudBackStore>(search->backStore()) : nullptr)
        spawn(Metrics::_instance().init(cloud));
    rebuild();
}

Task<std::shared_ptr<FrontStore>> FirstRouteState::getSearchStore() {
    if (!searchStore) {
        auto backStore = co_await makeBackStore(backStoreFactory);
        if (!searchStore && backStore) searchStore = std::make_shared<FrontStore>(backStore);
    }
    co_return searchStore;
}

Task<std::shared_ptr<CloudBackStore>> FirstRouteState::searchBackStore() {
    auto store = co_await getSearchStore();
    co_return store ? std::dynamic_pointer_cast<CloudBackStore>(store->backStore()) : nullptr;
}

// ---- remembered spreadsheets reported by the synchronisation -------------------------------

Task<void> FirstRouteState::didUpdateSheetStore(std::shared_ptr<const SpreadsheetInfos> infos, QString code) {
    if (!infos || !storesMgr.state()) co_return;
    auto alive = alive_;
    bool reload = false;
    const auto records = storesMgr.state()->stores;
    for (const auto& [id, old] : records) {
        if (id != infos->id) continue;
        std::optional<QString> metadatasCode = code.isEmpty() ? old.metadatasCode : std::optional<QString>(code);
        SpreadsheetStore record = recordOf(*infos, metadatasCode);
        if (metadatasCode == QStringLiteral("ERROR")) {
            const AppLocalizations& loc = getLocalizations() ? *getLocalizations() : englishCatalogue();
            showErrorDialog(loc.homeIncompatibleMessage(record.spreadSheetName), id, loc.homeMustUpdateTitle());
            co_return;
        }
        if (record == old) continue;
        const auto current = storesMgr.getCurrentStore();
        co_await storesMgr.addStore(record);
        if (!*alive) co_return;
        if (current && current->spreadSheetId != id) co_await storesMgr.switchCurrentStore(current->spreadSheetId);
        if (!*alive) co_return;
        if (current && current->spreadSheetId == id) reload = true;
    }
    if (reload) spawn(loadSheet());
    rebuild();
}

Task<void> FirstRouteState::didUpdateSheetStoreNotFound(QString spreadsheetId) {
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
    if (errorDialogPending) return;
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
        errorDialogPending = false;
        co_return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, home_->window());
    box->setObjectName(QStringLiteral("homeErrorDialog"));
    QPushButton* ok = box->addButton(getLocalizations()->ok(), QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("homeErrorDialogOk"));
    box->setEscapeButton(static_cast<QAbstractButton*>(nullptr));
    box->setDefaultButton(ok);
    const int code = co_await openDialog(box);
    errorDialogPending = false;
    if (!*alive) co_return;
    Q_UNUSED(code);
    const auto current = storesMgr.getCurrentStore();
    if (current && current->spreadSheetId == spreadsheetId) {
        if (auto* nav = Navigator::of(home_)) nav->popToRoot();
    }
    co_await clearSheetById(spreadsheetId);
}

// ---- refresh loop --------------------------------------------------------------------------

Task<bool> FirstRouteState::getConnectionStatus() {
    Logger::debug(QStringLiteral("check connection"));
    try {
        const bool on = co_await StatusService::_instance().checkHealth();
        Logger::debug(QStringLiteral("check connection ") + (on ? QStringLiteral("ON") : QStringLiteral("OFF")));
        co_return on;
    } catch (...) {
        Logger::debug(QStringLiteral("check connection OFF : ") + exceptionText(std::current_exception()));
        co_return false;
    }
}

void FirstRouteState::switchToOnLineMode() {
    globalState->online = true;
    if (!account)
        spawn(backStoreFactory->processToAuthentication());
    else
        spawn(loadSheet());
}

Task<void> FirstRouteState::refreshTread() {
    auto alive = alive_;
    const bool on = co_await getConnectionStatus();
    if (!*alive) co_return;
    if (!on) {
        setOnlineMode(false);
        switchToOffLineMode();
    } else {
        setOnlineMode(true);
        switchToOnLineMode();
    }
    while (*alive && running) {
        try {
            if (GRIDLARK_CLOUD_MODE) {
                Logger::debug(QStringLiteral("main refreshTread online ") +
                              (onlineMode ? QStringLiteral("true") : QStringLiteral("false")) +
                              QStringLiteral(" backstore ") +
                              (currentAvailable() ? QStringLiteral("true") : QStringLiteral("false")));
                if (!onlineMode) {
                    const bool back = co_await getConnectionStatus();
                    if (!*alive) co_return;
                    if (back) {
                        onlineMode = true;
                        globalState->online = true;
                        if (!account)
                            spawn(backStoreFactory->processToAuthentication());
                        else
                            spawn(loadSheet());
                    }
                }
                if (currentStore && currentAvailable()) spawn(loadSheet());
                if (hasSilentBackstoreFailure()) {
                    Logger::error(QStringLiteral("Backstore not available"));
                    signinRequired = true;
                    rebuild();
                }
                rebuild();
            }
            for (int i = 0; i < 60; ++i) {
                co_await sleepFor(1s);
                if (!*alive) co_return;
                if (GRIDLARK_CLOUD_MODE && !onlineMode) break;
            }
        } catch (...) {
            Logger::error(std::current_exception());
        }
    }
}

// ---- opening -------------------------------------------------------------------------------

Task<void> FirstRouteState::loadSheet(bool openSheet) {
    auto alive = alive_;
    auto lock = loadLock_;
    auto guard = co_await lock->lock();
    if (!*alive) co_return;
    co_await loadSheetBody();
    guard.unlock();
    // Outside the lock: the schema of a spreadsheet never read yet may take long to come.
    spawn([](std::weak_ptr<bool> weak, FirstRouteState* self) -> Task<void> {
        co_await self->refreshForms();
        auto still = weak.lock();
        if (still && *still) self->rebuild();
    }(alive, this));
    if (openSheet && currentStore) co_await showFirstSheetDialog();
}

Task<void> FirstRouteState::loadSheetBody() {
    auto alive = alive_;
    Logger::debug(QStringLiteral("loadSheet()"));
    // Cleared on every way out, a home screen closed meanwhile included.
    struct LoadingFlag {
        ~LoadingFlag() { FrontStore::spreadsheetLoading = false; }
    } loadingFlag;
    auto current = storesMgr.getCurrentStore();
    if (currentStore && (!currentStore->asyncStore() || !current ||
                         currentStore->asyncStore()->fileItem().id != current->spreadSheetId))
        currentStore.reset();
    try {
        std::shared_ptr<BackStore> backStore;
        if (account && onlineMode && currentStore && currentAvailable())
            backStore = currentStore->backStore();
        else
            backStore = co_await makeBackStore(backStoreFactory);
        if (!*alive) co_return;
        current = storesMgr.getCurrentStore();
        const bool shown = currentStore && currentStore->asyncStore() && current &&
                           currentStore->asyncStore()->fileItem().id == current->spreadSheetId;
        if (current && !shown) {
            loading = true;
            // Media reads wait a little for a spreadsheet that is still arriving.
            FrontStore::spreadsheetLoading = true;
            rebuild();
            std::shared_ptr<FrontStore> store;
            if (auto it = frontStores.find(current->spreadSheetId); it != frontStores.end()) store = it->second;
            if (!store) {
                Logger::debug(QStringLiteral("Current store is NULL"));
                if (!backStore) throw AppException(QStringLiteral("No back store"));
                store = co_await createSheetStore(backStore, *current);
                if (!*alive) co_return;
            }
            currentStore = store;
        }
    } catch (...) {
        HomeScreenNotices::notify(std::current_exception());
    }
    if (!*alive) co_return;
    loading = false;
    rebuild();
}

Task<void> FirstRouteState::refreshForms() {
    auto alive = alive_;
    QList<FormDescriptor> next;
    auto store = currentStore;
    // One request per store at a time: a schema not read yet keeps it waiting.
    if (store && formsLoadingFor_ == store.get()) co_return;
    if (store && storesMgr.getCurrentStore()) {
        formsLoadingFor_ = store.get();
        try {
            next = co_await store->getForms();
        } catch (...) {
            Logger::debug(QStringLiteral("forms not ready: ") + exceptionText(std::current_exception()));
            if (*alive && formsLoadingFor_ == store.get()) formsLoadingFor_ = nullptr;
            co_return;
        }
        if (!*alive) co_return;
        if (formsLoadingFor_ == store.get()) formsLoadingFor_ = nullptr;
    }
    if (!*alive) co_return;
    if (store == currentStore) forms = next;
}

Task<void> FirstRouteState::showFirstSheetDialog() {
    auto alive = alive_;
    auto store = currentStore;
    std::shared_ptr<const MetaDatas> metadatas;
    try {
        metadatas = co_await store->getMetadatas();
    } catch (...) {
        Logger::error(std::current_exception());
        co_return;
    }
    if (!*alive || !home_ || !metadatas) co_return;
    QStringList names;
    try {
        names = co_await store->getSheetsNames();
    } catch (...) {
        co_return;
    }
    if (!*alive || !home_ || !names.isEmpty()) co_return;
    const AppLocalizations& loc = *getLocalizations();
    auto* box = new QMessageBox(QMessageBox::Information, loc.homeFirstSheetTitle(),
                                loc.homeFirstSheetMessage(loc.menuManageDatas()), QMessageBox::NoButton, home_->window());
    box->setObjectName(QStringLiteral("firstSheetDialog"));
    box->addButton(loc.ok(), QMessageBox::AcceptRole);
    co_await openDialog(box);
}

Task<std::shared_ptr<FrontStore>> FirstRouteState::createSheetStore(std::shared_ptr<BackStore> backStore,
                                                                    SpreadsheetStore record) {
    Logger::debug(QStringLiteral("create store ") + record.spreadSheetName);
    auto store = std::make_shared<FrontStore>(backStore);
    std::shared_ptr<AbstractFilesStore> files;
    if (auto& maker = filesStoreMakerForTests()) files = maker(record.spreadSheetId);
    FileItem item{record.spreadSheetId};
    co_await store->loadSheet(item, files);
    // A store that another load made meanwhile stays the one: this one goes without touching
    // the folder they share.
    if (auto it = frontStores.find(record.spreadSheetId); it != frontStores.end() && it->second) {
        co_await store->stop(ClearOptions{.keepLocalFolder = true});
        co_return it->second;
    }
    frontStores[record.spreadSheetId] = store;
    Logger::debug(QStringLiteral("set Current store ") + record.spreadSheetName);
    co_return store;
}

Task<void> FirstRouteState::showChooseFileDialog(bool showPublic) {
    auto alive = alive_;
    auto search = co_await getSearchStore();
    if (!*alive || !home_ || !search) co_return;
    std::weak_ptr<bool> weak = alive;
    const ChooseFileDialog::Resolver resolver = [this, weak](SpreadsheetInfos infos) -> Task<std::optional<SpreadsheetInfos>> {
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
    QPointer<QWidget> home = home_;
    try {
        const auto choice = co_await CopySpreadsheetDialog::show(home_, name, offerSharingOption);
        if (!*alive || !choice) co_return std::nullopt;
        const SpreadsheetInfos copy = co_await backStore->copySpreadsheet(choice->name, choice->copyPermissions, id);
        if (!*alive || !home) co_return std::nullopt;
        if (auto* bar = SnackBarHost::of(home))
            bar->showMessage(getLocalizations()->homeSpreadsheetCopied(copy.name), SnackBarKind::success, 3s);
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
    co_await storesMgr.addStore(record);
    co_await storesMgr.switchCurrentStore(record.spreadSheetId);
    if (!*alive) co_return;
    co_await loadSheet(true);
}

Task<void> FirstRouteState::switchSpreadsheet(QString spreadsheetId) {
    auto alive = alive_;
    co_await storesMgr.switchCurrentStore(spreadsheetId);
    if (!*alive) co_return;
    rebuild();
    spawn(loadSheet());
}

// ---- closing -------------------------------------------------------------------------------

Task<int> FirstRouteState::flushAndCount(std::shared_ptr<FrontStore> store) {
    auto async = store ? store->asyncStore() : nullptr;
    if (!async) co_return 0;
    if (co_await async->hasUpdates()) {
        try {
            co_await synchronizeQueue(async);
        } catch (...) {
            Logger::debug(QStringLiteral("synchronisation before closing failed: ") +
                          exceptionText(std::current_exception()));
        }
    }
    co_return co_await async->pendingUpdatesCount();
}

Task<bool> FirstRouteState::confirmLoss(int count) {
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

Task<bool> FirstRouteState::clearSheet(bool discardConfirmed) {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return true;
    auto store = currentStore;
    if (store) {
        try {
            co_await store->stop(ClearOptions{.keepLocalFolder = false, .discardUnsentConfirmed = discardConfirmed});
        } catch (const UnsentUpdatesException&) {
            co_return false;
        }
    }
    if (!*alive) co_return true;
    frontStores.erase(current->spreadSheetId);
    co_await storesMgr.closeCurrentStore();
    if (!*alive) co_return true;
    currentStore.reset();
    forms.clear();
    rebuild();
    spawn(loadSheet());
    co_return true;
}

Task<void> FirstRouteState::closeCurrentSpreadsheet() {
    auto alive = alive_;
    auto store = currentStore;
    if (!store || !store->asyncStore()) {
        co_await clearSheet(true);
        co_return;
    }
    if (co_await store->asyncStore()->hasUpdates()) {
        if (!*alive) co_return;
        if (home_)
            if (auto* bar = SnackBarHost::of(home_))
                bar->showMessage(getLocalizations()->homeSynchronizing(), SnackBarKind::plain, 2s);
    }
    const int left = co_await flushAndCount(store);
    if (!*alive) co_return;
    if (!co_await confirmLoss(left)) co_return;
    if (!*alive) co_return;
    co_await clearSheet(true);
}

Task<void> FirstRouteState::clearSheetById(QString spreadsheetId) {
    auto alive = alive_;
    std::shared_ptr<FrontStore> store;
    if (auto it = frontStores.find(spreadsheetId); it != frontStores.end()) store = it->second;
    const int left = co_await flushAndCount(store);
    if (!*alive) co_return;
    if (!co_await confirmLoss(left)) co_return;
    if (!*alive) co_return;
    if (store) {
        try {
            co_await store->stop(ClearOptions{.keepLocalFolder = false, .discardUnsentConfirmed = true});
        } catch (...) {
            Logger::error(std::current_exception());
        }
    }
    if (!*alive) co_return;
    frontStores.erase(spreadsheetId);
    co_await storesMgr.closeStore(spreadsheetId);
    if (!*alive) co_return;
    currentStore.reset();
    forms.clear();
    rebuild();
    spawn(loadSheet());
}

Task<void> FirstRouteState::reloadSpreadsheet() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return;
    auto store = currentStore;
    frontStores.erase(current->spreadSheetId);
    currentStore.reset();
    forms.clear();
    if (store) {
        // The folder stays: the queue and the sheet copies are read again by the new store.
        try {
            co_await store->stop(ClearOptions{.keepLocalFolder = true});
        } catch (...) {
            Logger::error(std::current_exception());
        }
    }
    if (!*alive) co_return;
    rebuild();
    spawn(loadSheet());
}

// ---- sign-in and sign-out ------------------------------------------------------------------

Task<void> FirstRouteState::handleSignIn() {
    auto alive = alive_;
    std::weak_ptr<bool> weak = alive;
    std::function<void()> onNotYou = [this, weak] {
        auto still = weak.lock();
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
    const auto stores = frontStores;
    for (const auto& [id, store] : stores) {
        left += co_await flushAndCount(store);
        if (!*alive) co_return false;
    }
    if (!co_await confirmLoss(left)) co_return false;
    if (!*alive) co_return false;
    co_await backStoreFactory->handleSignout();
    if (!*alive) co_return true;
    for (const auto& [id, store] : stores)
        if (store)
            spawn([](std::shared_ptr<FrontStore> s) -> Task<void> {
                co_await s->stop(ClearOptions{.keepLocalFolder = false, .discardUnsentConfirmed = true});
            }(store));
    if (searchStore) spawn(Metrics::_instance().stop());
    spawn(storesMgr.deleteStores());
    backStoreFactory->reset();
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
    if (auto* nav = Navigator::of(home_)) nav->popToRoot();
    auto host = AuthDialogHost::installed();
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
        params.onSignUpComplete = [home](QString, QString) {
            if (home)
                if (auto* bar = SnackBarHost::of(home))
                    bar->showMessage(QStringLiteral("Account created successfully! Please sign in."),
                                     SnackBarKind::success, 4s);
        };
    } else {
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
    co_await backStoreFactory->prepareManager();
    auto manager = backStoreFactory->manager();
    if (!manager) throw LoginFailedException();
    const auto failure = co_await manager->controlSignIn(user, password);
    if (failure) throw LoginFailedException();
    if (!*alive) co_return;
    co_await loadSheet();
}

// ---- pages ---------------------------------------------------------------------------------

Task<void> FirstRouteState::pushPage(QWidget* page) {
    auto alive = alive_;
    if (auto* route = qobject_cast<RoutePage*>(page)) {
        co_await pushRoute(home_, route);
    } else {
        auto* nav = Navigator::of(home_);
        if (!nav) {
            delete page;
            co_return;
        }
        co_await nav->push(page);
    }
    if (*alive) rebuild();
}

Task<void> FirstRouteState::openViewList(int index) {
    if (!currentStore || index < 0 || index >= forms.size()) co_return;
    ViewListPageArgs args{currentStore, forms[index].label, std::nullopt, index, Context::empty()};
    co_await pushPage(makeViewListPage(std::move(args)));
}

Task<void> FirstRouteState::openDataPage() {
    if (!currentStore) co_return;
    co_await pushPage(makeDataPage(currentStore));
}

Task<void> FirstRouteState::openViewsEditor() {
    auto alive = alive_;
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
    if (changed.toBool()) co_await refreshForms();
    if (*alive) rebuild();
}

Task<void> FirstRouteState::openSyncState() {
    if (!currentStore) co_return;
    rebuild();
    co_await pushPage(new AppStateRoute(currentStore, account));
}

Task<void> FirstRouteState::openPermissions() {
    const auto current = storesMgr.getCurrentStore();
    if (!current || !currentStore) co_return;
    auto* page = new PermissionPage(currentBackStore(), current->spreadSheetId);
    co_await pushPage(page);
}

Task<void> FirstRouteState::openVersions() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current || !currentStore) co_return;
    std::weak_ptr<bool> weak = alive;
    auto store = currentStore;
    const std::function<Task<void>()> onRestored = [this, weak]() -> Task<void> {
        auto still = weak.lock();
        if (still && *still) co_await reloadSpreadsheet();
    };
    const std::function<Task<bool>()> hasPendingUpdates = [store]() -> Task<bool> {
        auto async = store->asyncStore();
        if (!async) co_return false;
        if (co_await async->hasUpdates()) co_await synchronizeQueue(async);
        co_return co_await async->hasUpdates();
    };
    auto* page = new VersionsPage(currentBackStore(), current->spreadSheetId, current->spreadSheetName, onRestored,
                                  hasPendingUpdates);
    co_await pushPage(page);
}

Task<void> FirstRouteState::openSettings() {
    auto alive = alive_;
    auto search = co_await getSearchStore();
    if (!*alive) co_return;
    auto* nav = Navigator::of(home_);
    if (!nav) co_return;
    const QString result = (co_await nav->push(new SettingsRoute(search, account))).toString();
    if (!*alive) co_return;
    if (result == QLatin1String("deconnect") || result == QLatin1String("deleteAccount"))
        co_await handleSignOut();
    else if (result == QLatin1String("reconnect"))
        co_await handleSignIn();
    else
        rebuild();
}

Task<void> FirstRouteState::openUsersAdmin() {
    if (!account) co_return;
    co_await pushPage(new UsersAdminPage(account));
}

// ---- menu ----------------------------------------------------------------------------------

Task<void> FirstRouteState::handleDelete() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return;
    auto cloud = co_await searchBackStore();
    if (!*alive || !home_ || !cloud) co_return;
    QPointer<QWidget> home = home_;
    std::weak_ptr<bool> weak = alive;
    const DeleteSpreadsheetDialog::OnDelete onDelete = [this, weak, cloud, home,
                                                         name = current->spreadSheetName](QString id) -> Task<bool> {
        // The queue of a spreadsheet that is going away is lost: the user says so first.
        std::shared_ptr<FrontStore> store;
        if (auto it = frontStores.find(id); it != frontStores.end()) store = it->second;
        const int left = co_await flushAndCount(store);
        auto still = weak.lock();
        if (!still || !*still) co_return false;
        if (!co_await confirmLoss(left)) co_return false;
        co_await cloud->deleteSpreadsheet(id);
        still = weak.lock();
        if (!still || !*still) co_return true;
        if (home)
            if (auto* bar = SnackBarHost::of(home))
                bar->showMessage(getLocalizations()->homeSpreadsheetDeleted(name), SnackBarKind::success, 3s);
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
    const bool offerSharing = hasUserRole(QStringLiteral("ADMIN"));
    const auto copy = co_await copySpreadsheet(backStore, offerSharing, current->spreadSheetId, current->spreadSheetName);
    if (!*alive || !copy) co_return;
    co_await openSpreadsheet(*copy);
}

Task<void> FirstRouteState::handleUpdateSpreadsheetProperties() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    auto cloud = currentBackStore();
    if (!current || !cloud) co_return;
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
        if (!ownerEmail || *ownerEmail == owner) ownerEmail.reset();
        co_await cloud->updateSpreadsheet(name, description, language, ownerEmail);
        auto still = weak.lock();
        if (!still || !*still) co_return;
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
    auto created = std::make_shared<std::optional<SpreadsheetInfos>>();
    const EditSpreadsheetDialog::OnSubmit onSubmit = [cloud, created](QString name, QString description,
                                                                      QString language,
                                                                      std::optional<QString>) -> Task<void> {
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
    const QString failed = loc.zipExportFailed();
    const QString done = loc.zipExported();
    const QString title = loc.zipExport();
    try {
        if (auto* bar = SnackBarHost::of(home)) bar->showMessage(loc.zipExporting(), SnackBarKind::plain, 2s);
        const QByteArray bytes = co_await cloud->exportToZip();
        if (!*alive) co_return;
        const QString proposed = sanitizeFileName(current->spreadSheetName) + QStringLiteral(".zip");
        auto dialogs = fileDialogs();
        std::optional<QString> path;
        QStringList extensions;
        extensions.append(QStringLiteral("zip"));
        if (dialogs) path = co_await dialogs->saveFile(title, proposed, extensions);
        if (!path) co_return;
        QFile file(*path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            throw AppException(QStringLiteral("Cannot write ") + *path);
        file.close();
        if (home)
            if (auto* bar = SnackBarHost::of(home)) bar->showMessage(done, SnackBarKind::success, 3s);
    } catch (...) {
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
        if (!picked->bytes || picked->bytes->isEmpty()) {
            if (home)
                if (auto* bar = SnackBarHost::of(home)) bar->showMessage(loc.zipInvalid(), SnackBarKind::failure, 3s);
            co_return;
        }
        if (auto* bar = SnackBarHost::of(home)) bar->showMessage(loc.zipImporting(), SnackBarKind::plain, 2s);
        auto cloud = co_await searchBackStore();
        if (!*alive) co_return;
        if (!cloud) throw AppException(QStringLiteral("No service"));
        const SpreadsheetInfos infos = co_await cloud->importFromZip(*picked->bytes, picked->name);
        if (!*alive) co_return;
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
