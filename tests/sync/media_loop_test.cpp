// The media loop and the read path of media bytes, against a service in memory: which cells are
// downloaded, the size limit, failures and their retry, the state file, tidying, memory caches.
#include "rowwrites/firms_fixture.h"

#include "store/async/binary_async_store.h"
#include "errors/back_store_exceptions.h"
#include "store/files/local_names.h"
#include "store/back/metrics.h"
#include "support/store_parts.h"

#include <QTimeZone>

namespace gridlark::test {
namespace media_loop_test {

// ALBUM: ID (key), PHOTO (picture kept offline), SCAN (picture read on demand).
const char* kOutline =
    R"([["SHEET"],["","NAME","ALBUM"],["","LABEL","Album"],["","REF_COLS","ID"],)"
    R"(["","COLUMN"],["","","NAME","ID"],["","","LABEL","Id"],["","","TYPE","STRING"],["","","PRIMARY_KEY","TRUE"],)"
    R"(["","COLUMN"],["","","NAME","PHOTO"],["","","LABEL","Photo"],["","","TYPE","PICTURE"],["","","SYNCHRONIZED","TRUE"],)"
    R"(["","COLUMN"],["","","NAME","SCAN"],["","","LABEL","Scan"],["","","TYPE","PICTURE"]])";

// Stands a FrontStore between a FakeBackStore playing the service and a WebFilesStore holding the
// local files. The tests drive media() directly and judge it from three sides: the local files by
// prefix, the state read back, and the calls the fake recorded. Cells hold references such as
// _media_1, while back->media is keyed by the bare digits, 1.
class MediaLoop : public ::testing::Test {
public:
    // The outline goes both to the local files and to the service, and the media and rows are in
    // place before the store loads and refreshes. Row A has photo 1 and scan 3, row B photo 2, row
    // C nothing, so a cycle over PHOTO alone must take 1 and 2 and leave 3.
    void SetUp() override {
        files->setText(QStringLiteral("_SHEET_META_DATAS"), kOutline);
        back->setSheet(FakeBackStore::kMetadatasSheet, parseSheetGrid(kOutline));
        back->setColumns(QStringLiteral("ALBUM"), {"ID", "PHOTO", "SCAN"}, QStringLiteral("ID"));
        addMedia(1, QByteArray("one"), QByteArray("t1"));
        addMedia(2, QByteArray("two"), std::nullopt);
        addMedia(3, QByteArray("three"), std::nullopt);
        setRows({{"A", "_media_1", "_media_3"}, {"B", "_media_2", ""}, {"C", "", ""}});
        front = std::make_shared<FrontStore>(back);
        front->loadSheet(FileItem{QStringLiteral("31")}, files);
        waitTask(front->checkAndRefresh());
        // Drops the calls made by the first refresh, so that tests counting readMedia start from
        // zero.
        back->calls.clear();
    }
    // Runs even when SetUp stops early, when front may still be null, hence the test before
    // stop().
    void TearDown() override {
        if (front && front->asyncStoreForTests()) front->asyncStoreForTests()->stop();
        setClock(nullptr);
    }

    AsyncStore& store() { return *front->asyncStoreForTests(); }
    BinaryAsyncStore& media() { return test::StoreParts::media(store()); }
    // The 890 milliseconds are there on purpose: the state is expected to keep the time to the
    // second only. Passing nullopt as thumbnail gives a picture for which no _THUMB_ file is
    // expected.
    void addMedia(int id, QByteArray bytes, std::optional<QByteArray> thumbnail) {
        back->media.insert(QString::number(id),
                           FakeBackStore::Media{std::move(bytes), std::move(thumbnail),
                                                QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), QTimeZone::utc())});
    }
    // Replaces the whole sheet at the service. Tests call synchronize() straight after, with no
    // refresh of their own, and expect it to follow the new rows.
    void setRows(SheetGrid rows) { back->setSheet(QStringLiteral("ALBUM"), std::move(rows)); }
    // Sorted, so that comparisons do not depend on the order in which the files are listed.
    QStringList localFiles(const QString& prefix) {
        QStringList names;
        for (const FileInfo& info : waitTask(files->loadMultipleFiles(prefix))) names << info.name;
        names.sort();
        return names;
    }
    // Matches the start of the recorded call, so one method name counts its calls for every media.
    int calls(const QString& prefix) const {
        int n = 0;
        for (const QString& call : back->calls)
            if (call.startsWith(prefix)) ++n;
        return n;
    }
    FilesSyncInfos state() { return waitTask(media().readFileState()); }

    std::shared_ptr<WebFilesStore> files = std::make_shared<WebFilesStore>();
    std::shared_ptr<FakeBackStore> back = std::make_shared<FakeBackStore>();
    std::shared_ptr<FrontStore> front;
};

