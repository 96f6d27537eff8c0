/*
 * Checks the manager that remembers which spreadsheets were opened and which one is current, kept
 * in memory and saved as text under one preference. The manager is a process-wide instance, so the
 * fixture empties both it and the preferences around each test. Tests change the state through the
 * manager and then either look at the stored text directly or drop the memory and load again with
 * reloaded(). Loading is also checked in the other direction, by writing texts into the
 * preference, damaged ones among them, and calling init().
 */
#include "platform/preferences.h"
#include "store/back/stores_mgr.h"
#include "support/test_support.h"

#include <QStringList>
#include <optional>
#include <vector>

using namespace gridlark;

namespace stores_mgr_test {

const QString kKey = QStringLiteral("stores");

// The name is derived from the id and the rest is fixed, so calling this again with the same
// arguments gives an equal entry to compare against.
SpreadsheetStore entry(const QString& id, std::optional<QString> code = std::nullopt) {
    return SpreadsheetStore{id, QStringLiteral("Sheet ") + id, QStringLiteral("en"), QStringLiteral("EDIT"),
                            std::move(code)};
}

// Keeps the order in which the map is walked, so comparing the result checks the position of the
// entries as well as their presence.
QStringList ids(const StoresState& state) {
    QStringList out;
    for (const auto& [id, store] : state.stores) out << id;
    return out;
}

class StoresMgrTest : public ::testing::Test {
protected:
    // The preference and the instance both outlive a test object. Clearing only one would let the
    // entries of an earlier test come back, either from memory or by loading them.
    void SetUp() override {
        Preferences::clearForTests();
        mgr().resetForTests();
    }
    void TearDown() override {
        Preferences::clearForTests();
        mgr().resetForTests();
    }
    static StoresMgr& mgr() { return StoresMgr::instance(); }

