// What every storage of the service answers alike, whatever its database: each case runs on each
// storage the tests can open, so that a second database keeps the first one's rules (addresses
// without case, filters taken literally, names in byte order, what a transaction keeps).
#include "row_storage_postgres.h"
#include "row_storage_sqlite.h"
#include "storage_postgres.h"
#include "storage_sqlite.h"
#include "support/postgres_server.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace gridlark::test {
namespace storage_contract_test {

using namespace gridlark::server;

// One kind of database to run the cases on. GoogleTest builds the test names from `name`, so it
// may hold only letters, digits and underscores.
struct Backend {
    const char* name;
    // Must return a storage no other case has used. The schema is not its concern, since SetUp
    // calls migrate() afterwards. Only the SQLite entry uses the folder.
    std::function<std::unique_ptr<Storage>(const std::filesystem::path& folder, const LimitRules& rules)> open;
};

// Building this list opens no database: the lambdas run only when SetUp calls them, once for each
// case. A further database joins the contract with one more entry here and a branch in
// rowStorageOf.
std::vector<Backend> backends() {
    return {{"sqlite",
             [](const std::filesystem::path& folder, const LimitRules& rules) -> std::unique_ptr<Storage> {
                 // The file lies in the case's own temporary folder, so no case finds the rows of
                 // another.
                 return std::make_unique<SqliteStorage>(folder / "gridlark.db", rules);
             }},
            {"postgresql", [](const std::filesystem::path&, const LimitRules& rules) -> std::unique_ptr<Storage> {
                 // A fresh database of the executable's private server for each case; the server
                 // is made first so that it outlives them all.
                 static PostgresServer& server = PostgresServer::shared();
                 // Owns the databases until the program ends. The storage is given only a URL, so
                 // something else must keep its database alive, and the fixture's storage is gone
                 // long before this vector is.
                 static std::vector<std::unique_ptr<PostgresDatabase>> databases;
                 (void)server;
                 databases.push_back(std::make_unique<PostgresDatabase>());
                 return std::make_unique<PostgresStorage>(databases.back()->url(), rules, 4);
             }}};
}

// Limits low enough to be passed with a few calls. The first number is how many events bring a
// hold: with 3, the first two pass and the third holds the key for the 30 seconds given third. A
// first number of 0 turns the limit off.
LimitRules tightRules() {
    LimitRules rules;
    rules.signInOfAccount = {3, std::chrono::minutes(15), std::chrono::seconds(30), std::chrono::minutes(15)};
    rules.signInOfAddress = {0, std::chrono::minutes(15), std::chrono::seconds(30), std::chrono::minutes(15)};
    rules.accountMails = {2, std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(24)};
    return rules;
}

class StorageContractTest : public ::testing::TestWithParam<Backend> {
protected:
    // A fatal failure here keeps the case's body from running, so no case meets a null storage_.
    // migrate() has to come before any other use, as it makes the tables.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        storage_ = GetParam().open(folder_.path().toStdString(), tightRules());
        storage_->migrate();
    }

    // Commits in a transaction of its own, so the account is there for whatever the case opens
    // next. Cases call it before they open their own transaction. The hash follows from the name
    // ("kept" gives "hash-of-kept"), which lets a case tell whose hash it read.
    std::int64_t addAccount(const std::string& username, const std::string& email) {
        const auto tx = storage_->write();
        const auto id =
            tx->addAccount(NewAccount{username, email, std::string("hash-of-") + username, "ROLE_USER", 1000});
        tx->commit();
        return id;
    }

    // Also committed on its own. The default name is for cases with one spreadsheet, or where the
    // name does not matter.
    std::int64_t addSpreadsheet(std::int64_t ownerId, const std::string& name = "Sheet") {
        const auto tx = storage_->write();
        const auto id =
            tx->addSpreadsheet(NewSpreadsheet{name, std::nullopt, std::string("en"), ownerId, 5000, std::nullopt});
        tx->commit();
        return id;
    }

