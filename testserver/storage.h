#pragma once
// What the service's routes need of its database, by area, as typed operations: no SQL text and
// no database library's types cross this line. One implementation per database (storage_sqlite.h
// for the embedded one); the sheets' rows, their change logs and checksums have a store of their
// own (sheet_store.h) that works inside the same transactions.
//
// Times are microseconds since the epoch; ids are the database's own, positive.
//
// Transactions. Every operation runs on a transaction object, taken from the storage:
// - write(): the writers are serialised (across every process that shares the database, for a
//   database that several processes share); nothing of it stays unless commit() is called before
//   it ends.
// - read(): one consistent view of the database for the reads of one request (its checks and the
//   answer they lead to). Nothing is written through it.
// - direct(): no transaction: each operation is applied and kept on its own, as it comes.
// One transaction object is used by one thread at a time, and the routes pass the one they hold
// down to what they call: no second transaction is taken on a thread while one is open there.
// commit() ends it (nothing stays open after it, whatever the object's lifetime); so does the
// object's end. Within one process the service's lock already keeps one writer at a time; write()
// serialises the processes that share a database. While a transaction is open it is its
// thread's current one: the sheets' row storage (row_storage.h), which takes no transaction
// object, runs its calls of that thread in it, and outside any, each on its own.
// A database failure throws StorageError (DbError, the embedded database's, is one): the request
// that met it is answered 503 and its transaction rolled back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gridlark::server {

class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // A write begun on what the process knew of its spreadsheet (Storage::writeSpreadsheet with
    // `guess`) found the database moved on: nothing of it was kept, and it may be made again.
    virtual bool guessMissed() const { return false; }
};

// A user's right on a spreadsheet, weakest first. Public: none of his own, but the spreadsheet is
// public. Stored rights are View, Edit and Admin ("VIEW", "EDIT", "ADMIN"); Owner is the owner's.
enum class Access { None = 0, Public = 1, View = 2, Edit = 3, Admin = 4, Owner = 5 };

// A stored right's text, and back (anything else reads as a viewer's): both back ends store them
// alike.
inline const char* storedRightText(Access right) {
    switch (right) {
    case Access::Admin: return "ADMIN";
    case Access::Edit: return "EDIT";
    default: return "VIEW";
    }
}
inline Access storedRightOf(std::string_view type) {
    if (type == "ADMIN") return Access::Admin;
    if (type == "EDIT") return Access::Edit;
    return Access::View;
}

// A LIKE pattern (escaped by a backslash) that finds `filter` anywhere, its own % _ and \ taken
// literally.
inline std::string likeContainsPattern(const std::string& filter) {
    std::string pattern = "%";
    for (char ch : filter) {
        if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
        pattern += ch;
    }
    return pattern + "%";
}

// ---- records --------------------------------------------------------------------------------

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string email;
    std::string role;  // "ROLE_ADMIN" or "ROLE_USER"
    std::int64_t createdAt = 0;
};

struct NewAccount {
    std::string username;
    std::string email;
    std::optional<std::string> passwordHash;  // none: nobody signs in to it
    std::string role = "ROLE_USER";
    std::int64_t createdAt = 0;
};

// Changes of one account; what is absent stays as it was.
struct AccountChanges {
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::optional<std::string> passwordHash;
    std::optional<std::string> role;  // "ROLE_ADMIN" or "ROLE_USER"
};

// What a sign-in needs of the account it names.
struct SignInRecord {
    std::int64_t userId = 0;
    std::string passwordHash;  // empty: the account has no password
};

enum class AccountSort { Id, Username, Email, Role, CreatedAt };

// A sign-up, verification or reset token, found by its hash.
struct AccountToken {
    std::string email;
    std::int64_t expiresAt = 0;
    bool used = false;
};

struct SpreadsheetRecord {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::int64_t ownerId = 0;
    std::string ownerUsername;
    std::string ownerEmail;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;  // its revision
    bool isPublic = false;
    std::optional<std::string> appVersion;  // major.minor of the newest application that wrote it
};

