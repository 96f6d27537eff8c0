/*
 * Turns the transaction calls on accounts, spreadsheets, rights, versions, media, staged imports
 * and settings into SQL statements, and their rows into plain structs. Apart from accessOf(),
 * which answers from the facts memo through factsOf(), the calls take their connection from use():
 * the transaction's own, or one lent until the operation ends. Values travel as parameters, and a
 * lookup of one record that finds no row gives an empty optional. Nothing here begins or commits a
 * transaction, so calls that must take effect together need a surrounding write.
 * touchSpreadsheet() and setAppVersion() also note what they changed, so that the process knows
 * the spreadsheet after the write.
 */
#include "storage_postgres_tx.h"

#include <algorithm>

namespace gridlark::server::postgres_tx {

// The records a transaction reads and writes beside the rows: accounts, spreadsheets, rights,
// versions, media and staged imports, settings.

std::optional<Account> PgTx::account(std::int64_t userId) {
    auto c = use();
    const pg::Result r = c->query("SELECT id, username, email, role, created_at FROM users WHERE id = $1", userId);
    if (r.empty()) return std::nullopt;
    return pgAccountOf(r, 0);
}

// Addresses are compared without regard to ASCII case, so "ANN" is taken when another account has
// "ann". The account `except` is left out, which lets a user change only the case of their own
// address.
bool PgTx::emailTakenByOther(const std::string& email, std::int64_t except) {
    return use()
        ->queryInt("SELECT id FROM users WHERE lower(email) = lower($1 COLLATE \"C\") AND id <> $2", email, except)
        .has_value();
}

// An address matches in any ASCII case, a user name only exactly. An account whose stored hash is
// NULL still gives a record, with an empty hash, so that nullopt means only that no account
// matched.
std::optional<SignInRecord> PgTx::signInRecord(const std::string& name, bool byEmail) {
    auto c = use();
    const pg::Result r =
        byEmail ? c->query("SELECT id, password_hash FROM users WHERE lower(email) = lower($1 COLLATE \"C\")", name)
                : c->query("SELECT id, password_hash FROM users WHERE username = $1", name);
    if (r.empty()) return std::nullopt;
    return SignInRecord{r.integer(0, 0), r.optText(0, 1).value_or("")};
}

// As in signInRecord(), nullopt means there is no such account, while a NULL hash comes back as an
// empty string.
std::optional<std::string> PgTx::passwordHash(std::int64_t userId) {
    auto c = use();
    const pg::Result r = c->query("SELECT password_hash FROM users WHERE id = $1", userId);
    if (r.empty()) return std::nullopt;
    return r.optText(0, 0).value_or("");
}

// An insert that succeeds returns its one new id, which is why the optional is dereferenced
// unchecked. The account is stored as verified from the start.
std::int64_t PgTx::addAccount(const NewAccount& a) {
    return *use()->queryInt(
        "INSERT INTO users(username, email, password_hash, role, verified, created_at) VALUES ($1, $2, $3, $4, "
        "true, $5) "
        "RETURNING id",
        a.username, a.email, a.passwordHash, a.role, a.createdAt);
}

// Each field that is set gets an UPDATE of its own and an unset one keeps its stored value.
// Several changes are therefore several statements, which stand or fall together only inside a
// transaction.
void PgTx::changeAccount(std::int64_t userId, const AccountChanges& changes) {
    auto c = use();
    if (changes.username) c->run("UPDATE users SET username = $1 WHERE id = $2", *changes.username, userId);
    if (changes.email) c->run("UPDATE users SET email = $1 WHERE id = $2", *changes.email, userId);
    if (changes.passwordHash)
        c->run("UPDATE users SET password_hash = $1 WHERE id = $2", *changes.passwordHash, userId);
    if (changes.role) c->run("UPDATE users SET role = $1 WHERE id = $2", *changes.role, userId);
}

void PgTx::deleteAccount(std::int64_t userId) {
    use()->run("DELETE FROM users WHERE id = $1", userId);
    // Called after the DELETE whether or not a row matched, as in deleteSpreadsheet().
    storage_.sheetsRemoved();
}

// Uses the same filter and pattern as accountPage(), so that the total agrees with the pages
// listed for the same text.
std::int64_t PgTx::countAccounts(const std::string& filter) {
    return use()->queryInt(std::string("SELECT count(*)") + kPgAccountFilter, likeContainsPattern(filter)).value_or(0);
}

std::vector<Account> PgTx::accountPage(const std::string& filter, AccountSort sort, bool descending, std::int64_t limit,
                                       std::int64_t offset) {
    auto c = use();
    // The statement orders by id after the chosen column, so accounts with equal values, such as
    // one role, keep a fixed order between pages. With limit 20 and offset 40 the page holds the
    // 41st to the 60th match.
    const pg::Result r = c->query(pgAccountPageSql(sort, descending), likeContainsPattern(filter), limit, offset);
    std::vector<Account> page;
    for (int i = 0; i < r.rows(); ++i) page.push_back(pgAccountOf(r, i));
    return page;
}

// The first answer that fits wins: the owner, then a right stored for the user, then the public
// flag. A user with a stored right on a public spreadsheet thus gets that right, not
// Access::Public.
std::optional<Access> PgTx::accessOf(std::int64_t spreadsheetId, std::int64_t userId) {
    const PgSpreadsheetFacts& facts = factsOf(spreadsheetId, userId);
    if (!facts.exists) return std::nullopt;
    if (facts.ownerId == userId) return Access::Owner;
    // at() relies on factsOf() having looked up this user: the entry is there even without a
    // right, then holding nullopt. Facts of a missing spreadsheet have no such entry, so the check
    // of `exists` must come first.
    const auto& right = facts.rights.at(userId);
    if (right) return storedRightOf(*right);
    return facts.isPublic ? Access::Public : Access::None;
}

// nullopt stands both for a missing spreadsheet and for one with no version stored.
std::optional<std::string> PgTx::appVersionOf(std::int64_t spreadsheetId) {
    auto c = use();
    // Counted among the calls whose effect this write knows: reading the version changes nothing
    // of the spreadsheet.
    ++modeledCalls_;
    const pg::Result r = c->query("SELECT app_version FROM spreadsheets WHERE id = $1", spreadsheetId);
    if (r.empty()) return std::nullopt;
    return r.optText(0, 0);
}

// The rights are tested in a subquery rather than joined, so a spreadsheet that is both owned and
// shared with the user is listed once. Public spreadsheets of others appear only with a stored
// right.
std::vector<SpreadsheetName> PgTx::spreadsheetsOf(std::int64_t userId) {
    return names(
        "SELECT id, name FROM spreadsheets WHERE owner_id = $1 OR id IN (SELECT spreadsheet_id FROM permissions "
        "WHERE user_id = $1) "
        "ORDER BY id",
        userId);
}

// The revision is bound once as $5 and fills both created_at and updated_at, so a new spreadsheet
// starts with the two equal.
std::int64_t PgTx::addSpreadsheet(const NewSpreadsheet& n) {
    return *use()->queryInt(
        "INSERT INTO spreadsheets(name, description, language, owner_id, created_at, updated_at, app_version) "
        "VALUES ($1, $2, $3, $4, $5, $5, $6) RETURNING id",
        n.name, n.description, n.language, n.ownerId, n.revision, n.appVersion);
}

void PgTx::renameSpreadsheet(std::int64_t spreadsheetId, const std::string& name,
                             const std::optional<std::string>& description, const std::optional<std::string>& language,
                             std::int64_t revision) {
    // COALESCE keeps the stored description or language when none is given. An empty string is a
    // value and replaces the old one, but this call cannot set either column back to NULL.
    use()->run(
        "UPDATE spreadsheets SET name = $1, description = COALESCE($2, description), language = COALESCE($3, "
        "language), "
        "updated_at = $4 WHERE id = $5",
        name, description, language, revision, spreadsheetId);
}

void PgTx::transferSpreadsheet(std::int64_t spreadsheetId, std::int64_t newOwnerId) {
    auto c = use();
    // The old owner has to be read before the UPDATE overwrites owner_id.
    const auto previous = c->queryInt("SELECT owner_id FROM spreadsheets WHERE id = $1", spreadsheetId);
    c->run("UPDATE spreadsheets SET owner_id = $1 WHERE id = $2", newOwnerId, spreadsheetId);
    // An owner is known by owner_id, so the new owner's stored right is dropped. Moving from user
    // 3 to user 8 sets owner_id to 8, deletes 8's right and gives 3 Access::Admin.
    c->run("DELETE FROM permissions WHERE spreadsheet_id = $1 AND user_id = $2", spreadsheetId, newOwnerId);
    // Skipped when the owner stays the same, who would otherwise get a stored right beside the
    // ownership, and when there is no such spreadsheet.
    if (previous && *previous != newOwnerId) setRightOn(*c, spreadsheetId, *previous, Access::Admin);
}

// Without a revision only the flag changes and updated_at stays as it was.
void PgTx::setPublic(std::int64_t spreadsheetId, bool isPublic, std::optional<std::int64_t> revision) {
    if (revision)
        use()->run("UPDATE spreadsheets SET is_public = $1, updated_at = $2 WHERE id = $3", isPublic, *revision,
                   spreadsheetId);
    else
        use()->run("UPDATE spreadsheets SET is_public = $1 WHERE id = $2", isPublic, spreadsheetId);
}

void PgTx::touchSpreadsheet(std::int64_t spreadsheetId, std::int64_t revision) {
    auto c = use();
    // The UPDATE is queued only when touchWithStamp() did not take the revision on itself.
    if (!PostgresRowStorage::touchWithStamp(*c, spreadsheetId, revision))
        c->later(kPgTouchSpreadsheet, revision, spreadsheetId);
    ++modeledCalls_;
    // Only the spreadsheet this write is bound to is remembered. What was read of it with the
    // locks still has the old revision, so the new one is kept beside it.
    if (spreadsheetId == spreadsheetId_) touchedAt_ = revision;
}

void PgTx::setAppVersion(std::int64_t spreadsheetId, const std::string& appVersion) {
    use()->later("UPDATE spreadsheets SET app_version = $1 WHERE id = $2", appVersion, spreadsheetId);
    ++modeledCalls_;
    // Kept for the same reason as touchedAt_ in touchSpreadsheet().
    if (spreadsheetId == spreadsheetId_) appVersionSet_ = appVersion;
}

void PgTx::deleteSpreadsheet(std::int64_t spreadsheetId) {
    use()->run("DELETE FROM spreadsheets WHERE id = $1", spreadsheetId);
    storage_.sheetsRemoved();
}

// Lists users with a stored right, by user name. The owner is not added, as ownership lives in
// owner_id and not in permissions.
std::vector<Member> PgTx::members(std::int64_t spreadsheetId) {
    auto c = use();
    const pg::Result r = c->query(
        "SELECT u.id, u.username, u.email, p.type FROM permissions p JOIN users u ON u.id = p.user_id "
        "WHERE p.spreadsheet_id = $1 ORDER BY u.username",
        spreadsheetId);
    std::vector<Member> list;
    for (int i = 0; i < r.rows(); ++i)
        list.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2), storedRightOf(r.view(i, 3))});
    return list;
}

