/*
 * Ordinary test bodies run coroutines here through waitTask(), which drives a task to its end,
 * passes on its exception, or gives up after a limit. The mutex tests record grants in a list or
 * flag that the task borrows, then check that the lock is free once the task has ended. The others
 * cover the error of a task nobody awaits, sleeps on a virtual clock, and long work that must stay
 * off Qt's global pool.
 */
#include "platform/async_mutex.h"
#include "support/test_support.h"
#include "platform/logger.h"
#include "platform/worker.h"

#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace async_test {

using namespace gridlark;

namespace {

// Writes id once the lock is granted and -id just before the guard goes, so another number between
// the two shows an overlap. The mutex and the list are borrowed and must outlive the task.
Task<void> holdLock(AsyncMutex* mutex, std::vector<int>* order, int id, int yields) {
    auto guard = co_await mutex->lock();
    order->push_back(id);
    for (int i = 0; i < yields; ++i) co_await sleepFor(std::chrono::milliseconds(1));
    order->push_back(-id);
}

Task<void> all(std::vector<Task<void>> tasks) {
    for (auto& t : tasks) co_await std::move(t);
}

}  // namespace

TEST(AsyncMutex, GrantsInRequestOrderOneAtATime) {
    AsyncMutex mutex;
    std::vector<int> order;
    std::vector<Task<void>> tasks;
    // The first holder yields several times; later requests must neither overtake nor interleave.
    tasks.push_back(holdLock(&mutex, &order, 1, 3));
    tasks.push_back(holdLock(&mutex, &order, 2, 0));
    tasks.push_back(holdLock(&mutex, &order, 3, 2));
    tasks.push_back(holdLock(&mutex, &order, 4, 0));
    waitTask(all(std::move(tasks)));
    EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4}));
    EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, IsNotReentrant) {
    AsyncMutex mutex;
    bool secondGranted = false;
    auto body = [](AsyncMutex* m, bool* granted) -> Task<void> {
        auto first = co_await m->lock();
        auto second = m->lock();  // the holder asks again: it must wait
        co_await sleepFor(std::chrono::milliseconds(5));
        EXPECT_FALSE(second.isReady());
        // Released by hand before the await: otherwise the coroutine would wait for a lock that
        // only it can give back.
        first.unlock();
        auto g = co_await std::move(second);
        *granted = g.ownsLock();
    };
    waitTask(body(&mutex, &secondGranted));
    EXPECT_TRUE(secondGranted);
    EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, GuardReleasesWhenCriticalSectionThrows) {
    AsyncMutex mutex;
    auto failing = [](AsyncMutex* m) -> Task<void> {
        auto guard = co_await m->lock();
        throw std::runtime_error("boom");
    };
    // Unwinding the coroutine destroys the guard, which is all that releases the lock here.
    EXPECT_THROW(waitTask(failing(&mutex)), std::runtime_error);
    EXPECT_FALSE(mutex.isLocked());
}

TEST(Spawn, DetachedTaskErrorIsLogged) {
    Logger::clearForTests();
    auto failing = []() -> Task<void> {
        co_await sleepFor(std::chrono::milliseconds(1));
        throw std::runtime_error("detached failure");
    };
    spawn(failing());
    // Nobody awaits the spawned task, so the event loop has to run well past its 1 ms sleep for
    // the error to reach the log.
    processEventsFor(std::chrono::milliseconds(50));
    ASSERT_FALSE(Logger::debugMessages().empty());
    EXPECT_TRUE(Logger::debugMessages().back().contains(QStringLiteral("detached failure")));
}

TEST(WaitFor, RethrowsAndTimesOut) {
    auto failing = []() -> Task<int> {
        co_await sleepFor(std::chrono::milliseconds(1));
        throw std::logic_error("inner");
    };
    EXPECT_THROW(waitTask(failing()), std::logic_error);
    auto slow = []() -> Task<int> {
        co_await sleepFor(std::chrono::milliseconds(500));
        co_return 1;
    };
    EXPECT_THROW(waitTask(slow(), std::chrono::milliseconds(20)), WaitTimeout);
}

TEST(VirtualClock, SleepsAdvanceVirtualTime) {
    test::ScopedVirtualClock scoped;
    const qint64 start = nowMs();
    auto loop = []() -> Task<void> {
        for (int i = 0; i < 3600; ++i) co_await sleepFor(std::chrono::seconds(1));
    };
    waitTask(loop(), std::chrono::seconds(5));
    EXPECT_EQ(nowMs() - start, 3600 * 1000);
}

// Qt's painting cuts large fills into pieces that it runs on its global thread pool and waits for
// on the window's thread: long work of the application, however much of it is queued, must leave
// that pool free, or the window stops answering until the work ends.
TEST(Workers, LongWorkLeavesQtsOwnPoolFree) {
    QThreadPool* qtPool = QThreadPool::globalInstance();
    const int workers = workerPool()->maxThreadCount();
    // One more than either pool can run: with 4 workers and 8 Qt threads, 9 works, enough to fill
    // Qt's pool if they went there.
    const int queued = std::max(workers, qtPool->maxThreadCount()) + 1;
    auto started = std::make_shared<QSemaphore>();
    auto release = std::make_shared<QSemaphore>();
    std::vector<Task<int>> works;
    for (int i = 0; i < queued; ++i) {
        works.push_back(runOnWorker([started, release] {
            started->release();
            release->acquire();
            return 1;
        }));
    }
    // Only as many works as there are workers can have started. Waiting for all the queued ones
    // would never end, since none finishes before the release below.
    started->acquire(workers);
    auto painted = std::make_shared<QSemaphore>();
    qtPool->start([painted] { painted->release(); });
    const bool answered = painted->tryAcquire(1, 30'000);
    // Must come before the waits below: each work blocks until it gets its permit.
    release->release(queued);
    int done = 0;
    for (Task<int>& work : works) done += waitTask(std::move(work), std::chrono::minutes(2));
    EXPECT_TRUE(answered);
    EXPECT_EQ(done, queued);
}

}  // namespace async_test
