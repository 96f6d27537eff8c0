#pragma once
// The home screen's session without its widgets: the open spreadsheets (one store each), the
// store that lists and creates spreadsheets, the state every back store shares, whether the user
// is signed in, whether the service is reachable, and the loop that watches the service. Screens
// that show or act on this state receive it; the home screen's state adds its dialogs and pages.
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "model/sheet.h"
#include "store/back/spreadsheet_store.h"

#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class BackStoreFactory;
class BackStoreGlobalState;
class CloudAccount;
class CloudBackStore;
class DeepLinkHandler;
class FrontStore;
class StoresMgr;

class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(QObject* parent = nullptr);
    // Stops the open spreadsheets' loops (see end()).
    ~Session() override;

    // The start-up: opens the remembered spreadsheets, the current one last, then starts the
    // refresh loop.
    Task<void> init();
    // The refresh loop ends at its next check.
    void dispose();

    // ---- fields ------------------------------------------------------------------------------
    std::shared_ptr<CloudAccount> account;
    std::shared_ptr<BackStoreGlobalState> globalState;
    std::shared_ptr<FrontStore> currentStore;
    OrderedMap<QString, std::shared_ptr<FrontStore>> frontStores;
    std::shared_ptr<FrontStore> searchStore;
    StoresMgr& storesMgr;
    std::shared_ptr<BackStoreFactory> backStoreFactory;
    QList<FormDescriptor> forms;
    bool signedIn = false;
    bool loading = false;
    bool running = true;
    bool signinRequired = false;
    bool onlineMode = true;
    bool initDone = false;
    bool initializing = false;
    // The current spreadsheet's queue of unsent records cannot be read (noted when it opens and
    // when a close runs into it): the home screen offers to set it aside.
    bool queueUnreadable = false;

    // ---- what screens read -------------------------------------------------------------------
    // "EDIT" is granted to EDIT, ADMIN and OWNER, "ADMIN" to ADMIN and OWNER, "OWNER" to OWNER,
    // "VIEW" never: the user's right on the current spreadsheet.
    bool hasRole(const QString& role) const;
    // The signed-in account administers the service.
    bool accountIsAdmin() const;
    // The remembered spreadsheet of that id.
    std::optional<SpreadsheetStore> remembered(const QString& spreadsheetId) const;
    // Signed in, online, a spreadsheet open, and yet its back store refuses calls without the
    // service having asked for a new sign-in.
    bool backStoreFailsSilently() const;
    // The service may be called now (through the shared state).
    bool available() const;
    // The current store's back store may be called now.
    bool currentAvailable() const;
    // The current spreadsheet's back store as the cloud client, or null.
    std::shared_ptr<CloudBackStore> currentBackStore() const;

    // ---- stores ------------------------------------------------------------------------------
    Task<std::shared_ptr<FrontStore>> getSearchStore();
    // The search store's back store as the cloud client, or null.
    Task<std::shared_ptr<CloudBackStore>> searchBackStore();

    // ---- sign-in state and online mode -------------------------------------------------------
    void setSigninRequired(bool required);
    // Marks the user signed in, refreshes the open stores (not during start-up) and starts the
    // usage metrics with the search store's client.
    Task<void> setAccount(std::shared_ptr<CloudAccount> account);
    // The shared state goes offline; the screen is shown again.
    void goOffline();
    // The developer's switch: a shared state with a spreadsheet open goes offline.
    void stopBackstore();
    // Asks every open spreadsheet's store to compare itself with the service, without waiting.
    void refreshAllStores();

    // ---- refresh loop ------------------------------------------------------------------------
    Task<void> refreshTread();
    Task<bool> getConnectionStatus();
    void switchToOnLineMode();

    // ---- opening, switching and closing ------------------------------------------------------
    // Opens the current remembered spreadsheet when it is not the one shown; overlapping calls
    // run one after the other, so one spreadsheet never gets two stores.
    Task<void> loadSheet();
    Task<std::shared_ptr<FrontStore>> createSheetStore(std::shared_ptr<BackStore> backStore, SpreadsheetStore record);
    Task<void> switchSpreadsheet(QString spreadsheetId);
    // Closes the current spreadsheet. Unsent records are deleted only with `discardConfirmed`;
    // false when they stopped the close.
    Task<bool> clearSheet(bool discardConfirmed = false);
    // Drops the current spreadsheet's store and opens it again from its kept folder.
    Task<void> reloadSpreadsheet();
    // Reads the current spreadsheet's queue and notes whether it can be read.
    Task<void> checkCurrentQueue();
    // Moves the current spreadsheet's unreadable queue aside, whole, and opens the spreadsheet
    // again with no unsent record: where the copy is. A move that fails throws and changes nothing.
    Task<QString> setUnreadableQueueAside();
    // Takes the current spreadsheet's main views again.
    Task<void> refreshForms();

    // Test seam: how a back store is made for a factory (the factory's own create by default).
    using BackStoreMaker = std::function<Task<std::shared_ptr<BackStore>>(
        std::shared_ptr<BackStoreFactory> factory, std::shared_ptr<BackStoreGlobalState> globalState)>;
    static BackStoreMaker& backStoreMakerForTests();
    // Test seam: the files store of a spreadsheet's folder (the store's own choice by default).
    using FilesStoreMaker = std::function<std::shared_ptr<AbstractFilesStore>(QString spreadsheetId)>;
    static FilesStoreMaker& filesStoreMakerForTests();
    // Test seam: the wait at the start of init (3 s).
    static std::chrono::milliseconds& startDelayForTests();
    // Test seam: the refresh loop is not started by init.
    static bool& noRefreshLoopForTests();
    // Test seam: awaited while createSheetStore stops the store it made for a spreadsheet that
    // another load opened meanwhile; the open stores may change during that wait.
    static std::function<Task<void>()>& sparedStoreStopForTests();

signals:
    // Show the state again.
    void changed();

protected:
    void rebuild();
    // Called by init before the deep-link handler starts: where its tokens go.
    virtual void connectDeepLinks(DeepLinkHandler& links);
    // The session is over: later steps of its tasks do nothing, the refresh loop ends, and the
    // open spreadsheets' loops stop (they hold their stores alive, and would go on calling the
    // service and reporting its failures to whatever home screen comes next).
    void end();
    Task<std::shared_ptr<BackStore>> makeBackStore(std::shared_ptr<BackStoreFactory> factory);

    // False once the session is over; tasks hold it across their waits.
    std::shared_ptr<bool> alive_;

private:
    Task<void> loadSheetBody();

    // Serialises loadSheet.
    std::shared_ptr<AsyncMutex> loadLock_;
    const FrontStore* formsLoadingFor_ = nullptr;
};

// Sends the store's queue when it holds records and answers how many are left.
Task<int> flushAndCount(std::shared_ptr<FrontStore> store);

}  // namespace gridlark
