#include "store/async/live_manager.h"
#include "support/test_support.h"
#include "platform/logger.h"

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace gridlark;
using namespace std::chrono_literals;

namespace live_manager_test {

// Holds a coroutine until the test opens it.
struct Gate {
    bool open = true;
    std::coroutine_handle<> waiter = {};
    struct Awaiter {
        Gate* gate;
        bool await_ready() const noexcept { return gate->open; }
        void await_suspend(std::coroutine_handle<> h) const noexcept { gate->waiter = h; }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
    void release() {
        open = true;
        if (auto h = std::exchange(waiter, {})) h.resume();
    }
};

// Records when it was asked to re-read, in virtual time. Its re-read cannot finish until the test
// opens `busy`, so a caller that awaited it would never return.
class RecordingScreen : public LiveDataScreen {
public:
    explicit RecordingScreen(test::VirtualClock& clock) : clock_(clock) {}
    Task<void> updateSpreadsheet() override {
        calls.push_back(clock_.nowMs());
        co_await busy.wait();
        ++finished;
        if (failing) throw std::runtime_error("re-read failed");
    }
    std::vector<qint64> calls;
    int finished = 0;
    bool failing = false;
    Gate busy;

private:
    test::VirtualClock& clock_;
};

class LiveManagerTest : public ::testing::Test {
protected:
    void TearDown() override { LiveManager::instance().clearDataScreen(nullptr); }
    test::ScopedVirtualClock time;
    LiveManager& live = LiveManager::instance();
};

TEST_F(LiveManagerTest, AsksTheOpenScreenToReReadAfterTheDelayWithoutWaitingForIt) {
    auto screen = std::make_shared<RecordingScreen>(time.clock());
    live.setDataScreen(screen);
    const qint64 start = time.clock().nowMs();
    screen->busy.open = false;

    waitTask(live.updateLiveEditors());

    ASSERT_EQ(screen->calls.size(), 1u);
    EXPECT_EQ(screen->calls[0] - start, 200);
    EXPECT_EQ(screen->finished, 0);  // started, not awaited
    screen->busy.release();
    EXPECT_EQ(screen->finished, 1);
}

TEST_F(LiveManagerTest, DoesNothingWithoutAnOpenScreen) {
    auto closed = std::make_shared<RecordingScreen>(time.clock());
    live.setDataScreen(closed);
    live.clearDataScreen(closed.get());
    const qint64 start = time.clock().nowMs();
    waitTask(live.updateLiveEditors());
    EXPECT_EQ(time.clock().nowMs() - start, 200);  // the wait happens all the same
    EXPECT_TRUE(closed->calls.empty());

    // A screen destroyed without unregistering is not reached either.
    auto gone = std::make_shared<RecordingScreen>(time.clock());
    live.setDataScreen(gone);
    std::weak_ptr<RecordingScreen> watch = gone;
    gone.reset();
    waitTask(live.updateLiveEditors());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(live.hasDataScreen());
}

TEST_F(LiveManagerTest, ReachesTheScreenOpenWhenTheDelayEnds) {
    auto first = std::make_shared<RecordingScreen>(time.clock());
    auto second = std::make_shared<RecordingScreen>(time.clock());
    live.setDataScreen(first);
    auto pending = live.updateLiveEditors();
    // The first screen closes and another opens during the wait; the late close of the first
    // must not unregister the second.
    live.setDataScreen(second);
    live.clearDataScreen(first.get());
    waitTask(std::move(pending));
    EXPECT_TRUE(first->calls.empty());
    EXPECT_EQ(second->calls.size(), 1u);
}

TEST_F(LiveManagerTest, AFailedReReadIsLoggedNotThrown) {
    Logger::clearForTests();
    auto screen = std::make_shared<RecordingScreen>(time.clock());
    screen->failing = true;
    live.setDataScreen(screen);
    waitTask(live.updateLiveEditors());
    processEventsFor(50ms);
    ASSERT_EQ(screen->finished, 1);
    ASSERT_FALSE(Logger::debugMessages().empty());
    EXPECT_TRUE(Logger::debugMessages().back().contains(QStringLiteral("re-read failed")));
}

}  // namespace
