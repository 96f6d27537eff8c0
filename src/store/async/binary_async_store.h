#pragma once
// The media side of an open spreadsheet: a loop that downloads every media file (and its
// thumbnail) referenced by a column marked synchronized into the local folder, so that they can
// be shown offline, and keeps a state file "_INFOS_" of what it downloaded and what failed.
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "platform/ordered_map.h"
#include "store/files/abstract_files_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace gridlark {

class AsyncStore;
enum class PictureFormat;

// An entry of the media memory caches: the bytes (none after a failed download or once expired)
// and when the entry was stored.
struct MediaCache {
    std::optional<QByteArray> bytes;
    qint64 time = 0;  // milliseconds since the epoch
};

// The state of one media reference.
struct FileSyncInfos {
    FileSyncInfos() = default;
    // dt is cut to whole seconds.
    explicit FileSyncInfos(QDateTime dt, std::optional<int> httpCode = std::nullopt,
                           std::optional<QString> errorMessage = std::nullopt, bool ignored = false,
                           std::optional<qint64> size = std::nullopt);

    QDateTime dt;
    std::optional<int> httpCode;
    std::optional<QString> errorMessage;
    bool ignored = false;
    std::optional<qint64> size;

    bool hasError() const { return httpCode.has_value() || errorMessage.has_value(); }
    // "dt" written in one fixed English form, read back by the same form.
    static QString formatDate(const QDateTime& dt);
    static QDateTime parseDate(const QString& text);
    Json toJson() const;
    // Throws JsonTypeError for a member of another type or a date that does not read.
    static FileSyncInfos fromJson(const Json& json);
    friend bool operator==(const FileSyncInfos&, const FileSyncInfos&) = default;
};

struct FilesSyncInfos {
    OrderedMap<QString, FileSyncInfos> files;  // by media reference

    // {"files": "<JSON text of the reference -> entry object>"}
    QByteArray toJsonBytes() const;
    static FilesSyncInfos fromJsonBytes(const QByteArray& bytes);
};

struct FilesStats {
    FilesSyncInfos infos;
    QList<FileInfo> syncFiles;
    QList<FileInfo> thumbFiles;
    bool running = false;
    int secondsToNext = -1;
    std::optional<QDateTime> lastRun;
};

class BinaryAsyncStore {
public:
    static constexpr qint64 maxSizeInBytes = 33554432;
    static inline const QString kMaxSizeMessage = QStringLiteral("Max size exceeded (32 Mb)");
    static inline const QString kEmptyDownloadMessage = QStringLiteral("The service sent an empty file");

    // The owner must outlive this object (it owns it). The media files go to the owner's files
    // store: the two never touch the same names, and the queue's lock is not needed for them.
    explicit BinaryAsyncStore(AsyncStore* owner);

    // Starts the loop on the next turn of the event loop.
    void start();
    // The loop ends after its current wait.
    void stop();
    bool running() const { return running_; }
    // Forgets the state (the folder itself goes with the owner's files store).
    Task<void> clear();

    // The loop: one cycle, then a wait of Metrics::syncDuration seconds, until stopped.
    Task<void> binaryThread();
    // One download cycle.
    Task<void> synchronize();
    // Downloads one reference when it has no entry yet, or a failed one that is not ignored.
    Task<void> checkFile(QString reference);

    Task<FilesSyncInfos> readFileState();
    Task<void> updateFileState(QString reference, FileSyncInfos infos);
    Task<void> removeFileState(QString reference);
    void updateErrors(const FilesSyncInfos& state);
    bool hasErrors() const { return hasErrors_; }
    Task<FilesStats> readSyncFileStats();

    // The media id of a reference when it is digits only (it becomes part of file names).
    static std::optional<QString> mediaIdOf(const QString& reference);

    // ---- reading media ------------------------------------------------------------------------

    // The bytes of a media reference (a "_media_" reference or a "_LOCAL_" name): memory, then
    // the local folder, then the service. The thumbnail format keeps thumbnails apart.
    Task<std::optional<QByteArray>> getMedia(QString reference, bool externalContent,
                                             std::optional<PictureFormat> format = std::nullopt);
    Task<std::optional<QByteArray>> getMediaRaw(QString reference, bool externalContent);
    const OrderedMap<QString, MediaCache>& mediaCache() const { return mediaCache_; }

private:
    static Task<void> runLoop(std::weak_ptr<AsyncStore> owner);
    Task<void> cycle();
    Task<void> writeState(FilesSyncInfos state);
    bool serviceAvailable() const;

    AsyncStore* owner_;
    bool running_ = true;
    bool hasErrors_ = false;
    std::optional<FilesSyncInfos> state_;
    bool cycleRunning_ = false;
    int secondsToNext_ = -1;
    std::optional<QDateTime> lastRun_;
    bool started_ = false;
    // The memory caches of media bytes and of thumbnails, by reference.
    OrderedMap<QString, MediaCache> mediaCache_;
    OrderedMap<QString, MediaCache> thumbnailCache_;
};

}  // namespace gridlark