void PgTx::setRight(std::int64_t spreadsheetId, std::int64_t userId, Access right) {
    auto c = use();
    setRightOn(*c, spreadsheetId, userId, right);
}

// A right the target already has is kept over the copied one. `exceptUserId` gets nothing from the
// copy.
void PgTx::copyRights(std::int64_t from, std::int64_t to, std::int64_t exceptUserId) {
    use()->run(
        "INSERT INTO permissions(spreadsheet_id, user_id, type) SELECT $1, user_id, type FROM permissions "
        "WHERE spreadsheet_id = $2 AND user_id <> $3 ON CONFLICT (spreadsheet_id, user_id) DO NOTHING",
        to, from, exceptUserId);
}

std::int64_t PgTx::addVersion(std::int64_t spreadsheetId, const std::optional<std::string>& name,
                              std::int64_t createdAt, std::int64_t sheetCount, const std::string& data) {
    return *use()->queryInt(
        "INSERT INTO versions(spreadsheet_id, name, created_at, sheet_count, data) VALUES ($1, $2, $3, $4, $5) "
        "RETURNING id",
        spreadsheetId, name, createdAt, sheetCount, data);
}

// Found by its id alone, without the data, which versionData() reads.
std::optional<VersionRecord> PgTx::version(std::int64_t versionId) {
    auto c = use();
    const pg::Result r = c->query("SELECT id, name, created_at, sheet_count FROM versions WHERE id = $1", versionId);
    if (r.empty()) return std::nullopt;
    return VersionRecord{r.integer(0, 0), r.optText(0, 1), r.integer(0, 2), r.integer(0, 3)};
}

