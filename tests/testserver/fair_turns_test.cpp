// The turns the service's pictures are drawn and its passwords hashed in: given in the order they
// were asked for, the accounts waiting taking turns, so that one request with many pictures or one
// account's flood of sign-ins cannot keep the others' out.
#include "throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <functional>
#include <string>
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

// Waits, with a generous bound, until `done` holds.
bool eventually(const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Callers of one key that came first are not all served before another key's: the keys waiting
// take one place each in turn, in the order each first came to wait, and each key's callers are
// served in the order they came.
TEST(FairTurnsTest, KeysWaitingTakeTurnsEachInTheOrderItsCallersCame) {
    FairTurns turns(1);
    ASSERT_TRUE(turns.take(0ms, "flood"));
    struct Caller {
        const char* key;
        const char* name;
    };
    const std::vector<Caller> arrivals = {{"flood", "f1"}, {"flood", "f2"}, {"flood", "f3"}, {"other", "o1"},
                                          {"flood", "f4"}, {"third", "t1"}, {"other", "o2"}};
    std::mutex mutex;
    std::vector<std::string> served;
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        callers.emplace_back([&, caller = arrivals[i]] {
            if (!turns.take(2min, caller.key)) return;
            {
                std::lock_guard guard(mutex);
                served.push_back(caller.name);
            }
            turns.give();
        });
        ASSERT_TRUE(lineReaches(turns, i + 1));
    }
    turns.give();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(served, (std::vector<std::string>{"f1", "o1", "t1", "f2", "o2", "f3", "f4"}));
    EXPECT_EQ(turns.waiting(), 0u);
}

// A key's line is bounded: one caller more is refused at once while other keys still join, and
// the line takes callers again once it has room.
TEST(FairTurnsTest, AFullLineRefusesItsKeyAtOnceAndNoOtherKey) {
    FairTurns turns(1, 2);
    ASSERT_TRUE(turns.take(0ms, "flood"));
    std::atomic<int> servedFlood{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back([&] {
            if (turns.take(2min, "flood")) {
                ++servedFlood;
                turns.give();
            }
        });
        ASSERT_TRUE(lineReaches(turns, std::size_t(i + 1)));
    }
    std::atomic<int> refused{-1};
    std::thread third([&] { refused = turns.take(2min, "flood") ? 0 : 1; });
    EXPECT_TRUE(eventually([&] { return refused != -1; })) << "a full line kept one more caller waiting";
    third.join();
    EXPECT_EQ(refused, 1);
    std::atomic<bool> otherServed{false};
    std::thread other([&] {
        otherServed = turns.take(2min, "other");
        if (otherServed) turns.give();
    });
    EXPECT_TRUE(lineReaches(turns, 3)) << "another key was refused for the full line of one";
    turns.give();
    ASSERT_TRUE(turns.take(2min, "holder"));  // behind everyone: served once they all were
    for (auto& caller : waiting) caller.join();
    other.join();
    EXPECT_EQ(servedFlood, 2);
    EXPECT_TRUE(otherServed);
    // A caller that gives up leaves no trace in the line: the next one is served.
    std::atomic<bool> gaveUp{false};
    std::thread impatient([&] { gaveUp = !turns.take(50ms, "flood"); });
    impatient.join();
    EXPECT_TRUE(gaveUp);
    std::atomic<bool> after{false};
    std::thread again([&] { after = turns.take(2min, "flood"); });
    ASSERT_TRUE(lineReaches(turns, 1));
    turns.give();
    again.join();
    EXPECT_TRUE(after);
}

}  // namespace fair_turns_test
}  // namespace gridlark::test
