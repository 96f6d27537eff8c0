#include "store/files/file_store.h"

#include "errors/store_exceptions.h"
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/worker.h"
#include "store/files/atomic_file.h"
#include "store/files/local_names.h"
#include "store/files/sheet_file.h"
#include "platform/logger.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>
#include <algorithm>
#include <cerrno>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gridlark {

namespace {
// How many records at the front of "_UPDATES" are sent (see FileStore::QueueCache).
const QString kUpdatesSent = QStringLiteral("_UPDATES_SENT");
}  // namespace

FileStore::FileStore(QString spreadsheetId) : spreadsheetId_(std::move(spreadsheetId)) {}

QString FileStore::_localPath() {
    if (!pathResolved_) {
        LocalNames::checkSpreadsheetId(spreadsheetId_);
        _dirPath = appDataDir() + QLatin1Char('/') + spreadsheetId_;
        pathResolved_ = true;
    }
    // Checked every time: the media store's files store works on the same folder and its clear
    // deletes it; writes then go to a new folder instead of failing.
    if (!QDir(_dirPath).exists()) {
        Logger::debug(QStringLiteral("create ") + _dirPath);
        if (!QDir().mkpath(_dirPath))
            throw LocalFileException(QStringLiteral("create folder"), _dirPath, QStringLiteral("cannot create"));
    }
    return _dirPath;
}

QString FileStore::queuePath() { return LocalNames::childPath(_localPath(), LocalNames::kUpdates); }
QString FileStore::sentPath() { return LocalNames::childPath(_localPath(), kUpdatesSent); }

namespace {

QByteArray digestOf(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// "_UPDATES_SENT" as written now: two slots of kSentSlotBytes, each a line with the count, the
// digest of the "_UPDATES" it is for, the number of the write that made it, and a check of those.
// A count is written over the older slot in place and synced: unlike a new file renamed over the
// old one, that changes no directory entry and no file size, so the sync writes one block. A slot
// torn by a crash fails its check and the other one, one record behind, counts: that record is
// sent again, as after a crash just before its count was written.
constexpr qsizetype kSentSlotBytes = 256;

QByteArray slotCheckOf(const QByteArray& payload) {
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256).toHex().left(16);
}

QByteArray sentSlot(const QByteArray& digest, qsizetype sent, quint64 write) {
    Json json = Json::object();
    json["queue"] = digest.toStdString();
    json["sent"] = quint64(sent);
    json["write"] = write;
    const QByteArray payload = toJsonBytes(json);
    return (payload + ' ' + slotCheckOf(payload)).leftJustified(kSentSlotBytes - 1, ' ') + '\n';
}

// A count as read: how many records of the "_UPDATES" of that digest are sent, and by which write.
struct SentCount {
    qsizetype sent = 0;
    QByteArray digest;
    quint64 write = 0;
};

std::optional<SentCount> readSentObject(const QByteArray& text) {
    try {
        const Json json = parseJson(text);
        if (!json.is_object()) return std::nullopt;
        auto sent = json.find("sent");
        auto queue = json.find("queue");
        if (sent == json.end() || queue == json.end() || !sent->is_number_unsigned() || !queue->is_string())
            return std::nullopt;
        SentCount count{qsizetype(sent->get<quint64>()), QByteArray::fromStdString(queue->get<std::string>()), 0};
        auto write = json.find("write");
        if (write != json.end()) {
            if (!write->is_number_unsigned()) return std::nullopt;
            count.write = write->get<quint64>();
        }
        return count;
    } catch (const JsonParseError&) {
        return std::nullopt;
    }
}

// The counts that the text holds: its two slots, each when whole, or the one object that earlier
// versions wrote. Empty when nothing in it is of those shapes.
QList<SentCount> readSentCounts(const QByteArray& text) {
    if (text.size() != 2 * kSentSlotBytes) {
        if (auto count = readSentObject(text)) return {*count};
        return {};
    }
    QList<SentCount> counts;
    for (qsizetype at = 0; at < text.size(); at += kSentSlotBytes) {
        const QByteArray slot = text.mid(at, kSentSlotBytes).trimmed();
        const qsizetype blank = slot.lastIndexOf(' ');
        if (blank < 0 || slotCheckOf(slot.left(blank)) != slot.mid(blank + 1)) continue;
        if (auto count = readSentObject(slot.left(blank))) counts << *count;
    }
    return counts;
}

// Writes the slot over its place in the file and syncs it; false when the file is not there to
// be written in place (it is then made whole instead).
bool writeSentSlotInPlace(const QString& path, qsizetype at, const QByteArray& slot) {
#ifdef Q_OS_UNIX
    // Straight system calls: one record sent is one acknowledgement, and a file object would add
    // a stat, a seek and a size check of its own to the open, write, sync and close.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size != 2 * kSentSlotBytes) {
        ::close(fd);
        return false;
    }
    errno = 0;
    bool written = ::pwrite(fd, slot.constData(), size_t(slot.size()), off_t(at)) == slot.size();
    written = written && ::fdatasync(fd) == 0;
    const int systemError = errno;
    ::close(fd);
    if (!written)
        throw LocalFileException(QStringLiteral("write"), path,
                                 systemError != 0 ? qt_error_string(systemError) : QStringLiteral("short write"));
    return true;
#else
    (void)path;
    (void)at;
    (void)slot;
    return false;
#endif
}

