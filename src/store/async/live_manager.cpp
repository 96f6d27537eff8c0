#include "store/async/live_manager.h"

namespace gridlark {

namespace {
// Holds the handle while the re-read runs, so the object it was started on stays valid even if
// the screen unregisters meanwhile.
Task<void> runUpdate(std::shared_ptr<LiveDataScreen> screen) { co_await screen->updateSpreadsheet(); }
}  // namespace

LiveManager& LiveManager::instance() {
    static LiveManager* const instance = new LiveManager();  // never destroyed: outlives every coroutine
    return *instance;
}

void LiveManager::clearDataScreen(const LiveDataScreen* screen) {
    const auto current = dataScreen_.lock();
    if (!current || current.get() == screen) dataScreen_.reset();
}

Task<void> LiveManager::updateLiveEditors() {
    co_await sleepFor(kUpdateDelay);
    // The screen is looked up only after the wait: it may have closed or opened meanwhile.
    if (auto screen = dataScreen_.lock()) spawn(runUpdate(std::move(screen)));
}

}  // namespace gridlark
