#include "store/files/web_files_store.h"

#include "platform/worker.h"
#include "store/files/local_names.h"
#include "platform/logger.h"

#include <stdexcept>

namespace gridlark {

QList<FileUpdate> WebFilesStore::readQueue() const {
    auto it = texts_.find(LocalNames::kUpdates);
    if (it == texts_.end()) {
        // No queue: nothing of an earlier one may be written back with the next record.
        parsedValid_ = false;
        parsed_.clear();
        parsedTexts_.clear();
        return {};
    }
    // The same shared text answers at once; an equal one after a comparison.
    if (parsedValid_ && (it->second.constData() == parsedText_.constData() || it->second == parsedText_))
        return parsed_;
    parsedValid_ = false;
    parsed_ = parseUpdateQueue(it->second);
    parsedTexts_.clear();
    parsedTexts_.reserve(parsed_.size());
    for (const FileUpdate& update : parsed_) parsedTexts_ << updateToJson(update);
    parsedText_ = it->second;
    parsedValid_ = true;
    return parsed_;
}

void WebFilesStore::storeQueue(QList<FileUpdate> updates, QList<QByteArray> texts) {
    parsedValid_ = false;
    const QByteArray text = joinUpdateTexts(texts);
    texts_.insert_or_assign(LocalNames::kUpdates, text);
    parsedText_ = text;
    parsed_ = std::move(updates);
    parsedTexts_ = std::move(texts);
    parsedValid_ = true;
}

Task<std::optional<SheetGrid>> WebFilesStore::loadSheetFile(QString name) {
    Logger::debug(QStringLiteral("load sheet ") + name);
    LocalNames::checkSheetCode(name);
    // A large copy still being made is read once it landed (or was overtaken).
    auto guard = co_await sheetsLock_.lock();
    auto it = texts_.find(LocalNames::kSheetPrefix + name);
    if (it == texts_.end()) co_return std::nullopt;
    co_return parseSheetGrid(it->second);
}

Task<void> WebFilesStore::saveSheetFile(QString name, SheetGrid rows) {
    Logger::debug(QStringLiteral("save sheet ") + name);
    LocalNames::checkSheetCode(name);
    const QString key = LocalNames::kSheetPrefix + name;
    const quint64 save = ++saves_;
    sheetSaves_.insert(key, save);
    if (rows.size() < kSheetRowsBuiltInPlace) {
        texts_.insert_or_assign(key, sheetGridToJson(rows));
        co_return;
    }
    // A large sheet takes longer to write out than the window may wait.
    auto alive = alive_;
    auto guard = co_await sheetsLock_.lock();
    auto writing = runOnWorker([rows = std::move(rows)]() { return sheetGridToJson(rows); });
    QByteArray text = co_await std::move(writing);
    // Gone with its store, or overtaken by a later save, a setText or a clear: this copy is stale.
    if (!*alive || sheetSaves_.value(key) != save) co_return;
    texts_.insert_or_assign(key, std::move(text));
}

Task<QList<FileUpdate>> WebFilesStore::loadSheetUpdates() {
    Logger::debug(QStringLiteral("loadUpdate"));
    co_return readQueue();
}

Task<void> WebFilesStore::saveSheetUpdate(FileUpdate update) {
    Logger::debug(QStringLiteral("saveUpdate"));
    QList<FileUpdate> updates = readQueue();
    QList<QByteArray> texts = parsedTexts_;
    texts << updateToJson(update);
    updates.append(std::move(update));
    storeQueue(std::move(updates), std::move(texts));
    co_return;
}

Task<void> WebFilesStore::saveMultipleSheetUpdates(QList<FileUpdate> newUpdates) {
    Logger::debug(QStringLiteral("saveMultipleSheetUpdates"));
    QList<FileUpdate> updates = readQueue();
    QList<QByteArray> texts = parsedTexts_;
    for (const FileUpdate& update : newUpdates) texts << updateToJson(update);
    updates.append(std::move(newUpdates));
    storeQueue(std::move(updates), std::move(texts));
    co_return;
}

Task<void> WebFilesStore::saveAllSheetUpdates(QList<FileUpdate> updates) {
    Logger::debug(QStringLiteral("saveAllSheetUpdates"));
    QList<QByteArray> texts;
    texts.reserve(updates.size());
    for (const FileUpdate& update : updates) texts << updateToJson(update);
    storeQueue(std::move(updates), std::move(texts));
    co_return;
}

Task<void> WebFilesStore::removeSheetUpdate() {
    Logger::debug(QStringLiteral("removeUpdate"));
    QList<FileUpdate> updates = readQueue();
    if (updates.isEmpty()) throw std::out_of_range("removeSheetUpdate: the update queue is empty");
    QList<QByteArray> texts = parsedTexts_;
    updates.removeFirst();
    texts.removeFirst();
    storeQueue(std::move(updates), std::move(texts));
    co_return;
}

Task<std::optional<QByteArray>> WebFilesStore::loadFile(QString name) {
    Logger::debug(QStringLiteral("load file ") + name);
    LocalNames::checkFileName(name);
    auto it = files_.find(LocalNames::kFilePrefix + name);
    if (it == files_.end()) co_return std::nullopt;
    // A copy by name: QCoro's return_value moves from any non-const lvalue it is given.
    QByteArray bytes = it->second;
    co_return bytes;
}

Task<void> WebFilesStore::saveFile(QString name, QByteArray bytes) {
    Logger::debug(QStringLiteral("save file ") + name);
    LocalNames::checkFileName(name);
    files_.insert_or_assign(LocalNames::kFilePrefix + name, std::move(bytes));
    co_return;
}

Task<void> WebFilesStore::removeFile(QString name) {
    LocalNames::checkFileName(name);
    files_.erase(LocalNames::kFilePrefix + name);
    co_return;
}

Task<QList<FileInfo>> WebFilesStore::loadMultipleFiles(QString prefix) {
    const QString wanted = LocalNames::kFilePrefix + prefix;
    QList<FileInfo> infos;
    for (const auto& [key, bytes] : files_)
        if (key.startsWith(wanted)) infos << FileInfo{key.mid(LocalNames::kFilePrefix.size()), bytes.size()};
    co_return infos;
}

WebFilesStore::~WebFilesStore() { *alive_ = false; }

Task<void> WebFilesStore::clear() {
    texts_.clear();
    sheetSaves_.clear();
    files_.clear();
    parsedValid_ = false;
    co_return;
}

}  // namespace gridlark