// One of the queue's two files, whose names are our own constants (no check of the name needed).
QString queueFileIn(const QString& folder, const QString& name) { return folder + QLatin1Char('/') + name; }

}  // namespace

void FileStore::stampQueue() {
    // Right after a write into the folder, which is therefore there.
    const QString folder = pathResolved_ ? _dirPath : _localPath();
    queueCache_.queueStamp = fileStamp(queueFileIn(folder, LocalNames::kUpdates));
    queueCache_.sentStamp = fileStamp(queueFileIn(folder, kUpdatesSent));
}

QList<FileUpdate> FileStore::_loadSheetUpdates() {
    // A cached queue whose two files are unchanged is taken as it is, after one stat of each: a
    // queue file found there means the folder is there, so it is not made sure of first.
    if (queueCache_.valid && queueCache_.queueStamp && pathResolved_ &&
        fileStamp(queueFileIn(_dirPath, LocalNames::kUpdates)) == queueCache_.queueStamp &&
        fileStamp(queueFileIn(_dirPath, kUpdatesSent)) == queueCache_.sentStamp)
        return queueCache_.updates;
    const QString path = queuePath();
    const std::optional<FileStamp> queueStamp = fileStamp(path);
    const std::optional<FileStamp> sentStamp = fileStamp(sentPath());
    if (queueCache_.valid && queueCache_.queueStamp == queueStamp && queueCache_.sentStamp == sentStamp)
        return queueCache_.updates;
    queueCache_ = {};
    const auto text = AtomicFile::read(path);
    if (!text) {
        queueCache_.valid = true;
        queueCache_.queueStamp = queueStamp;
        queueCache_.sentStamp = sentStamp;
        return {};
    }
    QList<FileUpdate> updates = parseUpdateQueue(*text);
    QList<QByteArray> texts;
    texts.reserve(updates.size());
    for (const FileUpdate& update : updates) texts << updateToJson(update);
    QueueCache cache;
    cache.fileRecords = updates.size();
    if (const auto sentText = AtomicFile::read(sentPath())) {
        const QList<SentCount> counts = readSentCounts(*sentText);
        cache.digest = digestOf(*text);
        if (counts.isEmpty()) {
            // Never one of ours (a slot we write is checked, a torn one has its twin): the
            // records stay, to be sent again.
            Logger::error(kUpdatesSent + QStringLiteral(" unreadable, ignored"));
        }
        // The latest count for this "_UPDATES" decides; the slots go on from the latest write.
        std::optional<SentCount> latest;
        for (const SentCount& count : counts) {
            cache.sentWrite = std::max(cache.sentWrite, count.write);
            if (count.digest != cache.digest || count.sent > updates.size()) continue;
            if (!latest || count.write > latest->write) latest = count;
        }
        if (latest) cache.sent = latest->sent;
        // Written in place only while both slots are whole: with one torn, the next write might
        // fall on the whole one.
        cache.sentInSlots = sentText->size() == 2 * kSentSlotBytes && counts.size() == 2;
    }
    for (qsizetype i = 0; i < texts.size(); ++i)
        (i < cache.sent ? cache.sentBytes : cache.liveBytes) += texts[i].size() + 1;
    updates.remove(0, cache.sent);
    texts.remove(0, cache.sent);
    cache.valid = true;
    cache.queueStamp = queueStamp;
    cache.sentStamp = sentStamp;
    cache.updates = updates;
    cache.texts = std::move(texts);
    queueCache_ = std::move(cache);
    return updates;
}

