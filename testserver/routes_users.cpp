// User administration (administrators) and a user's own account.
#include "service.h"

#include <httplib.h>

namespace gridlark::server {

// Registers the HTTP handlers that list, create, change and delete accounts, and those with which
// a signed-in user changes their own password or removes their own account. Each handler checks
// its input first, ending early through fail() or failCode(), and only then touches the stored
// account. Listing, checks and account creation go through storage().direct(), while changes and
// deletions use storage().write() and need its commit(). Both delete routes share one lambda, so
// an account's spreadsheets go the same way whoever asks.
void checkNewPassword(const std::string& password);
void checkUsername(const std::string& username);

namespace {

// Absent text gives the fallback, and a number above max is lowered to it rather than refused: a
// size of 500 with max 200 becomes 200. There is no lower bound here, so a caller that can't take
// 0 must raise it itself.
std::int64_t pageNumber(const std::optional<std::string>& text, std::int64_t fallback, std::int64_t max) {
    if (!text) return fallback;
    if (!isDigits(*text)) fail(400, "page and size are numbers");
    return std::min<std::int64_t>(std::stoll(*text), max);
}

}  // namespace

void Service::addUserRoutes() {
    route("GET", "users", Auth::Admin, [this](Call& c) {
        const auto page = pageNumber(c.param("page"), 0, 1'000'000);
        // At least 1, because the page count below divides by size: size=0 is answered as size=1.
        const auto size = std::max<std::int64_t>(1, pageNumber(c.param("size"), 20, 200));
        // Sort keys are chosen from a fixed list: the client's words never reach the database.
        static const std::map<std::string, AccountSort> columns = {{"id", AccountSort::Id},
                                                                   {"username", AccountSort::Username},
                                                                   {"email", AccountSort::Email},
                                                                   {"role", AccountSort::Role},
                                                                   {"createdAt", AccountSort::CreatedAt}};
        const auto sortBy = c.param("sortBy").value_or("id");
        auto column = columns.find(sortBy);
        // The lookup result is dereferenced further down, so this relies on fail() not returning.
        if (column == columns.end()) fail(400, "unknown sort key");
        const auto direction = c.param("sortDirection").value_or("ASC");
        if (direction != "ASC" && direction != "DESC") fail(400, "sortDirection is ASC or DESC");
        const std::string filter = c.param("filter").value_or("");
        const auto tx = storage().direct();
        const auto total = tx->countAccounts(filter);
        ojson users = ojson::array();
        // The last argument is the number of accounts to skip, as pages count from 0: page 2 of
        // size 20 skips 40.
        for (const auto& account : tx->accountPage(filter, column->second, direction == "DESC", size, page * size))
            users.push_back(userJson(userOf(account)));
        // The page count rounds up: 41 accounts at size 20 give (41 + 19) / 20 = 3 pages, and none
        // give 0.
        c.send(200, ojson{{"users", users},
                          {"currentPage", page},
                          {"totalItems", total},
                          {"totalPages", (total + size - 1) / size}});
    });

    route("POST", "users", Auth::Admin, [this](Call& c) {
        const json body = c.body();
        const std::string username = textOf(body, "username"), email = textOf(body, "email"),
                          password = textOf(body, "password");
        checkUsername(username);
        if (email.find('@') == std::string::npos) fail(400, "not an e-mail address");
        checkNewPassword(password);
        const auto tx = storage().direct();
        if (tx->accountIdByUsername(username)) failCode("USERNAME_ALREADY_IN_USE");
        if (tx->accountIdByEmail(email)) failCode("EMAIL_ALREADY_IN_USE");
        // A new account gets the plain user role whatever the body says; raising it takes a PUT.
        // The tag handed to hashPassword() carries the administrator's id, not that of the new
        // account.
        const auto id = tx->addAccount(NewAccount{
            username, email, hashPassword(password, "#" + std::to_string(c.me().id)), "ROLE_USER", nowMicros()});
        c.send(200, userJson(*userById(*tx, id)));
    });

    // The digits-only pattern keeps this route apart from PUT users/password.
    route("PUT", R"(users/(\d+))", Auth::Admin, [this](Call& c) {
        const auto id = c.id(1);
        const json body = c.bodyOrEmpty();
        {
            // The block ends this read handle before the later checks and the write open their
            // own.
            const auto reads = storage().direct();
            if (!userById(*reads, id)) failCode("USER_NOT_FOUND");
        }
        // Each field is optional, and an empty one counts as absent: {"username": "", "role":
        // "ADMIN"} changes the role alone.
        const auto username = optTextOf(body, "username"), email = optTextOf(body, "email"),
                   password = optTextOf(body, "password"), role = optTextOf(body, "role");
        if (username && !username->empty()) {
            checkUsername(*username);
            // The account's own id goes along so that sending its present name again is no
            // conflict.
            if (storage().direct()->usernameTakenByOther(*username, id)) failCode("USERNAME_ALREADY_IN_USE");
        }
        if (email && !email->empty()) {
            if (email->find('@') == std::string::npos) fail(400, "not an e-mail address");
            if (storage().direct()->emailTakenByOther(*email, id)) failCode("EMAIL_ALREADY_IN_USE");
        }
        if (password && !password->empty()) checkNewPassword(*password);
        if (role && !role->empty() && *role != "USER" && *role != "ADMIN") fail(400, "role is USER or ADMIN");
        AccountChanges changes;
        if (username && !username->empty()) changes.username = *username;
        if (email && !email->empty()) changes.email = *email;
        // Hashed before the write begins: a hash (and its wait for a turn) never holds the writers up.
        if (password && !password->empty())
            changes.passwordHash = hashPassword(*password, "#" + std::to_string(c.me().id));
        // Clients name a role without the stored prefix: ADMIN is kept as ROLE_ADMIN.
        if (role && !role->empty()) changes.role = "ROLE_" + *role;
        const auto tx = storage().write();
        tx->changeAccount(id, changes);
        // A password set by an administrator ends the account's sessions, in the same commit as
        // the new hash, so neither takes effect without the other.
        if (changes.passwordHash) tx->deleteSessionsOf(id);
        tx->commit();
        c.send(200, userJson(*userById(*storage().direct(), id)));
    });

    // Removes an account; what it owns goes with it.
    auto removeAccount = [this](std::int64_t id) {
        // One write covers the spreadsheets and the account. The spreadsheets go first, while they
        // can still be found by their owner.
        const auto tx = storage().write();
        for (auto spreadsheet : tx->spreadsheetsOwnedBy(id)) deleteSpreadsheet(*tx, spreadsheet);
        tx->deleteAccount(id);
        tx->commit();
    };

    // The lambda is captured by copy: it is a local of addUserRoutes(), and a reference would
    // dangle once that returns.
    route("DELETE", R"(users/(\d+))", Auth::Admin, [this, removeAccount](Call& c) {
        const auto id = c.id(1);
        if (!userById(*storage().direct(), id)) failCode("USER_NOT_FOUND");
        if (id == c.me().id) fail(400, "administrators remove their own account from their profile");
        removeAccount(id);
        c.send(200, ojson{{"message", "User deleted"}});
    });

    route("PUT", "users/password", Auth::User, [this](Call& c) {
        const json body = c.body();
        const std::string current = textOf(body, "currentPassword"), next = textOf(body, "newPassword");
        const auto hash = storage().direct()->passwordHash(c.me().id);
        // A missing hash gets the same answer as a wrong password. This comes before the new
        // password's rules, so nothing is said about those until the current one is proven.
        if (!hash || !checkPassword(*hash, current, "#" + std::to_string(c.me().id)))
            failCode("INVALID_CURRENT_PASSWORD");
        checkNewPassword(next);
        AccountChanges changes;
        changes.passwordHash = hashPassword(next, "#" + std::to_string(c.me().id));
        // Begun only after both the check and the hashing, so that neither runs while the write is
        // held.
        const auto tx = storage().write();
        tx->changeAccount(c.me().id, changes);
        // Other sessions end; this one goes on.
        tx->deleteSessionsOf(c.me().id, c.tokenHash);
        tx->commit();
        c.send(200, ojson{{"message", "Password changed"}});
    });

    // The id comes from the session, never from the request, so a user can remove no account but
    // their own. Administrators may use this route too, which is where the refusal in the other
    // delete route sends them.
    route("DELETE", "users/me", Auth::User, [removeAccount](Call& c) {
        removeAccount(c.me().id);
        c.send(200, ojson{{"message", "Account deleted"}});
    });
}

}  // namespace gridlark::server