    // Declared before storage_ and so destroyed after it: the database file is closed by the time
    // its folder is removed.
    QTemporaryDir folder_;
    std::unique_ptr<Storage> storage_;
};

// Leaving the block destroys the transaction without commit(), and that alone must undo its
// writes.
TEST_P(StorageContractTest, AWriteKeepsOnlyWhatItCommits) {
    {
        const auto tx = storage_->write();
        tx->addAccount(NewAccount{"dropped", "dropped@example.com", std::nullopt, "ROLE_USER", 1});
        EXPECT_TRUE(tx->accountIdByUsername("dropped"));  // seen inside its own transaction
    }
    const auto kept = addAccount("kept", "kept@example.com");
    // Opened after both writes have ended, so it can see only what was committed.
    const auto reads = storage_->read();
    EXPECT_FALSE(reads->accountIdByUsername("dropped"));
    EXPECT_EQ(reads->accountIdByUsername("kept"), kept);
    // One account, not two: the dropped one has left no row behind, not even one that a search by
    // name would miss.
    EXPECT_EQ(reads->accountCount(), 1);
    const auto account = reads->account(kept);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email, "kept@example.com");
    EXPECT_EQ(account->role, "ROLE_USER");
    EXPECT_EQ(account->createdAt, 1000);
    EXPECT_EQ(reads->passwordHash(kept), "hash-of-kept");
}

TEST_P(StorageContractTest, AddressesIgnoreCaseWhileUserNamesAreExact) {
    const auto ann = addAccount("Ann", "ann@example.com");
    // `byEmail` chooses which of the two lookups the name goes through, and `found` is the answer
    // expected from both the sign-in record and the plain id lookup.
    struct Case {
        const char* name;
        bool byEmail;
        bool found;
    };
    const Case cases[] = {
        {"ann@example.com", true, true}, {"ANN@Example.COM", true, true},
        {"ann@example.co", true, false}, {"Ann", false, true},
        {"ann", false, false},           {"ANN", false, false},
    };
    // The cases that take direct() never call commit(); they read their writes back through the
    // same object.
    const auto tx = storage_->direct();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = tx->signInRecord(c.name, c.byEmail);
        EXPECT_EQ(record.has_value(), c.found);
        if (record) {
            EXPECT_EQ(record->userId, ann);
        }
        EXPECT_EQ((c.byEmail ? tx->accountIdByEmail(c.name) : tx->accountIdByUsername(c.name)).has_value(), c.found);
    }
    // The id names the account to leave out of the search. With ann + 1 Ann's own row counts as
    // another's; with ann it does not, so an account can write its own address in another case.
    EXPECT_TRUE(tx->emailTakenByOther("ANN@EXAMPLE.COM", ann + 1));
    EXPECT_FALSE(tx->emailTakenByOther("ANN@EXAMPLE.COM", ann));
    // One address is one account, whatever its case.
    EXPECT_THROW(tx->addAccount(NewAccount{"other", "Ann@Example.com", std::nullopt, "ROLE_USER", 1}), StorageError);
    // Here the address is new and only the user name repeats, so each of the two must be unique by
    // itself.
    EXPECT_THROW(tx->addAccount(NewAccount{"Ann", "else@example.com", std::nullopt, "ROLE_USER", 1}), StorageError);
}