void FileStore::writeQueue(QList<FileUpdate> updates, QList<QByteArray> texts) {
    const QString path = queuePath();
    queueCache_.valid = false;
    const QByteArray bytes = joinUpdateTexts(texts);
    AtomicFile::write(path, bytes);
    // The count of sent records was for the file just replaced; left behind after a crash, the
    // digest tells it apart from this one.
    AtomicFile::remove(sentPath());
    QueueCache cache;
    cache.fileRecords = updates.size();
    cache.liveBytes = bytes.size();
    cache.updates = std::move(updates);
    cache.texts = std::move(texts);
    queueCache_ = std::move(cache);
    stampQueue();
    queueCache_.valid = true;
}

void FileStore::writeSentCount() {
    queueCache_.valid = false;
    if (queueCache_.digest.isEmpty()) {
        // Made when the first record of this "_UPDATES" is sent, from its bytes.
        const auto text = AtomicFile::read(queuePath());
        if (!text) throw LocalFileException(QStringLiteral("read"), queuePath(), QStringLiteral("the queue is gone"));
        queueCache_.digest = digestOf(*text);
    }
    const quint64 write = ++queueCache_.sentWrite;
    const QByteArray slot = sentSlot(queueCache_.digest, queueCache_.sent, write);
    const qsizetype at = qsizetype(write % 2) * kSentSlotBytes;
    // In place only where the file already is, so the folder need not be made sure of first.
    const QString folder = pathResolved_ ? _dirPath : _localPath();
    if (!queueCache_.sentInSlots || !writeSentSlotInPlace(queueFileIn(folder, kUpdatesSent), at, slot)) {
        // The first count beside this "_UPDATES", or a file of another shape: made whole, the
        // other slot holding the same count as an older write.
        const QByteArray twin = sentSlot(queueCache_.digest, queueCache_.sent, write - 1);
        AtomicFile::write(sentPath(), at == 0 ? slot + twin : twin + slot);
        queueCache_.sentInSlots = true;
    }
    stampQueue();
    queueCache_.valid = true;
}

Task<std::optional<SheetGrid>> FileStore::loadSheetFile(QString name) {
    Logger::debug(QStringLiteral("loadFile ") + name);
    LocalNames::checkSheetCode(name);
    const QString fileName = LocalNames::kSheetPrefix + name;
    const QString path = LocalNames::childPath(_localPath(), fileName);
    auto readFile = [path, fileName]() -> std::optional<SheetGrid> {
        const auto text = AtomicFile::read(path);
        if (!text) return std::nullopt;
        return parseSheetFile(fileName, *text);
    };
    // A copy still being written is read once it is whole.
    AsyncMutex& sheetLock = sheetLocks_[name];
    AsyncMutex::Guard sheetGuard = co_await sheetLock.lock();
    auto guard = co_await sheetWrites_.lock();
    // A large sheet is read and parsed on a worker thread, so the window stays responsive; a
    // small one costs less than the trip to the worker.
    if (QFileInfo(path).size() < kSheetSizeReadInPlace) co_return readFile();
    co_return co_await runOnWorker(std::move(readFile));
}

