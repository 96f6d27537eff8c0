// The local files store: queue, sheet copies and media files, on disk and in memory.
#include "errors/store_exceptions.h"
#include "platform/environment.h"
#include "platform/file_stamp.h"
#include "platform/json.h"
#include "store/files/atomic_file.h"
#include "store/files/file_store.h"
#include "store/files/local_names.h"
#include "store/files/sheet_file.h"
#include "store/files/web_files_store.h"
#include "support/test_support.h"
#include "platform/logger.h"
#include "platform/worker_pool.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimeZone>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace files_store_test {

using namespace gridlark;

namespace {

// Builds a queue record from literal cells. The cells keep the order they are given in, which the
// tests comparing JSON text depend on; a column given twice keeps its last value.
FileUpdate record(const QString& action, const QString& sheet, std::initializer_list<std::pair<QString, QString>> cells,
                  QStringList files = {}, QStringList autoColumns = {}) {
    RowValues datas;
    for (const auto& [k, v] : cells) datas.insert_or_assign(k, v);
    return FileUpdate(action, sheet, std::move(datas), std::move(files), std::move(autoColumns));
}

// Shortens each record to "action:ID", for example "create:1", so a failed comparison shows order
// and content at once. Every record passed in needs an ID cell.
QStringList actionsOf(const QList<FileUpdate>& updates) {
    QStringList out;
    for (const auto& u : updates) out << u.action + QLatin1Char(':') + u.datas.at(QStringLiteral("ID"));
    return out;
}

// Waits for the tasks one after another, in the order of the vector. The vector is taken by value
// so that it lives in the coroutine's frame across suspensions. An exception from one task ends
// the wait, and the later ones are not awaited.
Task<void> all(std::vector<Task<void>> tasks) {
    for (auto& t : tasks) co_await std::move(t);
}

// Gives every test a disposable application data folder.
class ScopedAppData {
public:
    // The member dir is built before this body runs, so its path is ready to use.
    ScopedAppData() { setAppDataDirOverride(dir.path()); }
    // The override is dropped before the member dir is destroyed and its folder deleted, so the
    // application data path does not point at a folder that is gone.
    ~ScopedAppData() { setAppDataDirOverride({}); }
    QTemporaryDir dir;
};

// The two stores must be interchangeable: the same tests run on both.
struct DiskStore {
    // Declared before the store so that the override is in place when the store is built and is
    // lifted only after the store is destroyed. Swapping the two members would break both ends.
    ScopedAppData appData;
    // The id is also the folder's name, so it has to agree with folder() below.
    FileStore store{QStringLiteral("42")};
    QString folder() const { return appData.dir.path() + QStringLiteral("/42"); }
    // Reads the file directly, past the store and anything it remembers. No value means the file
    // cannot be opened, as before the first write.
    std::optional<QByteArray> rawText(const QString& key) {
        QFile f(folder() + QLatin1Char('/') + key);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return f.readAll();
    }
    // Puts text in place behind the store's back, making the folder first since the store may not
    // have written yet. A failed ASSERT_TRUE returns from this helper only; the calling test goes
    // on.
    void putRawText(const QString& key, const QByteArray& text) {
        QDir().mkpath(folder());
        QFile f(folder() + QLatin1Char('/') + key);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
};

// Offers the same member names as DiskStore, which is what lets one typed test body compile for
// both. Raw texts are read from and put into the store's own map.
struct MemoryStore {
    WebFilesStore store;
    std::optional<QByteArray> rawText(const QString& key) {
        auto it = store.texts().find(key);
        if (it == store.texts().end()) return std::nullopt;
        return it->second;
    }
    void putRawText(const QString& key, const QByteArray& text) { store.setText(key, text); }
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty store of its
// own. Tests reach the store through the abstract interface and use env only to look at raw texts.
template <typename T>
class FilesStoreTest : public ::testing::Test {
protected:
    T env;
    AbstractFilesStore& store() { return env.store; }
    QList<FileUpdate> queue() { return waitTask(store().loadSheetUpdates()); }
};

using StoreKinds = ::testing::Types<DiskStore, MemoryStore>;
// Gives the typed suites readable suffixes, Disk and Memory, where GoogleTest would otherwise
// number them.
class StoreNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return std::is_same_v<T, DiskStore> ? "Disk" : "Memory";
    }
};
TYPED_TEST_SUITE(FilesStoreTest, StoreKinds, StoreNames);

}  // namespace

#ifdef Q_OS_UNIX
namespace {
// Files written while it lives may not grow past `bytes`: the system refuses the write itself,
// as a full disk does, without a file system made for the purpose.
class FileSizeLimit {
public:
    // The signal is ignored before the limit drops: by default SIGXFSZ ends the process, while an
    // ignored one lets the write fail with EFBIG. Only the soft limit is lowered, so it can be
    // raised again without privileges. The limit holds for the whole process, so keep the object's
    // life short.
    explicit FileSizeLimit(rlim_t bytes) {
        previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Undone in reverse order: the limit is lifted while the signal is still ignored, so a write
    // in between cannot end the process.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousSignal_);
    }

private:
    rlimit previous_{};
    void (*previousSignal_)(int) = nullptr;
};
}  // namespace

// An unreadable queue set aside goes whole to a copy beside the spreadsheet's folder (which a
// close deletes), named with the time; a second one the same second gets a name of its own; the
// queue is then empty and takes records. A readable queue is never set aside, and a move that
// fails leaves everything where it was.
TEST(LocalFiles, AnUnreadableQueueIsSetAsideWholeBesideTheFolderAndNeverOverAnEarlierCopy) {
    using namespace std::chrono_literals;
    ScopedAppData appData;
    test::ScopedVirtualClock clock;
    // The clock stands still at a UTC time because the name of the copy carries the time to the
    // second. That fixes the expected name and makes two moves in the same second certain.
    clock.clock().now_ = QDateTime(QDate(2026, 12, 18), QTime(5, 30, 7), QTimeZone::utc()).toMSecsSinceEpoch();
    FileStore store(QStringLiteral("42"));
    const QString folder = appData.dir.path() + QStringLiteral("/42");
    const QString queuePath = folder + QStringLiteral("/_UPDATES");
    // Writes the queue file directly. The folder may be absent, either because nothing was written
    // yet or because an earlier step left no queue.
    const auto put = [&](const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(queuePath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    // The marker "(none)" keeps an absent file distinct from an empty one in the comparisons
    // below.
    const auto bytesOf = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    };
    const FileUpdate created =
        record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("1")}});

    // A move that fails: nothing moves, the queue is still refused, the reason is said.
    const QByteArray cut = "[{\"action\":\"create\",\"sheetName\":\"S\",\"da";
    // The text breaks off inside a member name, so it is not valid JSON and the queue cannot be
    // read.
    put(cut);
    EXPECT_THROW(waitTask(store.loadSheetUpdates()), UnreadableQueueException);
    // The hook is static and therefore serves every FileStore until it is reset; it stands in for
    // a move that the system refuses and supplies the reason.
    FileStore::setQueueMoveForTests([](const QString&, const QString&, QString* reason) {
        *reason = QStringLiteral("No space left on device");
        return false;
    });
    try {
        waitTask(store.setUnreadableQueueAside());
        ADD_FAILURE() << "set aside";
    } catch (const LocalFileException& e) {
        // The reason given by the hook must reach the message, at its end; what precedes it is
        // left open.
        EXPECT_TRUE(QString::fromUtf8(e.what()).endsWith(QStringLiteral("No space left on device"))) << e.what();
    }
    // Reset before the checks that follow, since the next call has to make a real move.
    FileStore::setQueueMoveForTests(nullptr);
    EXPECT_EQ(bytesOf(queuePath), cut);
    // Only files directly in the data folder are listed, so the spreadsheet's own folder does not
    // count; an empty list means no partial copy was left there.
    EXPECT_EQ(QDir(appData.dir.path()).entryList(QDir::Files), QStringList());
    EXPECT_THROW(waitTask(store.loadSheetUpdates()), UnreadableQueueException);

    const QString first = waitTask(store.setUnreadableQueueAside());
    EXPECT_EQ(first, appData.dir.path() + QStringLiteral("/42_UPDATES-set-aside-20261218T053007Z"));
    EXPECT_EQ(bytesOf(first), cut);
    EXPECT_FALSE(QFileInfo::exists(queuePath));
    // An absent queue reads as empty, which is how the store becomes usable again after the move.
    EXPECT_TRUE(waitTask(store.loadSheetUpdates()).isEmpty());

    // The same second, another unreadable queue (another text): both copies stay.
    waitTask(store.saveSheetUpdate(created));
    // Dropping the last three bytes takes away the closing quote, brace and bracket, so the text
    // ends inside the string of modifiedFileUrls. It differs from the first text, which shows that
    // neither copy replaced the other.
    const QByteArray other = bytesOf(queuePath).chopped(3);
    put(other);
    const QString second = waitTask(store.setUnreadableQueueAside());
    // The clock has not moved, so the name is already taken and the second copy gets "-2".
    EXPECT_EQ(second, first + QStringLiteral("-2"));
    EXPECT_EQ(bytesOf(first), cut);
    EXPECT_EQ(bytesOf(second), other);
    waitTask(store.saveSheetUpdate(created));
    EXPECT_EQ(actionsOf(waitTask(store.loadSheetUpdates())), QStringList{"create:1"});

    // A readable queue stays where it is.
    EXPECT_THROW(waitTask(store.setUnreadableQueueAside()), LocalFileException);
    // The refused call above must not have moved or emptied the queue.
    EXPECT_EQ(actionsOf(waitTask(store.loadSheetUpdates())), QStringList{"create:1"});
    // Still the two copies made before: the refusal added no third one.
    EXPECT_EQ(QDir(appData.dir.path()).entryList(QDir::Files).size(), 2);

    // Closing the spreadsheet deletes its folder, not the copies.
    waitTask(store.clear());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // The copies sit beside the folder and not in it, which is why they outlast clear().
    EXPECT_EQ(bytesOf(first), cut);
    EXPECT_EQ(bytesOf(second), other);
}

