// The sign-in holds and the account mails' limits on PostgreSQL: counted per key in the database,
// so that every process sharing it holds a key alike.
#include "storage_postgres.h"

#include <chrono>

namespace gridlark::server {

namespace {

std::int64_t pgLimitNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t pgWholeSeconds(std::int64_t micros) { return micros <= 0 ? 0 : (micros + 999999) / 1000000; }

}  // namespace

const LimitRule& PostgresStorage::rule(Limit limit) const {
    switch (limit) {
    case Limit::SignInOfAccount: return rules_.signInOfAccount;
    case Limit::SignInOfAddress: return rules_.signInOfAddress;
    default: return rules_.accountMails;
    }
}

std::int64_t PostgresStorage::heldFor(Limit limit, const std::string& key) {
    if (rule(limit).limit <= 0) return 0;
    auto c = pool_.acquire();
    const auto until =
        c->queryInt("SELECT held_until FROM limit_events WHERE kind = $1 AND key = $2", std::int64_t(limit), key);
    return until ? pgWholeSeconds(*until - pgLimitNowMicros()) : 0;
}

std::int64_t PostgresStorage::countEvent(Limit limit, const std::string& key) {
    const LimitRule& r = rule(limit);
    if (r.limit <= 0) return 0;
    const std::int64_t window = std::chrono::duration_cast<std::chrono::microseconds>(r.window).count();
    auto c = pool_.acquire();
    // The key's row is locked while it is counted: processes counting one key at once take turns.
    return pg::retryTransaction(*c, pg::Isolation::ReadCommitted, [&](pg::Connection& db) -> std::int64_t {
        const std::int64_t now = pgLimitNowMicros();
        // Forgotten keys are swept out now and then, so that made-up names cannot grow the table.
        if (sweeps_.fetch_add(1) % 1000 == 999)
            db.run("DELETE FROM limit_events WHERE kind = $1 AND held_until <= $2 AND last_at < $3",
                   std::int64_t(limit), now, now - window);
        db.run(
            "INSERT INTO limit_events(kind, key, events, holds, last_at, held_until) VALUES ($1, $2, 0, 0, $3, 0) "
            "ON CONFLICT (kind, key) DO NOTHING",
            std::int64_t(limit), key, now);
        const pg::Result row = db.query(
            "SELECT events, holds, last_at, held_until FROM limit_events WHERE kind = $1 AND key = $2 FOR UPDATE",
            std::int64_t(limit), key);
        std::int64_t events = row.integer(0, 0), holds = row.integer(0, 1), heldUntil = row.integer(0, 3);
        const std::int64_t last = row.integer(0, 2);
        if (events > 0 && now - last > window && now >= heldUntil) events = holds = heldUntil = 0;
        ++events;
        std::int64_t hold = 0;
        if (events >= r.limit) {
            // At the limit and at every event after a hold ran out: a new hold, twice the last.
            const int doublings = int(std::min<std::int64_t>(holds++, 20));
            hold = std::min<std::int64_t>(r.firstHold.count() * (std::int64_t(1) << doublings), r.maxHold.count());
            heldUntil = now + hold * 1000000;
            hold = std::max<std::int64_t>(1, hold);
        }
        db.run(
            "UPDATE limit_events SET events = $3, holds = $4, last_at = $5, held_until = $6 WHERE kind = $1 AND key = "
            "$2",
            std::int64_t(limit), key, events, holds, now, heldUntil);
        return hold;
    });
}

void PostgresStorage::clearEvents(Limit limit, const std::string& key) {
    auto c = pool_.acquire();
    c->run("DELETE FROM limit_events WHERE kind = $1 AND key = $2", std::int64_t(limit), key);
}

}  // namespace gridlark::server