    // Opens the given entries in order (the last opened becomes current), then makes `current`
    // the current one.
    static void openAll(const QStringList& entryIds, const std::optional<QString>& current) {
        // This sets the kind of back store to cloud before anything is added. Without it the saved
        // text would have a null kind, and reloaded() would read that as the empty state.
        waitTask(mgr().changeBackStoreType());
        for (const QString& id : entryIds) waitTask(mgr().addStore(entry(id)));
        if (current) waitTask(mgr().switchCurrentStore(*current));
    }
    // Reads the state back from the preference, as the next run of the application would.
    static StoresState reloaded() {
        // The memory has to be dropped first so that what init() yields comes from the preference.
        // The manager keeps the loaded state afterwards, so a getCurrentStore() after this call
        // also tests what was saved.
        mgr().resetForTests();
        waitTask(mgr().init());
        return *mgr().state();
    }
};

TEST_F(StoresMgrTest, SavedStateReadsBackInTheStoredTextForm) {
    openAll({}, std::nullopt);
    waitTask(mgr().addStore(entry(QStringLiteral("12"), QStringLiteral("OK"))));
    waitTask(mgr().addStore(entry(QStringLiteral("7"))));

    // The entries are a JSON text inside the JSON text; an absent code is written as null.
    EXPECT_EQ(
        Preferences::getString(kKey),
        QStringLiteral(R"({"backStoreType":"cloud","currentSpreadSheetId":"7","stores":)"
                       R"("[{\"spreadSheetId\":\"12\",\"spreadSheetName\":\"Sheet 12\",\"spreadSheetLocale\":\"en\",)"
                       R"(\"userRole\":\"EDIT\",\"metadatasCode\":\"OK\"},{\"spreadSheetId\":\"7\",)"
                       R"(\"spreadSheetName\":\"Sheet 7\",\"spreadSheetLocale\":\"en\",\"userRole\":\"EDIT\",)"
                       R"(\"metadatasCode\":null}]"})"));

    // The entry added last, 7, is expected to be current after loading, and its missing code must
    // come back as absent rather than as an empty text.
    const StoresState state = reloaded();
    EXPECT_EQ(state.backStoreType, QStringLiteral("cloud"));
    EXPECT_EQ(ids(state), (QStringList{QStringLiteral("12"), QStringLiteral("7")}));
    EXPECT_EQ(state.stores.at(QStringLiteral("12")).metadatasCode, QStringLiteral("OK"));
    EXPECT_EQ(state.stores.at(QStringLiteral("7")).metadatasCode, std::nullopt);
    EXPECT_EQ(mgr().getCurrentStore(), entry(QStringLiteral("7")));
}

// C is current after opening; adding A again must change the entry without moving it to the end,
// and make A current. The name and code both differ from the first A, so the final comparison
// would notice an old entry.
TEST_F(StoresMgrTest, AddStoreOfAKnownIdReplacesItInPlaceAndMakesItCurrent) {
    openAll({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}, std::nullopt);
    SpreadsheetStore renamed = entry(QStringLiteral("A"), QStringLiteral("ERROR"));
    renamed.spreadSheetName = QStringLiteral("Renamed");
    waitTask(mgr().addStore(renamed));

    const StoresState state = reloaded();
    EXPECT_EQ(ids(state), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_EQ(mgr().getCurrentStore(), renamed);
}

// The current id may name no entry. The id is still saved, and it is the lookup of the store that
// comes back empty.
TEST_F(StoresMgrTest, SwitchingToAnIdWithoutEntryKeepsTheIdButFindsNoStore) {
    openAll({QStringLiteral("A")}, QStringLiteral("Z"));
    EXPECT_EQ(reloaded().currentSpreadSheetId, QStringLiteral("Z"));
    EXPECT_EQ(mgr().getCurrentStore(), std::nullopt);
}

struct CloseCase {
    const char* name;
    QStringList entries;
    std::optional<QString> current;
    QString closed;  // empty: close the current entry
    QStringList expectedEntries;
    std::optional<QString> expectedCurrent;
};

TEST_F(StoresMgrTest, ClosingMovesTheCurrentMark) {
    const QString A = QStringLiteral("A"), B = QStringLiteral("B"), C = QStringLiteral("C");
    // The two ways of closing choose the next current entry differently. closeCurrentStore() goes
    // by position: closing B in A, B, C makes C current, since it moves into that place, and
    // closing C falls back to B, the new last one. closeStore() with the current id goes to the
    // first entry left, so closing C there makes A current. Closing another entry leaves the mark
    // alone.
    const std::vector<CloseCase> cases = {
        {"current in the middle: the next one takes its place", {A, B, C}, B, {}, {A, C}, C},
        {"current last: the new last one", {A, B, C}, C, {}, {A, B}, B},
        {"current first", {A, B, C}, A, {}, {B, C}, B},
        {"only entry", {A}, A, {}, {}, std::nullopt},
        {"current without entry: nothing removed", {A, B}, QStringLiteral("Z"), {}, {A, B}, QStringLiteral("Z")},
        {"no current id: nothing happens", {}, std::nullopt, {}, {}, std::nullopt},
        {"close another entry: current kept", {A, B}, B, A, {B}, B},
        {"close the current entry: the first remaining", {A, B, C}, C, C, {A, B}, A},
        {"close the current only entry", {A}, A, A, {}, std::nullopt},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once for the whole test, so each case has to clear what the previous one
        // left behind.
        Preferences::clearForTests();
        mgr().resetForTests();
        openAll(c.entries, c.current);
        if (c.closed.isEmpty())
            waitTask(mgr().closeCurrentStore());
        else
            waitTask(mgr().closeStore(c.closed));
        // The state in memory is checked before reloaded() throws it away; the same expectations
        // are then applied to the saved text.
        EXPECT_EQ(ids(*mgr().state()), c.expectedEntries);
        EXPECT_EQ(mgr().state()->currentSpreadSheetId, c.expectedCurrent);
        const StoresState stored = reloaded();
        EXPECT_EQ(ids(stored), c.expectedEntries);
        EXPECT_EQ(stored.currentSpreadSheetId, c.expectedCurrent);
    }
}

TEST_F(StoresMgrTest, ClosingAnUnknownIdWritesNothing) {
    openAll({QStringLiteral("A"), QStringLiteral("B")}, QStringLiteral("B"));
    // A marker text in the preference shows whether the operation writes.
    Preferences::setString(kKey, QStringLiteral("marker"));
    waitTask(mgr().closeStore(QStringLiteral("Z")));
    EXPECT_EQ(Preferences::getString(kKey), QStringLiteral("marker"));
    // No load happens after the marker is written, so this answer comes from memory and shows that
    // the entries there are unchanged too.
    EXPECT_EQ(mgr().getCurrentStore(), entry(QStringLiteral("B")));
}

TEST_F(StoresMgrTest, DeleteStoresForgetsEverything) {
    openAll({QStringLiteral("A")}, std::nullopt);
    waitTask(mgr().deleteStores());
    // The preference is gone altogether, unlike after changeBackStoreType(), which writes a text
    // with an empty list.
    EXPECT_EQ(Preferences::getString(kKey), std::nullopt);
    EXPECT_EQ(mgr().getCurrentStore(), std::nullopt);
    EXPECT_EQ(*mgr().state(), StoresState{});
}

TEST_F(StoresMgrTest, ChangeBackStoreTypeStoresAnEmptyCloudState) {
    openAll({QStringLiteral("A")}, std::nullopt);
    waitTask(mgr().changeBackStoreType());
    EXPECT_EQ(Preferences::getString(kKey),
              QStringLiteral(R"({"backStoreType":"cloud","currentSpreadSheetId":null,"stores":"[]"})"));
    EXPECT_EQ(mgr().getCurrentStore(), std::nullopt);

    // The sign-in path names the kind it prepared. The state keeps it for this run; a kind that
    // is not supported is read back as the empty state.
    waitTask(mgr().addStore(entry(QStringLiteral("A"))));
    waitTask(mgr().changeBackStoreType(QStringLiteral("local")));
    EXPECT_EQ(mgr().state()->backStoreType, QStringLiteral("local"));
    EXPECT_TRUE(mgr().state()->stores.empty());
    // The saved kind is local, which loading does not accept, so the kind is lost as well and not
    // just the entries.
    EXPECT_EQ(reloaded(), StoresState{});
}

struct LoadCase {
    const char* name;
    QString stored;
    QStringList expectedEntries;
    std::optional<QString> expectedCurrent;
};

// Both arguments are inserted as raw JSON, so a text value must bring its own quotes; this is what
// lets the cases pass null, true or a bare array. The current id is fixed at 12, so a case that
// expects none shows that the whole state is dropped when a part of it cannot be read.
QString storedText(const QString& type, const QString& storesMember) {
    return QStringLiteral(R"({"backStoreType":%1,"currentSpreadSheetId":"12","stores":%2})").arg(type, storesMember);
}

TEST_F(StoresMgrTest, LoadingAcceptsOnlyReadableCloudStates) {
    const QString one = QStringLiteral(
        R"("[{\"spreadSheetId\":\"12\",\"spreadSheetName\":\"N\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"OWNER\",\"metadatasCode\":null}]")");
    const QString cloud = QStringLiteral("\"cloud\"");
    const QStringList twelve{QStringLiteral("12")};
    const std::optional<QString> none;
    // One unreadable entry is enough to reject the state. Leaving out metadatasCode is allowed, as
    // the case with unknown members shows, while a missing name or a numeric id is not. For a
    // repeated id the entries 12, 3, 12 load as 12, 3.
    const std::vector<LoadCase> cases = {
        {"cloud state", storedText(cloud, one), twelve, QStringLiteral("12")},
        {"another kind of back store", storedText(QStringLiteral("\"local\""), one), {}, none},
        {"no kind (saved before the first sign-in)", storedText(QStringLiteral("null"), one), {}, none},
        {"unknown members ignored",
         QStringLiteral(
             R"({"x":1,"backStoreType":"cloud","currentSpreadSheetId":"12","stores":)"
             R"("[{\"spreadSheetId\":\"12\",\"spreadSheetName\":\"N\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"OWNER\",\"y\":[]}]"})"),
         twelve, QStringLiteral("12")},
        {"repeated id: the later replaces the earlier in its position",
         storedText(
             cloud,
             QStringLiteral(
                 R"("[{\"spreadSheetId\":\"12\",\"spreadSheetName\":\"old\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"VIEW\"},)"
                 R"({\"spreadSheetId\":\"3\",\"spreadSheetName\":\"N\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"VIEW\"},)"
                 R"({\"spreadSheetId\":\"12\",\"spreadSheetName\":\"N\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"OWNER\"}]")")),
         {QStringLiteral("12"), QStringLiteral("3")},
         QStringLiteral("12")},
        // Damaged texts are read as no remembered spreadsheet, never as a crash.
        {"not JSON", QStringLiteral("{\"backStoreType\":\"cloud\","), {}, none},
        {"not an object", QStringLiteral("[1,2]"), {}, none},
        {"entries not JSON", storedText(cloud, QStringLiteral("\"[{\"")), {}, none},
        {"entries not an array", storedText(cloud, QStringLiteral("\"{}\"")), {}, none},
        {"entries as an array instead of a text", storedText(cloud, QStringLiteral("[]")), {}, none},
        {"required member missing",
         storedText(
             cloud,
             QStringLiteral(R"("[{\"spreadSheetId\":\"12\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"OWNER\"}]")")),
         {},
         none},
        {"required member of another type",
         storedText(
             cloud,
             QStringLiteral(
                 R"("[{\"spreadSheetId\":12,\"spreadSheetName\":\"N\",\"spreadSheetLocale\":\"fr\",\"userRole\":\"OWNER\"}]")")),
         {},
         none},
        {"kind of another type", storedText(QStringLiteral("true"), one), {}, none},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager must forget the previous case before init(), so that the text just stored is
        // the one it reads.
        mgr().resetForTests();
        Preferences::setString(kKey, c.stored);
        waitTask(mgr().init());
        EXPECT_EQ(ids(*mgr().state()), c.expectedEntries);
        EXPECT_EQ(mgr().state()->currentSpreadSheetId, c.expectedCurrent);
        // Reading never rewrites the stored text.
        EXPECT_EQ(Preferences::getString(kKey), c.stored);
    }
}

TEST_F(StoresMgrTest, AnUnreadableStateIsReplacedByTheNextSave) {
    Preferences::setString(kKey, QStringLiteral("garbage"));
    // init() is not called beforehand, so adding an entry has to cope with the unreadable text by
    // itself.
    waitTask(mgr().addStore(entry(QStringLiteral("5"))));
    EXPECT_EQ(mgr().getCurrentStore(), entry(QStringLiteral("5")));
    // Read as empty, the state had no kind of back store and the saved one has none either.
    EXPECT_TRUE(Preferences::getString(kKey)->startsWith(
        QStringLiteral(R"({"backStoreType":null,"currentSpreadSheetId":"5","stores":"[{)")));
}

TEST(SpreadsheetStore, EqualityAndHashCoverEveryField) {
    const SpreadsheetStore base{QStringLiteral("1"), QStringLiteral("N"), QStringLiteral("en"), QStringLiteral("EDIT"),
                                std::nullopt};
    EXPECT_EQ(base, SpreadsheetStore(base));
    EXPECT_EQ(qHash(base), qHash(SpreadsheetStore(base)));
    // Each copy differs from the base in one field. The code is varied twice, because an optional
    // that holds an empty text must differ from one that holds nothing.
    std::vector<SpreadsheetStore> variants(6, base);
    variants[0].spreadSheetId = QStringLiteral("2");
    variants[1].spreadSheetName = QStringLiteral("M");
    variants[2].spreadSheetLocale = QStringLiteral("fr");
    variants[3].userRole = QStringLiteral("VIEW");
    variants[4].metadatasCode = QString();  // empty is not absent
    variants[5].metadatasCode = QStringLiteral("ERROR");
    for (const SpreadsheetStore& v : variants) {
        EXPECT_NE(v, base);
        // Different values may share a hash in general, so this check depends on the particular
        // texts chosen here not colliding. A field left out of the hash would make its copy fail.
        EXPECT_NE(qHash(v), qHash(base));
    }
}

}  // namespace
