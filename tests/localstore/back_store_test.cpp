// What the store relies on of the back store: media ids found in cell texts, and a fake whose
// row writes keep the service's contract.
#include "errors/back_store_exceptions.h"
#include "store/back/fake_back_store.h"
#include "model/sheet.h"
#include "errors/store_exceptions.h"
#include "support/test_support.h"

namespace back_store_test {

using namespace gridlark;

// An id stops at the first character that cannot belong to it: "_media_x/../y" gives "x", so no
// path part gets into an id. An empty id and no match are different results: "_media_" gives an
// optional holding an empty string, while "media_12", which lacks the leading underscore, gives no
// value.
TEST(BackStoreMediaId, TakesTheLastMediaReferenceInTheText) {
    const std::pair<const char*, std::optional<QString>> cases[] = {
        {"_media_12", QStringLiteral("12")},
        {"see _media_a-B_9 and _media_77", QStringLiteral("77")},
        {"_media_", QString()},  // a match with an empty id
        {"_media_x/../y", QStringLiteral("x")},
        {"media_12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(BackStore::getIdFromUrl(QString::fromUtf8(text)), id) << text;
}

// The steps build on one another: S starts with row k1, gains k2, has k1 modified, refuses several
// writes, then loses k2. Moving a step changes the rows that later checks expect.
TEST(FakeBackStore, RowWritesKeepTheServiceContract) {
    auto meta = std::make_shared<MetaDatas>();
    SheetDescriptor sheet;
    for (const char* c : {"ID", "NAME", "PHOTO"})
        sheet.columns.insert({c, PersistentColumnDescriptor(c, QStringLiteral("STRING"), nullptr, c, {},
                                                            QString(c) == "ID", false, false, false)});
    sheet.primaryKeyColumn = QStringLiteral("ID");
    meta->descriptors.insert({QStringLiteral("S"), sheet});
    FakeBackStore service;
    service.setSheet(QStringLiteral("S"), {{"k1", "Ann", ""}});
    // Kept from before the first write, to show below that a write changes the revision.
    const QString revision = service.sheet(QStringLiteral("S")).revision;

    OrderedMap<QString, CustomFileState> files;
    files.insert(
        {QStringLiteral("PHOTO"), CustomFileState(true, QStringLiteral("_LOCAL_S_abc123"), QByteArray("jpeg"))});
    const SaveDataResult created = waitTask(service.saveData(
        meta, QStringLiteral("S"),
        {{QStringLiteral("ID"), QStringLiteral("k2")}, {QStringLiteral("NAME"), QStringLiteral("Bob")}}, files, true,
        QStringLiteral("sum")));
    // Positions count from zero: k1 holds row 0, so the new row is at 1.
    EXPECT_EQ(created.position, 1);
    const QString reference = created.newMediaReferences.at(QStringLiteral("PHOTO"));
    // The same reference is reported twice under different keys, by column in newMediaReferences
    // and by local file name in uploadedFilesUrls, and both must agree.
    EXPECT_EQ(created.uploadedFilesUrls.at(QStringLiteral("_LOCAL_S_abc123")), reference);
    EXPECT_EQ(*waitTask(service.readMedia(reference, std::nullopt)), QByteArray("jpeg"));
    // PHOTO was not among the values sent; its cell is filled with the reference made for the
    // uploaded file.
    EXPECT_EQ(service.sheet(QStringLiteral("S")).rows[1], (QStringList{"k2", "Bob", reference}));
    EXPECT_NE(service.sheet(QStringLiteral("S")).revision, revision);
    EXPECT_EQ(service.lastChecksum, QStringLiteral("sum"));

    // A modification keeps the cells it does not name; an unknown key or sheet is refused, and so
    // is a new row whose key is taken, which leaves the row holding it as it was.
    waitTask(service.saveData(
        meta, QStringLiteral("S"),
        {{QStringLiteral("ID"), QStringLiteral("k1")}, {QStringLiteral("NAME"), QStringLiteral("Anna")}}, {}, false,
        {}));
    EXPECT_EQ(service.sheet(QStringLiteral("S")).rows[0], (QStringList{"k1", "Anna", ""}));
    EXPECT_THROW(waitTask(service.saveData(meta, QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("zz")}},
                                           {}, false, {})),
                 StoreRecordException);
    EXPECT_THROW(waitTask(service.saveData(
                     meta, QStringLiteral("S"),
                     {{QStringLiteral("ID"), QStringLiteral("k1")}, {QStringLiteral("NAME"), QStringLiteral("Twin")}},
                     {}, true, {})),
                 StoreDuplicateKeyException);
    EXPECT_EQ(service.sheet(QStringLiteral("S")).rows[0], (QStringList{"k1", "Anna", ""}));
    EXPECT_THROW(waitTask(service.saveData(meta, QStringLiteral("T"), {{QStringLiteral("ID"), QStringLiteral("1")}}, {},
                                           true, {})),
                 StoreSheetException);
    // U is described in the metadata but was never set up in the service, so the refusal is the
    // service's own 404. T above is absent from the metadata too and fails with
    // StoreSheetException instead.
    meta = std::make_shared<MetaDatas>(*meta);
    std::const_pointer_cast<MetaDatas>(meta)->descriptors.insert({QStringLiteral("U"), sheet});
    // A plain try block, because the status code has to be read from the exception; ADD_FAILURE
    // covers the call that returns normally.
    try {
        waitTask(
            service.saveData(meta, QStringLiteral("U"), {{QStringLiteral("ID"), QStringLiteral("1")}}, {}, true, {}));
        ADD_FAILURE() << "no error";
    } catch (const BackStoreHttpException& e) {
        EXPECT_EQ(e.statusCode, 404);
    }

    // A removal clears references in rows that stay, and skips rows removed in the same batch.
    waitTask(service.removeData(
        {ItemToRemove{QStringLiteral("S"), QStringLiteral("k2"), 1, 2}},
        {ReferenceToClear{QStringLiteral("S"), QStringLiteral("k1"), QStringLiteral("NAME"), QStringLiteral("x")},
         ReferenceToClear{QStringLiteral("S"), QStringLiteral("k2"), QStringLiteral("NAME"), QStringLiteral("x")}},
        {}));
    // k2 is both removed and named in a reference to clear, which must neither fail nor bring the
    // row back. The NAME cell of k1 goes from "Anna" to empty, and the row itself stays.
    EXPECT_EQ(service.sheet(QStringLiteral("S")).rows, (SheetGrid{{"k1", "", ""}}));
}

}  // namespace back_store_test