TEST(LocalFiles, ARefusedWriteSaysTheSystemsReasonAndLeavesTheQueueWhole) {
    // A record smaller than the file's buffer fails when it is flushed; a larger one in the write.
    for (const int noteSize : {3000, 40000}) {
        SCOPED_TRACE(noteSize);
        ScopedAppData appData;
        FileStore store(QStringLiteral("42"));
        // A first record is stored without any limit, so there is an old queue that the refused
        // write could damage.
        const FileUpdate first =
            record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("1")}});
        waitTask(store.saveSheetUpdate(first));
        const QString queuePath = appData.dir.path() + QStringLiteral("/42/_UPDATES");
        // Read through a lambda so that the file is closed again before the limited write starts.
        const QByteArray before = [&] {
            QFile f(queuePath);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        ASSERT_FALSE(before.isEmpty());

        const FileUpdate second = record(
            QStringLiteral("create"), QStringLiteral("S"),
            {{QStringLiteral("ID"), QStringLiteral("2")}, {QStringLiteral("NOTE"), QString(noteSize, QChar(u'x'))}});
        QString message;
        {
            // The old queue plus 200 bytes leaves room for what is already stored but not for a
            // note of 3000 or 40000 characters. The inner scope lifts the limit before anything is
            // checked.
            FileSizeLimit limit(rlim_t(before.size()) + 200);
            try {
                waitTask(store.saveSheetUpdate(second));
            } catch (const std::exception& e) {
                message = QString::fromUtf8(e.what());
            }
        }
        // The message names the queue's own path and ends with the system's text for EFBIG, so the
        // user sees the file and the cause.
        EXPECT_EQ(message, QStringLiteral("write ") + queuePath + QStringLiteral(" failed: ") + qt_error_string(EFBIG));
        // Nothing of the refused record is kept, nothing of the old ones is lost.
        QFile after(queuePath);
        ASSERT_TRUE(after.open(QIODevice::ReadOnly));
        // Compared byte for byte: a queue that merely still parses would not be enough.
        EXPECT_EQ(after.readAll(), before);
        EXPECT_EQ(actionsOf(waitTask(store.loadSheetUpdates())), QStringList{QStringLiteral("create:1")});
        // Hidden files are listed too, otherwise a temporary file whose name starts with a dot
        // would go unnoticed.
        EXPECT_EQ(QDir(appData.dir.path() + QStringLiteral("/42")).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("_UPDATES")})
            << "no temporary file is left behind";
    }
}
#endif

// The collections are JSON texts inside JSON, so their quotes are escaped twice: the cell é"x
// becomes é\"x in the inner text and é\\\"x in the outer one. Members and cells come out in a
// fixed order, which makes the whole text comparable.
TEST(FileUpdateJson, StoresCollectionsAsJsonTextsInMemberOrder) {
    const FileUpdate update =
        record(QStringLiteral("create"), QStringLiteral("CLIENTS"),
               {{QStringLiteral("ID"), QStringLiteral("k1")}, {QStringLiteral("A"), QStringLiteral("é\"x")}},
               {QStringLiteral("_LOCAL_CLIENTS_abc123")}, {QStringLiteral("SEQ")});
    EXPECT_EQ(toJsonText(update.toJson()),
              R"({"action":"create","sheetName":"CLIENTS","datas":"{\"ID\":\"k1\",\"A\":\"é\\\"x\"}",)"
              R"("modifiedFileUrls":"[\"_LOCAL_CLIENTS_abc123\"]","autoColumns":"[\"SEQ\"]"})");
    EXPECT_EQ(FileUpdate::fromJson(update.toJson()), update);

    // No automatic columns: no member at all; the member's absence reads back as an empty list.
    const FileUpdate plain =
        record(QStringLiteral("modify"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("1")}});
    const Json json = plain.toJson();
    EXPECT_FALSE(json.contains("autoColumns"));
    // The member holds a string, so it has to be parsed a second time to get at the cells.
    EXPECT_EQ(toJsonText(parseJson(json["datas"].get<std::string>())), R"({"ID":"1"})");
    EXPECT_EQ(FileUpdate::fromJson(json), plain);
}