// Media 3 sits in SCAN, which is not marked SYNCHRONIZED, so it gets neither a file nor a state
// entry. Media 2 is downloaded without a thumbnail, which leaves _THUMB_1 alone.
TEST_F(MediaLoop, DownloadsOnlyTheSynchronisedColumnWithThumbnailsAndKeepsTheState) {
    waitTask(media().synchronize());
    EXPECT_EQ(localFiles(LocalNames::kSyncPrefix), (QStringList{"_SYNC_1", "_SYNC_2"}));
    EXPECT_EQ(localFiles(LocalNames::kThumbPrefix), (QStringList{"_THUMB_1"}));
    EXPECT_EQ(waitTask(files->loadFile(QStringLiteral("_SYNC_2"))), std::optional<QByteArray>(QByteArray("two")));
    const FilesSyncInfos infos = state();
    ASSERT_EQ(infos.files.size(), 2u);
    const FileSyncInfos& first = infos.files.at(QStringLiteral("_media_1"));
    EXPECT_FALSE(first.hasError());
    EXPECT_EQ(first.size, 3);
    EXPECT_EQ(first.dt, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc()));
    EXPECT_FALSE(media().hasErrors());

    // A second cycle downloads nothing more.
    back->calls.clear();
    waitTask(media().synchronize());
    EXPECT_EQ(calls(QStringLiteral("readMedia")), 0);
}

// The first cycle leaves files for 1 and 2. The new rows then drop both references and move
// _media_3 into PHOTO: its file must appear, the older files, thumbnail and state entries must go,
// and the _LOCAL_ and _REMOVE_ values must get no entry at all.
TEST_F(MediaLoop, CellsNotYetUploadedOrRemovedAreNotCollectedAndGoneReferencesAreTidied) {
    waitTask(media().synchronize());
    setRows({{"A", "_LOCAL_ALBUM_abc123", ""}, {"B", "_REMOVE_PHOTO", ""}, {"C", "_media_3", ""}});
    waitTask(media().synchronize());
    EXPECT_EQ(localFiles(LocalNames::kSyncPrefix), (QStringList{"_SYNC_3"}));
    EXPECT_TRUE(localFiles(LocalNames::kThumbPrefix).isEmpty());
    EXPECT_EQ(state().files.size(), 1u);
    EXPECT_TRUE(state().files.contains(QStringLiteral("_media_3")));
}

TEST_F(MediaLoop, TheSizeLimitIsInclusive) {
    // One round at exactly the limit, which is kept, and one a single byte above, which is refused
    // and marked ignored. The size is recorded in both rounds.
    for (const qint64 size : {BinaryAsyncStore::maxSizeInBytes, BinaryAsyncStore::maxSizeInBytes + 1}) {
        addMedia(9, QByteArray(size, 'x'), std::nullopt);
        setRows({{"A", "_media_9", ""}});
        // Forgets the entry of the previous round; otherwise the second size would be judged with
        // the state of the first still there.
        waitTask(media().removeFileState(QStringLiteral("_media_9")));
        waitTask(media().synchronize());
        const FileSyncInfos entry = state().files.at(QStringLiteral("_media_9"));
        const bool limited = size > BinaryAsyncStore::maxSizeInBytes;
        EXPECT_EQ(entry.errorMessage.has_value(), limited) << size;
        EXPECT_EQ(entry.ignored, limited) << size;
        EXPECT_EQ(entry.size, size);
        if (limited) {
            EXPECT_EQ(entry.errorMessage, BinaryAsyncStore::kMaxSizeMessage);
        }
        EXPECT_EQ(localFiles(LocalNames::kSyncPrefix).contains(QStringLiteral("_SYNC_9")), !limited) << size;
        back->media.remove(QStringLiteral("9"));
        // Without this the file saved in the first round would still be there in the second, and
        // its absence could not be checked.
        waitTask(files->removeFile(QStringLiteral("_SYNC_9")));
    }
}

// An ignored entry keeps its code and message but does not count in hasErrors(). The fault serves
// one call only, so the second cycle would succeed if it tried; the missing _SYNC_1 shows that it
// did not.
TEST_F(MediaLoop, ARefusedDownloadIsIgnoredUntilTheUserAsksAgain) {
    back->failNext(QStringLiteral("getFileInfos"), std::make_exception_ptr(BackStoreHttpException(404)));
    waitTask(media().synchronize());
    FileSyncInfos entry = state().files.at(QStringLiteral("_media_1"));
    EXPECT_EQ(entry.httpCode, 404);
    EXPECT_TRUE(entry.ignored);
    EXPECT_TRUE(entry.errorMessage.has_value());
    EXPECT_FALSE(media().hasErrors());
    waitTask(media().synchronize());
    EXPECT_FALSE(localFiles(LocalNames::kSyncPrefix).contains(QStringLiteral("_SYNC_1")));

    // Stands for the user asking again: the error stays in the entry, which now counts in
    // hasErrors(), and the next cycle downloads the file and clears it.
    entry.ignored = false;
    waitTask(media().updateFileState(QStringLiteral("_media_1"), entry));
    EXPECT_TRUE(media().hasErrors());
    waitTask(media().synchronize());
    EXPECT_FALSE(media().hasErrors());
    EXPECT_TRUE(localFiles(LocalNames::kSyncPrefix).contains(QStringLiteral("_SYNC_1")));
}

