// How the PostgreSQL storage reads accounts: their rows, and the account list's filter and
// orders.
#include "storage_postgres_accounts.h"

#include <map>
#include <utility>

namespace gridlark::server {

Account pgAccountOf(const pg::Result& r, int row) {
    return Account{r.integer(row, 0), r.text(row, 1), r.text(row, 2), r.text(row, 3), r.integer(row, 4)};
}

// Addresses and user names are matched as SQLite's LIKE does: ASCII letters in any case (lower()
// under "C" folds those only), other characters exactly.
const char* const kPgAccountFilter =
    " FROM users WHERE (lower(username) LIKE lower($1 COLLATE \"C\") ESCAPE '\\' "
    "OR lower(email) LIKE lower($1 COLLATE \"C\") ESCAPE '\\')";

// One statement per order, its words from this fixed list, never from the client. Addresses sort
// without regard to ASCII case, as their NOCASE column does in SQLite.
const std::string& pgAccountPageSql(AccountSort sort, bool descending) {
    static const std::map<std::pair<AccountSort, bool>, std::string> statements = [] {
        std::map<std::pair<AccountSort, bool>, std::string> made;
        const std::pair<AccountSort, const char*> orders[] = {{AccountSort::Id, "id"},
                                                              {AccountSort::Username, "username"},
                                                              {AccountSort::Email, "lower(email)"},
                                                              {AccountSort::Role, "role"},
                                                              {AccountSort::CreatedAt, "created_at"}};
        for (const auto& [key, order] : orders)
            for (const bool down : {false, true})
                made[{key, down}] = std::string("SELECT id, username, email, role, created_at") + kPgAccountFilter +
                                    " ORDER BY " + order + (down ? " DESC" : " ASC") + ", id LIMIT $2 OFFSET $3";
        return made;
    }();
    const auto found = statements.find({sort, descending});
    return found != statements.end() ? found->second : statements.at({AccountSort::Id, descending});
}

}  // namespace gridlark::server
