// User administration (administrators) and a user's own account.
#include "service.h"

#include <httplib.h>

namespace gridlark::server {

void checkNewPassword(const std::string& password);
void checkUsername(const std::string& username);

namespace {

std::int64_t pageNumber(const std::optional<std::string>& text, std::int64_t fallback, std::int64_t max) {
    if (!text) return fallback;
    if (!isDigits(*text)) fail(400, "page and size are numbers");
    return std::min<std::int64_t>(std::stoll(*text), max);
}

}  // namespace

void Service::addUserRoutes() {
    route("GET", "users", Auth::Admin, [this](Call& c) {
        const auto page = pageNumber(c.param("page"), 0, 1'000'000);
        const auto size = std::max<std::int64_t>(1, pageNumber(c.param("size"), 20, 200));
        // Sort keys are chosen from a fixed list: the SQL text never takes the client's words.
        static const std::map<std::string, std::string> columns = {
            {"id", "id"}, {"username", "username"}, {"email", "email"}, {"role", "role"}, {"createdAt", "created_at"}};
        const auto sortBy = c.param("sortBy").value_or("id");
        auto column = columns.find(sortBy);
        if (column == columns.end()) fail(400, "unknown sort key");
        const auto direction = c.param("sortDirection").value_or("ASC");
        if (direction != "ASC" && direction != "DESC") fail(400, "sortDirection is ASC or DESC");
        std::string filter = "%";
        for (char ch : c.param("filter").value_or("")) {
            if (ch == '%' || ch == '_' || ch == '\\') filter += '\\';
            filter += ch;
        }
        filter += "%";
        const std::string where = " FROM users WHERE (username LIKE ?1 ESCAPE '\\' OR email LIKE ?1 ESCAPE '\\')";
        const auto total = db().queryInt("SELECT COUNT(*)" + where, filter).value_or(0);
        Stmt s = db().prepare("SELECT id" + where + " ORDER BY " + column->second + " " + direction + ", id LIMIT ?2 OFFSET ?3");
        s.bindAll(filter, size, page * size);
        std::vector<std::int64_t> ids;
        while (s.step()) ids.push_back(s.integer(0));
        ojson users = ojson::array();
        for (auto id : ids) users.push_back(userJson(*userById(id)));
        c.send(200, ojson{{"users", users}, {"currentPage", page}, {"totalItems", total}, {"totalPages", (total + size - 1) / size}});
    });

    route("POST", "users", Auth::Admin, [this](Call& c) {
        const json body = c.body();
        const std::string username = textOf(body, "username"), email = textOf(body, "email"), password = textOf(body, "password");
        checkUsername(username);
        if (email.find('@') == std::string::npos) fail(400, "not an e-mail address");
        checkNewPassword(password);
        if (db().queryInt("SELECT id FROM users WHERE username = ?", username)) failCode("USERNAME_ALREADY_IN_USE");
        if (db().queryInt("SELECT id FROM users WHERE email = ?", email)) failCode("EMAIL_ALREADY_IN_USE");
        db().run("INSERT INTO users(username, email, password_hash, role, verified, created_at) VALUES (?, ?, ?, 'ROLE_USER', 1, ?)",
                 username, email, hashPassword(password), nowMicros());
        c.send(200, userJson(*userById(db().lastId())));
    });

    route("PUT", R"(users/(\d+))", Auth::Admin, [this](Call& c) {
        const auto id = c.id(1);
        const json body = c.bodyOrEmpty();
        if (!userById(id)) failCode("USER_NOT_FOUND");
        const auto username = optTextOf(body, "username"), email = optTextOf(body, "email"),
                   password = optTextOf(body, "password"), role = optTextOf(body, "role");
        if (username && !username->empty()) {
            checkUsername(*username);
            if (db().queryInt("SELECT id FROM users WHERE username = ? AND id <> ?", *username, id)) failCode("USERNAME_ALREADY_IN_USE");
        }
        if (email && !email->empty()) {
            if (email->find('@') == std::string::npos) fail(400, "not an e-mail address");
            if (db().queryInt("SELECT id FROM users WHERE email = ? AND id <> ?", *email, id)) failCode("EMAIL_ALREADY_IN_USE");
        }
        if (password && !password->empty()) checkNewPassword(*password);
        if (role && !role->empty() && *role != "USER" && *role != "ADMIN") fail(400, "role is USER or ADMIN");
        Transaction tx(db());
        if (username && !username->empty()) db().run("UPDATE users SET username = ? WHERE id = ?", *username, id);
        if (email && !email->empty()) db().run("UPDATE users SET email = ? WHERE id = ?", *email, id);
        if (password && !password->empty()) {
            db().run("UPDATE users SET password_hash = ? WHERE id = ?", hashPassword(*password), id);
            db().run("DELETE FROM sessions WHERE user_id = ?", id);
        }
        if (role && !role->empty()) db().run("UPDATE users SET role = ? WHERE id = ?", "ROLE_" + *role, id);
        tx.commit();
        c.send(200, userJson(*userById(id)));
    });

    // Removes an account; what it owns goes with it.
    auto removeAccount = [this](std::int64_t id) {
        Transaction tx(db());
        std::vector<std::int64_t> owned;
        Stmt s = db().prepare("SELECT id FROM spreadsheets WHERE owner_id = ?");
        s.bind(1, id);
        while (s.step()) owned.push_back(s.integer(0));
        for (auto spreadsheet : owned) deleteSpreadsheet(spreadsheet);
        db().run("DELETE FROM users WHERE id = ?", id);
        tx.commit();
    };

    route("DELETE", R"(users/(\d+))", Auth::Admin, [this, removeAccount](Call& c) {
        const auto id = c.id(1);
        if (!userById(id)) failCode("USER_NOT_FOUND");
        if (id == c.me().id) fail(400, "administrators remove their own account from their profile");
        removeAccount(id);
        c.send(200, ojson{{"message", "User deleted"}});
    });

    route("PUT", "users/password", Auth::User, [this](Call& c) {
        const json body = c.body();
        const std::string current = textOf(body, "currentPassword"), next = textOf(body, "newPassword");
        Stmt s = db().prepare("SELECT password_hash FROM users WHERE id = ?");
        s.bind(1, c.me().id);
        if (!s.step() || !checkPassword(s.text(0), current)) failCode("INVALID_CURRENT_PASSWORD");
        checkNewPassword(next);
        Transaction tx(db());
        db().run("UPDATE users SET password_hash = ? WHERE id = ?", hashPassword(next), c.me().id);
        // Other sessions end; this one goes on.
        db().run("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?", c.me().id, c.tokenHash);
        tx.commit();
        c.send(200, ojson{{"message", "Password changed"}});
    });

    route("DELETE", "users/me", Auth::User, [removeAccount](Call& c) {
        removeAccount(c.me().id);
        c.send(200, ojson{{"message", "Account deleted"}});
    });
}

}  // namespace gridlark::server
