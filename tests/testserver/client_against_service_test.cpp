// The application's own cloud client talking to the real local service: every reply it reads
// parses, the sheets checksum it computes is the one the service checks, and its delta copy of a
// sheet ends where a full synchronisation does.
#include "testserver/service_test_support.h"

#include "platform/preferences.h"
#include "platform/wait.h"
#include "store/async/async_store.h"
#include "errors/back_store_exceptions.h"
#include "store/back/impl/cloud/auth_service.h"
#include "store/back/impl/cloud/cloud_account.h"
#include "store/back/impl/cloud/cloud_back_store.h"
#include "store/back/impl/cloud/cloud_sign.h"
#include "store/back/impl/cloud/cloud_stub.h"
#include "store/back/impl/cloud/helper/delta/sheet_delta_cache.h"
#include "store/back/impl/cloud/media.h"
#include "store/back/impl/cloud/media_service.h"
#include "store/back/impl/cloud/metrics_request.h"
#include "store/back/impl/cloud/metrics_service.h"
#include "store/back/impl/cloud/permissions_service.h"
#include "store/back/impl/cloud/sheet_sync_service.h"
#include "store/back/impl/cloud/spreadsheet_dto.h"
#include "store/back/impl/cloud/spreadsheet_permission_dto.h"
#include "store/back/impl/cloud/spreadsheet_version_dto.h"
#include "store/back/impl/cloud/status_service.h"
#include "store/back/impl/cloud/transactional_update.h"
#include "store/back/impl/cloud/url_service.h"
#include "store/back/impl/cloud/user.h"
#include "store/back/impl/cloud/user_service.h"
#include "store/back/impl/cloud/user_spreadsheets_service.h"
#include "store/back/impl/cloud/versions_service.h"

#include <random>

namespace gridlark::test {
namespace client_against_service_test {

// Each test has its own server and a signed-in user on it, and goes through the client's service
// classes. The helpers read the spreadsheet record afresh at every call, so their answers hold
// until the next write.
class ClientAgainstServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The address is stored before the reset, so that the shared UrlService starts again with
        // this server's address in place.
        Preferences::setString(UrlService::kAddressSetting, server_.origin());
        UrlService::_instance().resetForTests();
        session_ = server_.createUser(QStringLiteral("client"));
        account_ = accountOf(session_, QStringLiteral("ROLE_USER"));
    }
    void TearDown() override {
        // Both steps are undone, since the setting and the shared instance outlive the test and
        // would point the next one at a server that is gone.
        Preferences::remove(UrlService::kAddressSetting);
        UrlService::_instance().resetForTests();
    }
    // Builds the account straight from a session of the test server, without the client's sign-in
    // call. The same path serves the client, the friend and the administrator.
    static std::shared_ptr<CloudAccount> accountOf(const ServerSession& session, const QString& role) {
        auto sign = std::make_shared<CloudSign>();
        sign->setSession(session.token, session.username, session.email, role);
        return std::make_shared<CloudAccount>(session.email, sign);
    }
    // The checksum the application sends, from the revisions it reads in the spreadsheet record.
    QString clientChecksum(qint64 spreadsheetId) {
        UserSpreadsheetsService catalogue(account_);
        const SpreadsheetDTO dto = waitTask(catalogue.getSpreadsheetById(spreadsheetId));
        QList<QPair<QString, std::optional<QString>>> entries;
        for (const auto& sheet : dto.sheets)
            entries.append({sheet.name, sheet.updatedAt ? std::optional(CloudBackStore::revisionText(*sheet.updatedAt))
                                                        : std::nullopt});
        return SheetCache::sheetsChecksumOf(entries);
    }
    // Gives -1 for a name that is not there, which is why callers check for a positive id before
    // going on.
    qint64 sheetIdOf(qint64 spreadsheetId, const QString& name) {
        UserSpreadsheetsService catalogue(account_);
        for (const auto& sheet : waitTask(catalogue.getSpreadsheetById(spreadsheetId)).sheets)
            if (sheet.name == name) return sheet.id;
        return -1;
    }

    TestServer server_;
    ServerSession session_;
    std::shared_ptr<CloudAccount> account_;
};