// Newest first, by descending id. The data is left out, so a long list stays cheap to read.
std::vector<VersionRecord> PgTx::versionsOf(std::int64_t spreadsheetId) {
    auto c = use();
    const pg::Result r =
        c->query("SELECT id, name, created_at, sheet_count FROM versions WHERE spreadsheet_id = $1 ORDER BY id DESC",
                 spreadsheetId);
    std::vector<VersionRecord> list;
    for (int i = 0; i < r.rows(); ++i)
        list.push_back({r.integer(i, 0), r.optText(i, 1), r.integer(i, 2), r.integer(i, 3)});
    return list;
}

// Both ids must match: a version of another spreadsheet gives nullopt just as a missing one does.
std::optional<std::string> PgTx::versionData(std::int64_t spreadsheetId, std::int64_t versionId) {
    auto c = use();
    const pg::Result r =
        c->query("SELECT data FROM versions WHERE id = $1 AND spreadsheet_id = $2", versionId, spreadsheetId);
    if (r.empty()) return std::nullopt;
    return r.text(0, 0);
}

// The count of deleted rows tells whether the version existed in this spreadsheet; false means
// nothing was deleted.
bool PgTx::deleteVersion(std::int64_t spreadsheetId, std::int64_t versionId) {
    auto c = use();
    return c->query("DELETE FROM versions WHERE id = $1 AND spreadsheet_id = $2", versionId, spreadsheetId)
               .affected() != 0;
}