// A record that is valid JSON of the wrong shape gives a type error. A parse error comes only from
// an inner text that is not JSON, as with datas holding a lone brace. Unlike the other members,
// autoColumns is forgiven when it is not a string, but not when its text holds something other
// than strings.
TEST(FileUpdateJson, ReadsRecordsOfOtherShapes) {
    struct Case {
        const char* json;
        enum { ok, typeError, parseError } expect;
    };
    const Case cases[] = {
        // autoColumns of another type means none; absent means none.
        {R"({"action":"modify","sheetName":"S","datas":"{}","modifiedFileUrls":"[]","autoColumns":3})", Case::ok},
        {R"({"action":"modify","sheetName":"S","datas":"{}","modifiedFileUrls":"[]"})", Case::ok},
        {R"({"action":1,"sheetName":"S","datas":"{}","modifiedFileUrls":"[]"})", Case::typeError},
        {R"({"sheetName":"S","datas":"{}","modifiedFileUrls":"[]"})", Case::typeError},
        {R"({"action":"modify","sheetName":"S","datas":{"A":"x"},"modifiedFileUrls":"[]"})", Case::typeError},
        {R"({"action":"modify","sheetName":"S","datas":"[\"A\"]","modifiedFileUrls":"[]"})", Case::typeError},
        {R"({"action":"modify","sheetName":"S","datas":"{\"A\":1}","modifiedFileUrls":"[]"})", Case::typeError},
        {R"({"action":"modify","sheetName":"S","datas":"{","modifiedFileUrls":"[]"})", Case::parseError},
        {R"({"action":"modify","sheetName":"S","datas":"{}","modifiedFileUrls":"[1]"})", Case::typeError},
        {R"({"action":"modify","sheetName":"S","datas":"{}","modifiedFileUrls":"[]","autoColumns":"[null]"})",
         Case::typeError},
        {R"(["modify"])", Case::typeError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Parsed outside the expectations, so the outer text of every row has to be valid JSON;
        // only fromJson is under test.
        const Json json = parseJson(std::string_view(c.json));
        switch (c.expect) {
        // Both accepted rows must end up with no automatic columns, so the number 3 is dropped and
        // not converted.
        case Case::ok: EXPECT_TRUE(FileUpdate::fromJson(json).autoColumns.isEmpty()); break;
        case Case::typeError: EXPECT_THROW(FileUpdate::fromJson(json), JsonTypeError); break;
        case Case::parseError: EXPECT_THROW(FileUpdate::fromJson(json), JsonParseError); break;
        }
    }
}

TYPED_TEST(FilesStoreTest, QueueKeepsAppendOrderAndDropsOldestFirst) {
    EXPECT_TRUE(this->queue().isEmpty());
    // Reading an empty queue must not create its text.
    EXPECT_FALSE(this->env.rawText(QStringLiteral("_UPDATES")));

    const auto a = record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("a")}});
    waitTask(this->store().saveSheetUpdate(a));
    // The raw text equals what updateQueueToJson makes, so both stores share one format.
    EXPECT_EQ(*this->env.rawText(QStringLiteral("_UPDATES")), updateQueueToJson({a}));

    waitTask(this->store().saveMultipleSheetUpdates(
        {record(QStringLiteral("remove"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("b")}}),
         record(QStringLiteral("removeFromCache"), QStringLiteral("S"),
                {{QStringLiteral("ID"), QStringLiteral("b")}})}));
    waitTask(this->store().saveSheetUpdate(
        record(QStringLiteral("modify"), QStringLiteral("T"), {{QStringLiteral("ID"), QStringLiteral("c")}})));
    // The two records saved in one call stay together and in their given order, between the
    // earlier and the later save.
    EXPECT_EQ(actionsOf(this->queue()), (QStringList{"create:a", "remove:b", "removeFromCache:b", "modify:c"}));

    waitTask(this->store().removeSheetUpdate());
    EXPECT_EQ(actionsOf(this->queue()), (QStringList{"remove:b", "removeFromCache:b", "modify:c"}));

    // saveAllSheetUpdates replaces the queue instead of adding to it: three records are there
    // before, and only the last one is left.
    waitTask(this->store().saveAllSheetUpdates({this->queue().last()}));
    EXPECT_EQ(actionsOf(this->queue()), (QStringList{"modify:c"}));

    // Cleared so that the last debug message is sure to come from the removal on the next line.
    Logger::clearForTests();
    waitTask(this->store().removeSheetUpdate());
    // A queue emptied by removal remains as the text "[]"; it does not go back to being absent as
    // it was at the start.
    EXPECT_EQ(*this->env.rawText(QStringLiteral("_UPDATES")), QByteArray("[]"));
    // Only the disk store is held to this log message, so the check is compiled for that store
    // alone.
    if constexpr (std::is_same_v<TypeParam, DiskStore>) {
        EXPECT_TRUE(Logger::debugMessages().back().endsWith(QStringLiteral(" - removeUpdate rows left: 0")));
    }

    // Nothing left to remove: the caller's mistake surfaces.
    EXPECT_THROW(waitTask(this->store().removeSheetUpdate()), std::out_of_range);
    waitTask(this->store().saveAllSheetUpdates({}));
    EXPECT_EQ(*this->env.rawText(QStringLiteral("_UPDATES")), QByteArray("[]"));
}

// A queue left on disk by an earlier run, every kind of record in it (files, automatic columns,
// quotes, backslashes, line breaks, accents, cells in no particular column order): read and
// written back, it keeps its bytes; a new record only adds its own text at the end.
TYPED_TEST(FilesStoreTest, AQueueWrittenEarlierIsWrittenBackByteForByte) {
    // Raw literals hold the exact stored bytes, with the inner JSON's escapes spelled out. Any
    // change to member order, escaping or spacing in the writer shows up against this text, and
    // with it a break with queues already on users' disks.
    const QString earlier = QStringLiteral(
        R"([{"action":"create","sheetName":"CLIENTS","datas":"{\"ID\":\"k1\",\"NAME\":\"Café \\\"Zénith\\\" \\\\ 5\",)"
        R"(\"LOGO\":\"_LOCAL_CLIENTS_ab12\",\"SEQ\":\"C-007\"}","modifiedFileUrls":"[\"_LOCAL_CLIENTS_ab12\"]",)"
        R"("autoColumns":"[\"SEQ\"]"},)"
        R"({"action":"modify","sheetName":"CLIENTS","datas":"{\"ID\":\"k1\",\"NOTE\":\"line 1\\nline 2\",)"
        R"(\"AMOUNT\":\"12.50\"}","modifiedFileUrls":"[\"_REMOVE_LOGO\"]"},)"
        R"({"action":"remove","sheetName":"CLIENTS","datas":"{\"ID\":\"k2\"}","modifiedFileUrls":"[]"},)"
        R"({"action":"removeFromCache","sheetName":"PROJECTS","datas":"{\"ID\":\"p9\"}","modifiedFileUrls":"[]"},)"
        R"({"action":"modifyCache","sheetName":"TASKS","datas":"{\"ID\":\"t3\",\"PROJECT\":\"\"}",)"
        R"("modifiedFileUrls":"[]"}])");
    // Compared as text so that a difference shows where it is.
    auto written = [this] { return QString::fromUtf8(*this->env.rawText(QStringLiteral("_UPDATES"))); };
    this->env.putRawText(QStringLiteral("_UPDATES"), earlier.toUtf8());
    const QList<FileUpdate> read = this->queue();
    ASSERT_EQ(read.size(), 5);
    // Both levels of escaping are undone: the cell has plain quotes and a single backslash.
    EXPECT_EQ(read[0].datas.at(QStringLiteral("NAME")), QStringLiteral("Café \"Zénith\" \\ 5"));
    EXPECT_EQ(read[0].autoColumns, QStringList{QStringLiteral("SEQ")});
    EXPECT_EQ(read[1].datas.at(QStringLiteral("NOTE")), QStringLiteral("line 1\nline 2"));
    // The cells are in the order of the text and not sorted, as writing the same bytes again
    // requires.
    EXPECT_EQ(read[1].datas.begin()->first, QStringLiteral("ID"));

    // Emptied first, so that the records themselves are written, not the text as read.
    waitTask(this->store().saveAllSheetUpdates({}));
    waitTask(this->store().saveAllSheetUpdates(read));
    EXPECT_EQ(written(), earlier);

    waitTask(this->store().saveSheetUpdate(
        record(QStringLiteral("modify"), QStringLiteral("TASKS"), {{QStringLiteral("ID"), QStringLiteral("t4")}})));
    // Appending swaps the closing bracket for a comma, the new record and a bracket; chopped(1)
    // takes off that bracket here.
    EXPECT_EQ(written(), earlier.chopped(1) + QStringLiteral(R"(,{"action":"modify","sheetName":"TASKS",)"
                                                             R"("datas":"{\"ID\":\"t4\"}","modifiedFileUrls":"[]"}])"));
}

// The requests are all made before any is waited for. If one read the queue before the previous
// one had written it, a record would be lost. The removal takes off "create:0", the oldest at its
// turn, and not one of the records requested just before it.
TYPED_TEST(FilesStoreTest, WritesRequestedInOneTurnAllLandInRequestOrder) {
    waitTask(this->store().saveSheetUpdate(
        record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("0")}})));
    std::vector<Task<void>> tasks;
    tasks.push_back(this->store().saveSheetUpdate(
        record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("1")}})));
    tasks.push_back(this->store().saveSheetUpdate(
        record(QStringLiteral("modify"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("2")}})));
    tasks.push_back(this->store().removeSheetUpdate());
    tasks.push_back(this->store().saveMultipleSheetUpdates(
        {record(QStringLiteral("remove"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("3")}}),
         record(QStringLiteral("modifyCache"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("4")}})}));
    waitTask(all(std::move(tasks)));
    EXPECT_EQ(actionsOf(this->queue()), (QStringList{"create:1", "modify:2", "remove:3", "modifyCache:4"}));
}