// One continuous story whose counts depend on the steps before: the created spreadsheet, its copy
// made from a version, a friend's access granted and withdrawn, and an export imported again.
TEST_F(ClientAgainstServiceTest, CatalogueVersionsAndPermissionsReadBackThroughTheClient) {
    UserSpreadsheetsService catalogue(account_);
    const SpreadsheetDTO created = waitTask(
        catalogue.createSpreadsheet(QStringLiteral("Budget été"), QStringLiteral("Dépenses"), QStringLiteral("fr")));
    EXPECT_EQ(created.name, QStringLiteral("Budget été"));
    EXPECT_EQ(created.userPermission, QStringLiteral("OWNER"));
    ASSERT_EQ(created.sheets.size(), 1);
    EXPECT_EQ(created.sheets[0].name, QStringLiteral("_METADATAS"));
    // The search text is in lower case while the name starts with a capital, so the match must
    // ignore case.
    const auto listed = waitTask(catalogue.getUserSpreadsheets(QStringLiteral("budget")));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(waitTask(catalogue.getUserSpreadsheets(QStringLiteral("nothing like it"))).size(), 0);

    VersionsService versions(account_);
    const auto version = waitTask(versions.createVersion(created.id, QStringLiteral("avant")));
    EXPECT_EQ(version.sheetCount, 1);
    EXPECT_EQ(waitTask(versions.getVersions(created.id)).size(), 1);
    const SpreadsheetDTO fromVersion =
        waitTask(versions.copyVersionToNewSpreadsheet(created.id, version.id, false, QStringLiteral("Copie")));
    EXPECT_EQ(fromVersion.name, QStringLiteral("Copie"));
    waitTask(versions.restoreVersion(created.id, version.id));
    waitTask(versions.deleteVersion(created.id, version.id));
    EXPECT_TRUE(waitTask(versions.getVersions(created.id)).isEmpty());

    const auto friendSession = server_.createUser(QStringLiteral("friend"));
    PermissionsService permissions(account_);
    waitTask(permissions.grantPermission(PermissionType::edit, created.id, friendSession.email));
    const auto granted = waitTask(permissions.getPermissions(created.id));
    // The owner is not among the permissions, so the friend's grant is the single entry.
    ASSERT_EQ(granted.size(), 1);
    EXPECT_EQ(granted[0].permissionType, PermissionType::edit);
    UserSpreadsheetsService theirs(accountOf(friendSession, QStringLiteral("ROLE_USER")));
    EXPECT_EQ(waitTask(theirs.getSpreadsheetById(created.id)).userPermission, QStringLiteral("EDIT"));
    // Access was granted by email address but is withdrawn by user name, which is taken from the
    // listed permission.
    waitTask(permissions.revokePermission(created.id, granted[0].username));
    try {
        waitTask(theirs.getSpreadsheetById(created.id));
        // Reaching this line means that no exception came; the failure is recorded and the test
        // goes on.
        ADD_FAILURE() << "a revoked user still reads the spreadsheet";
    } catch (const BackStoreHttpException& error) {
        EXPECT_EQ(error.statusCode, 403);
    }
    EXPECT_TRUE(waitTask(permissions.setPublicAccess(true, created.id)).isPublic);
    // The friend, who was refused just above, now finds the spreadsheet in the public list without
    // any permission of their own.
    EXPECT_EQ(waitTask(theirs.getPublicSpreadsheets(std::nullopt)).size(), 1);

    const QByteArray archive = waitTask(catalogue.exportToZip(created.id));
    const SpreadsheetDTO imported = waitTask(catalogue.importFromZip(archive, QStringLiteral("budget.zip")));
    // The user already has "Budget été": the copy is told apart by its name.
    EXPECT_EQ(imported.name, QStringLiteral("Budget été (2)"));
    waitTask(catalogue.deleteSpreadsheet(imported.id));
    // The original and "Copie" remain, the imported one having just been deleted.
    EXPECT_EQ(waitTask(catalogue.getUserSpreadsheets(std::nullopt)).size(), 2);
}