std::int64_t PgTx::addMedia(std::int64_t spreadsheetId, std::int64_t fileSize, std::int64_t uploadedAt,
                            bool thumbnail) {
    auto c = use();
    const auto id =
        *c->queryInt("INSERT INTO media(file_size, uploaded_at, thumbnail) VALUES ($1, $2, $3) RETURNING id", fileSize,
                     uploadedAt, thumbnail);
    // media() and mediaLinked() find an item only through its link, so the record needs this row,
    // which in turn needs the id just returned.
    c->run("INSERT INTO media_links(spreadsheet_id, media_id) VALUES ($1, $2)", spreadsheetId, id);
    return id;
}

// The join makes the item visible only through a spreadsheet it is linked to. One item can have
// several links, since copyMediaLinks() adds more.
std::optional<MediaRecord> PgTx::media(std::int64_t spreadsheetId, std::int64_t mediaId) {
    auto c = use();
    const pg::Result r = c->query(
        "SELECT m.id, m.file_size, m.uploaded_at, m.thumbnail FROM media m JOIN media_links l ON l.media_id = m.id "
        "WHERE m.id = $1 AND l.spreadsheet_id = $2",
        mediaId, spreadsheetId);
    if (r.empty()) return std::nullopt;
    return MediaRecord{r.integer(0, 0), r.integer(0, 1), r.integer(0, 2), r.integer(0, 3) != 0};
}

bool PgTx::mediaLinked(std::int64_t spreadsheetId, std::int64_t mediaId) {
    return use()
        ->queryInt("SELECT media_id FROM media_links WHERE spreadsheet_id = $1 AND media_id = $2", spreadsheetId,
                   mediaId)
        .has_value();
}

// Only links are copied: both spreadsheets then refer to the same media records.
void PgTx::copyMediaLinks(std::int64_t from, std::int64_t to) {
    use()->run(
        "INSERT INTO media_links(spreadsheet_id, media_id) SELECT $1, media_id FROM media_links WHERE "
        "spreadsheet_id = $2",
        to, from);
}

void PgTx::addStaging(const NewStaging& n) {
    use()->run("INSERT INTO staging(token_hash, sheet_id, user_id, expires_at, folder) VALUES ($1, $2, $3, $4, $5)",
               n.tokenHash, n.sheetId, n.userId, n.expiresAt, n.folder);
}

// Token hash, sheet and user must all match the staged import, so the right token with another
// sheet or user finds nothing.
std::optional<std::string> PgTx::stagingFolder(const std::string& tokenHash, std::int64_t sheetId,
                                               std::int64_t userId) {
    auto c = use();
    const pg::Result r = c->query("SELECT folder FROM staging WHERE token_hash = $1 AND sheet_id = $2 AND user_id = $3",
                                  tokenHash, sheetId, userId);
    if (r.empty()) return std::nullopt;
    return r.text(0, 0);
}

// Uses the same bound as deleteExpiredStaging(): an import expiring at 500 is expired at 500. Read
// the folders first and delete with the same `now`, or the rows go before their folder names are
// known.
std::vector<std::string> PgTx::expiredStaging(std::int64_t now) {
    auto c = use();
    const pg::Result r = c->query("SELECT folder FROM staging WHERE expires_at <= $1", now);
    std::vector<std::string> folders;
    for (int i = 0; i < r.rows(); ++i) folders.push_back(r.text(i, 0));
    return folders;
}

// nullopt stands for a missing key and for a stored NULL alike; hasSetting() tells the two apart.
std::optional<std::string> PgTx::setting(const std::string& key) {
    auto c = use();
    const pg::Result r = c->query("SELECT value FROM settings WHERE key = $1", key);
    if (r.empty()) return std::nullopt;
    return r.optText(0, 0);
}

}  // namespace gridlark::server::postgres_tx
