/*
 * Keeps accounts, sessions, spreadsheet records, rights, saved versions, media records, staged
 * imports and settings in one SQLite file. SqliteStorage owns the connection and hands out
 * SqliteTx objects, which borrow it and run their statements on it, within a write transaction, a
 * read transaction or neither. A caller asks for the kind it needs, makes its calls, and ends a
 * write with commit(). The queries rely on the tables that migrate() creates, so it has to run
 * before they do. Event limits go to three Throttle members instead of the tables.
 */
#include "storage_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

namespace gridlark::server {

namespace {

// Reads the columns by position from the row the statement stands on. Every query passed here must
// select id, username, email, role and created_at in that order, and its step() must have returned
// true.
Account sqliteAccountOf(const Stmt& s) { return Account{s.integer(0), s.text(1), s.text(2), s.text(3), s.integer(4)}; }

// A placeholder can bind a value but not a column name, so the name has to be joined into the SQL
// text. A sort value without a case of its own falls back to id, which leaves the ORDER BY clause
// valid.
const char* sqliteSortColumn(AccountSort sort) {
    switch (sort) {
    case AccountSort::Username: return "username";
    case AccountSort::Email: return "email";
    case AccountSort::Role: return "role";
    case AccountSort::CreatedAt: return "created_at";
    default: return "id";
    }
}

// Shared by countAccounts and accountPage, so that the total and the pages are drawn from the same
// rows. ?1 appears twice, so one bound pattern tests both columns, and accountPage can go on with
// ?2 and ?3. The doubled backslash is a single one in SQL: put before % or _, it makes that
// character literal. The pattern %ann% matches the username joanna.
constexpr std::string_view kSqliteAccountFilter =
    " FROM users WHERE (username LIKE ?1 ESCAPE '\\' OR email LIKE ?1 ESCAPE '\\')";

// One request's statements on the shared connection, in a transaction of the kind asked for.
class SqliteTx final : public StorageTx {
public:
    // Direct opens no transaction here: unless the connection is already inside one, SQLite then
    // commits each statement on its own, and several calls do not succeed or fail together.
    enum class Kind { Write, Read, Direct };
    // The transaction starts with the object, on the shared connection. At most one of the two
    // optionals is filled, and for Direct both stay empty.
    SqliteTx(Db& db, Kind kind) : db_(db) {
        if (kind == Kind::Write)
            write_.emplace(db);
        else if (kind == Kind::Read)
            read_.emplace(db);
    }

    // Commits a write or ends a read. For Direct there is nothing to do, so callers can call this
    // whatever the kind.
    void commit() override {
        if (write_) write_->commit();
        read_.reset();
    }

