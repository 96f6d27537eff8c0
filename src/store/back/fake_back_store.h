#pragma once
// A service in memory for tests and benchmarks: sheets as grids of texts with revisions, media
// by id, a log of the calls made, and failures injected per operation.
#include "store/back/back_store.h"
#include "model/row_values.h"

#include <QHash>
#include <exception>

namespace gridlark {

class FakeBackStore : public BackStore {
public:
    struct Sheet {
        qint64 id = 0;
        QString revision;
        SheetGrid rows;
    };
    struct Media {
        QByteArray bytes;
        std::optional<QByteArray> thumbnail;
        QDateTime uploadedAt;
    };

    static inline const QString kMetadatasSheet = QStringLiteral("_METADATAS");

    FakeBackStore();

    // ---- arranging the service ---------------------------------------------------------------

    bool available = true;
    QString spreadsheetId = QStringLiteral("1");
    QString spreadsheetName = QStringLiteral("Fake");

    // Creates or replaces a sheet's rows; its revision moves.
    void setSheet(const QString& name, SheetGrid rows);
    void removeSheet(const QString& name);
    bool hasSheet(const QString& name) const { return sheets_.contains(name); }
    const Sheet& sheet(const QString& name) const { return sheets_.at(name); }
    const OrderedMap<QString, Sheet>& sheets() const { return sheets_; }
    // Answers given by the next getRawSheet calls of that sheet before its stored rows.
    void queueRawSheetAnswer(const QString& name, SheetGrid rows);
    // The next call of that operation (its name, e.g. "getRawSheet") throws the error. Errors
    // queue up, one per call; a null error lets its call through.
    void failNext(const QString& operation, std::exception_ptr error);
    // Every call made, as "<operation> <main argument>".
    QStringList calls;
    // The checksum sent with the last write.
    QString lastChecksum;

    QHash<QString, Media> media;  // by media id

    // Column codes and key column of a sheet, for the operations that find rows by key without a
    // schema at hand (saveData learns them from the schema it is given). Without them the key
    // is the first cell.
    void setColumns(const QString& sheet, QStringList codes, QString keyColumn);

    // ---- BackStore ---------------------------------------------------------------------------

    bool isAvailable() const override { return available; }
    // Its sheets' rows stand for the copies a client keeps of them unless told otherwise.
    bool keepsSheetCopies = true;
    const SheetGrid* keptSheetRows(const QString& sheet) const override;
    void setOwningStore(std::weak_ptr<OwningStore> store) override { owner_ = std::move(store); }
    std::shared_ptr<OwningStore> owningStore() const override { return owner_.lock(); }

    Task<SpreadsheetInfos> getSpreadsheetInfos() override;
    Task<SheetGrid> getMetadatasDatasRows() override;
    Task<SheetGrid> getRawSheet(QString sheet) override;
    Task<QStringList> getSheetNames() override;
    std::optional<qint64> _getSheetFileId(const QString& sheet) const override;
    Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter) override;
    Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString> filter) override;
    std::optional<RowDataWithAnchor> getRowDataWithAnchor(const QString& sheet, const QString& key) override;

    Task<SaveDataResult> saveData(std::shared_ptr<const MetaDatas> metadatas, QString sheet, RowValues row,
                                  OrderedMap<QString, CustomFileState> files, bool isCreate, QString checksum) override;
    Task<void> removeData(QList<ItemToRemove> items, QList<ReferenceToClear> referencesToClear,
                          QString checksum) override;
    Task<QList<ResolvedReferenceClear>> resolveReferenceClears(std::shared_ptr<const MetaDatas> metadatas,
                                                               QList<ReferenceToClear> clears,
                                                               QSet<QPair<QString, QString>> skip) override;
    Task<void> deleteSheetById(qint64 sheetId) override;
    Task<void> createBatchDatas(QString sheet, SheetGrid rows, QString checksum) override;
    Task<void> replaceSheetData(QString sheet, SheetGrid rows, QList<BatchOperation> extraOperations,
                                QString checksum) override;
    // Applies the operations in order ("executeBatch" with the count in the log of calls).
    Task<void> executeBatch(QList<BatchOperation> operations, QString checksum, bool batchCheck) override;

    Task<void> saveMetadatas(SheetGrid metadataRows, QString checksum) override;
    Task<void> createSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QString checksum) override;
    Task<void> importSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, SheetGrid rows, QString checksum,
                                           bool batchCheck, QList<BatchOperation> extraOperations) override;
    Task<void> deleteSheetAndSaveMetadatas(QString sheet, SheetGrid metadataRows, QList<RowDeleteInfo> deletions,
                                           QString checksum, bool batchCheck,
                                           QList<BatchOperation> extraOperations) override;
    Task<void> addColumnAndSaveMetadatas(QString sheet, int columnIndex, QStringList values, SheetGrid metadataRows,
                                         QString checksum, bool batchCheck) override;
    Task<void> deleteColumnAndSaveMetadatas(QString sheet, int columnIndex, SheetGrid metadataRows, QString checksum,
                                            bool batchCheck) override;
    Task<void> moveColumnAndSaveMetadatas(QString sheet, int columnIndex, QString direction, SheetGrid metadataRows,
                                          QString checksum, bool batchCheck) override;

    Task<std::optional<QByteArray>> readMedia(QString reference, std::optional<QString> format) override;
    Task<std::optional<FileInfos>> getFileInfos(QString reference) override;

private:
    void enter(const QString& operation, const QString& argument = {});
    QString nextRevision();
    Sheet& sheetOrThrow(const QString& name);  // BackStoreHttpException 404
    Sheet* sheetById(qint64 id);
    void touch(Sheet& sheet) { sheet.revision = nextRevision(); }
    void writeMetadatas(SheetGrid rows);
    void apply(const BatchOperation& operation);

    int keyPosition(const QString& sheet) const;
    int rowIndexOf(const Sheet& sheet, int keyPosition, const QString& key) const;

    OrderedMap<QString, Sheet> sheets_;
    QHash<QString, QStringList> columns_;
    QHash<QString, QString> keyColumns_;
    QHash<QString, QList<SheetGrid>> rawAnswers_;
    QHash<QString, QList<std::exception_ptr>> failures_;
    std::weak_ptr<OwningStore> owner_;
    qint64 nextSheetId_ = 100;
    qint64 revisionCounter_ = 0;
    qint64 nextMediaId_ = 1;
};

}  // namespace gridlark
