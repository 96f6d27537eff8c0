#pragma once
// The service's tables on PostgreSQL: made in a new database, brought up to date in an older one.
#include <optional>
#include <string>

namespace gridlark::server::pg {

class Connection;

// The schema version this build writes.
int latestSchemaVersion();
// The version the database holds; 0 for a database without the service's tables.
int schemaVersion(Connection& connection);
// Creates or updates the tables in one transaction. Processes that start at once on one
// database take turns (an advisory lock), so each step runs once. A database of a later version
// than this build knows is refused rather than written with an older idea of its tables.
// `upTo` stops at that version, as an older build left the database (the steps' own tests).
void migrateSchema(Connection& connection, std::optional<int> upTo = std::nullopt);

}  // namespace gridlark::server::pg