    // ---- accounts ----
    std::optional<Account> account(std::int64_t userId) override {
        Stmt s = db_.prepare("SELECT id, username, email, role, created_at FROM users WHERE id = ?");
        // Parameters are counted from 1, while result columns are counted from 0.
        s.bind(1, userId);
        if (!s.step()) return std::nullopt;
        return sqliteAccountOf(s);
    }
    std::optional<std::int64_t> accountIdByEmail(const std::string& email) override {
        // The email column is declared COLLATE NOCASE, so this finds an address whose ASCII
        // letters differ only in case. The UNIQUE rule on the column compares in the same way.
        return db_.queryInt("SELECT id FROM users WHERE email = ?", email);
    }
    std::optional<std::int64_t> accountIdByUsername(const std::string& username) override {
        // Unlike email, username has no NOCASE, so Ann and ann are two different accounts.
        return db_.queryInt("SELECT id FROM users WHERE username = ?", username);
    }
    // The account given as except is left out, so that saving a profile with its name unchanged is
    // not reported as a clash with itself.
    bool usernameTakenByOther(const std::string& username, std::int64_t except) override {
        return db_.queryInt("SELECT id FROM users WHERE username = ? AND id <> ?", username, except).has_value();
    }
    bool emailTakenByOther(const std::string& email, std::int64_t except) override {
        return db_.queryInt("SELECT id FROM users WHERE email = ? AND id <> ?", email, except).has_value();
    }
    std::optional<SignInRecord> signInRecord(const std::string& name, bool byEmail) override {
        Stmt s = db_.prepare(byEmail ? "SELECT id, password_hash FROM users WHERE email = ?"
                                     : "SELECT id, password_hash FROM users WHERE username = ?");
        s.bindAll(name);
        if (!s.step()) return std::nullopt;
        // password_hash may be NULL. The account is then still reported as found, with an empty
        // hash, so that nullopt keeps meaning that no such account exists.
        return SignInRecord{s.integer(0), s.optText(1).value_or("")};
    }
    std::optional<std::string> passwordHash(std::int64_t userId) override {
        Stmt s = db_.prepare("SELECT password_hash FROM users WHERE id = ?");
        s.bind(1, userId);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    }
    // Accounts added here are stored as verified, although the column's own default is 0. A
    // username or email already in use breaks a UNIQUE rule and the insert fails.
    std::int64_t addAccount(const NewAccount& account) override {
        db_.run(
            "INSERT INTO users(username, email, password_hash, role, verified, created_at) VALUES (?, ?, ?, ?, 1, ?)",
            account.username, account.email, account.passwordHash, account.role, account.createdAt);
        // Must follow the insert directly: another insert on this connection would replace the id.
        return db_.lastId();
    }
    // Fields that are not set keep their stored value. Each set field is an UPDATE of its own, so
    // a change of email and role runs two statements; only a Write transaction makes them take
    // effect together.
    void changeAccount(std::int64_t userId, const AccountChanges& changes) override {
        if (changes.username) db_.run("UPDATE users SET username = ? WHERE id = ?", *changes.username, userId);
        if (changes.email) db_.run("UPDATE users SET email = ? WHERE id = ?", *changes.email, userId);
        if (changes.passwordHash)
            db_.run("UPDATE users SET password_hash = ? WHERE id = ?", *changes.passwordHash, userId);
        if (changes.role) db_.run("UPDATE users SET role = ? WHERE id = ?", *changes.role, userId);
    }
    // The account's sessions and permissions go with it through ON DELETE CASCADE. The owner
    // reference in spreadsheets has no such clause, so the delete fails while the account still
    // owns one; spreadsheetsOwnedBy lists those to delete or transfer first.
    void deleteAccount(std::int64_t userId) override { db_.run("DELETE FROM users WHERE id = ?", userId); }
    std::int64_t accountCount() override { return db_.queryInt("SELECT COUNT(*) FROM users").value_or(0); }
    std::int64_t countAccounts(const std::string& filter) override {
        return db_.queryInt("SELECT COUNT(*)" + std::string(kSqliteAccountFilter), likeContainsPattern(filter))
            .value_or(0);
    }
    std::vector<Account> accountPage(const std::string& filter, AccountSort sort, bool descending, std::int64_t limit,
                                     std::int64_t offset) override {
        // The order's words come from a fixed list: the SQL text never takes the client's.
        Stmt s = db_.prepare("SELECT id" + std::string(kSqliteAccountFilter) + " ORDER BY " + sqliteSortColumn(sort) +
                             (descending ? " DESC" : " ASC") + ", id LIMIT ?2 OFFSET ?3");
        s.bindAll(likeContainsPattern(filter), limit, offset);
        std::vector<std::int64_t> ids;
        while (s.step()) ids.push_back(s.integer(0));
        std::vector<Account> page;
        // The first statement settles only which ids are on the page and in what order; account()
        // then loads each of them in that order. An id whose row is gone by then is skipped, so
        // the page can be shorter than the limit.
        for (auto id : ids)
            if (auto found = account(id)) page.push_back(std::move(*found));
        return page;
    }
    // Only ownership counts here; spreadsheetsOf also includes those shared with the user.
    std::vector<std::int64_t> spreadsheetsOwnedBy(std::int64_t userId) override {
        std::vector<std::int64_t> owned;
        Stmt s = db_.prepare("SELECT id FROM spreadsheets WHERE owner_id = ?");
        s.bind(1, userId);
        while (s.step()) owned.push_back(s.integer(0));
        return owned;
    }

