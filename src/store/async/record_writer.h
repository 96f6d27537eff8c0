#pragma once
// The record writer of an open spreadsheet: it writes one queued record to the service. The
// checks run again against the service's rows, sequence values that another user took meanwhile
// are given the next free one, picked files are uploaded first, and the row is saved or removed
// with its cascade. A record whose effect the service already holds (the process died after the
// service applied it and before the queue lost it) is recognised and sends nothing, so that
// sending at least once never writes twice nor blocks the queue. It also builds the operations
// of one record inside a run and sends the run as one batch, and deletes the local files a written
// record no longer needs. It is the synchroniser's Writer: the synchroniser sends through it.
//
// It reaches its neighbours (the schema, the rows under the caches, the write checks, the
// synchroniser's stale-data retry and refresh, the sheet cache) only through Neighbours, which
// the store gives it. It takes no lock: the synchroniser calls it under its service lock.
#include "platform/async.h"
#include "platform/ordered_map.h"
#include "store/async/raw_rows.h"
#include "store/async/synchroniser.h"
#include "store/files/file_update.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class AbstractFilesStore;
class BackStore;
class CustomFileState;
class SheetDescriptor;
class WriteCheckStore;
struct BatchOperation;
struct MetaDatas;

class RecordWriter : public Synchroniser::Writer {
public:
    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        // The schema, waited for; and as cached at once (null while none is loaded).
        virtual Task<std::shared_ptr<const MetaDatas>> metadatas() = 0;
        virtual std::shared_ptr<const MetaDatas> cachedMetadatas() const = 0;
        // The sheet's rows as the service last gave them, read through the memo.
        virtual Task<QList<RawRow>> serviceRows(std::shared_ptr<RawRowsMemo> memo, QString sheet) = 0;
        // The kept key positions of those rows when `rows` is their list, else null.
        virtual std::shared_ptr<const KeyedRows> keptKeyedRows(const QList<RawRow>& rows,
                                                               const QString& sheet) const = 0;
        // What the write checks read.
        virtual WriteCheckStore& checkStore() = 0;
        // Runs the action with the synchroniser's stale-data retry.
        virtual Task<void> withStaleDataRetry(std::function<Task<void>(QString)> action) = 0;
        // The local copy catches up with the service's revisions.
        virtual Task<void> refresh() = 0;
        // The sheet's cache is read again at the next revision check.
        virtual void forgetRevision(const QString& sheet) = 0;
        // Held while local files are deleted in the background: the writer lives as long as it.
        virtual std::weak_ptr<void> owner() = 0;
    };

    RecordWriter(std::shared_ptr<BackStore> service, std::shared_ptr<AbstractFilesStore> files);
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // The neighbours outlive the writer's use of them.
    void setNeighbours(Neighbours* neighbours) { neighbours_ = neighbours; }

    // Writes the record to the service; any failure is thrown as an UpdateException.
    Task<void> send(FileUpdate record) override;
    // Runs when the service takes batches.
    bool sendsRuns() const override;
    // The operations of one record of a run (the synchroniser plans the runs), checked against
    // the rows as the run's earlier records leave them (`memo`), with the media cells of removed
    // rows appended to `media`; none when the record cannot join the run.
    Task<std::optional<QList<BatchOperation>>> runOperationsOf(const FileUpdate& record,
                                                               std::shared_ptr<const MetaDatas> metadatas,
                                                               std::shared_ptr<RawRowsMemo> memo,
                                                               QList<std::optional<QString>>* media) override;
    Task<void> sendBatch(QList<BatchOperation> operations, QString checksum) override;
    // Deletes, without waiting, the "_LOCAL_" files among the names.
    void removeLocalFilesLater(QList<std::optional<QString>> names) override;
    // Deletes the "_LOCAL_" files among the names; other names are ignored.
    static Task<void> removeLocalFiles(std::shared_ptr<AbstractFilesStore> files, QList<std::optional<QString>> names);

    // The service's references of the local files uploaded so far, by local name: a record tried
    // again does not upload them twice.
    OrderedMap<QString, QString>& uploadedFiles() { return uploadedFiles_; }

private:
    Task<void> writeRow(FileUpdate record, QString checksum, bool isCreate);
    Task<void> removeRow(FileUpdate record, QString checksum);
    // Whether the service already holds the create (the process died after the service applied
    // it): the create then sends nothing. Another row holding its key is not: the back store's
    // write refuses that (StoreDuplicateKeyException), as it refuses a modification of a row the
    // service no longer has.
    Task<bool> createAlreadyHeld(const FileUpdate& record, const SheetDescriptor& descriptor,
                                 std::shared_ptr<RawRowsMemo> memo);
    // Gives the record's sequence cells that other rows on the service hold meanwhile the next
    // free value.
    Task<void> reconcileSequences(FileUpdate* record, std::shared_ptr<RawRowsMemo> memo);
    // Per picture or document column: what the write does with it.
    Task<OrderedMap<QString, CustomFileState>> prepareUploadFiles(FileUpdate record);

    std::shared_ptr<BackStore> service_;
    std::shared_ptr<AbstractFilesStore> files_;
    Neighbours* neighbours_ = nullptr;
    OrderedMap<QString, QString> uploadedFiles_;
};

}  // namespace gridlark