// Each text is refused with the expected kind of error and must still be there, byte for byte,
// after the failed reads and writes.
TYPED_TEST(FilesStoreTest, UnreadableQueueOrSheetFailsAndStaysUntouched) {
    struct Case {
        const char* key;
        const char* text;
        bool parseError;  // else a type error (sheet copies; a queue fails in a way of its own)
    };
    const Case cases[] = {
        {"_UPDATES", "[{\"action\":\"create\"", true},
        {"_UPDATES", "{\"action\":\"create\"}", false},
        {"_UPDATES", "[{\"action\":\"create\",\"sheetName\":\"S\",\"datas\":\"{}\",\"modifiedFileUrls\":7}]", false},
        {"_SHEET_S", "[[\"a\",\"b\"],[\"c\"", true},
        {"_SHEET_S", "[[\"a\",1]]", false},
        {"_SHEET_S", "[\"a\",\"b\"]", false},
        {"_SHEET_S", "{\"rows\":[]}", false},
        {"_SHEET_S", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        const QString key = QString::fromLatin1(c.key);
        // Replaces what the previous row left under the same key, so the rows do not depend on
        // each other.
        this->env.putRawText(key, QByteArray(c.text));
        // Used for sheet copies, where the reader's own exception comes through: text that is no
        // JSON gives a parse error, JSON that is not rows of strings a type error. An empty text
        // counts as broken JSON, not as an empty sheet.
        auto expectFailure = [&](auto&& action) {
            if (c.parseError) {
                EXPECT_THROW(action(), JsonParseError);
            } else {
                EXPECT_THROW(action(), JsonTypeError);
            }
        };
        if (key == QLatin1String("_UPDATES")) {
            // A failure of its own, whatever the reader found: the user is told about their
            // unsent changes, not about JSON.
            EXPECT_THROW(this->queue(), UnreadableQueueException);
            // A write must not replace what it could not read: the records in there are the user's.
            EXPECT_THROW(waitTask(this->store().saveSheetUpdate(record(QStringLiteral("create"), QStringLiteral("S"),
                                                                       {{QStringLiteral("ID"), QStringLiteral("x")}}))),
                         UnreadableQueueException);
            EXPECT_THROW(waitTask(this->store().removeSheetUpdate()), UnreadableQueueException);
        } else {
            expectFailure([&] { waitTask(this->store().loadSheetFile(QStringLiteral("S"))); });
        }
        EXPECT_EQ(*this->env.rawText(key), QByteArray(c.text));
    }
}

TYPED_TEST(FilesStoreTest, SheetCopiesRoundTripExactTexts) {
    // A sheet that was never saved gives no value instead of an error or an empty grid.
    EXPECT_FALSE(waitTask(this->store().loadSheetFile(QStringLiteral("CLIENTS"))));
    // The rows differ in length and one has no cells at all, and the texts include a control
    // character that JSON must escape. The null string comes back as an empty one, which QString
    // treats as equal.
    const SheetGrid grid = {{QStringLiteral("k1"), QStringLiteral("Élodie \"Lo\""), QString()},
                            {QStringLiteral("k2"), QStringLiteral("a\\b\nc\td\x01"), QStringLiteral("日本")},
                            {}};
    waitTask(this->store().saveSheetFile(QStringLiteral("CLIENTS"), grid));
    EXPECT_EQ(*waitTask(this->store().loadSheetFile(QStringLiteral("CLIENTS"))), grid);
    // Compact UTF-8, what any JSON writer would read back.
    const QByteArray text = *this->env.rawText(QStringLiteral("_SHEET_CLIENTS"));
    EXPECT_TRUE(text.startsWith(QByteArray("[[\"k1\",\"Élodie \\\"Lo\\\"\",\"\"],")));
    // Parsing and writing again gives the same bytes, so there is no extra spacing and no unusual
    // escape in the stored text.
    EXPECT_EQ(toJsonText(parseJson(text)), text.toStdString());

    waitTask(this->store().saveSheetFile(QStringLiteral("META_DATAS"),
                                         {{QStringLiteral("SHEET"), QStringLiteral("CLIENTS")}}));
    EXPECT_EQ(waitTask(this->store().loadSheetFile(QStringLiteral("META_DATAS")))->at(0).at(1),
              QStringLiteral("CLIENTS"));
}

TYPED_TEST(FilesStoreTest, LargeSheetCopyStillBeingWrittenNeverOutlivesALaterSaveOrAClear) {
    // Large enough to be written out on a worker thread, so that later requests overtake it.
    SheetGrid large;
    // Twice the in-place limit, to be well past the point where the writing leaves the calling
    // thread.
    for (qsizetype i = 0; i < kSheetRowsBuiltInPlace * 2; ++i)
        large.append({QStringLiteral("k%1").arg(i), QStringLiteral("Été\nligne")});
    const SheetGrid small = {{QStringLiteral("k1"), QStringLiteral("last")}};

    std::vector<Task<void>> tasks;
    // Both saves are requested before either is awaited. The small one is much quicker to build,
    // so without ordering the large one could land after it and bring old rows back.
    tasks.push_back(this->store().saveSheetFile(QStringLiteral("S"), large));
    tasks.push_back(this->store().saveSheetFile(QStringLiteral("S"), small));
    waitTask(all(std::move(tasks)), std::chrono::seconds(60));
    EXPECT_EQ(*waitTask(this->store().loadSheetFile(QStringLiteral("S"))), small);

    // The vector was moved from, which leaves its content unspecified; clear() gives it a known
    // state before it is used again.
    tasks.clear();
    tasks.push_back(this->store().saveSheetFile(QStringLiteral("S"), large));
    // A save still under way when the folder is cleared must not make the sheet appear again
    // afterwards.
    tasks.push_back(this->store().clear());
    waitTask(all(std::move(tasks)), std::chrono::seconds(60));
    EXPECT_FALSE(waitTask(this->store().loadSheetFile(QStringLiteral("S"))));

    // After the clear a large save has to work again, so the ordering must not leave the sheet
    // blocked.
    waitTask(this->store().saveSheetFile(QStringLiteral("S"), large), std::chrono::seconds(60));
    EXPECT_EQ(waitTask(this->store().loadSheetFile(QStringLiteral("S")))->size(), large.size());
}

// A copy written over the last one copies the text of the rows both share: whatever changed,
// the file must hold byte for byte what a whole write of the new rows holds, and each row must
// start where it is said to; a copy changed behind the store's back lends nothing.
TYPED_TEST(FilesStoreTest, ACopyWrittenOverTheLastHoldsTheTextOfAWholeWrite) {
    // Large enough for the write to go to a worker thread; texts that need escaping.
    SheetGrid base;
    // Every seventh row has an empty cell and the third column repeats its texts, so neighbouring
    // rows look alike in part. The changes below reach as far as row 100, so the grid needs more
    // than 100 rows.
    for (qsizetype i = 0; i < kSheetRowsBuiltInPlace + 10; ++i)
        base.append({QStringLiteral("k%1").arg(i), QStringLiteral("Élément \"%1\"\nligne\\2\t\x01").arg(i),
                     i % 7 == 0 ? QString() : QStringLiteral("日本 %1").arg(i % 5)});
    const qsizetype last = base.size() - 1;
    struct Case {
        const char* name;
        // Takes the grid by value. Thanks to Qt's implicit sharing, the rows it does not touch
        // still share their data with the written grid, as they would after an edit in the
        // application.
        std::function<SheetGrid(SheetGrid)> change;  // made from the written rows, sharing the others
        bool behindItsBack = false;                  // the stored text replaced before the write
    };
    const Case cases[] = {
        {"nothing changed", [](SheetGrid g) { return g; }},
        {"one cell changed",
         [](SheetGrid g) {
             g[5][1] = QStringLiteral("v «é»\n");
             return g;
         }},
        {"first row changed",
         [](SheetGrid g) {
             g[0][0] = QStringLiteral("k0b");
             return g;
         }},
        {"last row changed",
         [last](SheetGrid g) {
             g[last][2] = QStringLiteral("fin");
             return g;
         }},
        {"first row removed",
         [](SheetGrid g) {
             g.removeFirst();
             return g;
         }},
        {"a middle row removed",
         [](SheetGrid g) {
             g.removeAt(100);
             return g;
         }},
        {"last row removed",
         [](SheetGrid g) {
             g.removeLast();
             return g;
         }},
        {"two rows in a row removed",
         [](SheetGrid g) {
             // Two neighbouring rows go at once, so the text to reuse continues two rows further
             // on.
             g.remove(40, 2);
             return g;
         }},
        {"rows inserted at the front and in the middle",
         [](SheetGrid g) {
             // This first insertion shifts every row by one, so the next one, at index 50, lands
             // in front of the row that was number 49.
             g.insert(0, QStringList{QStringLiteral("new0")});
             g.insert(50, QStringList{QStringLiteral("new50"), QStringLiteral("x"), QStringLiteral("y"),
                                      QStringLiteral("z")});
             return g;
         }},
        {"rows appended",
         [](SheetGrid g) {
             g.append(QStringList{QStringLiteral("a")});
             g.append(QStringList());
             return g;
         }},
        {"a row changed next to a row removed",
         [](SheetGrid g) {
             // A changed row directly followed by a removed one: the shared rows resume at old row
             // 12, which is new row 11, so old and new numbering part right after the change.
             g[10][1] = QStringLiteral("changed");
             g.removeAt(11);
             return g;
         }},
        {"a row shortened and one widened",
         [](SheetGrid g) {
             // The number of cells changes while the number of rows does not, so rows cannot be
             // matched by their length alone.
             g[3].removeLast();
             g[4].append(QStringLiteral("more"));
             return g;
         }},
        {"every row made again with the same texts",
         [](SheetGrid g) {
             // The row lists are built anew and no longer share data with the written ones
             // although their texts are equal; the result must not depend on whether such rows are
             // recognised.
             SheetGrid fresh;
             for (const QStringList& row : g) fresh.append(QStringList(row.begin(), row.end()));
             return fresh;
         }},
        {"emptied", [](SheetGrid) { return SheetGrid(); }},
        {"one cell changed, the stored text replaced behind its back",
         [](SheetGrid g) {
             g[5][1] = QStringLiteral("v");
             return g;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString sheet = QStringLiteral("S");
        // With no earlier copy to borrow from, this is a whole write. It also puts the base rows
        // back at the start of each case.
        auto first = waitTask(this->store().saveSheetCopy(sheet, base, nullptr), std::chrono::seconds(60));
        ASSERT_TRUE(first);
        // The returned stamp has to be that of the text as stored; the next save uses it to tell
        // whether the text is still the one it knows.
        EXPECT_EQ(first->stamp, this->store().sheetStamp(sheet));
        if (c.behindItsBack) {
            // The same length, one letter off: only the stamp tells.
            QByteArray other = *this->env.rawText(QStringLiteral("_SHEET_S"));
            // Byte 3 is the "k" of the first key, after two brackets and a quote, so "k0" turns
            // into "x0". Row 0 is not changed by this case, so a save that still borrowed the old
            // text would carry "x0" into the new file.
            other[3] = other[3] == 'x' ? 'y' : 'x';
            this->env.putRawText(QStringLiteral("_SHEET_S"), other);
            EXPECT_NE(this->store().sheetStamp(sheet), first->stamp);
        }
        // Derived from the grid the store returned, not from base, so that unchanged rows are the
        // ones the store holds.
        const SheetGrid next = c.change(first->grid);
        auto second = waitTask(this->store().saveSheetCopy(sheet, next, first), std::chrono::seconds(60));
        ASSERT_TRUE(second);
        const QByteArray text = *this->env.rawText(QStringLiteral("_SHEET_S"));
        // The main rule: borrowing may save work but must not alter one byte compared with a whole
        // write.
        ASSERT_EQ(text, sheetGridToJson(next));
        EXPECT_EQ(second->grid, next);
        EXPECT_EQ(second->stamp, this->store().sheetStamp(sheet));
        // One start per row, even for a row without cells, and none for an emptied grid.
        ASSERT_EQ(second->rowStarts.size(), size_t(next.size()));
        for (qsizetype r = 0; r < next.size(); ++r) {
            // A grid of one row is written as the row inside an outer pair of brackets; mid(1) and
            // chopped(1) take that pair off and leave the row's own text.
            const QByteArray row = sheetGridToJson({next[r]}).mid(1).chopped(1);
            ASSERT_EQ(text.mid(second->rowStarts[size_t(r)], row.size()), row) << "row " << r;
        }
        // The second write lends to a third in turn.
        SheetGrid third = second->grid;
        // An emptied grid has no middle row to replace, so it is saved again as it is.
        if (!third.isEmpty()) third[third.size() / 2] = QStringList{QStringLiteral("third")};
        // Wrong starts handed on by the second write would show here, where they are used for the
        // first time.
        waitTask(this->store().saveSheetCopy(sheet, third, second), std::chrono::seconds(60));
        EXPECT_EQ(*this->env.rawText(QStringLiteral("_SHEET_S")), sheetGridToJson(third));
    }
}

// Starts that cannot be those of the text lend nothing: the text is written whole.
TEST(SheetGridText, StartsThatDoNotFitTheTextLendNothing) {
    // The text is [["a","b"],["c"]]: the first row starts at byte 1 and ends at byte 9, a comma
    // follows, and the second row starts at byte 11.
    const SheetGrid before{{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c")}};
    const QByteArray text = sheetGridToJson(before);
    // The first two rows are shared with the earlier grid, so there would be something to borrow
    // if the starts were right.
    const SheetGrid after{before[0], before[1], {QStringLiteral("d")}};
    // Three entries have the wrong number of starts for two rows: none, one and three. The others
    // have two starts, but at least one points at a byte where no row begins, such as 9, the
    // bracket that closes the first row.
    const std::vector<std::vector<qint64>> wrongStarts{{}, {1}, {1, 9}, {1, 2}, {2, 10}, {1, 10, 12}};
    for (const std::vector<qint64>& starts : wrongStarts) {
        std::vector<qint64> made;
        const SheetGridText lent{before, text, starts};
        EXPECT_EQ(sheetGridToJsonOver(after, made, &lent), sheetGridToJson(after));
    }
    std::vector<qint64> starts;
    EXPECT_EQ(sheetGridToJsonOver(before, starts), text);
    // Without a lent text the function still reports the row starts, which a later write needs in
    // order to borrow.
    EXPECT_EQ(starts, (std::vector<qint64>{1, 11}));
}

TYPED_TEST(FilesStoreTest, MediaFilesAreListedByPrefix) {
    waitTask(this->store().saveFile(QStringLiteral("_SYNC_12"), QByteArray("12345")));
    waitTask(this->store().saveFile(QStringLiteral("_THUMB_12"), QByteArray("12")));
    waitTask(this->store().saveFile(QStringLiteral("_LOCAL_CLIENTS_a_B9z_"), QByteArray("local")));
    waitTask(this->store().saveSheetFile(QStringLiteral("A"), {{QStringLiteral("x")}}));

    // Only the name with the asked prefix is listed, not the thumbnail, the local file or the
    // sheet copy. Names come back as they were given to saveFile, along with the size in bytes.
    EXPECT_EQ(waitTask(this->store().loadMultipleFiles(QStringLiteral("_SYNC_"))),
              (QList<FileInfo>{{QStringLiteral("_SYNC_12"), 5}}));
    // Reading leaves the file as it was.
    EXPECT_EQ(*waitTask(this->store().loadFile(QStringLiteral("_LOCAL_CLIENTS_a_B9z_"))), QByteArray("local"));
    EXPECT_EQ(*waitTask(this->store().loadFile(QStringLiteral("_LOCAL_CLIENTS_a_B9z_"))), QByteArray("local"));

    waitTask(this->store().saveFile(QStringLiteral("_SYNC_12"), QByteArray("1")));  // replaced whole
    EXPECT_EQ(*waitTask(this->store().loadFile(QStringLiteral("_SYNC_12"))), QByteArray("1"));
    waitTask(this->store().removeFile(QStringLiteral("_SYNC_12")));
    waitTask(this->store().removeFile(QStringLiteral("_SYNC_12")));  // already gone: nothing happens
    EXPECT_FALSE(waitTask(this->store().loadFile(QStringLiteral("_SYNC_12"))));
    // Once its file is removed, the prefix lists nothing; the other media files do not show up in
    // its place.
    EXPECT_TRUE(waitTask(this->store().loadMultipleFiles(QStringLiteral("_SYNC_"))).isEmpty());
}

TYPED_TEST(FilesStoreTest, ClearForgetsEverythingAndStaysUsable) {
    waitTask(this->store().saveSheetFile(QStringLiteral("A"), {{QStringLiteral("x")}}));
    waitTask(this->store().saveFile(QStringLiteral("_INFOS_"), QByteArray("{}")));
    waitTask(this->store().saveSheetUpdate(
        record(QStringLiteral("create"), QStringLiteral("A"), {{QStringLiteral("ID"), QStringLiteral("1")}})));
    // Clears a sheet copy, a media file and a queued record together, so that each kind is seen to
    // go.
    waitTask(this->store().clear());
    EXPECT_FALSE(waitTask(this->store().loadSheetFile(QStringLiteral("A"))));
    EXPECT_FALSE(waitTask(this->store().loadFile(QStringLiteral("_INFOS_"))));
    EXPECT_TRUE(this->queue().isEmpty());
    const FileUpdate second =
        record(QStringLiteral("create"), QStringLiteral("A"), {{QStringLiteral("ID"), QStringLiteral("2")}});
    waitTask(this->store().saveSheetUpdate(second));
    EXPECT_EQ(actionsOf(this->queue()), QStringList{"create:2"});
    // Only the new record is in the text. A store that kept its remembered queue across the clear
    // would write "create:1" back as well.
    EXPECT_EQ(*this->env.rawText(QStringLiteral("_UPDATES")), updateQueueToJson({second}));
}

TYPED_TEST(FilesStoreTest, RefusesNamesThatCouldLeaveTheFolder) {
    // Parent folders, both kinds of separator, absolute paths and the empty name, but also a blank
    // and a dot, which would be harmless as such: names are checked against an allowed shape, not
    // against a list of bad ones.
    const QStringList hostile = {QStringLiteral(".."),
                                 QStringLiteral("a/b"),
                                 QStringLiteral("a\\b"),
                                 QStringLiteral("/etc/passwd"),
                                 QStringLiteral("C:\\Windows\\x"),
                                 QString(),
                                 QStringLiteral("../x"),
                                 QStringLiteral("A B"),
                                 QStringLiteral("A.json")};
    for (const QString& name : hostile) {
        SCOPED_TRACE(name.toStdString());
        // Reading is refused as well as writing, with an exception and not with the empty result
        // that an unknown sheet gives.
        EXPECT_THROW(waitTask(this->store().loadSheetFile(name)), UnsafeLocalNameException);
        EXPECT_THROW(waitTask(this->store().saveSheetFile(name, {{QStringLiteral("x")}})), UnsafeLocalNameException);
        // The prefixes are those of valid media names, so a good beginning must not excuse a bad
        // rest. The empty prefix tries the bare name, and an empty name leaves a prefix with no id
        // after it.
        for (const QString& prefix :
             {QStringLiteral("_SYNC_"), QStringLiteral("_THUMB_"), QStringLiteral("_LOCAL_S_"), QString()}) {
            const QString fileName = prefix + name;
            EXPECT_THROW(waitTask(this->store().saveFile(fileName, QByteArray("x"))), UnsafeLocalNameException);
            EXPECT_THROW(waitTask(this->store().loadFile(fileName)), UnsafeLocalNameException);
            EXPECT_THROW(waitTask(this->store().removeFile(fileName)), UnsafeLocalNameException);
        }
    }
    // A "_LOCAL_" name must have the generated shape: sheet code, "_" and six id characters.
    for (const QString& name : {QStringLiteral("_LOCAL_S_abcde"), QStringLiteral("_LOCAL_S_abcdef.png"),
                                QStringLiteral("_LOCAL__abcdef"), QStringLiteral("_OTHER_1"), QStringLiteral("_SYNC_")})
        EXPECT_THROW(waitTask(this->store().saveFile(name, QByteArray("x"))), UnsafeLocalNameException)
            << name.toStdString();
}

TEST(FileStoreFolder, RefusesSpreadsheetIdsThatAreNotNumbers) {
    ScopedAppData appData;
    for (const QString& id : {QStringLiteral(".."), QStringLiteral("1/2"), QStringLiteral("1\\2"), QString(),
                              QStringLiteral("/tmp"), QStringLiteral("12a"), QStringLiteral(" 12")}) {
        // Building the store with such an id does not throw; the refusal comes with the first
        // operation that needs the folder.
        FileStore store(id);
        EXPECT_THROW(waitTask(store.saveSheetUpdate(record(QStringLiteral("create"), QStringLiteral("S"),
                                                           {{QStringLiteral("ID"), QStringLiteral("1")}}))),
                     UnsafeLocalNameException)
            << id.toStdString();
        // This matters most for clear(), which deletes a folder: an empty id or ".." would make it
        // the data folder itself or the one above.
        EXPECT_THROW(waitTask(store.clear()), UnsafeLocalNameException) << id.toStdString();
    }
    // Nothing may have been created on the way to the refusals, hidden entries included.
    EXPECT_TRUE(QDir(appData.dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(appData.dir.path()));
}

TEST(FileStoreFolder, LivesUnderTheApplicationDataFolderAndHoldsOnlyWholeFiles) {
    ScopedAppData appData;
    FileStore store(QStringLiteral("42"));
    waitTask(store.saveSheetFile(QStringLiteral("S"), {{QStringLiteral("a")}}));
    // Rewrites the queue several times, giving a temporary file several chances to be left over.
    for (int i = 0; i < 3; ++i)
        waitTask(store.saveSheetUpdate(
            record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QString::number(i)}})));
    waitTask(store.saveFile(QStringLiteral("_INFOS_"), QByteArray("{}")));
    const QString folder = appData.dir.path() + QStringLiteral("/42");
    EXPECT_EQ(store._localPath(), folder);
    // Replacing files leaves no temporary file behind.
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name),
              (QStringList{"_FILE__INFOS_", "_SHEET_S", "_UPDATES"}));
    waitTask(store.clear());
    // clear() deletes the folder itself and not just its content, so the next save has to make it
    // again.
    EXPECT_FALSE(QFileInfo::exists(folder));
    waitTask(store.saveFile(QStringLiteral("_INFOS_"), QByteArray("{}")));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/_FILE__INFOS_")));
}

// Both stores have the same id and thus the same folder. What one remembers must not outlive a
// clear made through the other.
TEST(FileStoreFolder, SecondStoreOnTheFolderClearingItLeavesTheFirstUsable) {
    ScopedAppData appData;
    FileStore data(QStringLiteral("9"));
    FileStore media(QStringLiteral("9"));
    waitTask(data.saveSheetUpdate(
        record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("1")}})));
    waitTask(media.saveFile(QStringLiteral("_INFOS_"), QByteArray("{}")));
    waitTask(media.clear());
    // The first store has written the queue itself and may remember it; it has to notice that the
    // file is gone.
    EXPECT_TRUE(waitTask(data.loadSheetUpdates()).isEmpty());
    waitTask(data.saveSheetUpdate(
        record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QStringLiteral("2")}})));
    // Read by a third, new store, so the answer comes from the disk. It must not contain
    // "create:1", which was cleared.
    EXPECT_EQ(actionsOf(waitTask(FileStore(QStringLiteral("9")).loadSheetUpdates())), QStringList{"create:2"});
}

