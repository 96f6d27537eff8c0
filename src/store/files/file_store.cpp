#include "store/files/file_store.h"

#include "platform/environment.h"
#include "platform/json.h"
#include "platform/worker.h"
#include "store/files/atomic_file.h"
#include "store/files/local_names.h"
#include "utils/logger.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>

namespace gridlark {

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

QList<FileUpdate> FileStore::_loadSheetUpdates() {
    const QString path = queuePath();
    const auto text = AtomicFile::read(path);
    if (!text) {
        queueCache_ = {};
        return {};
    }
    if (queueCache_.valid && queueCache_.bytes == *text) return queueCache_.updates;
    queueCache_ = {};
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
    queueCache_ = {true, *text, updates, std::move(texts)};
    return updates;
}

void FileStore::writeQueue(QList<FileUpdate> updates, QList<QByteArray> texts) {
    const QString path = queuePath();
    queueCache_.valid = false;
    const QByteArray bytes = joinUpdateTexts(texts);
    AtomicFile::write(path, bytes);
    queueCache_ = {true, bytes, std::move(updates), std::move(texts)};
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

Task<void> FileStore::removeSheetUpdate() {
    Logger::debug(QStringLiteral("removeUpdate"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    if (updates.isEmpty()) throw std::out_of_range("removeSheetUpdate: the update queue is empty");
    QList<QByteArray> texts = queueCache_.texts;
    updates.removeFirst();
    texts.removeFirst();
    Logger::debug(QStringLiteral("removeUpdate rows left: ") + QString::number(updates.size()));
    writeQueue(std::move(updates), std::move(texts));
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