// The accounts hold the characters that SQL's LIKE treats specially ("_", "%" and the backslash),
// each in few enough rows that a wildcard match would return too many.
TEST_P(StorageContractTest, AccountPagesTakeTheFilterLiterallyAndSortNamesByTheirBytes) {
    for (const auto& [name, email] :
         std::vector<std::pair<std::string, std::string>>{{"alice", "alice@example.com"},
                                                          {"Bob", "bob@example.com"},
                                                          {"car_l", "carl@example.com"},
                                                          {"dan%", "dan@example.com"},
                                                          {"eve", "EVE_X@example.com"},
                                                          {"back\\slash", "bs@example.com"}})
        addAccount(name, email);
    struct Case {
        const char* filter;
        std::vector<std::string> names;  // by user name, ascending
    };
    const Case cases[] = {
        {"", {"Bob", "alice", "back\\slash", "car_l", "dan%", "eve"}},
        {"_", {"car_l", "eve"}},  // "_" is no wildcard; eve's address has one
        {"%", {"dan%"}},
        {"\\", {"back\\slash"}},
        {"BOB", {"Bob"}},
        {"eve_x", {"eve"}},
        {"zzz", {}},
    };
    const auto tx = storage_->read();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<std::string> names;
        // A page of 100 from offset 0 holds all six accounts, so the names can be compared whole
        // and their number must equal countAccounts for the same filter.
        for (const auto& account : tx->accountPage(c.filter, AccountSort::Username, false, 100, 0))
            names.push_back(account.username);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(tx->countAccounts(c.filter), std::int64_t(c.names.size()));
    }
    std::vector<std::string> page;
    // Descending, two rows after skipping one. The full order is eve, dan%, car_l, back\slash,
    // alice, Bob; without eve the next two are dan% and car_l.
    for (const auto& account : tx->accountPage("", AccountSort::Username, true, 2, 1)) page.push_back(account.username);
    EXPECT_EQ(page, (std::vector<std::string>{"dan%", "car_l"}));
}

// Goes through each source of access: ownership, a member's right, the public flag and none of
// them.
TEST_P(StorageContractTest, RightsOnASpreadsheetFollowOwnerMembersAndPublicFlag) {
    const auto owner = addAccount("owner", "owner@example.com"), admin = addAccount("admin", "admin@example.com"),
               editor = addAccount("editor", "editor@example.com"), viewer = addAccount("viewer", "viewer@example.com"),
               stranger = addAccount("stranger", "stranger@example.com");
    const auto spreadsheet = addSpreadsheet(owner);
    {
        const auto tx = storage_->write();
        tx->setRight(spreadsheet, admin, Access::Admin);
        // A second right for the same user must replace the first, neither fail as a duplicate nor
        // add a second member. The list at the end shows editor once, with Edit.
        tx->setRight(spreadsheet, editor, Access::View);
        tx->setRight(spreadsheet, editor, Access::Edit);  // replaces the first
        tx->setRight(spreadsheet, viewer, Access::View);
        tx->commit();
    }
    const std::pair<std::int64_t, Access> privateCases[] = {{owner, Access::Owner},
                                                            {admin, Access::Admin},
                                                            {editor, Access::Edit},
                                                            {viewer, Access::View},
                                                            {stranger, Access::None}};
    // The rights are committed by now, so this reads them as a later request would.
    const auto tx = storage_->direct();
    for (const auto& [user, access] : privateCases) EXPECT_EQ(tx->accessOf(spreadsheet, user), access) << user;
    tx->setPublic(spreadsheet, true, 7000);
    // The public flag gives access only to those who have none of their own: the stranger becomes
    // Public while the viewer keeps View.
    EXPECT_EQ(tx->accessOf(spreadsheet, stranger), Access::Public);
    EXPECT_EQ(tx->accessOf(spreadsheet, viewer), Access::View);
    EXPECT_EQ(tx->spreadsheet(spreadsheet)->updatedAt, 7000);
    // Without a time the flag changes but updatedAt stays at 7000.
    tx->setPublic(spreadsheet, false, std::nullopt);
    EXPECT_EQ(tx->spreadsheet(spreadsheet)->updatedAt, 7000);
    EXPECT_EQ(tx->accessOf(spreadsheet, stranger), Access::None);
    // A spreadsheet that does not exist gives no value at all, which differs from Access::None,
    // the answer for an existing one the user may not open.
    EXPECT_FALSE(tx->accessOf(spreadsheet + 100, owner));

    std::vector<std::pair<std::string, Access>> members;
    // The owner is not among the members: ownership belongs to the spreadsheet and is no right
    // given by setRight.
    for (const auto& member : tx->members(spreadsheet)) members.emplace_back(member.username, member.right);
    EXPECT_EQ(members, (std::vector<std::pair<std::string, Access>>{
                           {"admin", Access::Admin}, {"editor", Access::Edit}, {"viewer", Access::View}}));
}