// Lets a test see whether a task has finished without waiting for it. The task and the flag are
// taken by value, so the coroutine's frame keeps both alive. If the task throws, the flag stays
// false.
Task<void> markWhenDone(Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// A sheet copy handed out open is read as it was opened; a save of its sheet (and the reads of
// the sheet asked after it) and a clear wait until it is let go, on a worker thread as well,
// while other sheets are written meanwhile.
TEST(FileStoreSheetCopies, AnOpenCopyKeepsItsTextAndHoldsBackTheWritesOfItsSheetOnly) {
    ScopedAppData appData;
    FileStore store(QStringLiteral("8"));
    const SheetGrid before = {{QStringLiteral("k1"), QStringLiteral("avant")}};
    const SheetGrid after = {{QStringLiteral("k1"), QStringLiteral("après")}};
    waitTask(store.saveSheetFile(QStringLiteral("S"), before));
    for (bool letGoOnAWorker : {false, true}) {
        SCOPED_TRACE(letGoOnAWorker);
        // The copy comes with its file open; as long as that handle exists, writes to sheet S have
        // to wait.
        std::optional<AbstractFilesStore::SheetCopy> copy = waitTask(store.loadSheetCopy(QStringLiteral("S")));
        ASSERT_TRUE(copy && copy->file);
        auto saved = std::make_shared<bool>(false);
        // Requested while the copy is open, so it stays pending; its flag is checked before the
        // copy is let go.
        auto saving = markWhenDone(store.saveSheetFile(QStringLiteral("S"), after), saved);
        // Waited for while the save of S is still held, which would never return if the hold
        // applied to all sheets.
        waitTask(store.saveSheetFile(QStringLiteral("T"), before));
        // Runs the event loop for a while: a save that was not held back would get the time to
        // finish and set the flag.
        processEventsFor(std::chrono::milliseconds(50));
        EXPECT_FALSE(*saved);
        // Reads the file by its path, past the store, whose own reads of the sheet would wait
        // behind the save.
        EXPECT_EQ(parseSheetGrid(*AtomicFile::read(store._localPath() + QStringLiteral("/_SHEET_S"))), before);
        EXPECT_EQ(parseSheetGrid(copy->file->readAll()), before);
        if (letGoOnAWorker) {
            // The handle is moved into the lambda and released on the worker, so the waiting save
            // has to be woken from another thread. The copy.reset() below then has no open file
            // left to release.
            workerPool()->start([file = std::move(copy->file)]() mutable { file.reset(); });
        }
        // Asked for after the save, so it has to return the new rows although the old ones may
        // still be on disk at this moment.
        auto read = store.loadSheetFile(QStringLiteral("S"));
        copy.reset();
        EXPECT_EQ(*waitTask(std::move(read)), after);
        waitTask(std::move(saving));
        // Puts the old rows back, as the next round starts from them.
        waitTask(store.saveSheetFile(QStringLiteral("S"), before));
    }
    std::optional<AbstractFilesStore::SheetCopy> copy = waitTask(store.loadSheetCopy(QStringLiteral("S")));
    auto cleared = std::make_shared<bool>(false);
    auto clearing = markWhenDone(store.clear(), cleared);
    processEventsFor(std::chrono::milliseconds(50));
    // The clear waits as well: deleting the folder now would take the file from under the open
    // copy.
    EXPECT_FALSE(*cleared);
    EXPECT_TRUE(QFileInfo::exists(store._localPath() + QStringLiteral("/_SHEET_S")));
    copy.reset();
    waitTask(std::move(clearing));
    // Once the copy is let go the clear goes through, and no sheet is found any more.
    EXPECT_FALSE(waitTask(store.loadSheetCopy(QStringLiteral("S"))));
}

TEST(FileStoreFolder, ListingIgnoresStrayFiles) {
    ScopedAppData appData;
    FileStore store(QStringLiteral("7"));
    waitTask(store.saveFile(QStringLiteral("_SYNC_5"), QByteArray("abc")));
    // A leftover that is not of a shape we write (say, another program's temporary file).
    QFile stray(store._localPath() + QStringLiteral("/_FILE__SYNC_5.tmp1"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write("partial");
    stray.close();
    EXPECT_EQ(waitTask(store.loadMultipleFiles(QStringLiteral("_SYNC_"))),
              (QList<FileInfo>{{QStringLiteral("_SYNC_5"), 3}}));
}

// The store keeps the queue it last read or wrote. Another writer on the folder (the second
// store of the spreadsheet, another copy of the application, a backup tool restoring the file)
// can change the file within one tick of the file system's clock, or restore its time, so the
// size and time the store saw prove nothing: the content must decide.
TEST(FileStoreQueue, ChangesByAnotherWriterAreSeenEvenWithTheSameSizeAndTime) {
    // What the first store does after the change made behind its back: each kind of step must
    // start from the new content.
    enum class Then { append, removeHead, read };
    struct Case {
        const char* name;
        QList<FileUpdate> seen;                                  // the queue as the first store last wrote it
        std::function<void(FileStore&, const QString&)> change;  // behind its back
        Then then;
        QStringList expected;
    };
    // One-letter ids keep all records the same length, so a queue with as many records has the
    // same size.
    auto create = [](const char* id) {
        return record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QString::fromLatin1(id)}});
    };
    const Case cases[] = {
        {"another store replaced the queue",
         {create("a")},
         [&](FileStore& other, const QString&) { waitTask(other.saveAllSheetUpdates({create("b")})); },
         Then::append,
         {"create:b", "create:z"}},
        {"another store sent the head and queued a record",
         {create("a"), create("b")},
         [&](FileStore& other, const QString&) {
             // The file then holds b and c. A store going by its remembered queue would take off a
             // and leave b; the right result takes off b and leaves c.
             waitTask(other.removeSheetUpdate());
             waitTask(other.saveSheetUpdate(create("c")));
         },
         Then::removeHead,
         {"create:c"}},
        {"another store cleared the folder and queued a record",
         {create("a")},
         [&](FileStore& other, const QString&) {
             // The file is deleted and made again, so it is a new file at the old path.
             waitTask(other.clear());
             waitTask(other.saveSheetUpdate(create("b")));
         },
         Then::append,
         {"create:b", "create:z"}},
        {"another program rewrote the file in place",
         {create("a")},
         [&](FileStore&, const QString& path) {
             // Truncated and written in place, without going through any store.
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write(updateQueueToJson({create("b")}));
         },
         Then::read,
         {"create:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAppData appData;
        FileStore store(QStringLiteral("5"));
        FileStore other(QStringLiteral("5"));
        // Written by the first store itself, so that it has a queue to remember.
        waitTask(store.saveAllSheetUpdates(c.seen));
        const std::filesystem::path path =
            QFileInfo(store._localPath() + QStringLiteral("/_UPDATES")).filesystemFilePath();
        const auto size = std::filesystem::file_size(path);
        const auto time = std::filesystem::last_write_time(path);

        c.change(other, store._localPath() + QStringLiteral("/_UPDATES"));
        // Checks the case and not the store: with another size the change would be easy to see and
        // the test would prove little.
        ASSERT_EQ(std::filesystem::file_size(path), size) << "the case must keep the size";
        // Puts the old time back, so neither size nor time gives the change away.
        std::filesystem::last_write_time(path, time);

        switch (c.then) {
        case Then::append: waitTask(store.saveSheetUpdate(create("z"))); break;
        case Then::removeHead: waitTask(store.removeSheetUpdate()); break;
        case Then::read: EXPECT_EQ(actionsOf(waitTask(store.loadSheetUpdates())), c.expected); break;
        }
        // A new store shows what is on disk, so an append based on an old queue is caught even if
        // the first store seems consistent with itself.
        EXPECT_EQ(actionsOf(waitTask(FileStore(QStringLiteral("5")).loadSheetUpdates())), c.expected);
    }
}

// Sending records takes them off the front of the queue without writing the rest again; whatever
// mix of steps, a store reading the folder afresh finds exactly the records not yet taken off.
TEST(FileStoreQueue, RecordsTakenOffTheFrontLeaveTheOthersForAFreshReader) {
    // Large enough that the records taken off soon outweigh a short rest.
    auto big = [](int n) {
        return record(
            QStringLiteral("modify"), QStringLiteral("S"),
            {{QStringLiteral("ID"), QString::number(n)}, {QStringLiteral("NOTE"), QString(3000, QChar(u'é'))}});
    };
    enum class Step { append, takeOff, replaceWithRest };
    struct Case {
        const char* name;
        std::vector<std::pair<Step, int>> steps;  // with a count of records
    };
    const Case cases[] = {
        {"one at a time to the end", {{Step::append, 40}, {Step::takeOff, 1}, {Step::takeOff, 1}, {Step::takeOff, 38}}},
        {"past the point where the rest is written again",
         {{Step::append, 60}, {Step::takeOff, 35}, {Step::takeOff, 1}, {Step::takeOff, 3}}},
        {"appended between sends",
         {{Step::append, 10}, {Step::takeOff, 3}, {Step::append, 5}, {Step::takeOff, 2}, {Step::append, 1}}},
        {"replaced after sends",
         {{Step::append, 12}, {Step::takeOff, 4}, {Step::replaceWithRest, 5}, {Step::takeOff, 1}}},
        {"a few left", {{Step::append, 3}, {Step::takeOff, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAppData appData;
        FileStore store(QStringLiteral("8"));
        // A plain list that goes through the same steps as the store and says what must be left.
        QList<FileUpdate> expected;
        int next = 0;
        for (const auto& [step, count] : c.steps) {
            // Taken before every step. It may have no value, since the file does not exist before
            // the first append.
            const std::optional<FileStamp> before = fileStamp(store._localPath() + QStringLiteral("/_UPDATES"));
            switch (step) {
            case Step::append: {
                QList<FileUpdate> added;
                // The counter runs on across the steps, so every record has an id of its own and a
                // wrong one cannot pass for another.
                for (int i = 0; i < count; ++i) added << big(next++);
                waitTask(store.saveMultipleSheetUpdates(added));
                expected += added;
                break;
            }
            case Step::takeOff:
                // Single records go through removeSheetUpdate and larger counts through
                // removeSheetUpdates, so both ways are mixed on one queue.
                if (count == 1) {
                    waitTask(store.removeSheetUpdate());
                } else {
                    waitTask(store.removeSheetUpdates(count));
                }
                expected.remove(0, count);
                // A short step off a long queue leaves "_UPDATES" as it was.
                if (count == 1 && expected.size() > 20) {
                    // An unchanged stamp shows that the rest was not written again. In the first
                    // case this is checked with 39 and then 38 records left.
                    EXPECT_EQ(fileStamp(store._localPath() + QStringLiteral("/_UPDATES")), before);
                }
                break;
            case Step::replaceWithRest:
                // Keeps only the last records: after 12 are queued and 4 taken off, the last 5 of
                // the remaining 8 replace the queue.
                expected = expected.mid(expected.size() - count);
                waitTask(store.saveAllSheetUpdates(expected));
                break;
            }
            // Asked of the store that did the work and of a new one, since what is remembered and
            // what is on disk can go wrong separately.
            EXPECT_EQ(waitTask(store.loadSheetUpdates()), expected);
            EXPECT_EQ(waitTask(FileStore(QStringLiteral("8")).loadSheetUpdates()), expected);
        }
        if (expected.isEmpty()) {
            // With everything taken off, only "_UPDATES" may remain, so the file counting the sent
            // records has to be gone.
            EXPECT_EQ(QDir(store._localPath()).entryList(QDir::Files | QDir::Hidden), QStringList{"_UPDATES"});
            continue;
        }
        // A fresh store goes on from what it read.
        FileStore again(QStringLiteral("8"));
        // The fresh store has to add to the count it found; starting again from zero would bring
        // back records already taken off.
        waitTask(again.removeSheetUpdate());
        expected.removeFirst();
        EXPECT_EQ(waitTask(FileStore(QStringLiteral("8")).loadSheetUpdates()), expected);
    }
}

// The count of sent records holds only for the "_UPDATES" it was written beside: one left
// behind by an interrupted rewrite, unreadable, or beyond the records there counts nothing.
TEST(FileStoreQueue, ACountOfSentRecordsForAnotherQueueCountsNothing) {
    auto create = [](int n) {
        return record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QString::number(n)}});
    };
    const QList<FileUpdate> queued = {create(1), create(2), create(3)};
    const QByteArray text = updateQueueToJson(queued);
    // The count is tied to the queue by the SHA-256 of its exact bytes, written in hexadecimal.
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
    // The digest of the same text with one blank more, which is what a count left from another
    // version of the queue looks like.
    const QByteArray otherDigest = QCryptographicHash::hash(text + " ", QCryptographicHash::Sha256).toHex();
    struct Case {
        QByteArray sent;
        qsizetype counted;
    };
    // With the right digest, 2 leaves only record 3 and 3 leaves nothing. A count of 4 is beyond
    // the three records, so it is ignored as a whole and not cut down to 3; the same goes for a
    // negative, absent or unreadable one.
    const Case cases[] = {
        {R"({"queue":")" + digest + R"(","sent":2})", 2},
        {R"({"queue":")" + digest + R"(","sent":3})", 3},
        {R"({"queue":")" + otherDigest + R"(","sent":2})", 0},
        {R"({"queue":")" + digest + R"(","sent":4})", 0},
        {R"({"queue":")" + digest + R"(","sent":-1})", 0},
        {R"({"queue":")" + digest + R"("})", 0},
        {R"({"queue":)", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.toStdString());
        ScopedAppData appData;
        FileStore store(QStringLiteral("6"));
        const QString folder = store._localPath();
        // Both files are written by hand, so the pair on disk is exactly the one of the case.
        // Opening them relies on the folder being there by now.
        QFile queue(folder + QStringLiteral("/_UPDATES"));
        ASSERT_TRUE(queue.open(QIODevice::WriteOnly));
        queue.write(text);
        queue.close();
        QFile sent(folder + QStringLiteral("/_UPDATES_SENT"));
        ASSERT_TRUE(sent.open(QIODevice::WriteOnly));
        sent.write(c.sent);
        sent.close();
        EXPECT_EQ(waitTask(store.loadSheetUpdates()), queued.mid(c.counted));
        // Queuing one more writes the records not sent, and the count goes.
        waitTask(store.saveSheetUpdate(create(9)));
        EXPECT_EQ(waitTask(FileStore(QStringLiteral("6")).loadSheetUpdates()),
                  queued.mid(c.counted) + QList<FileUpdate>{create(9)});
        // The queue now has other bytes, so the old digest could not match it any more.
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/_UPDATES_SENT")));
    }
}

// The count of sent records is written over itself in place. A crash in the middle of that write
// (here: the changed bytes half new, half old) may cost the record just taken off, which is sent
// again, but never counts a record as sent that was not, and never loses the others.
TEST(FileStoreQueue, ACountTornByACrashCountsAtMostTheLastRecordAgain) {
    auto create = [](int n) {
        return record(QStringLiteral("create"), QStringLiteral("S"), {{QStringLiteral("ID"), QString::number(n)}});
    };
    const QList<FileUpdate> queued = {create(1), create(2), create(3), create(4), create(5), create(6)};
    // Goes up to 4 of the six records: the last part of the test takes the count to takenOff + 1,
    // which leaves one record to check.
    for (int takenOff = 1; takenOff <= 4; ++takenOff) {
        SCOPED_TRACE(takenOff);
        ScopedAppData appData;
        FileStore store(QStringLiteral("7"));
        waitTask(store.saveAllSheetUpdates(queued));
        // Takes off all but one, so that the removal below changes the count from takenOff - 1 to
        // takenOff.
        for (int i = 1; i < takenOff; ++i) waitTask(store.removeSheetUpdate());
        const QString path = store._localPath() + QStringLiteral("/_UPDATES_SENT");
        QFile file(path);
        // On the first round nothing has been taken off yet, so there is no count and this is
        // empty.
        const QByteArray before = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        file.close();
        waitTask(store.removeSheetUpdate());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray after = file.readAll();
        file.close();
        // Before anything is torn, the whole count has to give the right rest.
        EXPECT_EQ(actionsOf(waitTask(FileStore(QStringLiteral("7")).loadSheetUpdates())),
                  actionsOf(queued.mid(takenOff)));

        // Torn: the first half of the bytes that changed are new, the rest still old.
        if (before.size() != after.size()) continue;  // the first count makes the file whole
        // Searches from both ends for the stretch of bytes that differs between the two counts;
        // only that part could be half written.
        qsizetype first = 0;
        while (first < after.size() && after[first] == before[first]) ++first;
        qsizetype last = after.size() - 1;
        while (last > first && after[last] == before[last]) --last;
        // With a single changed byte there would be no state between old and new to try.
        ASSERT_LT(first, last);
        QByteArray torn = after;
        // If bytes 10 to 13 differ, byte 10 stays new and bytes 11 to 13 go back to the old text.
        for (qsizetype i = first + (last - first) / 2; i <= last; ++i) torn[i] = before[i];
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(torn);
        file.close();
        // The earlier count applies: with takenOff at 3, records 3 to 6 are found, so record 3 is
        // sent a second time and none is skipped.
        EXPECT_EQ(actionsOf(waitTask(FileStore(QStringLiteral("7")).loadSheetUpdates())),
                  actionsOf(queued.mid(takenOff - 1)));
        // Going on from there, a fresh store writes counts that read back whole.
        FileStore again(QStringLiteral("7"));
        // The first removal takes off the record that came back, the second goes one further, so
        // the count ends at takenOff + 1.
        waitTask(again.removeSheetUpdate());
        waitTask(again.removeSheetUpdate());
        EXPECT_EQ(actionsOf(waitTask(FileStore(QStringLiteral("7")).loadSheetUpdates())),
                  actionsOf(queued.mid(takenOff + 1)));
    }
}

}  // namespace files_store_test