// Unlike the refused download, this failure is not marked ignored, so the next cycle tries again
// without any change to the state.
TEST_F(MediaLoop, AnEmptyDownloadIsAFailureTriedAgainAtTheNextCycle) {
    back->media[QStringLiteral("2")].bytes = QByteArray();
    waitTask(media().synchronize());
    const FileSyncInfos entry = state().files.at(QStringLiteral("_media_2"));
    EXPECT_TRUE(entry.hasError());
    EXPECT_FALSE(entry.ignored);
    EXPECT_TRUE(media().hasErrors());
    EXPECT_FALSE(localFiles(LocalNames::kSyncPrefix).contains(QStringLiteral("_SYNC_2")));

    back->media[QStringLiteral("2")].bytes = QByteArray("two");
    waitTask(media().synchronize());
    EXPECT_FALSE(media().hasErrors());
    EXPECT_TRUE(localFiles(LocalNames::kSyncPrefix).contains(QStringLiteral("_SYNC_2")));
}

TEST_F(MediaLoop, TheStateFileRoundTripsAndAnUnreadableOneCountsAsNone) {
    FilesSyncInfos written;
    // One entry with every field set, including non-ASCII text, and below it one with only a date,
    // so that absent values are covered as well.
    written.files.insert_or_assign(QStringLiteral("_media_5"),
                                   FileSyncInfos(QDateTime(QDate(2025, 12, 31), QTime(23, 59, 58), QTimeZone::utc()),
                                                 500, QStringLiteral("Erreur « serveur »"), true, 42));
    written.files.insert_or_assign(QStringLiteral("_media_6"),
                                   FileSyncInfos(QDateTime(QDate(2024, 1, 1), QTime(0, 0), QTimeZone::utc())));
    const FilesSyncInfos read = FilesSyncInfos::fromJsonBytes(written.toJsonBytes());
    EXPECT_EQ(read.files.at(QStringLiteral("_media_5")), written.files.at(QStringLiteral("_media_5")));
    EXPECT_EQ(read.files.at(QStringLiteral("_media_6")), written.files.at(QStringLiteral("_media_6")));

    // Three ways to be unreadable: text that is not JSON, JSON whose files value is an object, and
    // a files string whose inner JSON has a number as dt.
    for (const char* bad : {"not json", R"({"files":{}})", R"({"files":"{\"_media_1\":{\"dt\":3}}"})"}) {
        waitTask(files->saveFile(LocalNames::kInfos, QByteArray(bad)));
        waitTask(media().clear());
        EXPECT_TRUE(state().files.empty()) << bad;
    }
    // Every reference is then downloaded again.
    waitTask(media().synchronize());
    // The two references of PHOTO, 1 and 2.
    EXPECT_EQ(state().files.size(), 2u);
}

TEST_F(MediaLoop, MemoryCachesKeepFiftyFilesAndThumbnailsForever) {
    ScopedVirtualClock clock;
    for (int id = 100; id < 152; ++id) addMedia(id, QByteArray("m") + QByteArray::number(id), QByteArray("t"));
    // Reads 51 files one second apart, which gives each a distinct age. The whole loop takes 51
    // seconds, well within the five minutes that bytes are kept, so only the count can evict.
    for (int id = 100; id < 151; ++id) {
        waitTask(media().getMediaRaw(QStringLiteral("_media_%1").arg(id), true));
        clock.clock().now_ += 1000;
    }
    // Counts entries that still have bytes. An evicted entry stays in the map without them, so the
    // size of the map would not do.
    auto holding = [&] {
        int n = 0;
        for (const auto& [reference, entry] : store().mediaCache())
            if (entry.bytes) ++n;
        return n;
    };
    // The limit of fifty is checked before the new entry is added: the 51st read finds 50 and
    // evicts nothing. The 52nd, below, finds 51 and drops 25, from 100 to 124, which leaves 26 and
    // itself.
    EXPECT_EQ(holding(), 51);
    waitTask(media().getMediaRaw(QStringLiteral("_media_151"), true));
    // The 25 oldest lose their bytes; the new entry joins the 26 others.
    EXPECT_EQ(holding(), 27);
    EXPECT_FALSE(store().mediaCache().at(QStringLiteral("_media_124")).bytes.has_value());
    EXPECT_TRUE(store().mediaCache().at(QStringLiteral("_media_125")).bytes.has_value());

    // A thumbnail read twice is read once, even much later.
    back->calls.clear();
    EXPECT_EQ(waitTask(media().getMedia(QStringLiteral("_media_1"), true, PictureFormat::thumbnail)),
              std::optional<QByteArray>(QByteArray("t1")));
    // Ten hours, far past the life of full-size bytes; the single readMedia counted below covers
    // both thumbnail reads.
    clock.clock().now_ += 10LL * 3600 * 1000;
    EXPECT_EQ(waitTask(media().getMedia(QStringLiteral("_media_1"), true, PictureFormat::thumbnail)),
              std::optional<QByteArray>(QByteArray("t1")));
    EXPECT_EQ(calls(QStringLiteral("readMedia")), 1);
}

