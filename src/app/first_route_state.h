#pragma once
// The home screen's state: its session (the open spreadsheets, the sign-in state, the online mode
// and the refresh loop, see session/session.h) with the dialogs and pages the home screen opens
// over it. At most one lives at a time; it publishes itself so that code without a reference to
// it reaches it through the static operations, each of which does nothing (or answers false or
// none) while no home screen is alive. Screens that the home screen opens receive its session.
#include "platform/async.h"
#include "session/session.h"
#include "utils/home_screen_notices.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class QWidget;

namespace gridlark {

struct SpreadsheetInfos;

class FirstRouteState : public Session, public HomeScreenNotices {
    Q_OBJECT
public:
    // `home` is the home screen's page: dialogs open over it and pages are pushed on its
    // window's navigator.
    explicit FirstRouteState(QWidget* home);
    ~FirstRouteState() override;

    // The session's fields, not the notices' static calls of the same names.
    using Session::account;
    using Session::signinRequired;

    // Publishes the state and starts `init` (not awaited).
    void initState();

    static FirstRouteState* instance;
    static bool errorDialogPending;

    // ---- static helpers: the live home screen's session, for code without a screen ---------
    static const AppLocalizations* localizationsOfHome();
    static bool getOnlineMode();
    static void setOnlineMode(bool value);
    static bool isSigninRequired();
    static void switchToOffLineMode();
    static bool hasUserRole(const QString& role);
    static bool isAdmin();
    static std::optional<SpreadsheetStore> getSpreadsheetStore(const QString& spreadsheetId);
    static Task<void> checkAndRefreshAllStores();

    // ---- HomeScreenNotices -------------------------------------------------------------------
    void notifyException(std::exception_ptr error) override;
    void setSigninRequired(bool required) override;
    Task<void> setAccount(std::shared_ptr<CloudAccount> account) override;
    Task<void> didUpdateSheetStore(std::shared_ptr<const SpreadsheetInfos> infos, QString metadatasCode) override;
    Task<void> didUpdateSheetStoreNotFound(QString spreadsheetId) override;
    Task<void> didUpdateSheetStoreForbidden(QString spreadsheetId) override;
    Task<void> updateState() override;
    const AppLocalizations* getLocalizations() const override;
    bool grantsRole(const QString& role) const override;
    void sessionNotKept() override;
    void sessionNotForgotten() override;

    // ---- opening, switching and closing ------------------------------------------------------
    // The session's load; with `openSheet`, a spreadsheet without sheets then says how to add one.
    Task<void> loadSheet(bool openSheet = false);
    Task<void> showChooseFileDialog(bool showPublic = false);
    Task<std::optional<SpreadsheetInfos>> resolveSpreadsheetToOpen(SpreadsheetInfos infos);
    Task<std::optional<SpreadsheetInfos>> copySpreadsheet(std::shared_ptr<CloudBackStore> backStore,
                                                          bool offerSharingOption, QString id, QString name);
    Task<void> openSpreadsheet(SpreadsheetInfos infos);
    // The menu's "Close": sends the queue first, and asks before losing what is left.
    Task<void> closeCurrentSpreadsheet();
    // The error dialogs' close: sends the queue first, asks before losing what is left.
    Task<void> clearSheetById(QString spreadsheetId);
    // The unreadable queue's way on: asks, sets the queue aside and opens the spreadsheet again,
    // then says where the copy is, or why nothing changed.
    Task<void> setQueueAside();
    Task<void> handleSignIn();
    // Sign-out: sends every queue first and asks before losing what is left; false when the
    // user kept them (nothing was signed out).
    Task<bool> handleSignOut();
    void handleVerificationToken(const QString& token);
    void handlePasswordResetToken(const QString& token);

    // Asks whether `count` unsent records may be lost; true when there are none.
    Task<bool> confirmLoss(int count);

    // ---- menu and pages (first_route_menu.cpp) -----------------------------------------------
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

    // The home screen's page, or null once it is gone.
    QWidget* home() const { return home_; }

protected:
    void connectDeepLinks(DeepLinkHandler& links) override;

private:
    void showErrorDialog(QString message, QString spreadsheetId, QString title);
    Task<void> runErrorDialog(QString message, QString spreadsheetId, QString title);
    Task<void> openAuthDialogForToken(int mode, QString token);
    Task<void> tokenSignIn(QString user, QString password);
    Task<void> showFirstSheetDialog();
    Task<void> pushPage(QWidget* page);
    void installDescriber();

    QPointer<QWidget> home_;
    // Spreadsheets whose error dialog was answered and whose close is under way: their own
    // passes may still report them gone while the queue is sent, which is the same news.
    QSet<QString> closingAfterDialog_;
};

}  // namespace gridlark