TEST_P(StorageContractTest, HandingOverKeepsThePreviousOwnerAsAdministratorAndACopyKeepsItsOwnRights) {
    const auto owner = addAccount("owner", "owner@example.com"), heir = addAccount("heir", "heir@example.com"),
               member = addAccount("member", "member@example.com"), copier = addAccount("copier", "copier@example.com");
    // Two owners, so that the rights copied from one spreadsheet to the other meet an owner who is
    // only a viewer at the source.
    const auto source = addSpreadsheet(owner), copy = addSpreadsheet(copier, "Copy");
    const auto tx = storage_->write();
    tx->setRight(source, heir, Access::Edit);
    tx->setRight(source, member, Access::Edit);
    tx->setRight(source, copier, Access::View);
    // Set before the copy is made, and lower than the Edit this member has on the source, so an
    // overwrite would show.
    tx->setRight(copy, member, Access::View);
    // The copy takes the source's members but its own owner, and keeps the rights it has.
    tx->copyRights(source, copy, copier);
    // heir had no right on the copy and gets the source's Edit; member had View there and keeps
    // it.
    EXPECT_EQ(tx->accessOf(copy, heir), Access::Edit);
    EXPECT_EQ(tx->accessOf(copy, member), Access::View);
    EXPECT_EQ(tx->accessOf(copy, copier), Access::Owner);
    // heir and member. The copier would be the third if the owner were copied too.
    EXPECT_EQ(tx->members(copy).size(), 2u);
    // The new owner's own right goes; the previous owner stays as an administrator.
    tx->transferSpreadsheet(source, heir);
    // The handover is read back in a new transaction, so the checks below see what was stored.
    tx->commit();
    const auto reads = storage_->read();
    EXPECT_EQ(reads->ownerOf(source), heir);
    EXPECT_EQ(reads->accessOf(source, heir), Access::Owner);
    EXPECT_EQ(reads->accessOf(source, owner), Access::Admin);
    std::vector<std::string> names;
    for (const auto& m : reads->members(source)) names.push_back(m.username);
    // The heir's former Edit is gone and the previous owner is now listed. copier comes before
    // member although its right was given later: the list goes by user name.
    EXPECT_EQ(names, (std::vector<std::string>{"copier", "member", "owner"}));
    const auto record = reads->spreadsheet(source);
    ASSERT_TRUE(record);
    // The owner's name and address in the record follow the new owner, with no separate update.
    EXPECT_EQ(record->ownerUsername, "heir");
    EXPECT_EQ(record->ownerEmail, "heir@example.com");
}

// Everything happens in one write, so each deletion must already show to the reads that follow it
// in the same transaction.
TEST_P(StorageContractTest, ASpreadsheetGoesWithWhatHangsOnItAndAnAccountWithItsSessions) {
    const auto owner = addAccount("owner", "owner@example.com"), member = addAccount("member", "member@example.com");
    const auto doomed = addSpreadsheet(owner), kept = addSpreadsheet(member, "Kept");
    const auto tx = storage_->write();
    tx->setRight(doomed, member, Access::Edit);
    tx->setRight(kept, owner, Access::View);
    const auto media = tx->addMedia(doomed, 10, 20, true);
    // Links the same media to a second spreadsheet. One record now has two links, and deleting the
    // first spreadsheet may remove only its own.
    tx->copyMediaLinks(doomed, kept);
    const auto version = tx->addVersion(doomed, std::string("v1"), 30, 2, "[]");
    tx->addSession("session-of-owner", owner, 100, 0);
    tx->addSession("session-of-member", member, 100, 0);
    // Media is reached through a spreadsheet it is linked to; this one got its link from the copy
    // alone.
    EXPECT_EQ(tx->media(kept, media)->fileSize, 10);
    tx->deleteSpreadsheet(doomed);
    EXPECT_FALSE(tx->spreadsheetExists(doomed));
    EXPECT_TRUE(tx->members(doomed).empty());
    EXPECT_FALSE(tx->mediaLinked(doomed, media));
    EXPECT_TRUE(tx->mediaLinked(kept, media));  // the copy's link and the media record stay
    EXPECT_FALSE(tx->versionData(doomed, version));
    EXPECT_TRUE(tx->spreadsheetsOwnedBy(owner).empty());
    tx->deleteAccount(owner);
    // The session runs until 100 and is asked for at 50, so it is missing because its account was
    // deleted, not because it ran out. The member's session, with the same end, is still found.
    EXPECT_FALSE(tx->sessionAccount("session-of-owner", 50));
    EXPECT_EQ(tx->sessionAccount("session-of-member", 50)->id, member);
    // The deleted account had View on this spreadsheet, and that right goes with it.
    EXPECT_TRUE(tx->members(kept).empty());
    tx->commit();
}

