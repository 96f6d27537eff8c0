#include "store/files/file_store.h"

#include "platform/environment.h"
#include "platform/json.h"
#include "platform/worker.h"
#include "store/files/atomic_file.h"
#include "store/files/local_names.h"
#include "utils/logger.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <stdexcept>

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

// The count of sent records and the digest of the "_UPDATES" it is for; none when the text is
// not of that shape.
std::optional<std::pair<qsizetype, QByteArray>> readSentCount(const QByteArray& text) {
    try {
        const Json json = parseJson(text);
        if (!json.is_object()) return std::nullopt;
        auto sent = json.find("sent");
        auto queue = json.find("queue");
        if (sent == json.end() || queue == json.end() || !sent->is_number_unsigned() || !queue->is_string())
            return std::nullopt;
        return std::make_pair(qsizetype(sent->get<quint64>()), QByteArray::fromStdString(queue->get<std::string>()));
    } catch (const JsonParseError&) {
        return std::nullopt;
    }
}

}  // namespace

void FileStore::stampQueue() {
    queueCache_.queueStamp = fileStamp(queuePath());
    queueCache_.sentStamp = fileStamp(sentPath());
}

QList<FileUpdate> FileStore::_loadSheetUpdates() {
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
    QList<FileUpdate> updates;
    try {
        updates = parseUpdateQueue(*text);
    } catch (const JsonParseError& e) {
        throw JsonParseError(LocalNames::kUpdates.toStdString() + ": " + e.what());
    } catch (const JsonTypeError& e) {
        throw JsonTypeError(LocalNames::kUpdates.toStdString() + ": " + e.what());
    }
    QList<QByteArray> texts;
    texts.reserve(updates.size());
    for (const FileUpdate& update : updates) texts << updateToJson(update);
    QueueCache cache;
    cache.fileRecords = updates.size();
    if (const auto sentText = AtomicFile::read(sentPath())) {
        const auto sent = readSentCount(*sentText);
        cache.digest = digestOf(*text);
        if (!sent) {
            // Never one of ours (we replace it whole): the records stay, to be sent again.
            Logger::error(kUpdatesSent + QStringLiteral(" unreadable, ignored"));
        } else if (sent->second == cache.digest && sent->first <= updates.size()) {
            cache.sent = sent->first;
        }
    }
    for (qsizetype i = 0; i < texts.size(); ++i) (i < cache.sent ? cache.sentBytes : cache.liveBytes) += texts[i].size() + 1;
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
    Json json = Json::object();
    json["queue"] = queueCache_.digest.toStdString();
    json["sent"] = quint64(queueCache_.sent);
    AtomicFile::write(sentPath(), toJsonBytes(json));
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
    auto readFile = [path]() -> std::optional<SheetCopy> {
        auto text = AtomicFile::read(path);
        if (!text) return std::nullopt;
        return SheetCopy{std::move(text), {}};
    };
    auto guard = co_await sheetWrites_.lock();
    if (QFileInfo(path).size() < kSheetSizeReadInPlace) co_return readFile();
    co_return co_await runOnWorker(std::move(readFile));
}

Task<void> FileStore::saveSheetFile(QString name, SheetGrid rows) {
    Logger::debug(QStringLiteral("saveFile ") + name);
    LocalNames::checkSheetCode(name);
    // One sheet write at a time, in the order asked, so that an older copy never lands last.
    auto guard = co_await sheetWrites_.lock();
    const QString path = LocalNames::childPath(_localPath(), LocalNames::kSheetPrefix + name);
    if (rows.size() < kSheetRowsBuiltInPlace) {
        AtomicFile::write(path, sheetGridToJson(rows));
        co_return;
    }
    // A large sheet takes longer to write out than the window may wait.
    auto writing = runOnWorker([path, rows = std::move(rows)]() {
        AtomicFile::write(path, sheetGridToJson(rows));
        return true;
    });
    co_await std::move(writing);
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

Task<void> FileStore::removeSheetUpdate() { co_await removeSheetUpdates(1); }

Task<void> FileStore::removeSheetUpdates(qsizetype count) {
    Logger::debug(QStringLiteral("removeUpdate"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    if (updates.size() < count || count < 1)
        throw std::out_of_range("removeSheetUpdate: the update queue is empty");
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

Task<void> FileStore::clear() {
    Logger::debug(QStringLiteral("clear files"));
    LocalNames::checkSpreadsheetId(spreadsheetId_);
    // A sheet write under way ends first: it would bring the folder back after the clear.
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