struct NewSpreadsheet {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::int64_t ownerId = 0;
    std::int64_t revision = 0;  // its creation time and first revision
    std::optional<std::string> appVersion;
};

struct SpreadsheetName {
    std::int64_t id = 0;
    std::string name;
};

struct Member {
    std::int64_t userId = 0;
    std::string username;
    std::string email;
    Access right = Access::View;  // View, Edit or Admin
};

struct VersionRecord {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::int64_t createdAt = 0;
    std::int64_t sheetCount = 0;
};

struct MediaRecord {
    std::int64_t id = 0;
    std::int64_t fileSize = 0;
    std::int64_t uploadedAt = 0;
    bool thumbnail = false;
};

// An unpacked import waiting to be applied: its folder, under the staging folder.
struct NewStaging {
    std::string tokenHash;
    std::int64_t sheetId = 0;
    std::int64_t userId = 0;
    std::int64_t expiresAt = 0;
    std::string folder;
};

// ---- limits of how often a host or an account may do something ------------------------------

enum class Limit {
    SignInOfAccount,  // wrong sign-ins of one account from one host
    SignInOfAddress,  // wrong sign-ins from one host
    AccountMails,     // account mails one host asked for
};

struct LimitRule {
    int limit = 10;                        // events a key may have in a window; 0: no limit
    std::chrono::seconds window{15 * 60};  // events older than this (since the last) are forgotten
    std::chrono::seconds firstHold{30};    // the first hold past the limit, doubled with each further one
    std::chrono::seconds maxHold{15 * 60};
};

struct LimitRules {
    LimitRule signInOfAccount;
    LimitRule signInOfAddress;
    LimitRule accountMails;
};

// ---- one transaction ------------------------------------------------------------------------

class StorageTx {
public:
    virtual ~StorageTx() = default;
    StorageTx() = default;
    StorageTx(const StorageTx&) = delete;
    StorageTx& operator=(const StorageTx&) = delete;

    // Keeps what a write() did; ends a read(). Without it, a write() is rolled back when the
    // object ends.
    virtual void commit() = 0;

    // ---- accounts ----
    virtual std::optional<Account> account(std::int64_t userId) = 0;
    // Addresses are compared without regard to the case of ASCII letters, user names exactly.
    virtual std::optional<std::int64_t> accountIdByEmail(const std::string& email) = 0;
    virtual std::optional<std::int64_t> accountIdByUsername(const std::string& username) = 0;
    // Another account than `except` with that user name, or address.
    virtual bool usernameTakenByOther(const std::string& username, std::int64_t except) = 0;
    virtual bool emailTakenByOther(const std::string& email, std::int64_t except) = 0;
    // The account a sign-in names: by its address when `byEmail`, else by its user name.
    virtual std::optional<SignInRecord> signInRecord(const std::string& name, bool byEmail) = 0;
    // The account's password hash, empty when it has none; nullopt when there is no account.
    virtual std::optional<std::string> passwordHash(std::int64_t userId) = 0;
    // A verified account; returns its id. A taken user name or address is a StorageError.
    virtual std::int64_t addAccount(const NewAccount& account) = 0;
    virtual void changeAccount(std::int64_t userId, const AccountChanges& changes) = 0;
    // The account, its sessions and rights; what it owns must be deleted first.
    virtual void deleteAccount(std::int64_t userId) = 0;
    virtual std::int64_t accountCount() = 0;
    // A page of the accounts whose user name or address contains `filter` (ASCII letters of any
    // case; empty: all), sorted by `sort` then by id, and how many there are in all.
    virtual std::int64_t countAccounts(const std::string& filter) = 0;
    virtual std::vector<Account> accountPage(const std::string& filter, AccountSort sort, bool descending,
                                             std::int64_t limit, std::int64_t offset) = 0;
    virtual std::vector<std::int64_t> spreadsheetsOwnedBy(std::int64_t userId) = 0;