TEST_P(StorageContractTest, SessionsTokensAndStagedImportsEndAtTheirTime) {
    const auto user = addAccount("user", "user@example.com");
    const auto tx = storage_->direct();
    // The third value is the session's end and the last is the present time, used to clear out old
    // sessions. At 0 nothing is old yet.
    tx->addSession("old", user, 500, 0);
    tx->addSession("new", user, 2000, 0);
    EXPECT_FALSE(tx->sessionAccount("old", 500));  // expired at its own time
    // The end is exclusive: the session ending at 500 is good at 499 and no longer at 500.
    EXPECT_EQ(tx->sessionAccount("old", 499)->username, "user");
    tx->addSession("newer", user, 3000, 500);  // drops those expired by then
    // At time 0 a stored session would still be valid, so no answer means that the row itself was
    // removed.
    EXPECT_FALSE(tx->sessionAccount("old", 0));
    // Ends the user's sessions except the one named, as "newer" is still there two lines on.
    tx->deleteSessionsOf(user, std::string("newer"));
    EXPECT_FALSE(tx->sessionAccount("new", 0));
    EXPECT_TRUE(tx->sessionAccount("newer", 0));

    tx->addAccountToken("token", "reset", "user@example.com", 900);
    // A token answers only to the purpose it was made for.
    EXPECT_FALSE(tx->accountToken("token", "verify"));
    ASSERT_TRUE(tx->accountToken("token", "reset"));
    EXPECT_FALSE(tx->accountToken("token", "reset")->used);
    tx->markAccountTokenUsed("token");
    // A used token is still found and carries its mark, so a caller can tell "already used" from
    // "unknown" and has to look at the flag.
    EXPECT_TRUE(tx->accountToken("token", "reset")->used);

    // The two end one unit apart, at 700 and 701, to pin the boundary: a staged import is expired
    // at its own time, so 700 takes the first and leaves the second.
    tx->addStaging(NewStaging{"due", 1, user, 700, "folder-due"});
    tx->addStaging(NewStaging{"later", 1, user, 701, "folder-later"});
    EXPECT_EQ(tx->expiredStaging(700), std::vector<std::string>{"folder-due"});
    // The folder is given only when the id, the number and the user all match; the next line
    // changes the number instead of the user.
    EXPECT_FALSE(tx->stagingFolder("due", 1, user + 1));
    EXPECT_FALSE(tx->stagingFolder("due", 2, user));
    tx->deleteExpiredStaging(700);
    EXPECT_FALSE(tx->stagingFolder("due", 1, user));
    EXPECT_EQ(tx->stagingFolder("later", 1, user), "folder-later");
}

