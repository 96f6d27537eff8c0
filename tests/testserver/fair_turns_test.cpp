// The turns the service's pictures are drawn in: given in the order they were asked for, so that
// one request with many pictures cannot keep the others' out.
#include "throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

namespace gridlark::test {
namespace fair_turns_test {

using server::FairTurns;
using namespace std::chrono_literals;

// Waits, with a generous bound, until `count` callers are in line.
bool lineReaches(const FairTurns& turns, std::size_t count) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (turns.waiting() == count) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A place given back and asked for again at once goes to whoever was already waiting, however
// soon the one that gave it asks; a caller that gave up waiting leaves the line to those behind.
TEST(FairTurnsTest, APlaceGoesToWhoeverWaitedFirst) {
    FairTurns turns(1);
    ASSERT_TRUE(turns.take(0ms));
    std::atomic<bool> served{false};
    std::thread waiter([&] { served = turns.take(2min); });
    ASSERT_TRUE(lineReaches(turns, 1));
    turns.give();
    EXPECT_FALSE(turns.take(0ms)) << "the one that gave the place back took it again ahead of the line";
    waiter.join();
    EXPECT_TRUE(served);

    // The waiter holds the place now. One in line gives up; the one behind it is served next.
    std::atomic<bool> gaveUp{false};
    std::thread impatient([&] { gaveUp = !turns.take(100ms); });
    ASSERT_TRUE(lineReaches(turns, 1));
    std::atomic<bool> patientServed{false};
    std::thread patient([&] { patientServed = turns.take(2min); });
    ASSERT_TRUE(lineReaches(turns, 2));
    impatient.join();
    EXPECT_TRUE(gaveUp);
    turns.give();
    patient.join();
    EXPECT_TRUE(patientServed);
    EXPECT_EQ(turns.waiting(), 0u);
}

// Callers waiting are served in the order they came, each passing the place on to the next.
TEST(FairTurnsTest, WaitingCallersAreServedInTheOrderTheyCame) {
    FairTurns turns(1);
    ASSERT_TRUE(turns.take(0ms));
    constexpr int kCallers = 6;
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            if (!turns.take(2min)) return;
            {
                std::lock_guard guard(mutex);
                served.push_back(i);
            }
            turns.give();
        });
        ASSERT_TRUE(lineReaches(turns, std::size_t(i + 1)));
    }
    turns.give();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Two places: two callers hold them at once and a third waits for either.
TEST(FairTurnsTest, EveryPlaceIsUsedAndNoMore) {
    FairTurns turns(2);
    ASSERT_TRUE(turns.take(0ms));
    ASSERT_TRUE(turns.take(0ms));
    EXPECT_FALSE(turns.take(0ms));
    std::atomic<bool> served{false};
    std::thread third([&] { served = turns.take(2min); });
    ASSERT_TRUE(lineReaches(turns, 1));
    turns.give();
    third.join();
    EXPECT_TRUE(served);
    EXPECT_FALSE(turns.take(0ms));
}

}  // namespace fair_turns_test
}  // namespace gridlark::test