    // ---- sessions and account tokens ----
    // The account of a session that has not expired at `now`.
    virtual std::optional<Account> sessionAccount(const std::string& tokenHash, std::int64_t now) = 0;
    // Adds a session, and drops those expired at `now`.
    virtual void addSession(const std::string& tokenHash, std::int64_t userId, std::int64_t expiresAt,
                            std::int64_t now) = 0;
    virtual void deleteSession(const std::string& tokenHash) = 0;
    // Every session of the account, but the one of `keepTokenHash` when given.
    virtual void deleteSessionsOf(std::int64_t userId,
                                  const std::optional<std::string>& keepTokenHash = std::nullopt) = 0;
    // kind: "verify", "password" or "reset".
    virtual void addAccountToken(const std::string& tokenHash, const std::string& kind, const std::string& email,
                                 std::int64_t expiresAt) = 0;
    virtual std::optional<AccountToken> accountToken(const std::string& tokenHash, const std::string& kind) = 0;
    virtual void markAccountTokenUsed(const std::string& tokenHash) = 0;

    // ---- spreadsheets ----
    // The user's right on the spreadsheet; nullopt when there is no such spreadsheet.
    virtual std::optional<Access> accessOf(std::int64_t spreadsheetId, std::int64_t userId) = 0;
    virtual bool spreadsheetExists(std::int64_t spreadsheetId) = 0;
    virtual std::optional<SpreadsheetRecord> spreadsheet(std::int64_t spreadsheetId) = 0;
    virtual std::optional<std::int64_t> ownerOf(std::int64_t spreadsheetId) = 0;
    virtual std::optional<std::string> appVersionOf(std::int64_t spreadsheetId) = 0;
    // The spreadsheets the user owns or has a right on, by id.
    virtual std::vector<SpreadsheetName> spreadsheetsOf(std::int64_t userId) = 0;
    virtual std::vector<SpreadsheetName> publicSpreadsheets() = 0;
    // Returns its id. Its sheets are the sheet store's.
    virtual std::int64_t addSpreadsheet(const NewSpreadsheet& spreadsheet) = 0;
    // Name always; description and language when given; the revision.
    virtual void renameSpreadsheet(std::int64_t spreadsheetId, const std::string& name,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& language, std::int64_t revision) = 0;
    // The new owner loses his own right on it; the previous owner keeps it as ADMIN.
    virtual void transferSpreadsheet(std::int64_t spreadsheetId, std::int64_t newOwnerId) = 0;
    // With a revision, the spreadsheet takes it; without, its revision stays.
    virtual void setPublic(std::int64_t spreadsheetId, bool isPublic, std::optional<std::int64_t> revision) = 0;
    virtual void touchSpreadsheet(std::int64_t spreadsheetId, std::int64_t revision) = 0;
    virtual void setAppVersion(std::int64_t spreadsheetId, const std::string& appVersion) = 0;
    // The spreadsheet with its sheets, rows, logs, versions, rights and media links.
    virtual void deleteSpreadsheet(std::int64_t spreadsheetId) = 0;

    // ---- rights ----
    // The members (rights), by user name.
    virtual std::vector<Member> members(std::int64_t spreadsheetId) = 0;
    // Gives or replaces a right (View, Edit or Admin).
    virtual void setRight(std::int64_t spreadsheetId, std::int64_t userId, Access right) = 0;
    virtual void removeRight(std::int64_t spreadsheetId, std::int64_t userId) = 0;
    // The rights of `from` given on `to` too, but `exceptUserId`'s; rights `to` has already stay.
    virtual void copyRights(std::int64_t from, std::int64_t to, std::int64_t exceptUserId) = 0;