TEST_P(StorageContractTest, AKeyIsHeldPastItsLimitUntilItsEventsAreCleared) {
    // countEvent returns the seconds the key is now held, or 0. With a limit of 3 the first two
    // events give 0.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(storage_->countEvent(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_EQ(storage_->heldFor(Limit::SignInOfAccount, "#1 host"), 0);
    EXPECT_EQ(storage_->countEvent(Limit::SignInOfAccount, "#1 host"), 30);  // the third holds it
    EXPECT_GT(storage_->heldFor(Limit::SignInOfAccount, "#1 host"), 0);
    // Each limit and each key counts apart.
    EXPECT_EQ(storage_->heldFor(Limit::SignInOfAccount, "#2 host"), 0);
    EXPECT_EQ(storage_->heldFor(Limit::AccountMails, "#1 host"), 0);
    // A limit of 0 holds nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(storage_->countEvent(Limit::SignInOfAddress, "host"), 0);
    // Clearing lifts a hold already in force, not just the count towards the next one.
    storage_->clearEvents(Limit::SignInOfAccount, "#1 host");
    EXPECT_EQ(storage_->heldFor(Limit::SignInOfAccount, "#1 host"), 0);
}

TEST_P(StorageContractTest, SettingsAreAddedOnceAndReadBack) {
    const auto tx = storage_->direct();
    // The first schema sets the client's periods.
    EXPECT_EQ(tx->setting("dataDuration"), "10");
    // A setting that was never added has no value, which is not the same as an empty text.
    EXPECT_FALSE(tx->setting("lastAppVersion"));
    EXPECT_FALSE(tx->hasSetting("mark"));
    tx->addSetting("mark", "1");
    EXPECT_TRUE(tx->hasSetting("mark"));
    EXPECT_EQ(tx->setting("mark"), "1");
    // addSetting never overwrites: a second value for the same name is refused with an error.
    EXPECT_THROW(tx->addSetting("mark", "2"), StorageError);
}

// The sheets' row storage on the same database, in the storage's transactions.
std::unique_ptr<RowStorage> rowStorageOf(Storage& storage) {
    // The pointer cast gives null for another storage, which leads to the reference cast below.
    // That one throws std::bad_cast for a storage of neither kind, so a new database without its
    // branch here fails at once.
    if (auto* sqlite = dynamic_cast<SqliteStorage*>(&storage)) return std::make_unique<SqliteRowStorage>(sqlite->db());
    return std::make_unique<PostgresRowStorage>(dynamic_cast<PostgresStorage&>(storage));
}

// A sheet's cells in their order, as one text ("a|b|c").
std::string rowsText(RowStorage& rows, std::int64_t sheetId) {
    std::string text;
    // The callback's text is a view, so it is copied into the result before the callback returns.
    rows.loadRows(sheetId, [&text](std::int64_t, double, std::string_view cells) {
        text += (text.empty() ? "" : "|") + std::string(cells);
    });
    return text;
}

