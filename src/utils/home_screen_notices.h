#pragma once
// How code without a screen of its own (the store, the cloud client, error messages) reaches the
// live home screen. The home screen installs itself at start and uninstalls when it goes; tests
// install a recording fake. With none installed every call does nothing, completes at once, and
// localizations() is null (messages then fall back to English).
#include "platform/async.h"

#include <QString>
#include <exception>
#include <memory>

namespace gridlark {

class AppLocalizations;
class CloudAccount;
struct SpreadsheetInfos;

class HomeScreenNotices {
public:
    virtual ~HomeScreenNotices() = default;

    // Logs the error; a network or time-out failure switches the application to offline mode.
    virtual void notifyException(std::exception_ptr error) = 0;
    // The user must sign in again (or no longer needs to).
    virtual void setSigninRequired(bool required) = 0;
    // A freshly signed-in account.
    virtual Task<void> setAccount(std::shared_ptr<CloudAccount> account) = 0;
    // The service's view of a remembered spreadsheet and its schema compatibility code ("OK", "ERROR").
    virtual Task<void> didUpdateSheetStore(std::shared_ptr<const SpreadsheetInfos> infos, QString metadatasCode) = 0;
    virtual Task<void> didUpdateSheetStoreNotFound(QString spreadsheetId) = 0;
    virtual Task<void> didUpdateSheetStoreForbidden(QString spreadsheetId) = 0;
    // Shows the synchronisation state again.
    virtual Task<void> updateState() = 0;
    // The catalogue of the home screen's window, or null when it has none.
    virtual const AppLocalizations* getLocalizations() const = 0;
    // The user's right on the open spreadsheet grants `role` ("EDIT", "ADMIN", "OWNER"); a
    // receiver without spreadsheets grants none.
    virtual bool grantsRole(const QString& role) const;
    // A sign-in succeeded but the secret store refused to keep its session: it holds until the
    // application ends, and the next start will ask for a sign-in again. A receiver without a
    // window says nothing.
    virtual void sessionNotKept();
    // A sign-out ended the session but the secret store kept its record, which no start will take
    // (the next one is a signed-out one). A receiver without a window says nothing.
    virtual void sessionNotForgotten();

    // The installed receiver (at most one); install(nullptr) or uninstall removes it.
    static void install(HomeScreenNotices* receiver);
    // Removes the receiver only if it is the installed one.
    static void uninstall(HomeScreenNotices* receiver);
    static HomeScreenNotices* installed();

    // The calls of everything else: forwarded to the installed receiver, nothing without one.
    static void notify(std::exception_ptr error);
    static void signinRequired(bool required);
    static Task<void> account(std::shared_ptr<CloudAccount> account);
    static Task<void> sheetStoreUpdated(std::shared_ptr<const SpreadsheetInfos> infos, QString metadatasCode);
    static Task<void> sheetStoreNotFound(QString spreadsheetId);
    static Task<void> sheetStoreForbidden(QString spreadsheetId);
    static Task<void> stateChanged();
    static const AppLocalizations* localizations();
    static bool userHasRole(const QString& role);
    static void sessionWasNotKept();
    static void sessionWasNotForgotten();
};

}  // namespace gridlark
