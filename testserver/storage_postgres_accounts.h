#pragma once
// How the PostgreSQL storage reads accounts: their rows, and the account list's filter and
// orders.
#include "pg_db.h"
#include "storage.h"

#include <string>

namespace gridlark::server {

// An account from columns id, username, email, role, created_at of `row`.
Account pgAccountOf(const pg::Result& r, int row);
// " FROM users WHERE ..." matching the pattern $1 in the name or the address.
extern const char* const kPgAccountFilter;
// A page of accounts matching $1, ordered, $2 of them from $3.
const std::string& pgAccountPageSql(AccountSort sort, bool descending);

}  // namespace gridlark::server
