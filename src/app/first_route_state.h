#pragma once
// The application shell behind the home screen: the open spreadsheets (one store each), the
// store that lists and creates spreadsheets, the state every back store shares, whether the user
// is signed in and whether the service is reachable. At most one lives at a time; it publishes
// itself so that code without a reference to it reaches it through the static operations, each
// of which does nothing (or answers false or none) while no home screen is alive.
#include "platform/async.h"
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "store/front/sheet.h"
#include "store/home_screen_notices.h"
#include "store/spreadsheet_store.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class BackStoreFactory;
class BackStoreGlobalState;
class CloudAccount;
class CloudBackStore;
class FrontStore;
class StoresMgr;
struct SpreadsheetInfos;

class FirstRouteState : public QObject, public HomeScreenNotices {
    Q_OBJECT
public:
    // `home` is the home screen's page: dialogs open over it and pages are pushed on its
    // window's navigator.
    explicit FirstRouteState(QWidget* home);
    ~FirstRouteState() override;

    // Publishes the state and starts `init` (not awaited).
    void initState();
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

    static FirstRouteState* instance;
    static bool errorDialogPending;

    // ---- static helpers ----------------------------------------------------------------------
    static const AppLocalizations* localizationsOfHome();
    static void setSigninRequiredStatic(bool value);
    static Task<void> updateStateStatic();
    static bool getOnlineMode();
    static void setOnlineMode(bool value);
    static bool isSigninRequired();
    static bool isLoadingSpreadsheet();
    static void switchToOffLineMode();
    static bool isReauthenticating() { return false; }
    static bool hasUserRole(const QString& role);
    static bool isAdmin();
    static std::optional<SpreadsheetStore> getSpreadsheetStore(const QString& spreadsheetId);
    static Task<void> checkAndRefreshAllStores();
    static void stopBackstoreForTests();
    static bool hasSilentBackstoreFailure();

    // ---- HomeScreenNotices -------------------------------------------------------------------
    void notifyException(std::exception_ptr error) override;
    void setSigninRequired(bool required) override;
    Task<void> setAccount(std::shared_ptr<CloudAccount> account) override;
    Task<void> didUpdateSheetStore(std::shared_ptr<const SpreadsheetInfos> infos, QString metadatasCode) override;
    Task<void> didUpdateSheetStoreNotFound(QString spreadsheetId) override;
    Task<void> didUpdateSheetStoreForbidden(QString spreadsheetId) override;
    Task<void> updateState() override;
    const AppLocalizations* getLocalizations() const override;

    // ---- stores ------------------------------------------------------------------------------
    Task<std::shared_ptr<FrontStore>> getSearchStore();
    // The search store's back store as the cloud client, or null.
    Task<std::shared_ptr<CloudBackStore>> searchBackStore();
    // The current spreadsheet's back store as the cloud client, or null.
    std::shared_ptr<CloudBackStore> currentBackStore() const;
    // The service may be called now (through the shared state).
    bool available() const;
    // The current store's back store may be called now.
    bool currentAvailable() const;

    // ---- refresh loop ------------------------------------------------------------------------
    Task<void> refreshTread();
    Task<bool> getConnectionStatus();
    void switchToOnLineMode();

    // ---- opening, switching and closing ------------------------------------------------------
    Task<void> loadSheet(bool openSheet = false);
    Task<std::shared_ptr<FrontStore>> createSheetStore(std::shared_ptr<BackStore> backStore, SpreadsheetStore record);
    Task<void> showChooseFileDialog(bool showPublic = false);
    Task<std::optional<SpreadsheetInfos>> resolveSpreadsheetToOpen(SpreadsheetInfos infos);
    Task<std::optional<SpreadsheetInfos>> copySpreadsheet(std::shared_ptr<CloudBackStore> backStore,
                                                          bool offerSharingOption, QString id, QString name);
    Task<void> openSpreadsheet(SpreadsheetInfos infos);
    Task<void> switchSpreadsheet(QString spreadsheetId);
    // The menu's "Close": sends the queue first, and asks before losing what is left.
    Task<void> closeCurrentSpreadsheet();
    // Closes the current spreadsheet. Unsent records are deleted only with `discardConfirmed`;
    // false when they stopped the close.
    Task<bool> clearSheet(bool discardConfirmed = false);
    // The error dialogs' close: sends the queue first, asks before losing what is left.
    Task<void> clearSheetById(QString spreadsheetId);
    // Drops the current spreadsheet's store and opens it again from its kept folder.
    Task<void> reloadSpreadsheet();
    Task<void> handleSignIn();
    // Sign-out: sends every queue first and asks before losing what is left; false when the
    // user kept them (nothing was signed out).
    Task<bool> handleSignOut();
    void handleVerificationToken(const QString& token);
    void handlePasswordResetToken(const QString& token);

    // Sends the store's queue when it holds records and answers how many are left.
    static Task<int> flushAndCount(std::shared_ptr<FrontStore> store);
    // Asks whether `count` unsent records may be lost; true when there are none.
    Task<bool> confirmLoss(int count);

    // ---- menu --------------------------------------------------------------------------------
    Task<void> handleUpdateSpreadsheetProperties();
    Task<void> handleCreateNewSpreadsheet();
    Task<void> handleExportToZip();
    Task<void> handleImportFromZip();
    Task<void> handleDelete();
    Task<void> handleCopy();
    Task<void> openVersions();
    Task<void> openPermissions();
    Task<void> openDataPage();
    Task<void> openViewsEditor();
    Task<void> openSettings();
    Task<void> openUsersAdmin();
    Task<void> openSyncState();
    Task<void> openViewList(int index);
    Task<void> refreshForms();

    // The home screen's page, or null once it is gone.
    QWidget* home() const { return home_; }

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

signals:
    // Show the state again.
    void changed();

private:
    void rebuild();
    void showErrorDialog(QString message, QString spreadsheetId, QString title);
    Task<void> runErrorDialog(QString message, QString spreadsheetId, QString title);
    Task<void> openAuthDialogForToken(int mode, QString token);
    Task<void> tokenSignIn(QString user, QString password);
    Task<std::shared_ptr<BackStore>> makeBackStore(std::shared_ptr<BackStoreFactory> factory);
    Task<void> loadSheetBody();
    Task<void> showFirstSheetDialog();
    Task<void> pushPage(QWidget* page);
    void installDescriber();

    QPointer<QWidget> home_;
    // Serialises loadSheet: overlapping calls run one after the other, so one spreadsheet never
    // gets two stores.
    std::shared_ptr<AsyncMutex> loadLock_;
    const FrontStore* formsLoadingFor_ = nullptr;
    std::shared_ptr<bool> alive_;
};

}  // namespace gridlark