    // ---- versions (snapshots of a spreadsheet's sheets, a JSON text the routes make) ----
    virtual std::int64_t addVersion(std::int64_t spreadsheetId, const std::optional<std::string>& name,
                                    std::int64_t createdAt, std::int64_t sheetCount, const std::string& data) = 0;
    virtual std::optional<VersionRecord> version(std::int64_t versionId) = 0;
    // Newest first.
    virtual std::vector<VersionRecord> versionsOf(std::int64_t spreadsheetId) = 0;
    virtual std::optional<std::string> versionData(std::int64_t spreadsheetId, std::int64_t versionId) = 0;
    // false when the spreadsheet has no such version.
    virtual bool deleteVersion(std::int64_t spreadsheetId, std::int64_t versionId) = 0;

    // ---- media records (the files are in the media folder, named by id) ----
    // A media of the spreadsheet; returns its id.
    virtual std::int64_t addMedia(std::int64_t spreadsheetId, std::int64_t fileSize, std::int64_t uploadedAt,
                                  bool thumbnail) = 0;
    // A media linked to the spreadsheet.
    virtual std::optional<MediaRecord> media(std::int64_t spreadsheetId, std::int64_t mediaId) = 0;
    virtual bool mediaLinked(std::int64_t spreadsheetId, std::int64_t mediaId) = 0;
    // The media linked to the spreadsheet, by id.
    virtual std::vector<std::int64_t> mediaOf(std::int64_t spreadsheetId) = 0;
    // Every media that has a record.
    virtual std::vector<std::int64_t> allMedia() = 0;
    virtual void copyMediaLinks(std::int64_t from, std::int64_t to) = 0;

    // ---- staged imports ----
    virtual void addStaging(const NewStaging& staging) = 0;
    // The folder of the staged import of that token, sheet and user.
    virtual std::optional<std::string> stagingFolder(const std::string& tokenHash, std::int64_t sheetId,
                                                     std::int64_t userId) = 0;
    virtual void deleteStaging(const std::string& tokenHash) = 0;
    // The folders of the imports expired at `now`, then their removal.
    virtual std::vector<std::string> expiredStaging(std::int64_t now) = 0;
    virtual void deleteExpiredStaging(std::int64_t now) = 0;

    // ---- reading ahead ----
    // A hint that the request reads next the sheet's record, its spreadsheet's record and the
    // user's right on it, and (with `logAfter`) the sheet's change log after that version, as a
    // delta from there reads it. A database reached over a connection reads them together, in one
    // exchange; the answers stay those of the calls made without the hint.
    virtual void expectSheetRead(std::int64_t sheetId, std::int64_t userId, std::optional<std::int64_t> logAfter) {
        (void)sheetId;
        (void)userId;
        (void)logAfter;
    }

    // A hint that the request reads next the spreadsheet's record, the user's right on it and its
    // sheets' records; read together as expectSheetRead() reads its own. In a read() that made no
    // call before, that is all it reads together: what it reads beyond them may be newer.
    virtual void expectSpreadsheetRead(std::int64_t spreadsheetId, std::int64_t userId) {
        (void)spreadsheetId;
        (void)userId;
    }

    // ---- revisions ----
    // The revision a write stamps. `candidate` is the process's clock, above every revision it
    // handed out and the newest it found at start (newestRevision()): enough for a database that
    // only this process writes, which returns it. A database that other processes write draws it
    // from a clock they share instead, above every revision a write that committed before held,
    // so that revisions keep increasing across them.
    virtual std::int64_t revisionFrom(std::int64_t candidate) = 0;

    // ---- guesses ----
    // In a write begun on a guess: has the database check the guess now, before an answer is
    // given on what it assumed (a refusal, found on data that may be stale), throwing the
    // StorageError that says it missed. Nothing for any other transaction.
    virtual void confirmGuess() {}

    // ---- settings ----
    // nullopt when the key is absent or has no value.
    virtual std::optional<std::string> setting(const std::string& key) = 0;
    virtual bool hasSetting(const std::string& key) = 0;
    // A key not yet set.
    virtual void addSetting(const std::string& key, const std::string& value) = 0;
};

