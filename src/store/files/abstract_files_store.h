#pragma once
// The local folder of one open spreadsheet: sheet copies, the queue of writes for the service,
// and media files. The files store is the only code that touches it.
#include "platform/async.h"
#include "platform/file_stamp.h"
#include "store/files/file_update.h"
#include "store/files/sheet_rows_json.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace gridlark {

class SheetFile;

// One media file found in the folder; name without the leading "_FILE_".
struct FileInfo {
    QString name;
    qint64 size = 0;
    friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// A sheet copy as its files store wrote it: the rows, the stamp the store gave the text it
// wrote (as sheetStamp tells it), and where each row's text begins in that text. While the copy's
// stamp stays this one, its text is this grid's: a read may take the grid instead of parsing the
// text, and the next write may copy the text of the rows it shares with this grid.
struct WrittenSheet {
    SheetGrid grid;
    FileStamp stamp;
    std::vector<qint64> rowStarts;
};

// The form in which a stored picture is asked for; no format means the full file.
enum class PictureFormat { thumbnail };
QString pictureFormatName(PictureFormat format);  // "PictureFormat.thumbnail"

class AbstractFilesStore {
public:
    virtual ~AbstractFilesStore() = default;

    // Sheet copies ("_SHEET_" + name); the schema is the sheet "META_DATAS". None when absent.
    virtual Task<std::optional<SheetGrid>> loadSheetFile(QString name) = 0;
    // The same copy unparsed, for a reader that builds its rows straight from the file's text
    // (parseSheetFile's rules): a store that keeps files gives the file, open, any other the grid.
    struct SheetCopy {
        std::shared_ptr<SheetFile> file;
        SheetGrid grid;
    };
    virtual Task<std::optional<SheetCopy>> loadSheetCopy(QString name);
    virtual Task<void> saveSheetFile(QString name, SheetGrid rows) = 0;
    // Writes the copy as saveSheetFile does and tells what it wrote; null from a store that keeps
    // no stamps, which writes it with saveSheetFile. `previous`, this store's last write of the
    // sheet, lends the text of the rows both grids share while the copy is still that write.
    virtual Task<std::shared_ptr<const WrittenSheet>> saveSheetCopy(QString name, SheetGrid rows,
                                                                    std::shared_ptr<const WrittenSheet> previous);
    // The stamp of the sheet's copy as it stands: another text has another stamp, whoever wrote
    // it. None when there is no copy or the store keeps no stamps.
    virtual std::optional<FileStamp> sheetStamp(const QString& name) {
        (void)name;
        return std::nullopt;
    }

    // The queue ("_UPDATES"), oldest record first.
    virtual Task<QList<FileUpdate>> loadSheetUpdates() = 0;
    virtual Task<void> saveSheetUpdate(FileUpdate update) = 0;
    virtual Task<void> saveMultipleSheetUpdates(QList<FileUpdate> updates) = 0;
    virtual Task<void> saveAllSheetUpdates(QList<FileUpdate> updates) = 0;
    // Drops the oldest record; an empty queue is a caller's error (std::out_of_range).
    virtual Task<void> removeSheetUpdate() = 0;
    // Drops the `count` oldest records in one write where the store can (one record at a time
    // otherwise); fewer queued is a caller's error (std::out_of_range).
    virtual Task<void> removeSheetUpdates(qsizetype count);
    // Moves a queue that cannot be read out of the way, whole and untouched, so that the
    // spreadsheet can take changes again: where the copy now is. A queue that reads is never set
    // aside; a store that keeps no queue file has none to set aside: both throw, as does a move
    // that fails, which leaves the queue where it was.
    virtual Task<QString> setUnreadableQueueAside();

    // Media files ("_FILE_" + name).
    virtual Task<std::optional<QByteArray>> loadFile(QString name) = 0;
    virtual Task<void> saveFile(QString name, QByteArray bytes) = 0;
    virtual Task<void> removeFile(QString name) = 0;
    virtual Task<QList<FileInfo>> loadMultipleFiles(QString prefix) = 0;

    // Everything goes, queued writes included.
    virtual Task<void> clear() = 0;
};

// The store of one spreadsheet: on disk, unless a factory is installed (the tests' entry installs
// one that keeps the files in memory).
std::shared_ptr<AbstractFilesStore> makeFilesStore(const QString& spreadsheetId);
using FilesStoreFactory = std::function<std::shared_ptr<AbstractFilesStore>(const QString& spreadsheetId)>;
// Null brings the store on disk back.
void setFilesStoreFactory(FilesStoreFactory factory);

}  // namespace gridlark