    // ---- sessions and account tokens ----
    std::optional<Account> sessionAccount(const std::string& tokenHash, std::int64_t now) override {
        // The session and its account in one statement.
        Stmt s = db_.prepare(
            "SELECT u.id, u.username, u.email, u.role, u.created_at FROM sessions s JOIN users u ON u.id = s.user_id "
            "WHERE s.token_hash = ? AND s.expires_at > ?");
        // The comparison is strict: a session with expires_at 1000 is accepted when now is 999 and
        // refused when it is 1000.
        s.bindAll(tokenHash, now);
        if (!s.step()) return std::nullopt;
        return sqliteAccountOf(s);
    }
    void addSession(const std::string& tokenHash, std::int64_t userId, std::int64_t expiresAt,
                    std::int64_t now) override {
        // Removes the ended sessions of all users, so the table is trimmed whenever somebody signs
        // in. The test is the exact opposite of the one in sessionAccount, so no session that
        // would still be accepted is deleted.
        db_.run("DELETE FROM sessions WHERE expires_at <= ?", now);
        db_.run("INSERT INTO sessions(token_hash, user_id, expires_at) VALUES (?, ?, ?)", tokenHash, userId, expiresAt);
    }
    void deleteSession(const std::string& tokenHash) override {
        db_.run("DELETE FROM sessions WHERE token_hash = ?", tokenHash);
    }
    // With a token hash to keep, the user's other sessions end and that one goes on; without one,
    // all of them end.
    void deleteSessionsOf(std::int64_t userId, const std::optional<std::string>& keepTokenHash) override {
        if (keepTokenHash)
            db_.run("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?", userId, *keepTokenHash);
        else
            db_.run("DELETE FROM sessions WHERE user_id = ?", userId);
    }
    void addAccountToken(const std::string& tokenHash, const std::string& kind, const std::string& email,
                         std::int64_t expiresAt) override {
        db_.run("INSERT INTO account_tokens(token_hash, kind, email, expires_at) VALUES (?, ?, ?, ?)", tokenHash, kind,
                email, expiresAt);
    }
    // The kind must match too, so a token issued for one purpose is not found when asked for under
    // another. Expiry and the used mark are handed back and not tested here: the caller has to
    // check both.
    std::optional<AccountToken> accountToken(const std::string& tokenHash, const std::string& kind) override {
        Stmt s = db_.prepare("SELECT email, expires_at, used FROM account_tokens WHERE token_hash = ? AND kind = ?");
        s.bindAll(tokenHash, kind);
        if (!s.step()) return std::nullopt;
        return AccountToken{s.text(0), s.integer(1), s.integer(2) != 0};
    }
    // The row is kept, so a later lookup can tell a used token from an unknown one.
    void markAccountTokenUsed(const std::string& tokenHash) override {
        db_.run("UPDATE account_tokens SET used = 1 WHERE token_hash = ?", tokenHash);
    }