// The same batch runs twice, first dropped and then committed, so the state after each run can be
// compared with the same starting rows.
TEST_P(StorageContractTest, RowWritesOneByOneAreSeenInTheirOrderAndKeptOnlyWithTheirWrite) {
    const auto owner = addAccount("owner", "owner@example.com");
    const auto spreadsheet = addSpreadsheet(owner);
    const auto rows = rowStorageOf(*storage_);
    std::int64_t sheetId = 0;
    // insertRows writes the new rows' ids into the span it is given, so the vector has its two
    // places beforehand.
    std::vector<std::int64_t> ids(2);
    {
        const auto tx = storage_->write();
        sheetId = rows->createSheet(spreadsheet, "NOTES", 5000);
        const std::vector<NewRow> first = {{1, "a"}, {2, "b"}};
        rows->insertRows(sheetId, first, ids);
        tx->commit();
    }
    // Each write of a batch comes on its own, as a batch's rows do; some name a row written just
    // before, and reads in between see all that came before them.
    auto apply = [&](StorageTx& tx) {
        // Local to each run: the ids that the dropped run received name rows that no longer exist.
        std::int64_t c = 0, d = 0;
        rows->insertRows(sheetId, std::vector<NewRow>{{3, "c"}}, std::span(&c, 1));
        // The same row twice in one call. The later text must win, so "b2" is what the read below
        // finds.
        const std::vector<RowCellsUpdate> twice = {{ids[1], "b1"}, {ids[1], "b2"}};
        rows->updateCells(twice);
        rows->updateCells(std::vector<RowCellsUpdate>{{c, "c1"}});
        EXPECT_EQ(rowsText(*rows, sheetId), "a|b2|c1");
        // Moves "a" from 1 to 4. With "b" at 2, "c" deleted and "d" at 5, the final order is b3,
        // a, d1.
        rows->updateOrders(std::vector<RowOrderUpdate>{{ids[0], 4}});
        rows->insertRows(sheetId, std::vector<NewRow>{{5, "d"}}, std::span(&d, 1));
        rows->updateCells(std::vector<RowCellsUpdate>{{d, "d1"}});
        rows->deleteRows(std::vector<std::int64_t>{c});
        rows->updateCells(std::vector<RowCellsUpdate>{{ids[1], "b3"}});
        // The sheet's record as the write left it, its name found among sheets read before.
        EXPECT_EQ(rows->sheetsOf(spreadsheet).size(), 1u);
        // Stamping returns the sheet's new version. A new sheet is at 0, so the first stamp gives
        // 1, and the dropped run must leave it at 0 again.
        EXPECT_EQ(rows->stampSheet(sheetId, 6000), 1);
        EXPECT_EQ(rows->sheetVersion(sheetId), 1);
        EXPECT_EQ(rows->sheet(sheetId)->updatedAt, 6000);
        // Created after sheetsOf has listed the spreadsheet's sheets, so a list remembered from
        // that read would lack it.
        const auto other = rows->createSheet(spreadsheet, "OTHER", 6000);
        EXPECT_EQ(rows->sheetIdByName(spreadsheet, "OTHER"), other);
        EXPECT_EQ(rows->sheetsOf(spreadsheet).size(), 2u);
        EXPECT_EQ(rowsText(*rows, sheetId), "b3|a|d1");
        (void)tx;
    };
    {
        // No commit: when the block ends, the rows, the version and the second sheet must all be
        // as before.
        const auto tx = storage_->write();
        apply(*tx);
    }
    EXPECT_EQ(rowsText(*rows, sheetId), "a|b");
    EXPECT_EQ(rows->sheetVersion(sheetId), 0);
    EXPECT_FALSE(rows->sheetIdByName(spreadsheet, "OTHER"));
    {
        const auto tx = storage_->write();
        apply(*tx);
        tx->commit();
    }
    EXPECT_EQ(rowsText(*rows, sheetId), "b3|a|d1");
    // A spreadsheet removed takes its sheets, also for the write that read them before.
    {
        const auto tx = storage_->write();
        // Reads the sheet first on purpose, so that a storage which remembers sheets has to forget
        // this one when its spreadsheet is deleted.
        EXPECT_TRUE(rows->sheet(sheetId));
        // A row change just before the deletion, in the same write. It must neither fail the
        // commit nor bring the row back.
        rows->updateCells(std::vector<RowCellsUpdate>{{ids[0], "gone"}});
        tx->deleteSpreadsheet(spreadsheet);
        EXPECT_FALSE(rows->sheet(sheetId));
        EXPECT_FALSE(rows->sheetVersion(sheetId));
        EXPECT_TRUE(rows->sheetsOf(spreadsheet).empty());
        tx->commit();
    }
    EXPECT_EQ(rowsText(*rows, sheetId), "");
}