// An upload that creates something is never sent twice by the client: when the connection
// closes after the whole archive went out, the service may have imported it (or not), and the
// user is told the import failed rather than finding two copies.
TEST_F(ClientAgainstServiceTest, AnArchiveWhoseAnswerIsLostIsNeverImportedTwice) {
    UserSpreadsheetsService catalogue(account_);
    const SpreadsheetDTO created =
        waitTask(catalogue.createSpreadsheet(QStringLiteral("Stock"), QStringLiteral("Pièces"), QStringLiteral("fr")));
    const QByteArray archive = waitTask(catalogue.exportToZip(created.id));
    struct Case {
        const char* drop;
        int spreadsheetsAfter;  // the original and what the import left
    };
    // The connection is cut either before the import takes effect, leaving the original alone, or
    // after it, leaving two. The client sees the same failure both times and cannot tell them
    // apart.
    const Case cases[] = {{"before", 1}, {"after", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        // Removes what the previous case imported, so that each count starts from the original
        // alone.
        for (const SpreadsheetDTO& other : waitTask(catalogue.getUserSpreadsheets(std::nullopt)))
            if (other.id != created.id) waitTask(catalogue.deleteSpreadsheet(other.id));
        // The fault strikes one request. A second sending would therefore get through, and the
        // import would succeed instead of throwing and leave one spreadsheet more than expected.
        server_.injectFault("POST", "import/zip$", 1, 0, 0, c.drop);
        EXPECT_THROW(waitTask(catalogue.importFromZip(archive, QStringLiteral("stock.zip"))), SocketException);
        server_.clearFaults();
        EXPECT_EQ(waitTask(catalogue.getUserSpreadsheets(std::nullopt)).size(), c.spreadsheetsAfter);
    }
}

// A random walk of 25 writes. After each, a copy fed by increments is compared with the service's
// checksum and with a second copy read whole at that moment.
TEST_F(ClientAgainstServiceTest, TheClientsChecksumIsAcceptedAndItsDeltaCopyMatchesTheService) {
    UserSpreadsheetsService catalogue(account_);
    const qint64 spreadsheet =
        waitTask(catalogue.createSpreadsheet(QStringLiteral("Stock"), {}, QStringLiteral("en"))).id;
    TransactionalUpdate create(account_, false);
    // The rows are addressed by sheet name because the sheet is created in the same batch and its
    // id is not known yet; it is looked up afterwards.
    waitTask(create.execute(
        {BatchOperation::createSheet(QStringLiteral("ITEMS"), spreadsheet),
         BatchOperation::appendRowsByName({{QStringLiteral("k0"), QStringLiteral("zéro")}}, QStringLiteral("ITEMS"))},
        clientChecksum(spreadsheet), QStringLiteral("0.1")));
    const qint64 items = sheetIdOf(spreadsheet, QStringLiteral("ITEMS"));
    ASSERT_GT(items, 0);

    SheetSyncService sync(account_);
    SheetDeltaCache copy;
    // With no known version the service sends the sheet whole, which gives the copy the version
    // that the first increment starts from.
    copy.applyUpdatesAndConvertToMatrix(waitTask(sync.sync(std::nullopt, std::nullopt, items)));
    // A fixed seed makes the sequence the same on every run, so a failing round can be reached
    // again by its number.
    std::mt19937 random(7);
    // Mirrors the keys present on the service. Each branch that adds or removes a row must update
    // it, since later rounds draw the rows to overwrite or delete from it.
    QStringList keys{QStringLiteral("k0")};
    // Numbers are not used twice, even after a deletion, so a key names a single row.
    int next = 1, deltas = 0;
    const QStringList words = {QStringLiteral("été"), QStringLiteral("deux\nlignes"), QString(), QStringLiteral("😀"),
                               QStringLiteral("plain")};
    for (int round = 0; round < 25; ++round) {
        QList<BatchOperation> ops;
        const QString word = words[int(random() % words.size())];
        switch (random() % 4) {
        case 0: {
            const QString key = QStringLiteral("k%1").arg(next++);
            keys << key;
            waitTask(CloudBackStore::appendRowsRequest(account_, items, {{key, word}}, clientChecksum(spreadsheet)));
            break;
        }
        case 1: {
            // A replaced row given: the row holding the key is written over.
            const RowValues row{{QStringLiteral("K"), keys[int(random() % keys.size())]}, {QStringLiteral("W"), word}};
            waitTask(CloudBackStore::writeRowRequest(account_, items, {QStringLiteral("K"), QStringLiteral("W")}, row,
                                                     RawRow(), clientChecksum(spreadsheet)));
            break;
        }
        case 2:
            // The last row is left in place, which keeps the list from becoming empty and the
            // modulo on its size valid. Such a round writes nothing, and its reply is an empty
            // increment that still counts.
            if (keys.size() > 1) {
                const auto at = int(random() % keys.size());
                // takeAt removes the key from the mirror and hands it to the deletion in one step.
                ops << BatchOperation::deleteMultipleRows({RowDeleteInfo{items, keys.takeAt(at)}});
            }
            break;
        default: {
            const QString key = QStringLiteral("k%1").arg(next++);
            // One position more than there are rows is allowed: with three keys the index runs
            // from 0 to 3, and 3 inserts after the last row.
            ops << BatchOperation::insertRows({RowInsertInfo{int(random() % (keys.size() + 1)), {key, word, word}}},
                                              items);
            keys << key;
        }
        }
        if (!ops.isEmpty()) {
            TransactionalUpdate update(account_, true);
            waitTask(update.execute(ops, clientChecksum(spreadsheet)));
        }
        const SheetDeltaDTO reply = waitTask(sync.sync(std::nullopt, copy.version(), items));
        if (!reply.isFullSync) ++deltas;
        copy.applyUpdatesAndConvertToMatrix(reply);
        // A reply without a checksum is compared as an empty text, so it fails here rather than
        // passing unnoticed.
        ASSERT_EQ(copy.computeChecksum(), reply.checksum.value_or(QString())) << "round " << round;
        // Built anew each round, so it cannot inherit an error that the followed copy has
        // gathered.
        SheetDeltaCache full;
        full.applyUpdatesAndConvertToMatrix(waitTask(sync.sync(std::nullopt, std::nullopt, items)));
        ASSERT_EQ(copy.matrix(), full.matrix()) << "round " << round;
    }
    // Without this the comparisons could all pass on whole replies, and the incremental path would
    // go untested.
    EXPECT_EQ(deltas, 25);

    // A write built on revisions the client no longer holds is refused as stale.
    const QString stale = clientChecksum(spreadsheet);
    // The first append is accepted with this checksum and, by changing the sheet's revision, makes
    // the same text out of date for the second.
    waitTask(CloudBackStore::appendRowsRequest(account_, items, {{QStringLiteral("kx")}}, stale));
    try {
        waitTask(CloudBackStore::appendRowsRequest(account_, items, {{QStringLiteral("ky")}}, stale));
        ADD_FAILURE() << "a stale checksum was accepted";
    } catch (const BackStoreHttpException& error) {
        EXPECT_EQ(error.statusCode, 409);
    }
}

// Column changes, some with values (past the last row too), on rows of unequal lengths: a copy
// that follows the service's log by delta, and a copy that moves its own cells as the batch
// says, both end where a full synchronisation does.
TEST_F(ClientAgainstServiceTest, ColumnChangesReachDeltaCopiesAndMovedCopiesCellForCell) {
    UserSpreadsheetsService catalogue(account_);
    const qint64 spreadsheet =
        waitTask(catalogue.createSpreadsheet(QStringLiteral("Colonnes"), {}, QStringLiteral("fr"))).id;
    // The rows have 4, 1, 0, 3 and 5 cells, so a column operation meets rows that end before the
    // column, one that is empty, and one that reaches the full width.
    const SheetGrid seed = {{"k0", "été", "", "x"}, {"k1"}, {}, {"k3", "deux\nlignes", "😀"}, {"k4", "", "", "", "fin"}};
    TransactionalUpdate create(account_, false);
    waitTask(create.execute({BatchOperation::createSheet(QStringLiteral("COLS"), spreadsheet),
                             BatchOperation::appendRowsByName(seed, QStringLiteral("COLS"))},
                            clientChecksum(spreadsheet), QStringLiteral("0.1")));
    const qint64 sheet = sheetIdOf(spreadsheet, QStringLiteral("COLS"));
    ASSERT_GT(sheet, 0);

    SheetSyncService sync(account_);
    // Reads the sheet whole into a new cache at each call; the result serves as the reference and
    // owes nothing to earlier rounds.
    auto whole = [&] {
        SheetDeltaCache copy;
        copy.applyUpdatesAndConvertToMatrix(waitTask(sync.sync(std::nullopt, std::nullopt, sheet)));
        return copy;
    };
    SheetDeltaCache followed = whole();
    // Two copies from the same start: followed applies the service's increments, while moved
    // shifts its own cells from the operations that were sent, without reading the reply.
    SheetDeltaCache moved = whole();
    std::mt19937 random(11);
    const QStringList words = {QStringLiteral("à"), QString(), QStringLiteral("Zoë\nbis"), QStringLiteral("v")};
    int deltas = 0;
    for (int round = 0; round < 30; ++round) {
        QList<BatchOperation> ops;
        // The first row's length is taken as the sheet's width, with 0 for an empty matrix, which
        // has no first row. It is measured before the batch, so a second operation may be drawn
        // from a width that the first has already changed.
        const int width = int(followed.matrix().isEmpty() ? 0 : followed.matrix().first().size());
        const int count = 1 + int(random() % 2);
        for (int n = 0; n < count; ++n) {
            switch (random() % 4) {
            case 0: {
                QStringList values;
                const int rows = int(random() % 8);  // fewer, as many or more than the sheet's rows
                for (int i = 0; i < rows; ++i) values << words[int(random() % words.size())];
                // The index may lie beyond the last column: with a width of 5 it runs from 0 to 6.
                // The service and the moved copy must treat such positions alike.
                ops << BatchOperation::insertColumn(int(random() % (width + 2)), sheet, values);
                break;
            }
            case 1: ops << BatchOperation::insertColumn(int(random() % (width + 1)), sheet, {}); break;
            case 2:
                ops << BatchOperation::moveColumn(1 + int(random() % (width + 1)),
                                                  random() % 2 ? QStringLiteral("left") : QStringLiteral("right"),
                                                  sheet);
                break;
            // The range includes the position just after the last column, so deleting a column
            // that does not exist is covered too.
            default: ops << BatchOperation::deleteColumn(int(random() % (width + 1)), sheet);
            }
        }
        // A batch that also writes rows is read, never moved, by the client.
        const bool rowsToo = round % 5 == 4;
        if (rowsToo)
            ops << BatchOperation::appendRows({{QStringLiteral("k%1").arg(round), QStringLiteral("ajoutée")}}, sheet);
        // Taken before the increment is applied, because the moved copy needs the version that the
        // sheet had before this batch.
        const qint64 before = *followed.version();
        TransactionalUpdate update(account_, true);
        waitTask(update.execute(ops, clientChecksum(spreadsheet)));

        const SheetDeltaDTO reply = waitTask(sync.sync(std::nullopt, followed.version(), sheet));
        if (!reply.isFullSync) ++deltas;
        followed.applyUpdatesAndConvertToMatrix(reply);
        const SheetDeltaCache reference = whole();
        ASSERT_EQ(followed.matrix(), reference.matrix()) << "round " << round;
        ASSERT_EQ(followed.computeChecksum(), reference.computeChecksum()) << "round " << round;
        ASSERT_EQ(reply.checksum.value_or(QString()), reference.computeChecksum()) << "round " << round;

        if (rowsToo) {
            // The moved copy is not carried through a batch with row changes; it starts again from
            // the whole read so that the next round compares column changes alone.
            moved = reference;
            continue;
        }
        // A batch raises the version by one however many operations it holds: from version 12, two
        // column changes give 13. The check on version() below would fail if it were counted per
        // operation.
        moved = SheetDeltaCache::withColumnChanges(moved.matrix(), ops, before + 1);
        ASSERT_EQ(moved.matrix(), reference.matrix()) << "round " << round;
        ASSERT_EQ(moved.computeChecksum(), reference.computeChecksum()) << "round " << round;
        EXPECT_EQ(moved.version(), reference.version()) << "round " << round;
    }
    // All 30 replies must be increments, the batches with added rows included; otherwise the
    // followed copy would have been compared after a whole read.
    EXPECT_EQ(deltas, 30);

    // A change that moves more cells than one batch logs restarts the log: an older copy reads
    // the sheet whole, and the moved copy still matches it.
    SheetGrid many;
    // An insertion at column 0 moves every filled cell of these 4000 rows of six, 24000 cells in
    // all.
    for (int i = 0; i < 4000; ++i)
        many << QStringList{QStringLiteral("r%1").arg(i), QStringLiteral("a"), QStringLiteral("b"),
                            QStringLiteral("c"),          QStringLiteral("d"), QStringLiteral("é")};
    TransactionalUpdate fill(account_, false);
    waitTask(fill.execute({BatchOperation::appendRows(many, sheet)}, clientChecksum(spreadsheet)));
    // Brings the copy up to the state just before the insertion. Whether this comes as an
    // increment or whole does not matter here, so it is not checked.
    followed.applyUpdatesAndConvertToMatrix(waitTask(sync.sync(std::nullopt, followed.version(), sheet)));
    const QList<BatchOperation> wide = {BatchOperation::insertColumn(0, sheet, {})};
    TransactionalUpdate shift(account_, false);
    waitTask(shift.execute(wide, clientChecksum(spreadsheet)));
    // The reply is not applied to followed: its matrix and version from before the insertion are
    // what the shift below starts from.
    const SheetDeltaDTO reply = waitTask(sync.sync(std::nullopt, followed.version(), sheet));
    EXPECT_TRUE(reply.isFullSync);
    const SheetDeltaCache reference = whole();
    const SheetDeltaCache shifted =
        SheetDeltaCache::withColumnChanges(followed.matrix(), wide, *followed.version() + 1);
    EXPECT_EQ(shifted.matrix(), reference.matrix());
    EXPECT_EQ(shifted.computeChecksum(), reference.computeChecksum());
}

// Goes through the remaining services in turn on one server; the parts share the account but not
// each other's results.
TEST_F(ClientAgainstServiceTest, MediaHealthMetricsSignInAndUserAdministrationWorkThroughTheClient) {
    UserSpreadsheetsService catalogue(account_);
    const qint64 spreadsheet =
        waitTask(catalogue.createSpreadsheet(QStringLiteral("Photos"), {}, QStringLiteral("en"))).id;
    MediaService media(account_);
    // The content is deliberately no image, so the record must report no thumbnail while the
    // download still returns the very same bytes.
    const QByteArray bytes("plain bytes, not a picture");
    const QString id = waitTask(media.uploadMedia(bytes, spreadsheet));
    const Media record = waitTask(media.getMedia(spreadsheet, id.toLongLong()));
    EXPECT_EQ(record.fileSize, bytes.size());
    EXPECT_FALSE(record.thumbnail);
    // The upload time may differ from this clock by up to 120 seconds in either direction, so a
    // slow run does not fail the test.
    EXPECT_LE(qAbs(record.uploadedAt.secsTo(QDateTime::currentDateTimeUtc())), 120);
    EXPECT_EQ(waitTask(media.downloadMedia(spreadsheet, id.toLongLong(), std::nullopt)), bytes);

    EXPECT_TRUE(waitTask(StatusService::_instance().checkHealth()));
    MetricsService metrics(account_);
    const MetricsResponse periods = waitTask(metrics.sendMetrics(MetricsRequest{}));
    EXPECT_EQ(periods.dataDuration, 10);
    EXPECT_FALSE(periods.lastAppVersion.has_value());

    AuthService auth;
    const auto signedIn = waitTask(auth.login(QStringLiteral("client"), QStringLiteral("user-password-1")));
    EXPECT_EQ(signedIn.at(QStringLiteral("username")), QStringLiteral("client"));
    const auto token = signedIn.at(QStringLiteral("token"));
    waitTask(auth.logout(token));
    // The request is made directly on the test server with the token just signed out, so the 401
    // shows that the service itself has dropped the session and not merely the client.
    EXPECT_EQ(server_.request("GET", "spreadsheets", *token).status, 401);

    // User administration uses a separate account built from the administrator's session; account_
    // has the plain user role.
    UserService users(CloudStub(accountOf(server_.admin(), QStringLiteral("ROLE_ADMIN"))));
    waitTask(
        users.createUser(QStringLiteral("zoé"), QStringLiteral("zoe@example.com"), QStringLiteral("long-enough-1")));
    // "zo" is a part of the name "zoé", so the search must match on less than the whole name. The
    // same search after the deletion must count nobody.
    const UserListResponse page = waitTask(users.listUsers(QStringLiteral("zo"), 0, QStringLiteral("username")));
    ASSERT_EQ(page.users.size(), 1);
    EXPECT_EQ(page.users[0].email, QStringLiteral("zoe@example.com"));
    EXPECT_EQ(page.totalItems, 1);
    waitTask(users.deleteUser(page.users[0].id));
    EXPECT_EQ(waitTask(users.listUsers(QStringLiteral("zo"), 0, QStringLiteral("username"))).totalItems, 0);
}

}  // namespace
}  // namespace gridlark::test
