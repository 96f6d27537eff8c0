#pragma once
// The storage on one SQLite database file (WAL, synchronous=FULL, foreign keys on), its schema
// version in PRAGMA user_version. One connection for the whole process: the service's lock keeps
// one request at a time on it, and its statements are prepared once and reused.
#include "sqlite_db.h"
#include "storage.h"
#include "throttle.h"

#include <filesystem>
#include <memory>

namespace gridlark::server {

class SqliteStorage final : public Storage {
public:
    SqliteStorage(const std::filesystem::path& file, const LimitRules& rules);
    ~SqliteStorage() override;

    // The connection, for the sheet store that shares it.
    Db& db() { return *db_; }

    std::unique_ptr<StorageTx> write() override;
    std::unique_ptr<StorageTx> read() override;
    std::unique_ptr<StorageTx> direct() override;

    void migrate() override;
    int schemaVersion() override;
    bool healthy() override;
    std::int64_t newestRevision() override;
    // The commits of other connections (which SQLite counts for this one) and the rows this
    // connection changed.
    std::optional<std::pair<std::int64_t, std::int64_t>> writeMark() override;

    std::int64_t heldFor(Limit limit, const std::string& key) override;
    std::int64_t countEvent(Limit limit, const std::string& key) override;
    void clearEvents(Limit limit, const std::string& key) override;

private:
    Throttle& throttle(Limit limit);

    std::unique_ptr<Db> db_;
    std::unique_ptr<WalCheckpointer> checkpointer_;
    Throttle signInOfAccount_, signInOfAddress_, accountMails_;
};

}  // namespace gridlark::server
