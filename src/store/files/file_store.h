#pragma once
// The files store on disk: one folder per spreadsheet under the application data directory.
#include "platform/async_mutex.h"
#include "platform/file_stamp.h"
#include "store/files/abstract_files_store.h"

#include <functional>
#include <map>

namespace gridlark {

class FileStore : public AbstractFilesStore {
public:
    explicit FileStore(QString spreadsheetId);

    Task<std::optional<SheetGrid>> loadSheetFile(QString name) override;
    Task<std::optional<SheetCopy>> loadSheetCopy(QString name) override;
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

    const QString& spreadsheetId() const { return spreadsheetId_; }
    // The folder, created on first use (with its parents).
    QString _localPath();

    // Drops the `count` oldest records at once; fewer queued is a caller's error (std::out_of_range).
    Task<void> removeSheetUpdates(qsizetype count) override;
    // The copy goes beside the spreadsheet's folder, not into it: closing the spreadsheet deletes
    // its folder, and the copy is kept until the user deletes it. Its name tells the spreadsheet
    // and the time (UTC); one set aside in the same second gets a number after it.
    Task<QString> setUnreadableQueueAside() override;
    // Test seam: how the queue file is moved (QFile::rename by default, which never replaces a
    // file); false with the system's reason when it could not be.
    using QueueMove = std::function<bool(const QString& from, const QString& to, QString* reason)>;
    static void setQueueMoveForTests(QueueMove move);

private:
    // Reads the queue without the lock: the callers already hold it.
    QList<FileUpdate> _loadSheetUpdates();
    // Replaces "_UPDATES" by the records given (the sent ones are not among them) and drops the
    // count of sent records, which stood for the file replaced.
    void writeQueue(QList<FileUpdate> updates, QList<QByteArray> texts);
    // Records `sent` records of "_UPDATES" as sent, in the small file beside it.
    void writeSentCount();
    QString queuePath();
    QString sentPath();

    // The queue lives in two files. "_UPDATES" holds records, oldest first, as a JSON array: a
    // sent record does not rewrite it (with thousands queued that rewrote megabytes per record);
    // "_UPDATES_SENT" tells how many records at its front are sent, and which "_UPDATES" that
    // count is for (the digest of its bytes; written in place, in two slots taken in turn): a
    // count left beside a newer "_UPDATES" counts nothing. "_UPDATES" is written again, without
    // its sent records, when records are queued or replaced, and when the sent ones outweigh the
    // others; a folder without "_UPDATES_SENT" (as older versions left it) has nothing sent.
    //
    // The queue as last read or written. The files are read again only when the file system's
    // stamps of either changed: another writer on the folder (the second store of the
    // spreadsheet, another copy of the application, a program restoring a backup) cannot change a
    // file without changing its change time or, for a new file, its number.
    struct QueueCache {
        bool valid = false;
        std::optional<FileStamp> queueStamp;
        std::optional<FileStamp> sentStamp;
        // Records in "_UPDATES", the sent ones included, and the sent ones' count.
        qsizetype fileRecords = 0;
        qsizetype sent = 0;
        qsizetype sentBytes = 0;
        qsizetype liveBytes = 0;
        // SHA-256 of the bytes of "_UPDATES", hex; made when first needed.
        QByteArray digest;
        // The latest write of "_UPDATES_SENT", and whether that file has its two slots.
        quint64 sentWrite = 0;
        bool sentInSlots = false;
        // The records not sent, and the compact JSON of each.
        QList<FileUpdate> updates;
        QList<QByteArray> texts;
    };
    QueueCache queueCache_;
    void stampQueue();

    AsyncMutex lock_;
    // Sheet copies are written one at a time, in the order asked; reads wait for them.
    AsyncMutex sheetWrites_;
    // Each sheet's copy is read and written under its sheet's lock, taken before `sheetWrites_`:
    // a read waits for the writes of its sheet asked before it. A copy handed out open
    // (loadSheetCopy) holds the lock until it is let go, since a file open for reading cannot be
    // replaced or removed on every system: its holder lets it go without waiting for another
    // read or write of that sheet.
    std::map<QString, AsyncMutex> sheetLocks_;
    QString spreadsheetId_;
    bool pathResolved_ = false;
    QString _dirPath;
};

}  // namespace gridlark
