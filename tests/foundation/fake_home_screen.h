/*
 * Lets a test play the part of the home screen: the object makes itself the installed
 * HomeScreenNotices while it lives, and code that asks for the current home screen gets its
 * catalogue and sends it notices. Some notices are kept in public lists and counters for the test
 * to read; the others are accepted and leave no trace.
 */
#pragma once
// A home screen that lends its catalogue and records the notices it receives.
#include "l10n/app_localizations.h"
#include "utils/home_screen_notices.h"

#include <memory>
#include <vector>

namespace gridlark::test {

class FakeHomeScreen : public HomeScreenNotices {
public:
    // Without a catalogue, getLocalizations() gives null.
    explicit FakeHomeScreen(std::shared_ptr<AppLocalizations> l = nullptr) : l_(std::move(l)) {
        HomeScreenNotices::install(this);
    }
    // install() was handed a bare pointer to this object, so it is withdrawn before the object
    // goes.
    ~FakeHomeScreen() override { HomeScreenNotices::uninstall(this); }

    void notifyException(std::exception_ptr e) override { exceptions.push_back(e); }
    void setSigninRequired(bool required) override { signinRequired.push_back(required); }
    Task<void> setAccount(std::shared_ptr<CloudAccount>) override { co_return; }
    Task<void> didUpdateSheetStore(std::shared_ptr<const SpreadsheetInfos>, QString) override { co_return; }
    Task<void> didUpdateSheetStoreNotFound(QString) override { co_return; }
    Task<void> didUpdateSheetStoreForbidden(QString) override { co_return; }
    Task<void> updateState() override {
        ++stateUpdates;
        co_return;
    }
    const AppLocalizations* getLocalizations() const override { return l_.get(); }
    void sessionNotKept() override { ++sessionsNotKept; }
    void sessionNotForgotten() override { ++sessionsNotForgotten; }

    std::vector<std::exception_ptr> exceptions;
    std::vector<bool> signinRequired;
    int stateUpdates = 0;
    int sessionsNotKept = 0;
    int sessionsNotForgotten = 0;

private:
    std::shared_ptr<AppLocalizations> l_;
};

}  // namespace gridlark::test
