#pragma once
// The files store in memory, which the tests use: same names, same texts, nothing
// on disk.
#include "platform/async_mutex.h"
#include "platform/ordered_map.h"
#include "store/files/abstract_files_store.h"

#include <QHash>
#include <memory>

namespace gridlark {

class WebFilesStore : public AbstractFilesStore {
public:
    WebFilesStore() = default;
    ~WebFilesStore() override;

    Task<std::optional<SheetGrid>> loadSheetFile(QString name) override;
    Task<void> saveSheetFile(QString name, SheetGrid rows) override;
    Task<std::shared_ptr<const WrittenSheet>> saveSheetCopy(QString name, SheetGrid rows,
                                                            std::shared_ptr<const WrittenSheet> previous) override;
    std::optional<FileStamp> sheetStamp(const QString& name) override;
    Task<QList<FileUpdate>> loadSheetUpdates() override;
    Task<void> saveSheetUpdate(FileUpdate update) override;
    Task<void> saveMultipleSheetUpdates(QList<FileUpdate> updates) override;
    Task<void> saveAllSheetUpdates(QList<FileUpdate> updates) override;
    Task<void> removeSheetUpdate() override;
    Task<std::optional<QByteArray>> loadFile(QString name) override;
    Task<void> saveFile(QString name, QByteArray bytes) override;
    Task<void> removeFile(QString name) override;
    Task<QList<FileInfo>> loadMultipleFiles(QString prefix) override;
    Task<void> clear() override;

    // The stored texts by key ("_UPDATES", "_SHEET_" + code), as a folder would hold them.
    const OrderedMap<QString, QByteArray>& texts() const { return texts_; }
    void setText(const QString& key, const QByteArray& text) {
        sheetSaves_.remove(key);
        storeSheetText(key, text);
    }

private:
    QList<FileUpdate> readQueue() const;
    // Stores a text under its key with a stamp no earlier text had.
    void storeSheetText(const QString& key, QByteArray text);
    // Stores the queue given with the compact text of each of its records.
    void storeQueue(QList<FileUpdate> updates, QList<QByteArray> texts);

    // Held while a large sheet copy is made off the UI thread: reads wait for it.
    AsyncMutex sheetsLock_;
    OrderedMap<QString, QByteArray> texts_;  // UTF-8 JSON texts
    // The last sheet save asked for each key: a save written out on a worker lands only when no
    // later change of that key came first.
    QHash<QString, quint64> sheetSaves_;
    quint64 saves_ = 0;
    // The stamp of each text stored: a number never given before.
    QHash<QString, quint64> stamps_;
    quint64 stamped_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    OrderedMap<QString, QByteArray> files_;
    // The queue as last parsed or stored, with the text it came from: the text stays the truth
    // (setText may replace it), the parse is skipped while it is the same.
    mutable QByteArray parsedText_;
    mutable QList<FileUpdate> parsed_;
    mutable QList<QByteArray> parsedTexts_;  // the compact text of each record
    mutable bool parsedValid_ = false;
};

}  // namespace gridlark