Task<std::optional<AbstractFilesStore::SheetCopy>> FileStore::loadSheetCopy(QString name) {
    Logger::debug(QStringLiteral("loadFile ") + name);
    LocalNames::checkSheetCode(name);
    const QString path = LocalNames::childPath(_localPath(), LocalNames::kSheetPrefix + name);
    // Opened, not read: the reader takes the text a piece at a time and never holds it whole.
    // A copy still being written is opened once it is whole.
    AsyncMutex& sheetLock = sheetLocks_[name];
    AsyncMutex::Guard sheetGuard = co_await sheetLock.lock();
    auto guard = co_await sheetWrites_.lock();
    std::optional<SheetCopy> copy;
    if (std::shared_ptr<SheetFile> file = SheetFile::open(path, std::move(sheetGuard)))
        copy = SheetCopy{std::move(file), {}};
    co_return copy;
}

Task<void> FileStore::saveSheetFile(QString name, SheetGrid rows) {
    // Named first: the compiler mishandles temporaries built inside an awaited expression.
    Task<std::shared_ptr<const WrittenSheet>> saving =
        FileStore::saveSheetCopy(std::move(name), std::move(rows), nullptr);
    co_await std::move(saving);
}

std::optional<FileStamp> FileStore::sheetStamp(const QString& name) {
    LocalNames::checkSheetCode(name);
    return fileStamp(LocalNames::childPath(_localPath(), LocalNames::kSheetPrefix + name));
}

namespace {

// The text of the copy at `path` when it is still the one `written` tells of: stamped the same
// before and after it is read (a copy is replaced, never written in place, so a text read
// between two equal stamps is that copy's).
std::optional<QByteArray> writtenText(const QString& path, const WrittenSheet& written) {
    if (fileStamp(path) != written.stamp) return std::nullopt;
    std::optional<QByteArray> text = AtomicFile::read(path);
    if (!text || qint64(text->size()) != written.stamp.size || fileStamp(path) != written.stamp) return std::nullopt;
    return text;
}

}  // namespace

Task<std::shared_ptr<const WrittenSheet>> FileStore::saveSheetCopy(QString name, SheetGrid rows,
                                                                   std::shared_ptr<const WrittenSheet> previous) {
    Logger::debug(QStringLiteral("saveFile ") + name);
    LocalNames::checkSheetCode(name);
    // One sheet write at a time, in the order asked, so that an older copy never lands last;
    // none while the copy is open for reading.
    AsyncMutex& sheetLock = sheetLocks_[name];
    AsyncMutex::Guard sheetGuard = co_await sheetLock.lock();
    auto guard = co_await sheetWrites_.lock();
    const QString path = LocalNames::childPath(_localPath(), LocalNames::kSheetPrefix + name);
    const qsizetype count = rows.size();
    auto write = [path, rows = std::move(rows), previous = std::move(previous)]() {
        auto written = std::make_shared<WrittenSheet>();
        std::optional<QByteArray> before;
        if (previous) before = writtenText(path, *previous);
        QByteArray text;
        if (before) {
            const SheetGridText lent{previous->grid, *before, previous->rowStarts};
            text = sheetGridToJsonOver(rows, written->rowStarts, &lent);
        } else {
            text = sheetGridToJsonOver(rows, written->rowStarts);
        }
        before.reset();
        AtomicFile::write(path, text);
        // Stamped under the sheet's lock: no write of ours comes between.
        const std::optional<FileStamp> stamp = fileStamp(path);
        if (!stamp) return std::shared_ptr<const WrittenSheet>();
        written->stamp = *stamp;
        written->grid = rows;
        return std::shared_ptr<const WrittenSheet>(std::move(written));
    };
    if (count < kSheetRowsBuiltInPlace) co_return write();
    // A large sheet takes longer to write out than the window may wait.
    auto writing = runOnWorker(std::move(write));
    co_return co_await std::move(writing);
}

