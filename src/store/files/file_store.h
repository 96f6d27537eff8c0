#pragma once
// The files store on disk: one folder per spreadsheet under the application data directory.
#include "platform/async_mutex.h"
#include "store/files/abstract_files_store.h"

namespace gridlark {

class FileStore : public AbstractFilesStore {
public:
    explicit FileStore(QString spreadsheetId);

    Task<std::optional<SheetGrid>> loadSheetFile(QString name) override;
    Task<std::optional<SheetCopy>> loadSheetCopy(QString name) override;
    Task<void> saveSheetFile(QString name, SheetGrid rows) override;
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

    const QString& spreadsheetId() const { return spreadsheetId_; }
    // The folder, created on first use (with its parents).
    QString _localPath();

private:
    // Reads the queue without the lock: the callers already hold it.
    QList<FileUpdate> _loadSheetUpdates();
    void writeQueue(QList<FileUpdate> updates, QList<QByteArray> texts);
    QString queuePath();

    // The queue as last read or written, with the file's exact bytes then. Every queue operation
    // still reads the file; only when its bytes are the same is the parse skipped, and an append
    // then serialises only the new record. Size and modification time would not do: another
    // writer on the folder can rewrite the file within one tick of the file system's clock, and
    // a stale queue written back loses records or brings sent ones back.
    struct QueueCache {
        bool valid = false;
        QByteArray bytes;
        QList<FileUpdate> updates;
        QList<QByteArray> texts;  // compact JSON of each record
    };
    QueueCache queueCache_;

    AsyncMutex lock_;
    // Sheet copies are written one at a time, in the order asked; reads wait for them.
    AsyncMutex sheetWrites_;
    QString spreadsheetId_;
    bool pathResolved_ = false;
    QString _dirPath;
};

}  // namespace gridlark