// ---- the database ---------------------------------------------------------------------------

struct SheetInfo;
// Whether a spreadsheet's sheets, as given, are those a request's client last read.
using SheetsSeen = std::function<bool(std::span<const SheetInfo>)>;

class Storage {
public:
    virtual ~Storage() = default;
    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    virtual std::unique_ptr<StorageTx> write() = 0;
    // A write that reaches one spreadsheet only (its record, sheets, rows, logs and the media it
    // adds): it waits for write() and for writes of that spreadsheet, not for those of others,
    // which a database several processes share may run at once.
    // With `guess`, a database reached over a connection may begin it on what this process knew
    // of the spreadsheet when it last wrote it, and send its checks and its writes at once: the
    // write then fails as a whole, with a StorageError whose guessMissed() is true, if the
    // database no longer is as known (its caller makes it again without `guess`). Only for a
    // write whose work may be done again.
    // `seen`, when given, tells whether the sheets the process knows (names and revisions) are
    // those the request's client last read: the write is begun on what was known only then, as
    // a client that read later than the process knows would make it miss.
    virtual std::unique_ptr<StorageTx> writeSpreadsheet(std::int64_t spreadsheetId, bool guess = false,
                                                        const SheetsSeen& seen = nullptr) {
        (void)spreadsheetId;
        (void)guess;
        (void)seen;
        return write();
    }
    virtual std::unique_ptr<StorageTx> read() = 0;
    virtual std::unique_ptr<StorageTx> direct() = 0;

    // Brings the schema to the service's version (made once opened, before any request).
    virtual void migrate() = 0;
    virtual int schemaVersion() = 0;
    // The database answers.
    virtual bool healthy() = 0;
    // The newest revision of any spreadsheet or sheet, 0 for none: revisions go on above it.
    virtual std::int64_t newestRevision() = 0;
    // A mark of what was written to the database, by this process and by any other: two equal
    // marks mean nothing was written between them. nullopt when the database cannot tell without
    // asking the server (each call is then a change).
    virtual std::optional<std::pair<std::int64_t, std::int64_t>> writeMark() { return std::nullopt; }

    // How often one key (an account from a host, a host) may do something. Whole seconds the
    // key must still wait, 0 when it may go on.
    virtual std::int64_t heldFor(Limit limit, const std::string& key) = 0;
    // Counts one event of the key; past the limit the key is held, and the hold's length in whole
    // seconds is returned (0 when the key is not held by it).
    virtual std::int64_t countEvent(Limit limit, const std::string& key) = 0;
    // Forgets the key's events (a successful sign-in of that account).
    virtual void clearEvents(Limit limit, const std::string& key) = 0;

    // ---- sessions found before ----
    // A database that answers from afar may keep the sessions this process found: a request then
    // starts on the account found before, and the database confirms the session as it stands (not
    // expired, the account unchanged) with the request's first statement, in the same round trip.
    // A transaction whose confirmation fails commits nothing. The confirmation is the calling
    // thread's until endRemembered(). nullopt (the default): the session must be looked up.
    virtual std::optional<Account> rememberedSession(const std::string& tokenHash, std::int64_t now) {
        (void)tokenHash;
        (void)now;
        return std::nullopt;
    }
    // Kept for later requests: the account a look-up found for the session.
    virtual void rememberSession(const std::string& tokenHash, const Account& account) {
        (void)tokenHash;
        (void)account;
    }
    virtual void forgetSession(const std::string& tokenHash) { (void)tokenHash; }
    // The database confirmed the thread's session found before, or there is none to confirm.
    virtual bool rememberedConfirmed() const { return true; }
    // Ends the thread's confirmation: true when the database confirmed the session (with a
    // statement of the request, or now when none ran), false when it no longer holds as found
    // (then forgotten).
    virtual bool endRemembered() { return true; }
};

}  // namespace gridlark::server
