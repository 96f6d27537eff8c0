#pragma once
// The media side of an open spreadsheet: a loop that downloads every media file (and its
// thumbnail) referenced by a column marked synchronized into the local folder, so that they can
// be shown offline, and keeps a state file "_INFOS_" of what it downloaded and what failed.
//
// It reaches the rest of the store (the schema, the rows, the synchroniser's refresh and error
// state, the record writer's uploads) only through Neighbours, which the store gives it. It takes
// no lock: the media files never share a name with the queue's or the sheet copies'.
#include "platform/async.h"
#include "platform/json_fwd.h"
#include "platform/ordered_map.h"
#include "store/async/raw_rows.h"
#include "store/files/abstract_files_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <exception>
#include <memory>
#include <optional>

namespace gridlark {

class BackStore;
enum class PictureFormat;
struct MetaDatas;

// An entry of the media memory caches: the bytes (none after a failed download or once expired)
// and when the entry was stored.
struct MediaCache {
    std::optional<QByteArray> bytes;
    qint64 time = 0;  // elapsedMs() when stored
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

    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        // Whether the store is still open: the loop ends once it is not.
        virtual bool open() const = 0;
        // Whether a refused record holds the queue: a cycle then asks the service nothing.
        virtual bool refusedRecordHeld() const = 0;
        // Shown as the synchronisation state's error, like a refused record.
        virtual void saveError(std::exception_ptr error) = 0;
        // The local copy catches up with the service's revisions.
        virtual Task<void> refresh() = 0;
        // The schema as cached (null while none is loaded).
        virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
        // The sheet's rows with the queued writes applied.
        virtual Task<QList<RawRow>> rows(QString sheet) = 0;
        // The service's reference of a local file already uploaded, none when it was not.
        virtual std::optional<QString> uploadedReference(const QString& localName) const = 0;
        // Held while a cycle runs: the media part lives as long as it.
        virtual std::weak_ptr<void> owner() = 0;
    };

    // The media files go to the spreadsheet's files store beside the sheet copies and the queue,
    // under names of their own.
    BinaryAsyncStore(std::shared_ptr<BackStore> service, std::shared_ptr<AbstractFilesStore> files);
    BinaryAsyncStore(const BinaryAsyncStore&) = delete;
    BinaryAsyncStore& operator=(const BinaryAsyncStore&) = delete;

    // The neighbours outlive the media part's use of them.
    void setNeighbours(Neighbours* neighbours) { neighbours_ = neighbours; }

    // Starts the loop on the next turn of the event loop.
    void start();
    // The loop ends after its current wait.
    void stop();
    bool running() const { return running_; }
    // Forgets the state (the folder itself goes with the owner's files store).
    Task<void> clear();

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
    // The loop: one cycle, then a wait of Metrics::syncDuration seconds, until stopped.
    static Task<void> runLoop(std::weak_ptr<void> owner, BinaryAsyncStore* self);
    Task<void> cycle();
    Task<void> writeState(FilesSyncInfos state);
    bool serviceAvailable() const;

    std::shared_ptr<BackStore> service_;
    std::shared_ptr<AbstractFilesStore> files_;
    Neighbours* neighbours_ = nullptr;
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
