#pragma once
// Limits on how often one key (an account name, an address) may do something: sign in wrongly,
// sign up. Kept in memory: a restart forgets them, which costs a guesser a restart of ours.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <unordered_map>

namespace gridlark::server {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        int limit = 10;                        // events a key may have in a window; 0: no limit
        std::chrono::seconds window{15 * 60};  // events older than this (since the last) are forgotten
        std::chrono::seconds firstHold{30};    // the first hold past the limit, doubled with each further one
        std::chrono::seconds maxHold{15 * 60};
    };
    explicit Throttle(Settings settings) : settings_(settings) {}

    // Whole seconds the key must still wait (0: it may go on).
    std::int64_t heldFor(const std::string& key, Clock::time_point now = Clock::now());
    // Counts one event of the key; past the limit the key is held, and the length of that hold in
    // whole seconds is returned (0 when the key is not held by it).
    std::int64_t count(const std::string& key, Clock::time_point now = Clock::now());
    // Forgets the key's events (a successful sign-in of that account).
    void clear(const std::string& key);

private:
    struct Entry {
        int events = 0;
        int holds = 0;
        Clock::time_point last;
        Clock::time_point heldUntil;
    };
    void sweep(Clock::time_point now);

    Settings settings_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// An amount held at once, by one key (an account) and by everyone together: bytes of request
// bodies, each reserved from its request's head before any of it is read, or exports under way.
// Each is given back once its request is answered: one member cannot take the memory that everyone
// else's calls need.
class InFlight {
public:
    // A key holding nothing may take one amount however far past `perKey`; one amount passes too
    // when nobody holds anything, however far past `total`.
    InFlight(std::size_t perKey, std::size_t total);
    enum class Refusal { None, Key, Total };
    struct Admission {
        std::shared_ptr<void> hold;  // the reservation: given back when the last copy goes
        Refusal refusal = Refusal::None;
    };
    Admission admit(std::int64_t key, std::size_t bytes);
    // What the key holds now (tests and logs).
    std::size_t heldBy(std::int64_t key) const;

private:
    struct State {
        std::size_t perKey = 0;
        std::size_t total = 0;
        mutable std::mutex mutex;
        std::unordered_map<std::int64_t, std::size_t> held;
        std::size_t heldTotal = 0;
    };
    // Shared with the reservations, which may outlive whoever made them.
    std::shared_ptr<State> state_;
};

// A few places, given in the order they were asked for: a place given back goes to the first
// caller in line, and one that gives its place back and asks again goes behind everyone already
// waiting. A request with many pictures to draw thus never keeps another's out for longer than
// the few ahead of it take, where a semaphore lets the thread that just let go take its place
// again before a waiting one wakes, and wakes its waiters in no order.
//
// Callers may name whom they wait for (an account): each key has a line of its own, and a place
// given back goes to the key whose turn it is, the keys taking turns in the order they first came
// to wait. A key with many callers waiting thus takes one place in each round, never all of them:
// another key's caller waits for at most one place per key ahead of it. A key's line is bounded
// too, so that one key cannot hold every thread of the service waiting.
class FairTurns {
public:
    explicit FairTurns(int places, std::size_t linePerKey = SIZE_MAX)
        : free_(places), linePerKey_(std::max<std::size_t>(1, linePerKey)) {}
    // Waits at most `patience` for a place; false when none came (the place in line given up) or
    // the key's line was full.
    bool take(std::chrono::milliseconds patience, const std::string& key = {});
    void give();
    // Callers waiting for a place, those given one but not yet awake left out (tests and logs).
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int free_;  // places nobody holds; never more than 0 while anyone waits
    std::size_t linePerKey_;
    std::uint64_t nextTicket_ = 0;
    std::size_t waiting_ = 0;
    std::map<std::string, std::deque<std::uint64_t>> lines_;  // each key's waiting tickets, oldest first
    std::deque<std::string> rotation_;                        // the keys waiting, the next to be served first
    std::set<std::uint64_t> granted_;                         // tickets given a place, their callers not yet awake
};

// A place taken from FairTurns, given back however the holder's scope ends.
class TurnHeld {
public:
    explicit TurnHeld(FairTurns& turns) : turns_(turns) {}
    ~TurnHeld() { turns_.give(); }
    TurnHeld(const TurnHeld&) = delete;
    TurnHeld& operator=(const TurnHeld&) = delete;

private:
    FairTurns& turns_;
};

}  // namespace gridlark::server
