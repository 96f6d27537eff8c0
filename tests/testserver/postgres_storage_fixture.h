/*
 * Gives each test a database and opens the service's storage on it by way of a shared address.
 * Tests can go through the storage or connect to the same address directly, to prepare records or
 * check what was written. The tables exist only once a migration has run, so a test opens the
 * storage, or migrates by itself, before it adds records.
 */
#pragma once
// What the tests of the PostgreSQL storage share: a real server of their own, the service's
// storage opened on it, and a user with a spreadsheet made directly.
#include "pg_db.h"
#include "pg_schema.h"
#include "row_storage_postgres.h"
#include "storage_postgres.h"
#include "storage_sqlite.h"

#include "support/postgres_server.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

namespace postgres_storage_test {

using namespace gridlark::server::pg;
using gridlark::server::Access;
using gridlark::server::AccountChanges;
using gridlark::server::AccountSort;
using gridlark::server::Limit;
using gridlark::server::LimitRules;
using gridlark::server::NewAccount;
using gridlark::server::NewRow;
using gridlark::server::NewSpreadsheet;
using gridlark::server::NewStaging;
using gridlark::server::PostgresRowStorage;
using gridlark::server::PostgresStorage;
using gridlark::server::RowCellsUpdate;
using gridlark::server::RowOrderUpdate;
using gridlark::server::SqliteStorage;
using gridlark::server::Storage;
using gridlark::server::StorageError;
using gridlark::server::StorageTx;

class PostgresDb : public ::testing::Test {
protected:
    gridlark::test::PostgresDatabase database_;
    // Declared after database_ because members are initialised in order and this one reads the
    // address from it.
    std::string target_ = database_.url();
};

inline LimitRules testRules() {
    LimitRules rules;
    // Rules not assigned here stay as LimitRules starts them.
    rules.signInOfAccount = {3, std::chrono::seconds(900), std::chrono::seconds(30), std::chrono::seconds(900)};
    rules.signInOfAddress = {0, std::chrono::seconds(900), std::chrono::seconds(30), std::chrono::seconds(900)};
    rules.accountMails = {2, std::chrono::seconds(3600), std::chrono::seconds(3600), std::chrono::seconds(86400)};
    return rules;
}

class PostgresServiceStorage : public PostgresDb {
protected:
    // Migrates before handing the storage over; if that throws, the storage is destroyed and the
    // caller gets the exception. Calling it again opens another storage on the same database, with
    // its records still there.
    std::unique_ptr<PostgresStorage> open(std::size_t connections = 4) {
        auto storage = std::make_unique<PostgresStorage>(target_, testRules(), connections);
        storage->migrate();
        return storage;
    }
    // A user named `name` (address name@x) and a spreadsheet S of theirs, made directly.
    static std::pair<std::int64_t, std::int64_t> ownedSpreadsheet(Connection& db, const std::string& name) {
        // The name is used twice: "o" gets the address "o@x". The user comes first because the
        // spreadsheet needs its id as owner.
        const auto user = *db.queryInt(
            "INSERT INTO users(username, email, created_at) VALUES ($1, $1 || '@x', 0) RETURNING id", name);
        // User id first, spreadsheet id second: both have the same type, so the compiler won't
        // notice a swap.
        return {user,
                *db.queryInt("INSERT INTO spreadsheets(name, owner_id, created_at, updated_at) VALUES ('S', $1, 0, 0) "
                             "RETURNING id",
                             user)};
    }
};

}  // namespace postgres_storage_test