    // ---- spreadsheets ----
    std::optional<Access> accessOf(std::int64_t spreadsheetId, std::int64_t userId) override {
        // Decided in a fixed order: owner, then stored right, then the public flag. nullopt means
        // that the spreadsheet does not exist, while Access::None means that it does but is closed
        // to this user.
        Stmt s = db_.prepare("SELECT owner_id, is_public FROM spreadsheets WHERE id = ?");
        s.bind(1, spreadsheetId);
        if (!s.step()) return std::nullopt;
        if (s.integer(0) == userId) return Access::Owner;
        Stmt p = db_.prepare("SELECT type FROM permissions WHERE spreadsheet_id = ? AND user_id = ?");
        p.bindAll(spreadsheetId, userId);
        // A stored right comes before the public flag: a member of a public spreadsheet gets the
        // right in the permissions row, and Public is only for users without one. The first
        // statement still stands on its row, so is_public can be read from it afterwards.
        if (p.step()) return storedRightOf(p.text(0));
        return s.integer(1) ? Access::Public : Access::None;
    }
    bool spreadsheetExists(std::int64_t spreadsheetId) override {
        return db_.queryInt("SELECT id FROM spreadsheets WHERE id = ?", spreadsheetId).has_value();
    }
    std::optional<SpreadsheetRecord> spreadsheet(std::int64_t spreadsheetId) override {
        Stmt s = db_.prepare(
            "SELECT s.id, s.name, s.description, s.language, u.username, u.email, s.created_at, s.updated_at, "
            "s.is_public, "
            "s.app_version, s.owner_id FROM spreadsheets s JOIN users u ON u.id = s.owner_id WHERE s.id = ?");
        s.bind(1, spreadsheetId);
        if (!s.step()) return std::nullopt;
        // The numbers below follow the select list above. A column added in the middle of that
        // list shifts all those after it, so add new ones at the end.
        SpreadsheetRecord r;
        r.id = s.integer(0);
        r.name = s.text(1);
        r.description = s.optText(2);
        r.language = s.optText(3);
        r.ownerUsername = s.text(4);
        r.ownerEmail = s.text(5);
        r.createdAt = s.integer(6);
        r.updatedAt = s.integer(7);
        r.isPublic = s.integer(8) != 0;
        r.appVersion = s.optText(9);
        r.ownerId = s.integer(10);
        return r;
    }
    std::optional<std::int64_t> ownerOf(std::int64_t spreadsheetId) override {
        return db_.queryInt("SELECT owner_id FROM spreadsheets WHERE id = ?", spreadsheetId);
    }
    std::optional<std::string> appVersionOf(std::int64_t spreadsheetId) override {
        Stmt s = db_.prepare("SELECT app_version FROM spreadsheets WHERE id = ?");
        s.bind(1, spreadsheetId);
        // nullopt covers two cases that look the same to the caller: no such spreadsheet, and one
        // with no version stored.
        return s.step() ? s.optText(0) : std::nullopt;
    }
    std::vector<SpreadsheetName> spreadsheetsOf(std::int64_t userId) override {
        // Both conditions sit in one WHERE clause, so a spreadsheet is listed once even if the
        // user owns it and also has a permissions row. Being public is not enough to be listed
        // here.
        Stmt s = db_.prepare(
            "SELECT id, name FROM spreadsheets WHERE owner_id = ? OR id IN (SELECT spreadsheet_id FROM permissions "
            "WHERE user_id = ?) "
            "ORDER BY id");
        s.bindAll(userId, userId);
        std::vector<SpreadsheetName> list;
        while (s.step()) list.push_back({s.integer(0), s.text(1)});
        return list;
    }
    std::vector<SpreadsheetName> publicSpreadsheets() override {
        Stmt s = db_.prepare("SELECT id, name FROM spreadsheets WHERE is_public = 1 ORDER BY id");
        std::vector<SpreadsheetName> list;
        while (s.step()) list.push_back({s.integer(0), s.text(1)});
        return list;
    }
    // The one revision fills both created_at and updated_at. is_public is not given, so a new
    // spreadsheet starts private by the column's default.
    std::int64_t addSpreadsheet(const NewSpreadsheet& n) override {
        db_.run(
            "INSERT INTO spreadsheets(name, description, language, owner_id, created_at, updated_at, app_version) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            n.name, n.description, n.language, n.ownerId, n.revision, n.revision, n.appVersion);
        return db_.lastId();
    }
    void renameSpreadsheet(std::int64_t spreadsheetId, const std::string& name,
                           const std::optional<std::string>& description, const std::optional<std::string>& language,
                           std::int64_t revision) override {
        // COALESCE keeps the stored value when the parameter is NULL, so an unset description or
        // language stays as it was. An empty string is not NULL and does replace it. The name is
        // replaced in every case.
        db_.run(
            "UPDATE spreadsheets SET name = ?, description = COALESCE(?, description), language = COALESCE(?, "
            "language), "
            "updated_at = ? WHERE id = ?",
            name, description, language, revision, spreadsheetId);
    }
    void transferSpreadsheet(std::int64_t spreadsheetId, std::int64_t newOwnerId) override {
        // Read before the UPDATE, which overwrites it; afterwards the former owner could no longer
        // be found.
        const auto previous = ownerOf(spreadsheetId);
        db_.run("UPDATE spreadsheets SET owner_id = ? WHERE id = ?", newOwnerId, spreadsheetId);
        // The new owner may have been a member until now. Their old row has to go, or members()
        // would list the owner among the people it is shared with.
        db_.run("DELETE FROM permissions WHERE spreadsheet_id = ? AND user_id = ?", spreadsheetId, newOwnerId);
        // The former owner keeps access as an administrator. Moving a spreadsheet from user 3 to
        // user 8 sets owner_id to 8, deletes the row of 8 and stores Admin for 3. No row is
        // written when the owner stays the same or the spreadsheet does not exist.
        if (previous && *previous != newOwnerId) setRight(spreadsheetId, *previous, Access::Admin);
    }
    // Without a revision updated_at is left alone, so the switch does not show as a change of the
    // spreadsheet.
    void setPublic(std::int64_t spreadsheetId, bool isPublic, std::optional<std::int64_t> revision) override {
        if (revision)
            db_.run("UPDATE spreadsheets SET is_public = ?, updated_at = ? WHERE id = ?", std::int64_t(isPublic),
                    *revision, spreadsheetId);
        else
            db_.run("UPDATE spreadsheets SET is_public = ? WHERE id = ?", std::int64_t(isPublic), spreadsheetId);
    }
    // updated_at holds a revision, and newestRevision() takes its maximum from this column.
    // Storing a lower number than before could lower that maximum.
    void touchSpreadsheet(std::int64_t spreadsheetId, std::int64_t revision) override {
        db_.run("UPDATE spreadsheets SET updated_at = ? WHERE id = ?", revision, spreadsheetId);
    }
    void setAppVersion(std::int64_t spreadsheetId, const std::string& appVersion) override {
        db_.run("UPDATE spreadsheets SET app_version = ? WHERE id = ?", appVersion, spreadsheetId);
    }
    // Cascades remove its sheets with their rows and changes, its versions, its permissions and
    // its media links. Rows of media stay, because the link refers to the medium and not the other
    // way round. Callers that need the media ids have to read mediaOf() first.
    void deleteSpreadsheet(std::int64_t spreadsheetId) override {
        db_.run("DELETE FROM spreadsheets WHERE id = ?", spreadsheetId);
    }

    // ---- rights ----
    std::vector<Member> members(std::int64_t spreadsheetId) override {
        // Lists holders of a permissions row, so the owner does not appear by virtue of owning.
        Stmt s = db_.prepare(
            "SELECT u.id, u.username, u.email, p.type FROM permissions p JOIN users u ON u.id = p.user_id "
            "WHERE p.spreadsheet_id = ? ORDER BY u.username");
        s.bind(1, spreadsheetId);
        std::vector<Member> list;
        while (s.step()) list.push_back({s.integer(0), s.text(1), s.text(2), storedRightOf(s.text(3))});
        return list;
    }
    // The primary key is the pair of spreadsheet and user, so REPLACE turns a second grant into a
    // change of the first: a user has at most one right per spreadsheet.
    void setRight(std::int64_t spreadsheetId, std::int64_t userId, Access right) override {
        db_.run("INSERT OR REPLACE INTO permissions(spreadsheet_id, user_id, type) VALUES (?, ?, ?)", spreadsheetId,
                userId, storedRightText(right));
    }
    void removeRight(std::int64_t spreadsheetId, std::int64_t userId) override {
        db_.run("DELETE FROM permissions WHERE spreadsheet_id = ? AND user_id = ?", spreadsheetId, userId);
    }
    void copyRights(std::int64_t from, std::int64_t to, std::int64_t exceptUserId) override {
        // Rights that the target already has win, since IGNORE skips rows whose key exists. If the
        // source has users 4, 5 and 6 and 5 is excepted, 4 and 6 are copied. Excepting the
        // target's owner keeps them out of its member list.
        db_.run(
            "INSERT OR IGNORE INTO permissions(spreadsheet_id, user_id, type) SELECT ?, user_id, type FROM permissions "
            "WHERE spreadsheet_id = ? AND user_id <> ?",
            to, from, exceptUserId);
    }

    // ---- versions ----
    std::int64_t addVersion(std::int64_t spreadsheetId, const std::optional<std::string>& name, std::int64_t createdAt,
                            std::int64_t sheetCount, const std::string& data) override {
        db_.run("INSERT INTO versions(spreadsheet_id, name, created_at, sheet_count, data) VALUES (?, ?, ?, ?, ?)",
                spreadsheetId, name, createdAt, sheetCount, data);
        return db_.lastId();
    }
    std::optional<VersionRecord> version(std::int64_t versionId) override {
        // Leaves out the data column, so that showing or listing versions does not load their
        // contents; versionData fetches those. The lookup is by version id alone and does not
        // check which spreadsheet it belongs to.
        Stmt s = db_.prepare("SELECT id, name, created_at, sheet_count FROM versions WHERE id = ?");
        s.bind(1, versionId);
        if (!s.step()) return std::nullopt;
        return VersionRecord{s.integer(0), s.optText(1), s.integer(2), s.integer(3)};
    }
    std::vector<VersionRecord> versionsOf(std::int64_t spreadsheetId) override {
        std::vector<std::int64_t> ids;
        // Higher ids were added later, so this puts the newest version first.
        Stmt s = db_.prepare("SELECT id FROM versions WHERE spreadsheet_id = ? ORDER BY id DESC");
        s.bind(1, spreadsheetId);
        while (s.step()) ids.push_back(s.integer(0));
        std::vector<VersionRecord> list;
        for (auto id : ids)
            if (auto found = version(id)) list.push_back(std::move(*found));
        return list;
    }
    std::optional<std::string> versionData(std::int64_t spreadsheetId, std::int64_t versionId) override {
        // Both ids have to match: a version id that belongs to another spreadsheet finds nothing.
        // deleteVersion keeps the same rule.
        Stmt s = db_.prepare("SELECT data FROM versions WHERE id = ? AND spreadsheet_id = ?");
        s.bindAll(versionId, spreadsheetId);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    }
    bool deleteVersion(std::int64_t spreadsheetId, std::int64_t versionId) override {
        db_.run("DELETE FROM versions WHERE id = ? AND spreadsheet_id = ?", versionId, spreadsheetId);
        // The row count of the DELETE just run, so it must be read before any other statement.
        // False means that no version matched both ids.
        return db_.changes() != 0;
    }

    // ---- media records ----
    std::int64_t addMedia(std::int64_t spreadsheetId, std::int64_t fileSize, std::int64_t uploadedAt,
                          bool thumbnail) override {
        db_.run("INSERT INTO media(file_size, uploaded_at, thumbnail) VALUES (?, ?, ?)", fileSize, uploadedAt,
                std::int64_t(thumbnail));
        // Kept in a variable because the insert into media_links changes the connection's last id.
        // The medium goes in first, as the link refers to it.
        const auto id = db_.lastId();
        db_.run("INSERT INTO media_links(spreadsheet_id, media_id) VALUES (?, ?)", spreadsheetId, id);
        return id;
    }
    std::optional<MediaRecord> media(std::int64_t spreadsheetId, std::int64_t mediaId) override {
        // A medium is reached only through its link to this spreadsheet, so a valid media id asked
        // for under another one gives nullopt. After copyMediaLinks one medium can be linked to
        // several.
        Stmt s = db_.prepare(
            "SELECT m.id, m.file_size, m.uploaded_at, m.thumbnail FROM media m JOIN media_links l ON l.media_id = m.id "
            "WHERE m.id = ? AND l.spreadsheet_id = ?");
        s.bindAll(mediaId, spreadsheetId);
        if (!s.step()) return std::nullopt;
        return MediaRecord{s.integer(0), s.integer(1), s.integer(2), s.integer(3) != 0};
    }
    bool mediaLinked(std::int64_t spreadsheetId, std::int64_t mediaId) override {
        return db_
            .queryInt("SELECT media_id FROM media_links WHERE spreadsheet_id = ? AND media_id = ?", spreadsheetId,
                      mediaId)
            .has_value();
    }
    std::vector<std::int64_t> mediaOf(std::int64_t spreadsheetId) override {
        std::vector<std::int64_t> ids;
        Stmt s = db_.prepare("SELECT media_id FROM media_links WHERE spreadsheet_id = ? ORDER BY media_id");
        s.bind(1, spreadsheetId);
        while (s.step()) ids.push_back(s.integer(0));
        return ids;
    }
    std::vector<std::int64_t> allMedia() override {
        std::vector<std::int64_t> ids;
        // Reads the media table itself, so records that no spreadsheet links to are included.
        for (Stmt s = db_.prepare("SELECT id FROM media"); s.step();) ids.push_back(s.integer(0));
        return ids;
    }
    void copyMediaLinks(std::int64_t from, std::int64_t to) override {
        // Copies only the links: both spreadsheets then share the same media records. There is no
        // IGNORE here, so a target that already has one of these links breaks the primary key and
        // the statement fails. Use it on a target without them, such as a new copy.
        db_.run(
            "INSERT INTO media_links(spreadsheet_id, media_id) SELECT ?, media_id FROM media_links WHERE "
            "spreadsheet_id = ?",
            to, from);
    }

    // ---- staged imports ----
    void addStaging(const NewStaging& n) override {
        db_.run("INSERT INTO staging(token_hash, sheet_id, user_id, expires_at, folder) VALUES (?, ?, ?, ?, ?)",
                n.tokenHash, n.sheetId, n.userId, n.expiresAt, n.folder);
    }
    std::optional<std::string> stagingFolder(const std::string& tokenHash, std::int64_t sheetId,
                                             std::int64_t userId) override {
        // The token counts only together with the sheet and the user it was stored for.
        Stmt s = db_.prepare("SELECT folder FROM staging WHERE token_hash = ? AND sheet_id = ? AND user_id = ?");
        s.bindAll(tokenHash, sheetId, userId);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    }
    void deleteStaging(const std::string& tokenHash) override {
        db_.run("DELETE FROM staging WHERE token_hash = ?", tokenHash);
    }
    std::vector<std::string> expiredStaging(std::int64_t now) override {
        std::vector<std::string> folders;
        // Call this before deleteExpiredStaging and with the same now. The folder names exist only
        // in these rows, and a later time could delete rows whose folders were never returned.
        Stmt s = db_.prepare("SELECT folder FROM staging WHERE expires_at <= ?");
        s.bind(1, now);
        while (s.step()) folders.push_back(s.text(0));
        return folders;
    }
    void deleteExpiredStaging(std::int64_t now) override { db_.run("DELETE FROM staging WHERE expires_at <= ?", now); }

    // ---- revisions ----
    // One process owns the file: its clock starts above every stored revision.
    std::int64_t revisionFrom(std::int64_t candidate) override { return candidate; }

    // ---- settings ----
    std::optional<std::string> setting(const std::string& key) override {
        Stmt s = db_.prepare("SELECT value FROM settings WHERE key = ?");
        s.bind(1, key);
        if (!s.step()) return std::nullopt;
        // nullopt stands for a missing key as well as for a stored NULL; hasSetting tells the two
        // apart.
        return s.optText(0);
    }
    bool hasSetting(const std::string& key) override {
        return db_.queryInt("SELECT COUNT(*) FROM settings WHERE key = ?", key).value_or(0) > 0;
    }
    // A plain INSERT, so an existing key is never overwritten: the statement fails instead.
    void addSetting(const std::string& key, const std::string& value) override {
        db_.run("INSERT INTO settings(key, value) VALUES (?, ?)", key, value);
    }

private:
    Db& db_;
    std::optional<Transaction> write_;
    std::optional<ReadTogether> read_;
};

// The values are passed by position, so their order has to follow the fields of
// Throttle::Settings.
Throttle::Settings sqliteThrottleSettings(const LimitRule& rule) {
    return Throttle::Settings{rule.limit, rule.window, rule.firstHold, rule.maxHold};
}

}  // namespace

SqliteStorage::SqliteStorage(const std::filesystem::path& file, const LimitRules& rules)
    : signInOfAccount_(sqliteThrottleSettings(rules.signInOfAccount)),
      signInOfAddress_(sqliteThrottleSettings(rules.signInOfAddress)),
      accountMails_(sqliteThrottleSettings(rules.accountMails)) {
    db_ = std::make_unique<Db>(file.string());
    // With a write-ahead log, readers go on seeing the last committed state while a writer works.
    // The mode is stored in the file, whereas the settings below hold for this connection only and
    // are needed at each opening.
    db_->exec("PRAGMA journal_mode=WAL");
    // In WAL mode FULL syncs the log at every commit, so a committed change outlasts a loss of
    // power, at the price of one sync per commit.
    db_->exec("PRAGMA synchronous=FULL");
    // SQLite may leave foreign keys unenforced unless a connection turns them on. The delete
    // methods depend on this: without it the cascades would do nothing and dependent rows would
    // stay behind.
    db_->exec("PRAGMA foreign_keys=ON");
    // The sheets' rows are in memory already (sheet_store.h): the database's pages are read for
    // writes, which reach few of them, and the system's file cache keeps them close. A small cache
    // of its own, so that what the service holds is its rows and not as much again in pages: a
    // large one grew by its size with the first large write, whatever the write.
    db_->exec("PRAGMA cache_size=-2048");
    // After a checkpoint the log file shrinks back instead of keeping its largest size.
    db_->exec("PRAGMA journal_size_limit=16777216");
    // Created last, once the connection is open and the log mode is set.
    checkpointer_ = std::make_unique<WalCheckpointer>(*db_, file.string());
}

// The checkpointer's thread and connection end before the connection it watches.
SqliteStorage::~SqliteStorage() { checkpointer_.reset(); }

// The caller owns the returned object, but it only borrows the connection, so it must be destroyed
// before this storage is.
std::unique_ptr<StorageTx> SqliteStorage::write() { return std::make_unique<SqliteTx>(*db_, SqliteTx::Kind::Write); }
std::unique_ptr<StorageTx> SqliteStorage::read() { return std::make_unique<SqliteTx>(*db_, SqliteTx::Kind::Read); }
std::unique_ptr<StorageTx> SqliteStorage::direct() { return std::make_unique<SqliteTx>(*db_, SqliteTx::Kind::Direct); }

void SqliteStorage::migrate() {
    // The file's user_version is the number of steps already applied, and so the index of the next
    // one. A new file starts at 0, runs both steps and ends at 2; a file at 1 runs only the
    // second. New steps go at the end: editing or reordering applied ones would not reach existing
    // files.
    static const std::vector<std::string> steps = {
        R"(CREATE TABLE users(
              id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, email TEXT NOT NULL UNIQUE COLLATE NOCASE,
              password_hash TEXT, role TEXT NOT NULL DEFAULT 'ROLE_USER', verified INTEGER NOT NULL DEFAULT 0,
              created_at INTEGER NOT NULL);
           CREATE TABLE sessions(token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
              expires_at INTEGER NOT NULL);
           CREATE TABLE account_tokens(token_hash TEXT PRIMARY KEY, kind TEXT NOT NULL, email TEXT NOT NULL,
              expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
           CREATE TABLE spreadsheets(id INTEGER PRIMARY KEY, name TEXT NOT NULL, description TEXT, language TEXT,
              owner_id INTEGER NOT NULL REFERENCES users(id), created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
              is_public INTEGER NOT NULL DEFAULT 0, app_version TEXT);
           CREATE TABLE sheets(id INTEGER PRIMARY KEY, spreadsheet_id INTEGER NOT NULL REFERENCES spreadsheets(id) ON DELETE CASCADE,
              name TEXT NOT NULL, order_index INTEGER NOT NULL, updated_at INTEGER NOT NULL,
              version INTEGER NOT NULL DEFAULT 0, min_version INTEGER NOT NULL DEFAULT 0, log_count INTEGER NOT NULL DEFAULT 0,
              UNIQUE(spreadsheet_id, name));
           CREATE TABLE rows(id INTEGER PRIMARY KEY, sheet_id INTEGER NOT NULL REFERENCES sheets(id) ON DELETE CASCADE,
              ord REAL NOT NULL, cells TEXT NOT NULL);
           CREATE INDEX rows_by_sheet ON rows(sheet_id, ord);
           CREATE TABLE changes(id INTEGER PRIMARY KEY, sheet_id INTEGER NOT NULL REFERENCES sheets(id) ON DELETE CASCADE,
              version INTEGER NOT NULL, data TEXT NOT NULL);
           CREATE INDEX changes_by_sheet ON changes(sheet_id, version);
           CREATE TABLE versions(id INTEGER PRIMARY KEY, spreadsheet_id INTEGER NOT NULL REFERENCES spreadsheets(id) ON DELETE CASCADE,
              name TEXT, created_at INTEGER NOT NULL, sheet_count INTEGER NOT NULL, data TEXT NOT NULL);
           CREATE TABLE permissions(spreadsheet_id INTEGER NOT NULL REFERENCES spreadsheets(id) ON DELETE CASCADE,
              user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, type TEXT NOT NULL,
              PRIMARY KEY(spreadsheet_id, user_id));
           CREATE TABLE media(id INTEGER PRIMARY KEY, file_size INTEGER NOT NULL, uploaded_at INTEGER NOT NULL,
              thumbnail INTEGER NOT NULL DEFAULT 0);
           CREATE TABLE media_links(spreadsheet_id INTEGER NOT NULL REFERENCES spreadsheets(id) ON DELETE CASCADE,
              media_id INTEGER NOT NULL REFERENCES media(id) ON DELETE CASCADE, PRIMARY KEY(spreadsheet_id, media_id));
           CREATE TABLE staging(token_hash TEXT PRIMARY KEY, sheet_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
              expires_at INTEGER NOT NULL, folder TEXT NOT NULL);
           CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);
           INSERT INTO settings(key, value) VALUES ('dataDuration', '10'), ('syncDuration', '10');)",
        // The change log is trimmed by size and age, oldest versions first.
        R"(ALTER TABLE changes ADD COLUMN change_count INTEGER NOT NULL DEFAULT 0;
           ALTER TABLE changes ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
           UPDATE changes SET change_count = json_array_length(data),
              created_at = (SELECT updated_at FROM sheets WHERE sheets.id = changes.sheet_id);)",
    };
    const int current = schemaVersion();
    for (int step = current; step < int(steps.size()); ++step) {
        // Each step commits together with its new version number. If one fails, the file stays at
        // the last complete step and the next start resumes there. Foreign keys cannot be switched
        // off inside a transaction, so a step that drops a referenced table would also set off its
        // cascades.
        Transaction tx(*db_);
        db_->exec(steps[std::size_t(step)]);
        db_->exec("PRAGMA user_version = " + std::to_string(step + 1));
        tx.commit();
    }
}