// A sheet goes with its rows and its log, removed alone or with its spreadsheet, and a removal
// not committed leaves them all; the other sheets keep theirs. Rows are read by their sheet's id,
// so that a row left behind by its removed sheet would be seen.
TEST_P(StorageContractTest, ASheetGoesWithItsRowsAndLogAloneOrWithItsSpreadsheet) {
    const auto owner = addAccount("owner", "owner@example.com");
    const auto first = addSpreadsheet(owner), second = addSpreadsheet(owner, "Second");
    const auto rows = rowStorageOf(*storage_);
    // Keeps the ids by name, since a sheet must still be asked about by id once it is gone.
    std::vector<std::pair<std::string, std::int64_t>> sheets;
    {
        const auto tx = storage_->write();
        for (const auto& [spreadsheet, name] :
             std::vector<std::pair<std::int64_t, std::string>>{{first, "A"}, {first, "B"}, {second, "C"}}) {
            const auto id = rows->createSheet(spreadsheet, name, 5000);
            // Rows in one call of many and in calls of one.
            std::vector<std::string> texts;
            // Each text names its sheet and its place ("A0" to "A299"), so a row that ended up in
            // another sheet would be seen.
            for (int i = 0; i < 300; ++i) texts.push_back(name + std::to_string(i));
            std::vector<NewRow> made;
            // Takes all but the last two texts: 298 rows go in one call, and the loop below adds
            // rows 298 and 299 one at a time. Both ways of inserting must leave rows that the
            // deletion finds.
            for (std::size_t i = 0; i + 2 < texts.size(); ++i) made.push_back({double(i), texts[i]});
            std::vector<std::int64_t> ids(made.size());
            rows->insertRows(id, made, ids);
            for (std::size_t i = made.size(); i < texts.size(); ++i) {
                std::int64_t one = 0;
                rows->insertRows(id, std::vector<NewRow>{{double(i), texts[i]}}, std::span(&one, 1));
            }
            EXPECT_EQ(rows->stampSheet(id, 6000), 1);
            // Logged under version 1, the one the stamp above has just returned.
            rows->appendLog(id, 1, "[\"" + name + "\"]", 1, 6000);
            sheets.emplace_back(name, id);
        }
        tx->commit();
    }
    // Each sheet's rows (how many, the first and the last) and its log.
    auto left = [&] {
        // Gives for a full sheet "A:300,A0,A299" followed by its log, ["A"]. An emptied sheet
        // gives only "A:0"; a log left behind would still follow the count, so this text shows
        // both losses.
        std::string text;
        for (const auto& [name, id] : sheets) {
            std::vector<std::string> cells;
            rows->loadRows(id, [&cells](std::int64_t, double, std::string_view c) { cells.emplace_back(c); });
            text += name + ":" + std::to_string(cells.size());
            if (!cells.empty()) text += "," + cells.front() + "," + cells.back();
            rows->readLog(id, 0, [&text](std::string_view data) { text += std::string(data); });
            text += " ";
        }
        return text;
    };
    const std::string all = "A:300,A0,A299[\"A\"] B:300,B0,B299[\"B\"] C:300,C0,C299[\"C\"] ";
    ASSERT_EQ(left(), all);
    {
        const auto tx = storage_->write();
        rows->deleteSheet(sheets[0].second);
        // The deletion is visible inside its own transaction, before any commit.
        EXPECT_EQ(left(), "A:0 B:300,B0,B299[\"B\"] C:300,C0,C299[\"C\"] ");
    }
    EXPECT_EQ(left(), all);
    {
        const auto tx = storage_->write();
        rows->deleteSheet(sheets[0].second);
        tx->commit();
    }
    EXPECT_EQ(left(), "A:0 B:300,B0,B299[\"B\"] C:300,C0,C299[\"C\"] ");
    {
        const auto tx = storage_->write();
        // A is already gone, so this shows B falling with its spreadsheet while C, in the other
        // one, keeps its rows and log.
        tx->deleteSpreadsheet(first);
        tx->commit();
    }
    EXPECT_EQ(left(), "A:0 B:0 C:300,C0,C299[\"C\"] ");
}

// Runs each case once per backend and ends its name with the backend's, as in "/sqlite", so that a
// failure or a filter names the database.
INSTANTIATE_TEST_SUITE_P(Databases, StorageContractTest, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace storage_contract_test
}  // namespace gridlark::test