// The cache's life and its evictions are counted on the clock that never goes back: a wall clock
// set back an hour neither keeps bytes past their five minutes nor takes the newest entries for
// the oldest.
TEST_F(MediaLoop, MemoryCacheLifeAndEvictionsIgnoreAWallClockSetBack) {
    using namespace std::chrono_literals;
    ScopedVirtualClock clock;
    const QString scan = QStringLiteral("_media_3");
    waitTask(media().getMediaRaw(scan, true));
    clock.clock().setBack(1h);
    // One minute after the first read, still within the five, so the cache answers and the count
    // stays at 1.
    clock.clock().now_ += 60'000;
    waitTask(media().getMediaRaw(scan, true));
    EXPECT_EQ(calls(QStringLiteral("readMedia")), 1);
    // Six minutes have now really passed, so the bytes are read again. By the wall clock the entry
    // would seem to come from 54 minutes ahead and would still be kept.
    clock.clock().now_ += 300'000;
    EXPECT_EQ(waitTask(media().getMediaRaw(scan, true)), std::optional<QByteArray>(QByteArray("three")));
    EXPECT_EQ(calls(QStringLiteral("readMedia")), 2);

    for (int id = 100; id < 152; ++id) addMedia(id, QByteArray("m") + QByteArray::number(id), std::nullopt);
    for (int id = 100; id < 151; ++id) {
        // By the wall clock, entries from 130 on would look older than 100 to 129 and be evicted
        // first.
        if (id == 130) clock.clock().setBack(1h);
        waitTask(media().getMediaRaw(QStringLiteral("_media_%1").arg(id), true));
        clock.clock().now_ += 1000;
    }
    // _media_3 is cached too, so the eviction comes one read earlier than in the previous test:
    // reading 150 finds 51 entries and drops _media_3 and 100 to 123. This read then finds 27 and
    // evicts nothing.
    waitTask(media().getMediaRaw(QStringLiteral("_media_151"), true));
    for (const int id : {100, 123})
        EXPECT_FALSE(store().mediaCache().at(QStringLiteral("_media_%1").arg(id)).bytes) << id;
    for (const int id : {125, 130, 150, 151})
        EXPECT_TRUE(store().mediaCache().at(QStringLiteral("_media_%1").arg(id)).bytes) << id;
}

TEST_F(MediaLoop, LoadFileWithoutAReferenceTouchesNothing) {
    // The metrics are one shared instance that other tests may have raised, so the count is
    // compared with its earlier value and not with zero.
    const int before = Metrics::_instance().nbFrontFiles;
    EXPECT_FALSE(waitTask(front->loadFile(std::nullopt)).has_value());
    EXPECT_FALSE(waitTask(front->loadFile(QString())).has_value());
    EXPECT_EQ(Metrics::_instance().nbFrontFiles, before);
    EXPECT_EQ(waitTask(front->loadFile(QStringLiteral("_media_3"))), std::optional<QByteArray>(QByteArray("three")));
}

// The id becomes part of a local file name, so a reference whose id is not all digits yields none
// and is skipped, while row B is still downloaded. When a cell holds several references, the last
// one counts: 12, not 7.
TEST_F(MediaLoop, AMediaIdThatIsNotDigitsNeverNamesALocalFile) {
    setRows({{"A", "_media_../../x", ""}, {"B", "_media_1", ""}});
    waitTask(media().synchronize());
    EXPECT_EQ(localFiles(LocalNames::kSyncPrefix), (QStringList{"_SYNC_1"}));
    EXPECT_FALSE(BinaryAsyncStore::mediaIdOf(QStringLiteral("_media_12a")).has_value());
    EXPECT_EQ(BinaryAsyncStore::mediaIdOf(QStringLiteral("_media_7 then _media_12")), QStringLiteral("12"));
}

}  // namespace
}  // namespace gridlark::test
