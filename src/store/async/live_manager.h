#pragma once
// Lets the background synchronisation tell the open data management screen that the data
// changed, so that its grid reads it again. Core knows the screen only through LiveDataScreen.
#include "platform/async.h"

#include <chrono>
#include <memory>

namespace gridlark {

// What the store needs of the data management screen. The screen hands LiveManager a
// shared_ptr it owns (for instance a small adapter that lives as long as the screen's state);
// when the screen goes away the handle expires and the notices stop reaching it.
class LiveDataScreen {
public:
    virtual ~LiveDataScreen() = default;
    // Prepares the screen's page again from the store and shows the new sheets.
    virtual Task<void> updateSpreadsheet() = 0;
};

class LiveManager {
public:
    // Lets the writes that triggered a notice settle before the screen reads again.
    static constexpr std::chrono::milliseconds kUpdateDelay{200};

    // The one instance, created on first use; it lives as long as the process.
    static LiveManager& instance();

    LiveManager(const LiveManager&) = delete;
    LiveManager& operator=(const LiveManager&) = delete;

    // The data management screen registers when it opens.
    void setDataScreen(const std::shared_ptr<LiveDataScreen>& screen) { dataScreen_ = screen; }
    // And unregisters when it closes. A screen that closes after another one opened leaves the
    // newer registration alone.
    void clearDataScreen(const LiveDataScreen* screen);
    bool hasDataScreen() const { return !dataScreen_.expired(); }

    // Waits kUpdateDelay, then starts the open screen's re-read without waiting for it; does
    // nothing when no screen is open by then.
    Task<void> updateLiveEditors();

private:
    LiveManager() = default;

    std::weak_ptr<LiveDataScreen> dataScreen_;
};

}  // namespace gridlark