// SQLite reports 0 for a file where the number was never set, which is what makes migrate() begin
// with the first step.
int SqliteStorage::schemaVersion() { return int(db_->queryInt("PRAGMA user_version").value_or(0)); }

bool SqliteStorage::healthy() {
    try {
        // Counting the schema's entries makes SQLite read the database, yet needs none of the
        // tables, so it also works before migrate(). A DbError becomes false; other exceptions
        // pass through.
        return db_->queryInt("SELECT COUNT(*) FROM sqlite_master").has_value();
    } catch (const DbError&) {
        return false;
    }
}

// Sheets and spreadsheets each store revisions, so the larger maximum counts: 120 and 150 give
// 150. With both tables empty the result is 0.
std::int64_t SqliteStorage::newestRevision() {
    return std::max(db_->queryInt("SELECT MAX(updated_at) FROM sheets").value_or(0),
                    db_->queryInt("SELECT MAX(updated_at) FROM spreadsheets").value_or(0));
}

// Two numbers are needed because each misses half of the writes: data_version moves when another
// connection commits, total_changes when this one changes rows. Compare marks for equality only,
// and only those taken from the same connection.
std::optional<std::pair<std::int64_t, std::int64_t>> SqliteStorage::writeMark() {
    return std::make_pair(db_->queryInt("PRAGMA data_version").value_or(0),
                          std::int64_t(sqlite3_total_changes64(db_->handle())));
}

// Returns a reference to the member, so that counts carry over from one call to the next. Any
// limit without a case of its own is counted with the account mails.
Throttle& SqliteStorage::throttle(Limit limit) {
    switch (limit) {
    case Limit::SignInOfAccount: return signInOfAccount_;
    case Limit::SignInOfAddress: return signInOfAddress_;
    default: return accountMails_;
    }
}

// These three calls reach the same counter only if given the same limit and the same key; one key
// under two limits is counted separately.
std::int64_t SqliteStorage::heldFor(Limit limit, const std::string& key) { return throttle(limit).heldFor(key); }
std::int64_t SqliteStorage::countEvent(Limit limit, const std::string& key) { return throttle(limit).count(key); }
void SqliteStorage::clearEvents(Limit limit, const std::string& key) { throttle(limit).clear(key); }

}  // namespace gridlark::server
