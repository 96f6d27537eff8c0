#pragma once
// How the PostgreSQL storage writes and reads accounts and rights: their rows, the rights' names,
// and the account list's filter and orders.
#include "pg_db.h"
#include "storage.h"

#include <string>
#include <string_view>

namespace gridlark::server {

// An account from columns id, username, email, role, created_at of `row`.
Account pgAccountOf(const pg::Result& r, int row);
// A right as the permissions table names it, and back (anything else reads as a viewer's).
const char* pgRightText(Access right);
Access pgRightOf(std::string_view type);
// A LIKE pattern that finds `filter` anywhere, its own % _ and \ taken literally.
std::string pgContainsPattern(const std::string& filter);
// " FROM users WHERE ..." matching the pattern $1 in the name or the address.
extern const char* const kPgAccountFilter;
// A page of accounts matching $1, ordered, $2 of them from $3.
const std::string& pgAccountPageSql(AccountSort sort, bool descending);

}  // namespace gridlark::server
