/*
 * Keeps the running state of the home screen: the account, whether the service is reachable, the
 * front stores created so far and which one is current. init recreates the remembered spreadsheets
 * and starts refreshTread, which watches the connection and spawns loadSheet. Loads pass through
 * one lock, take a store from frontStores or create it, and make it currentStore. Screens learn of
 * changes through rebuild, which emits changed. The longer coroutines copy alive_ first and test
 * it after a wait, because end may have run meanwhile and the members may be gone.
 */
#include "session/session.h"

#include "model/error_variable.h"
#include "store/back/back_store.h"
#include "store/back/back_store_factory.h"
#include "store/back/back_store_global_state.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/deep_link_handler.h"
#include "store/back/impl/cloud/status_service.h"
#include "store/back/spreadsheet_infos.h"
#include "store/front/front_store.h"
#include "utils/home_screen_notices.h"
#include "store/back/metrics.h"
#include "store/back/stores_mgr.h"
#include "errors/app_exception.h"
#include "errors/store_exceptions.h"
#include "platform/logger.h"

#include <chrono>

namespace gridlark {

using namespace std::chrono_literals;

namespace {

// One drain of the store's queue to the service.
Task<void> synchronizeQueue(std::shared_ptr<FrontStore> store) {
    if (store) co_await store->synchronizeDatas();
}

// Taking the pointer by value keeps the store alive in the coroutine's frame until the refresh
// ends, even if frontStores drops it meanwhile. A null or closed store is skipped.
Task<void> refreshFromService(std::shared_ptr<FrontStore> store) {
    if (store && store->isOpen()) co_await store->checkAndRefresh();
}

}  // namespace

Session::Session(QObject* parent)
    : QObject(parent),
      globalState(std::make_shared<BackStoreGlobalState>()),
      storesMgr(StoresMgr::instance()),
      backStoreFactory(std::make_shared<BackStoreFactory>()),
      alive_(std::make_shared<bool>(true)),
      loadLock_(std::make_shared<AsyncMutex>()) {}

Session::~Session() { end(); }

// Does its work once: the destructor after an explicit call finds alive_ cleared and returns. The
// flag falls before the loops are stopped, so a coroutine that resumes later already sees the
// session as ended.
void Session::end() {
    if (!*alive_) return;
    *alive_ = false;
    running = false;
    for (const auto& [id, store] : frontStores)
        if (store) store->stopLoops();
}

// A function-local static gives tests one place to put a replacement. While it is empty,
// makeBackStore uses the factory.
Session::BackStoreMaker& Session::backStoreMakerForTests() {
    static BackStoreMaker maker;
    return maker;
}

Session::FilesStoreMaker& Session::filesStoreMakerForTests() {
    static FilesStoreMaker maker;
    return maker;
}

std::chrono::milliseconds& Session::startDelayForTests() {
    static std::chrono::milliseconds delay = 3s;
    return delay;
}

bool& Session::noRefreshLoopForTests() {
    static bool value = false;
    return value;
}

// Lets a test hold createSheetStore between stopping a surplus store and returning the kept one;
// empty means no extra wait.
std::function<Task<void>()>& Session::sparedStoreStopForTests() {
    static std::function<Task<void>()> wait;
    return wait;
}

// Ends the loop of refreshTread but not the session: alive_ stays true and the stores' loops go
// on. The loop tests running at the top of a round, so it may take about a minute to leave.
void Session::dispose() { running = false; }

void Session::rebuild() {
    if (*alive_) emit changed();
}

void Session::connectDeepLinks(DeepLinkHandler&) {}

// ---- what screens read ---------------------------------------------------------------------

bool Session::hasRole(const QString& role) const {
    const auto current = storesMgr.getCurrentStore();
    if (!current) return false;
    const QString& mine = current->userRole;
    // A higher role includes the lower ones: with ADMIN as the user's role, EDIT and ADMIN give
    // true and OWNER gives false. A role name other than these three gives false.
    if (role == QLatin1String("EDIT"))
        return mine == QLatin1String("EDIT") || mine == QLatin1String("ADMIN") || mine == QLatin1String("OWNER");
    if (role == QLatin1String("ADMIN")) return mine == QLatin1String("ADMIN") || mine == QLatin1String("OWNER");
    if (role == QLatin1String("OWNER")) return mine == QLatin1String("OWNER");
    return false;
}

bool Session::accountIsAdmin() const { return account && account->isAdmin(); }

// Returns a copy, so the caller's record stays valid when the manager's state changes later. Empty
// when the manager has no state or does not know the id.
std::optional<SpreadsheetStore> Session::remembered(const QString& spreadsheetId) const {
    if (!storesMgr.state()) return std::nullopt;
    const auto& stores = storesMgr.state()->stores;
    const auto it = stores.find(spreadsheetId);
    if (it == stores.end()) return std::nullopt;
    return it->second;
}

// True when the session is signed in and online with a sheet, yet the sheet's back store is
// missing or unavailable. Setting signinRequired makes it false again, so refreshTread raises the
// request once and not on each round.
bool Session::backStoreFailsSilently() const {
    return signedIn && onlineMode && currentStore && !currentAvailable() && !signinRequired;
}

bool Session::available() const { return globalState->available(); }

bool Session::currentAvailable() const {
    return currentStore && currentStore->backStore() && currentStore->backStore()->isAvailable();
}

// The cast gives null for a back store of another kind, so callers must test the result even when
// a sheet is open.
std::shared_ptr<CloudBackStore> Session::currentBackStore() const {
    return currentStore ? std::dynamic_pointer_cast<CloudBackStore>(currentStore->backStore()) : nullptr;
}

// ---- sign-in state and online mode ---------------------------------------------------------

void Session::setSigninRequired(bool required) {
    signinRequired = required;
    rebuild();
}

void Session::goOffline() {
    globalState->online = false;
    rebuild();
}

// Unlike goOffline it emits no change, and without a current store it does nothing. Neither of the
// two touches onlineMode, the session's own flag.
void Session::stopBackstore() {
    if (currentStore) globalState->online = false;
}

void Session::refreshAllStores() {
    for (const auto& [id, store] : frontStores)
        if (store && store->isOpen()) spawn(refreshFromService(store));
}

// Both ways hand over the session's one globalState, the object where setAccount and goOffline
// write the account and the online flag.
Task<std::shared_ptr<BackStore>> Session::makeBackStore(std::shared_ptr<BackStoreFactory> factory) {
    if (auto& maker = backStoreMakerForTests()) co_return co_await maker(factory, globalState);
    co_return co_await factory->create(globalState);
}

// The order matters: the manager is initialised before its records are read, and the stores are
// created before loadSheet is spawned, so that it can find the current one in frontStores. A
// failure clears initializing and is thrown on, with initDone left unset.
Task<void> Session::init() {
    auto alive = alive_;
    Logger::debug(QStringLiteral("init"));
    initializing = true;
    try {
        co_await sleepFor(startDelayForTests());
        if (!*alive) co_return;
        Logger::debug(QStringLiteral("init deep link handler"));
        DeepLinkHandler& links = DeepLinkHandler::instance();
        connectDeepLinks(links);
        co_await links.initialize();
        if (!*alive) co_return;
        co_await storesMgr.init();
        if (!*alive) co_return;
        Logger::debug(QStringLiteral("init sheet stores"));
        // A copy, because the loop waits in its body and the manager's map may change meanwhile.
        const auto remembered = storesMgr.state() ? storesMgr.state()->stores : OrderedMap<QString, SpreadsheetStore>();
        for (const auto& [id, record] : remembered) {
            auto factory = std::make_shared<BackStoreFactory>();
            auto backStore = co_await makeBackStore(factory);
            if (!*alive) co_return;
            // A record without a back store is passed over here; loadSheetBody tries again to
            // create its store once it is the current one.
            if (!backStore) continue;
            co_await createSheetStore(backStore, record);
            if (!*alive) co_return;
        }
        Logger::debug(QStringLiteral("init sheet"));
        // A remembered back store type is enough to count as signed in, even when no spreadsheet
        // is current.
        if (storesMgr.getCurrentStore() || (storesMgr.state() && storesMgr.state()->backStoreType)) {
            signedIn = true;
            spawn(loadSheet());
        }
        Logger::debug(QStringLiteral("init prefs"));
        Logger::debug(QStringLiteral("init logger"));
        Logger::initLevel();
        Logger::debug(QStringLiteral("init refreshThread"));
        if (!noRefreshLoopForTests()) {
            // The lambda captures nothing and takes parameters instead: the closure object dies at
            // the end of this statement, while parameters live in the coroutine's frame through
            // the ten-second wait. The weak pointer tells, before self is used, whether the
            // session still runs.
            spawn([](std::weak_ptr<bool> alive, Session* self) -> Task<void> {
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

// The shared account and online flag are set before the open stores are refreshed, so the refresh
// runs under the new state. While init is running the refresh and the load are left out, since
// init does its own loading.
Task<void> Session::setAccount(std::shared_ptr<CloudAccount> newAccount) {
    auto alive = alive_;
    signedIn = true;
    account = newAccount;
    setSigninRequired(false);
    globalState->account = newAccount;
    globalState->online = true;
    if (!initializing) {
        // Copied because the waits below let other code add or erase entries in frontStores while
        // this loop runs.
        const auto stores = frontStores;
        for (const auto& [id, store] : stores) {
            if (!store || !store->isOpen()) continue;
            store->initErrorState();
            co_await sleepFor(0ms);
            if (!*alive) co_return;
            try {
                co_await refreshFromService(store);
            } catch (...) {
                // One store's failure is logged and the next store still gets its turn.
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

Task<std::shared_ptr<FrontStore>> Session::getSearchStore() {
    if (!searchStore) {
        auto backStore = co_await makeBackStore(backStoreFactory);
        // Tested again after the wait: two callers may both have found no store, and the first to
        // get here wins, so both return the same one. A null back store leaves it unset, and a
        // later call tries again.
        if (!searchStore && backStore) searchStore = std::make_shared<FrontStore>(backStore);
    }
    co_return searchStore;
}

Task<std::shared_ptr<CloudBackStore>> Session::searchBackStore() {
    auto store = co_await getSearchStore();
    co_return store ? std::dynamic_pointer_cast<CloudBackStore>(store->backStore()) : nullptr;
}

// A health check that throws counts as offline, so callers get a plain answer.
Task<bool> Session::getConnectionStatus() {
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

// Changes the shared flag alone; refreshTread sets onlineMode before calling. Without an account
// it starts authentication in place of a load.
void Session::switchToOnLineMode() {
    globalState->online = true;
    if (!account)
        spawn(backStoreFactory->processToAuthentication());
    else
        spawn(loadSheet());
}

Task<void> Session::refreshTread() {
    auto alive = alive_;
    const bool on = co_await getConnectionStatus();
    if (!*alive) co_return;
    if (!on) {
        onlineMode = false;
        goOffline();
    } else {
        onlineMode = true;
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
                // Loading a sheet that is already shown does not recreate it: loadSheetBody goes
                // straight on to the queue check, and the forms are read again afterwards.
                if (currentStore && currentAvailable()) spawn(loadSheet());
                if (backStoreFailsSilently()) {
                    Logger::error(QStringLiteral("Backstore not available"));
                    signinRequired = true;
                    rebuild();
                }
                rebuild();
            }
            // Short steps instead of one long sleep let an ended session be noticed within about a
            // second. Online, 60 steps of 1 s make a round of a minute; offline in cloud mode the
            // first step breaks out, so the connection is checked again after one second.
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

Task<void> Session::loadSheet() {
    auto alive = alive_;
    // This local pointer keeps the mutex alive while the coroutine waits for it, even if the
    // session is destroyed first.
    auto lock = loadLock_;
    // Loads are spawned from several places, such as a switch, a sign-in and refreshTread. One at
    // a time, the later load sees the store the earlier one set and does not build a second.
    auto guard = co_await lock->lock();
    if (!*alive) co_return;
    co_await loadSheetBody();
    guard.unlock();
    // The home screen may have closed during the load: nothing of it is touched then.
    if (!*alive) co_return;
    // Outside the lock: the schema of a spreadsheet never read yet may take long to come.
    spawn([](std::weak_ptr<bool> weak, Session* self) -> Task<void> {
        co_await self->refreshForms();
        auto still = weak.lock();
        if (still && *still) self->rebuild();
    }(alive, this));
}

Task<void> Session::loadSheetBody() {
    auto alive = alive_;
    Logger::debug(QStringLiteral("loadSheet()"));
    // Cleared on every way out, a home screen closed meanwhile included.
    struct LoadingFlag {
        ~LoadingFlag() { FrontStore::spreadsheetLoading = false; }
    } loadingFlag;
    auto current = storesMgr.getCurrentStore();
    // Lets go of a store that is closed or is not the chosen spreadsheet. After a switch from A to
    // B, currentStore still holds A, the ids differ and it is reset; A stays in frontStores, so
    // switching back can reuse it.
    if (currentStore &&
        (!currentStore->isOpen() || !current || currentStore->openSpreadsheetId() != current->spreadSheetId))
        currentStore.reset();
    try {
        std::shared_ptr<BackStore> backStore;
        if (account && onlineMode && currentStore && currentAvailable())
            backStore = currentStore->backStore();
        else
            backStore = co_await makeBackStore(backStoreFactory);
        if (!*alive) co_return;
        // Read again, since the chosen spreadsheet may have changed during the wait above.
        current = storesMgr.getCurrentStore();
        const bool shown = currentStore && currentStore->isOpen() && current &&
                           currentStore->openSpreadsheetId() == current->spreadSheetId;
        if (current && !shown) {
            loading = true;
            // Media reads wait a little for a spreadsheet that is still arriving.
            FrontStore::spreadsheetLoading = true;
            rebuild();
            std::shared_ptr<FrontStore> store;
            if (auto it = frontStores.find(current->spreadSheetId); it != frontStores.end()) store = it->second;
            if (!store) {
                Logger::debug(QStringLiteral("Current store is NULL"));
                // A missing back store matters just here: a store already in the map is shown
                // without needing a new one.
                if (!backStore) throw AppException(QStringLiteral("No back store"));
                store = co_await createSheetStore(backStore, *current);
                if (!*alive) co_return;
            }
            currentStore = store;
        }
    } catch (...) {
        // The failure becomes a notice and the method goes on, so loading is still cleared and the
        // screens are told. currentStore may be null from here, which checkCurrentQueue accepts.
        HomeScreenNotices::notify(std::current_exception());
    }
    if (!*alive) co_return;
    loading = false;
    co_await checkCurrentQueue();
    if (!*alive) co_return;
    rebuild();
}

// Uses hasUpdates as a probe: its answer is dropped and just the kind of exception counts. With no
// store, or a closed one, the flag becomes false.
Task<void> Session::checkCurrentQueue() {
    auto alive = alive_;
    auto store = currentStore;
    bool unreadable = false;
    if (store && store->isOpen()) {
        try {
            co_await store->hasUpdates();
        } catch (const UnreadableQueueException&) {
            unreadable = true;
        } catch (...) {
            // Any other failure is met, and said, where the queue is used.
        }
    }
    // A result for a store that was replaced during the wait is dropped, or the flag would
    // describe the wrong spreadsheet.
    if (*alive && store == currentStore) queueUnreadable = unreadable;
}

// Throws when no spreadsheet is open. The flag is cleared before the reload, whose load probes the
// queue again and can set it anew. The string from the store is returned even when the session
// ended meanwhile.
Task<QString> Session::setUnreadableQueueAside() {
    auto alive = alive_;
    auto store = currentStore;
    if (!store || !store->isOpen()) throw AppException(QStringLiteral("No spreadsheet is open"));
    const QString copy = co_await store->setUnreadableQueueAside();
    if (!*alive) co_return copy;
    queueUnreadable = false;
    co_await reloadSpreadsheet();
    co_return copy;
}

// A failed request keeps the forms already held, while having no current store replaces them with
// an empty list.
Task<void> Session::refreshForms() {
    auto alive = alive_;
    QList<FormDescriptor> next;
    auto store = currentStore;
    // One request per store at a time: a schema not read yet keeps it waiting.
    if (store && formsLoadingFor_ == store.get()) co_return;
    if (store && storesMgr.getCurrentStore()) {
        // The raw pointer serves as a mark to compare and is not dereferenced. The local shared
        // pointer keeps the store alive during the request, so its address cannot be reused by
        // another store.
        formsLoadingFor_ = store.get();
        try {
            next = co_await store->getForms();
        } catch (...) {
            Logger::debug(QStringLiteral("forms not ready: ") + exceptionText(std::current_exception()));
            if (*alive && formsLoadingFor_ == store.get()) formsLoadingFor_ = nullptr;
            co_return;
        }
        if (!*alive) co_return;
        // Cleared just when the mark is still this store's. If A is waiting and a request for B
        // starts, the mark becomes B; A's end must leave it, and A's forms are dropped by the test
        // below.
        if (formsLoadingFor_ == store.get()) formsLoadingFor_ = nullptr;
    }
    if (!*alive) co_return;
    if (store == currentStore) forms = next;
}

// Returns the store registered for the spreadsheet, which may not be the one built here. It does
// not set currentStore; loadSheetBody does that with the result.
Task<std::shared_ptr<FrontStore>> Session::createSheetStore(std::shared_ptr<BackStore> backStore,
                                                            SpreadsheetStore record) {
    Logger::debug(QStringLiteral("create store ") + record.spreadSheetName);
    auto store = std::make_shared<FrontStore>(backStore);
    std::shared_ptr<AbstractFilesStore> files;
    if (auto& maker = filesStoreMakerForTests()) files = maker(record.spreadSheetId);
    FileItem item{record.spreadSheetId};
    store->loadSheet(item, files);
    // A store that another load made meanwhile stays the one: this one goes without touching
    // the folder they share. The store is taken out before the wait: the map may change meanwhile.
    std::shared_ptr<FrontStore> other;
    if (auto it = frontStores.find(record.spreadSheetId); it != frontStores.end()) other = it->second;
    if (other) {
        const ClearOptions clearOptions{.keepLocalFolder = true};
        co_await store->stop(clearOptions);
        if (auto& wait = sparedStoreStopForTests()) {
            Task<void> waiting = wait();
            co_await std::move(waiting);
        }
        // No member is touched after the waits above, so this path needs no test of alive_; the
        // callers make it on return.
        co_return other;
    }
    frontStores[record.spreadSheetId] = store;
    Logger::debug(QStringLiteral("set Current store ") + record.spreadSheetName);
    co_return store;
}

// Completes once the choice is changed, not when the sheet is loaded: the load is spawned and
// reports through changed. The former spreadsheet's store stays in frontStores.
Task<void> Session::switchSpreadsheet(QString spreadsheetId) {
    auto alive = alive_;
    co_await storesMgr.switchCurrentStore(spreadsheetId);
    if (!*alive) co_return;
    rebuild();
    spawn(loadSheet());
}

// Tries to send what is queued, then returns how many updates are still pending; a null or closed
// store counts as 0. A failed drain is logged and the count is still taken, so the caller learns
// what would stay unsent.
Task<int> flushAndCount(std::shared_ptr<FrontStore> store) {
    if (!store || !store->isOpen()) co_return 0;
    // Named before the test, not awaited inside it: GCC 12 places a condition's awaited value
    // ahead of the frame's own header when no local precedes it, and the handle handed to the
    // drain below then resumes through the wrong word (a crash once the drain has to wait).
    const bool queued = co_await store->hasUpdates();
    if (queued) {
        try {
            co_await synchronizeQueue(store);
        } catch (...) {
            Logger::debug(QStringLiteral("synchronisation before closing failed: ") +
                          exceptionText(std::current_exception()));
        }
    }
    co_return co_await store->pendingUpdatesCount();
}

// False means the store refused to stop because of unsent updates and nothing was removed here;
// the caller may ask the user and call again with discardConfirmed. Stopping comes before the
// erasing for that reason. Other exceptions reach the caller, and having no current spreadsheet
// counts as done.
Task<bool> Session::clearSheet(bool discardConfirmed) {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return true;
    auto store = currentStore;
    if (store) {
        try {
            const ClearOptions clearOptions{.keepLocalFolder = false, .discardUnsentConfirmed = discardConfirmed};
            co_await store->stop(clearOptions);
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

Task<void> Session::reloadSpreadsheet() {
    auto alive = alive_;
    const auto current = storesMgr.getCurrentStore();
    if (!current) co_return;
    auto store = currentStore;
    // Unlike clearSheet, the old store is taken out before the wait for its stop, so a load
    // running meanwhile cannot pick it up from the map. The manager's choice is left alone, so the
    // load spawned below opens the same spreadsheet with a new store.
    frontStores.erase(current->spreadSheetId);
    currentStore.reset();
    forms.clear();
    if (store) {
        // The folder stays: the queue and the sheet copies are read again by the new store.
        try {
            const ClearOptions clearOptions{.keepLocalFolder = true};
            co_await store->stop(clearOptions);
        } catch (...) {
            // A failed stop is logged and the reload goes on, since the old store is already out
            // of use here.
            Logger::error(std::current_exception());
        }
    }
    if (!*alive) co_return;
    rebuild();
    spawn(loadSheet());
}

}  // namespace gridlark
