/*
 * Keeps a spreadsheet's sheets, update queue and files in maps in memory, under prefixed keys.
 * Queue changes go through readQueue, which also fills a cache of parsed records and their texts,
 * and then storeQueue, which replaces text and cache together. Sheet saves go through
 * saveSheetCopy, which writes small grids at once and large ones on a worker. A lock makes sheet
 * loads wait for a large save, while a save number per sheet lets a finished copy find out that a
 * newer save has overtaken it.
 */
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
    // Cleared before parsing, so that a queue that throws leaves no cache marked valid and the
    // next call parses again.
    parsedValid_ = false;
    parsed_ = parseUpdateQueue(it->second);
    parsedTexts_.clear();
    parsedTexts_.reserve(parsed_.size());
    // parsedTexts_ runs parallel to parsed_: entry i is the text of record i, which later changes
    // reuse.
    for (const FileUpdate& update : parsed_) parsedTexts_ << updateToJson(update);
    parsedText_ = it->second;
    parsedValid_ = true;
    return parsed_;
}

// `updates` and `texts` must describe the same records in the same order, as only the texts are
// joined into the stored queue. parsedText_ shares its bytes with the stored text, which lets the
// next readQueue answer on a pointer comparison.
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
    // Looked up after the lock is held, since the map may change while this coroutine waits.
    auto it = texts_.find(LocalNames::kSheetPrefix + name);
    if (it == texts_.end()) co_return std::nullopt;
    co_return parseSheetGrid(it->second);
}

Task<void> WebFilesStore::saveSheetFile(QString name, SheetGrid rows) {
    // Named first: the compiler mishandles temporaries built inside an awaited expression.
    Task<std::shared_ptr<const WrittenSheet>> saving =
        WebFilesStore::saveSheetCopy(std::move(name), std::move(rows), nullptr);
    // The result is dropped, so a save that was overtaken ends here without an error.
    co_await std::move(saving);
}

std::optional<FileStamp> WebFilesStore::sheetStamp(const QString& name) {
    const QString key = LocalNames::kSheetPrefix + name;
    auto text = texts_.find(key);
    auto stamp = stamps_.constFind(key);
    if (text == texts_.end() || stamp == stamps_.constEnd()) return std::nullopt;
    // The counter tells apart texts of equal length: two texts of 120 bytes stored one after the
    // other get different stamps.
    return FileStamp{qint64(text->second.size()), qint64(*stamp), 0, 0};
}

void WebFilesStore::storeSheetText(const QString& key, QByteArray text) {
    texts_.insert_or_assign(key, std::move(text));
    stamps_.insert(key, ++stamped_);
}

Task<std::shared_ptr<const WrittenSheet>> WebFilesStore::saveSheetCopy(QString name, SheetGrid rows,
                                                                       std::shared_ptr<const WrittenSheet> previous) {
    Logger::debug(QStringLiteral("save sheet ") + name);
    LocalNames::checkSheetCode(name);
    const QString key = LocalNames::kSheetPrefix + name;
    // Numbered before the first wait, so the latest call for a sheet owns the entry even when an
    // earlier one finishes after it.
    const quint64 save = ++saves_;
    sheetSaves_.insert(key, save);
    // The text of the last write lends its shared rows while it is still the stored one.
    QByteArray before;
    // A matching stamp proves that the key is present, so find needs no end test. `before` shares
    // the text and keeps it alive for the worker even if the stored one is replaced.
    if (previous && sheetStamp(name) == previous->stamp) before = texts_.find(key)->second;
    auto write = [rows, previous = std::move(previous), before]() {
        auto written = std::make_shared<WrittenSheet>();
        QByteArray text;
        if (!before.isNull()) {
            const SheetGridText lent{previous->grid, before, previous->rowStarts};
            text = sheetGridToJsonOver(rows, written->rowStarts, &lent);
        } else {
            text = sheetGridToJsonOver(rows, written->rowStarts);
        }
        // Keeps the very rows that were written, because the next save recognises unchanged rows
        // by their shared data and not by comparing cells.
        written->grid = rows;
        return std::make_pair(std::move(written), std::move(text));
    };
    // 1,999 rows are written here and 2,000 go to the worker. This branch takes no lock: a large
    // save still running finds the newer number and drops its copy.
    if (rows.size() < kSheetRowsBuiltInPlace) {
        auto [written, text] = write();
        storeSheetText(key, std::move(text));
        written->stamp = *sheetStamp(name);
        co_return std::shared_ptr<const WrittenSheet>(std::move(written));
    }
    // A large sheet takes longer to write out than the window may wait.
    auto alive = alive_;
    auto guard = co_await sheetsLock_.lock();
    auto writing = runOnWorker(std::move(write));
    std::pair<std::shared_ptr<WrittenSheet>, QByteArray> made = co_await std::move(writing);
    auto& [written, text] = made;
    // Gone with its store, or overtaken by a later save, a setText or a clear: this copy is stale.
    if (!*alive || sheetSaves_.value(key) != save) co_return std::shared_ptr<const WrittenSheet>();
    storeSheetText(key, std::move(text));
    // Taken after the text is stored, as the stamp must be that of this write for the next save to
    // borrow from it.
    written->stamp = *sheetStamp(name);
    co_return std::shared_ptr<const WrittenSheet>(std::move(written));
}

Task<QList<FileUpdate>> WebFilesStore::loadSheetUpdates() {
    Logger::debug(QStringLiteral("loadUpdate"));
    co_return readQueue();
}

Task<void> WebFilesStore::saveSheetUpdate(FileUpdate update) {
    Logger::debug(QStringLiteral("saveUpdate"));
    QList<FileUpdate> updates = readQueue();
    // Copied after readQueue, which may have just rebuilt parsedTexts_; the other order could pair
    // the records with older texts.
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
    // Serialised before the append below moves the list away.
    for (const FileUpdate& update : newUpdates) texts << updateToJson(update);
    updates.append(std::move(newUpdates));
    storeQueue(std::move(updates), std::move(texts));
    co_return;
}

// Replaces the queue without reading the stored one, so it also works when that text does not
// parse.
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
    // Removing the last record stores "[]" and leaves the key in place.
    storeQueue(std::move(updates), std::move(texts));
    co_return;
}

Task<std::optional<QByteArray>> WebFilesStore::loadFile(QString name) {
    Logger::debug(QStringLiteral("load file ") + name);
    LocalNames::checkFileName(name);
    auto it = files_.find(LocalNames::kFilePrefix + name);
    // No entry gives nullopt, whereas a file saved with no bytes gives an empty array.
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
    // The prefix "_LOCAL_" matches keys that start with "_FILE__LOCAL_", and the names are
    // returned without "_FILE_". An empty prefix lists every file.
    for (const auto& [key, bytes] : files_)
        if (key.startsWith(wanted)) infos << FileInfo{key.mid(LocalNames::kFilePrefix.size()), bytes.size()};
    co_return infos;
}

WebFilesStore::~WebFilesStore() { *alive_ = false; }

Task<void> WebFilesStore::clear() {
    texts_.clear();
    stamps_.clear();
    // A large save still on the worker no longer finds its number here and stores nothing. The
    // counters are left running, so an old stamp does not match a text stored later.
    sheetSaves_.clear();
    files_.clear();
    parsedValid_ = false;
    co_return;
}

}  // namespace gridlark
