#include "store/files/file_store.h"

#include "platform/environment.h"
#include "platform/json.h"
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
        const QString path = appDataDir() + QLatin1Char('/') + spreadsheetId_;
        if (!QDir(path).exists()) {
            Logger::debug(QStringLiteral("create ") + path);
            if (!QDir().mkpath(path))
                throw LocalFileException(QStringLiteral("create folder"), path, QStringLiteral("cannot create"));
        }
        _dirPath = path;
        pathResolved_ = true;
    }
    return _dirPath;
}

QString FileStore::queuePath() { return LocalNames::childPath(_localPath(), LocalNames::kUpdates); }

QList<FileUpdate> FileStore::_loadSheetUpdates() {
    const QString path = queuePath();
    const auto text = AtomicFile::read(path);
    if (!text) return {};
    try {
        return parseUpdateQueue(*text);
    } catch (const JsonParseError& e) {
        throw JsonParseError(LocalNames::kUpdates.toStdString() + ": " + e.what());
    } catch (const JsonTypeError& e) {
        throw JsonTypeError(LocalNames::kUpdates.toStdString() + ": " + e.what());
    }
}

void FileStore::writeQueue(const QList<FileUpdate>& updates) { AtomicFile::write(queuePath(), updateQueueToJson(updates)); }

Task<std::optional<SheetGrid>> FileStore::loadSheetFile(QString name) {
    Logger::debug(QStringLiteral("loadFile ") + name);
    LocalNames::checkSheetCode(name);
    const QString fileName = LocalNames::kSheetPrefix + name;
    const auto text = AtomicFile::read(LocalNames::childPath(_localPath(), fileName));
    if (!text) co_return std::nullopt;
    try {
        co_return parseSheetGrid(*text);
    } catch (const JsonParseError& e) {
        throw JsonParseError(fileName.toStdString() + ": " + e.what());
    } catch (const JsonTypeError& e) {
        throw JsonTypeError(fileName.toStdString() + ": " + e.what());
    }
}

Task<void> FileStore::saveSheetFile(QString name, SheetGrid rows) {
    Logger::debug(QStringLiteral("saveFile ") + name);
    LocalNames::checkSheetCode(name);
    AtomicFile::write(LocalNames::childPath(_localPath(), LocalNames::kSheetPrefix + name), sheetGridToJson(rows));
    co_return;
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
    updates.append(std::move(update));
    writeQueue(updates);
}

Task<void> FileStore::saveMultipleSheetUpdates(QList<FileUpdate> newUpdates) {
    Logger::debug(QStringLiteral("saveMultipleSheetUpdates"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    updates.append(std::move(newUpdates));
    writeQueue(updates);
}

Task<void> FileStore::saveAllSheetUpdates(QList<FileUpdate> updates) {
    Logger::debug(QStringLiteral("saveAllSheetUpdates"));
    auto guard = co_await lock_.lock();
    writeQueue(updates);
}

Task<void> FileStore::removeSheetUpdate() {
    Logger::debug(QStringLiteral("removeUpdate"));
    auto guard = co_await lock_.lock();
    QList<FileUpdate> updates = _loadSheetUpdates();
    if (updates.isEmpty()) throw std::out_of_range("removeSheetUpdate: the update queue is empty");
    updates.removeFirst();
    Logger::debug(QStringLiteral("removeUpdate rows left: ") + QString::number(updates.size()));
    writeQueue(updates);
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
    const QString path = pathResolved_ ? _dirPath : appDataDir() + QLatin1Char('/') + spreadsheetId_;
    pathResolved_ = false;
    _dirPath.clear();
    QDir dir(path);
    if (dir.exists() && !dir.removeRecursively())
        throw LocalFileException(QStringLiteral("delete folder"), path, QStringLiteral("cannot delete"));
    co_return;
}

}  // namespace gridlark
