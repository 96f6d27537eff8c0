#include "throttle.h"

#include <algorithm>

namespace gridlark::server {

namespace {

// Past this many keys the forgotten ones are swept out, so that a stream of made-up names cannot
// grow the table without bound.
constexpr std::size_t kSweepAbove = 50000;

std::int64_t wholeSeconds(Throttle::Clock::duration duration) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return micros <= 0 ? 0 : (micros + 999999) / 1000000;
}

}  // namespace

std::int64_t Throttle::heldFor(const std::string& key, Clock::time_point now) {
    if (settings_.limit <= 0) return 0;
    std::lock_guard guard(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    return wholeSeconds(it->second.heldUntil - now);
}

std::int64_t Throttle::count(const std::string& key, Clock::time_point now) {
    if (settings_.limit <= 0) return 0;
    std::lock_guard guard(mutex_);
    if (entries_.size() > kSweepAbove) sweep(now);
    Entry& entry = entries_[key];
    if (entry.events > 0 && now - entry.last > settings_.window && now >= entry.heldUntil) entry = Entry{};
    entry.last = now;
    if (++entry.events < settings_.limit) return 0;
    // At the limit and at every event after a hold ran out: a new hold, twice the last.
    const int doublings = std::min(entry.holds++, 20);
    const auto hold =
        std::min<std::chrono::seconds>(settings_.firstHold * (std::int64_t(1) << doublings), settings_.maxHold);
    entry.heldUntil = now + hold;
    return std::max<std::int64_t>(1, hold.count());
}

void Throttle::clear(const std::string& key) {
    std::lock_guard guard(mutex_);
    entries_.erase(key);
}

void Throttle::sweep(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();)
        if (now >= it->second.heldUntil && now - it->second.last > settings_.window)
            it = entries_.erase(it);
        else
            ++it;
}

InFlight::InFlight(std::size_t perKey, std::size_t total) : state_(std::make_shared<State>()) {
    state_->perKey = perKey;
    state_->total = std::max(total, perKey);
}

InFlight::Admission InFlight::admit(std::int64_t key, std::size_t bytes) {
    State& s = *state_;
    std::lock_guard guard(s.mutex);
    const auto found = s.held.find(key);
    const std::size_t mine = found == s.held.end() ? 0 : found->second;
    // Checked by what is left rather than by sums, which a huge announced length could wrap.
    if (mine > 0 && (mine > s.perKey || bytes > s.perKey - mine)) return {nullptr, Refusal::Key};
    if (s.heldTotal > 0 && (s.heldTotal > s.total || bytes > s.total - s.heldTotal)) return {nullptr, Refusal::Total};
    s.held[key] = mine + bytes;
    s.heldTotal += bytes;
    std::shared_ptr<State> state = state_;
    auto release = [state, key, bytes](void*) {
        std::lock_guard guard(state->mutex);
        state->heldTotal -= bytes;
        const auto it = state->held.find(key);
        if (it != state->held.end() && (it->second -= bytes) == 0) state->held.erase(it);
    };
    return {std::shared_ptr<void>(static_cast<void*>(state.get()), std::move(release)), Refusal::None};
}

std::size_t InFlight::heldBy(std::int64_t key) const {
    std::lock_guard guard(state_->mutex);
    const auto found = state_->held.find(key);
    return found == state_->held.end() ? 0 : found->second;
}

bool FairTurns::take(std::chrono::milliseconds patience, const std::string& key) {
    std::unique_lock guard(mutex_);
    if (free_ > 0) {
        --free_;
        return true;
    }
    auto line = lines_.find(key);
    if (line != lines_.end() && line->second.size() >= linePerKey_) return false;
    const std::uint64_t ticket = nextTicket_++;
    if (line == lines_.end()) {
        line = lines_.emplace(key, std::deque<std::uint64_t>{}).first;
        rotation_.push_back(key);
    }
    line->second.push_back(ticket);
    ++waiting_;
    // A place given back goes straight to a caller in line (give()): nobody can take it between
    // its release and the waiter's waking.
    if (changed_.wait_for(guard, patience, [&] { return granted_.count(ticket) > 0; })) {
        granted_.erase(ticket);
        return true;
    }
    // Not served: the ticket is still in its key's line (give() takes a ticket out only to grant it).
    line = lines_.find(key);
    auto& tickets = line->second;
    tickets.erase(std::find(tickets.begin(), tickets.end(), ticket));
    --waiting_;
    if (tickets.empty()) {
        lines_.erase(line);
        rotation_.erase(std::find(rotation_.begin(), rotation_.end(), key));
    }
    return false;
}

void FairTurns::give() {
    {
        std::lock_guard guard(mutex_);
        if (rotation_.empty()) {
            ++free_;
            return;
        }
        const std::string key = std::move(rotation_.front());
        rotation_.pop_front();
        const auto line = lines_.find(key);
        granted_.insert(line->second.front());
        line->second.pop_front();
        --waiting_;
        // A key with more callers waiting comes round again after every other key waiting now.
        if (line->second.empty())
            lines_.erase(line);
        else
            rotation_.push_back(key);
    }
    changed_.notify_all();
}

std::size_t FairTurns::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

}  // namespace gridlark::server
