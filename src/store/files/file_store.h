#pragma once
// The files store on disk: one folder per spreadsheet under the application data directory.
#include "platform/async_mutex.h"
#include "store/files/abstract_files_store.h"

#include <optional>

namespace gridlark {

class FileStore : public AbstractFilesStore {
public:
    explicit FileStore(QString spreadsheetId);

    Task<std::optional<SheetGrid>> loadSheetFile(QString name) override;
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

    // The identity of the queue file as this store last read or wrote it: device, inode, size
    // and both change times to the nanosecond. Every write replaces the file (a new inode), so
    // another writer on the folder changes it.
    struct FileSignature {
        quint64 device = 0, inode = 0;
        qint64 size = 0, modified = 0, changed = 0;
        friend bool operator==(const FileSignature&, const FileSignature&) = default;
    };
    static std::optional<FileSignature> signatureOf(const QString& path);

    // The parsed queue, kept in memory; the file stays the truth. While the file's signature is
    // the one recorded with this copy it is not read again; otherwise it is read, and parsed
    // only when its bytes differ. An append then serialises only the new record.
    struct QueueCache {
        bool valid = false;
        QByteArray bytes;
        QList<FileUpdate> updates;
        QList<QByteArray> texts;  // compact JSON of each record
        std::optional<FileSignature> signature;
    };
    QueueCache queueCache_;

    AsyncMutex lock_;
    QString spreadsheetId_;
    bool pathResolved_ = false;
    QString _dirPath;
};

}  // namespace gridlark