Task<QList<FileUpdate>> FileStore::loadSheetUpdates() {
    Logger::debug(QStringLiteral("loadUpdates"));
    auto guard = co_await lock_.lock();
    co_return _loadSheetUpdates();
}

Task<void> FileStore::saveSheetUpdate(FileUpdate update) {
    Logger::debug(QStringLiteral("saveUpdate"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    QList<QByteArray> texts = queueCache_.texts;
    texts << updateToJson(update);
    updates.append(std::move(update));
    writeQueue(std::move(updates), std::move(texts));
}

Task<void> FileStore::saveMultipleSheetUpdates(QList<FileUpdate> newUpdates) {
    Logger::debug(QStringLiteral("saveMultipleSheetUpdates"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    QList<QByteArray> texts = queueCache_.texts;
    for (const FileUpdate& update : newUpdates) texts << updateToJson(update);
    updates.append(std::move(newUpdates));
    writeQueue(std::move(updates), std::move(texts));
}

Task<void> FileStore::saveAllSheetUpdates(QList<FileUpdate> updates) {
    Logger::debug(QStringLiteral("saveAllSheetUpdates"));
    auto guard = co_await lock_.lock();
    QList<QByteArray> texts;
    texts.reserve(updates.size());
    for (const FileUpdate& update : updates) texts << updateToJson(update);
    writeQueue(std::move(updates), std::move(texts));
}

// Not through the virtual: a subclass that watches both would see one record's removal twice.
Task<void> FileStore::removeSheetUpdate() { co_await FileStore::removeSheetUpdates(1); }

Task<void> FileStore::removeSheetUpdates(qsizetype count) {
    Logger::debug(QStringLiteral("removeUpdate"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    if (updates.size() < count || count < 1) throw std::out_of_range("removeSheetUpdate: the update queue is empty");
    // Dropped from the cache's own list, which nobody else holds once ours is gone: removing the
    // front of an unshared list moves nothing.
    updates = {};
    QueueCache& cache = queueCache_;
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype bytes = cache.texts.first().size() + 1;
        cache.sentBytes += bytes;
        cache.liveBytes -= bytes;
        cache.updates.removeFirst();
        cache.texts.removeFirst();
    }
    cache.sent += count;
    Logger::debug(QStringLiteral("removeUpdate rows left: ") + QString::number(cache.updates.size()));
    // Written again whole when empty (as "[]") or when the sent records outweigh the others:
    // the bytes written that way stay in proportion to the records sent.
    constexpr qsizetype kSentBytesKept = 64 * 1024;
    if (cache.updates.isEmpty() || (cache.sentBytes > kSentBytesKept && cache.sentBytes > cache.liveBytes)) {
        QList<FileUpdate> left = std::move(cache.updates);
        QList<QByteArray> texts = std::move(cache.texts);
        writeQueue(std::move(left), std::move(texts));
    } else {
        writeSentCount();
    }
}

Task<std::optional<QByteArray>> FileStore::loadFile(QString name) {
    LocalNames::checkFileName(name);
    co_return AtomicFile::read(LocalNames::childPath(_localPath(), LocalNames::kFilePrefix + name));
}

Task<void> FileStore::saveFile(QString name, QByteArray bytes) {
    Logger::debug(QStringLiteral("saveFile _FILE_") + name);
    LocalNames::checkFileName(name);
    AtomicFile::write(LocalNames::childPath(_localPath(), LocalNames::kFilePrefix + name), bytes);
    co_return;
}

Task<void> FileStore::removeFile(QString name) {
    LocalNames::checkFileName(name);
    AtomicFile::remove(LocalNames::childPath(_localPath(), LocalNames::kFilePrefix + name));
    co_return;
}

Task<QList<FileInfo>> FileStore::loadMultipleFiles(QString prefix) {
    const QString wanted = LocalNames::kFilePrefix + prefix;
    QList<FileInfo> infos;
    const QFileInfoList entries = QDir(_localPath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString fileName = entry.fileName();
        if (!fileName.startsWith(wanted)) continue;
        const QString name = fileName.mid(LocalNames::kFilePrefix.size());
        // Only names of the shapes we write: a stray file never becomes a media entry.
        if (!LocalNames::isFileName(name)) continue;
        infos << FileInfo{name, entry.size()};
    }
    co_return infos;
}

namespace {

FileStore::QueueMove& queueMove() {
    static FileStore::QueueMove move;
    return move;
}

bool moveQueueFile(const QString& from, const QString& to, QString* reason) {
    if (const auto& seam = queueMove()) return seam(from, to, reason);
    QFile file(from);
    if (file.rename(to)) return true;
    *reason = file.errorString();
    return false;
}

}  // namespace

void FileStore::setQueueMoveForTests(QueueMove move) { queueMove() = std::move(move); }

Task<QString> FileStore::setUnreadableQueueAside() {
    auto guard = co_await lock_.lock();
    LocalNames::checkSpreadsheetId(spreadsheetId_);
    const QString path = queuePath();
    const auto text = AtomicFile::read(path);
    if (!text) throw LocalFileException(QStringLiteral("set aside"), path, QStringLiteral("there is no queue"));
    // Only what cannot be read goes: readable records are sent, never put out of the way.
    try {
        parseUpdateQueue(*text);
        throw LocalFileException(QStringLiteral("set aside"), path, QStringLiteral("the queue is readable"));
    } catch (const UnreadableQueueException&) {
    }
    const QDir parent(appDataDir());
    const QString stem =
        spreadsheetId_ + LocalNames::kUpdates + QStringLiteral("-set-aside-") +
        QDateTime::fromMSecsSinceEpoch(nowMs(), QTimeZone::utc()).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The move itself refuses an existing name, so a copy made meanwhile is not replaced either.
    for (int n = 1;; ++n) {
        const QString copy = parent.filePath(n == 1 ? stem : stem + QLatin1Char('-') + QString::number(n));
        if (QFileInfo::exists(copy)) continue;
        QString reason;
        if (moveQueueFile(path, copy, &reason)) {
            queueCache_ = {};
            Logger::error(QStringLiteral("An unreadable queue was set aside: ") + copy);
            co_return copy;
        }
        if (!QFileInfo::exists(copy)) throw LocalFileException(QStringLiteral("move"), path, reason);
    }
}

Task<void> FileStore::clear() {
    Logger::debug(QStringLiteral("clear files"));
    LocalNames::checkSpreadsheetId(spreadsheetId_);
    // A sheet write under way ends first: it would bring the folder back after the clear. So
    // does every sheet copy open for reading.
    std::vector<AsyncMutex::Guard> sheetGuards;
    for (auto& [name, sheetLock] : sheetLocks_) {
        AsyncMutex::Guard held = co_await sheetLock.lock();
        sheetGuards.push_back(std::move(held));
    }
    auto guard = co_await sheetWrites_.lock();
    const QString path = pathResolved_ ? _dirPath : appDataDir() + QLatin1Char('/') + spreadsheetId_;
    pathResolved_ = false;
    _dirPath.clear();
    queueCache_ = {};
    QDir dir(path);
    if (dir.exists() && !dir.removeRecursively())
        throw LocalFileException(QStringLiteral("delete folder"), path, QStringLiteral("cannot delete"));
    co_return;
}

}  // namespace gridlark
