#pragma once
// The one object through which the screens reach a spreadsheet: it checks that one is open,
// forwards to the store of the open spreadsheet or to the back store, and hosts the reads that
// combine them (view lists, reference labels, suggestions).
//
// The home screen keeps one per remembered spreadsheet for as long as it is remembered, so a
// FrontStore outlives the calls made on it; the store of the open spreadsheet is shared with
// every running call, which keeps it alive past a stop.
#include "model/eval_value.h"
#include "model/row_values.h"
#include "platform/async.h"
#include "store/async/async_store.h"
#include "store/async/unsent_updates_exception.h"
#include "store/front/cancel_remove_store.h"
#include "model/cell_write_answer.h"
#include "model/row_edit.h"
#include "model/context.h"
#include "model/form_suggestion_item.h"
#include "model/list_datas.h"
#include "model/map_candidate.h"
#include "store/engines/reference_constraint_engine.h"
#include "model/spot_changes.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace gridlark {

class AbstractColumnDescriptor;
class AnnotationDescriptor;
class BinaryAsyncStore;
enum class PictureFormat;
class BackStore;
class CustomFileState;
class Expression;
class SheetDatas;
class SheetRow;
class SheetDescriptor;
class TypeSpecificDescriptor;
class UIValue;
struct DatasRow;
struct EvalVariables;
struct PinColumn;
struct MetaDatas;
struct SpreadsheetInfos;

// What the attempts of saving one set of location edits have saved so far: the rows created
// (temporary id -> key) and the ids of every change already written. `onWritten`, when set, is
// told of each write as soon as it succeeded, with the row key it wrote (the new key of a
// creation), so that a page can drop what is saved even when a later write fails.
struct SpotSaveProgress {
    OrderedMap<QString, QString> created;
    QSet<QString> done;
    std::function<void(const SpotChange& written, const QString& key)> onWritten;
};

// Optional arguments of FrontStore::loadList.
struct LoadListOptions {
    bool applyParentFilter = true;
    std::optional<FormDescriptor> overrideForm;
    bool sort = false;
    std::optional<QString> sortColumnName;
    bool sortAscending = true;
    // A long list's search texts are built on a worker thread as soon as it is loaded (see
    // FrontStore::prepareSearch), for a screen that searches the loaded lines as the user types.
    bool prepareSearch = false;
    // A list loaded to be searched at once: kept as a prepared one is, its search texts built
    // only once that search is answered (building them meanwhile would slow it down).
    bool keepForSearch = false;
};

// Optional arguments of FrontStore::getSuggestions; all may be absent.
struct SuggestionsRequest {
    std::optional<QString> sourceColumn;
    std::optional<QString> rowKey;  // of the row being edited
    std::optional<QString> sourceSheet;
    Context context;
    std::optional<QString> parentRowKey;
    std::optional<RowValues> rowValues;  // column code -> raw text
    std::optional<QString> linkColumn;
};

class FrontStore : public CancelRemoveStore {
public:
    explicit FrontStore(std::shared_ptr<BackStore> backStore);
    ~FrontStore();

    const std::shared_ptr<BackStore>& backStore() const { return backStore_; }

    // ---- life --------------------------------------------------------------------------------

    // Creates the spreadsheet's store, which starts loading in the background; returns at once.
    // A files store may be given (a folder prepared elsewhere); otherwise the store makes its own.
    void loadSheet(FileItem fileItem, std::shared_ptr<AbstractFilesStore> filesStore = nullptr);
    // Clears the store (the local folder goes unless kept, see ClearOptions) and stops its loops.
    // Throws UnsentUpdatesException, leaving the spreadsheet open, when queued writes would be
    // lost without the user's confirmation.
    Task<void> stop(ClearOptions options = {});
    StoreState getState() const;
    // Whether a spreadsheet is open (loadSheet was called).
    bool isOpen() const { return asyncStore_ != nullptr; }

    // ---- the open spreadsheet's queue and loops (front_store_sync.cpp) -----------------------
    // Without an open spreadsheet each answers none, false or 0, or does nothing, unless it says
    // otherwise.

    // The id of the open spreadsheet (the name of its local folder).
    std::optional<QString> openSpreadsheetId() const;
    // Whether records wait in the queue, cache-only records included.
    Task<bool> hasUpdates();
    // Queued writes still to reach the service (cache-only records not counted).
    Task<int> pendingUpdatesCount();
    // Moves a queue that cannot be read aside (see AbstractFilesStore): where the copy is. The
    // store is to be opened again afterwards; it throws without an open spreadsheet.
    Task<QString> setUnreadableQueueAside();
    // One drain of the queue now; its failures reach the caller.
    Task<void> synchronizeDatas();
    // Reloads the sheets whose revision moved on the service; "No spreadsheet defined" without one.
    Task<void> checkAndRefresh();
    // Clears the queue's error state (after a sign-in).
    void initErrorState();
    // Ends the loops after their current cycle, keeping the local folder (the application ends).
    void stopLoops();
    // The schema as cached now; null while none is loaded.
    std::shared_ptr<const MetaDatas> cachedMetadatas() const;
    // The queue's figures for the synchronisation state page; "No spreadsheet defined" without one.
    Task<DatasStats> readDatasStats();
    // Whether media files failed to download.
    bool mediaHasErrors() const;
    // A cell value from its stored text, or from a computed value, belonging to the open spreadsheet.
    UIValue uiValue(QString raw, const AbstractColumnDescriptor* column) const;
    UIValue uiValue(const EvalValue& value, const std::shared_ptr<const TypeSpecificDescriptor>& type) const;

    // ---- schema ------------------------------------------------------------------------------

    Task<std::shared_ptr<const MetaDatas>> getMetadatas();
    Task<std::shared_ptr<const SheetDescriptor>> loadDescriptor(QString sheet);
    Task<QList<FormDescriptor>> getForms();
    Task<QStringList> getSheetsNames();

    // ---- rows --------------------------------------------------------------------------------

    // The cached rows of a sheet; UnavailableSheetsException when not cached.
    std::shared_ptr<const SheetDatas> getDatas(const QString& sheet);
    // The rows of a sheet once loaded; "No spreadsheet defined" without an open one.
    Task<std::shared_ptr<const SheetDatas>> loadDatas(QString sheet);

    // The rows of a view: sheet none lists the main views; index -1 lists every column.
    Task<ListDatas> loadList(std::optional<QString> sheet, int index, QString search, Context context,
                             LoadListOptions options = {});
    // The positions of the loaded list's lines that a search text keeps (every word in one of
    // the shown texts or labels of the view's columns), for searching as the user types.
    // The search texts are built by the first search, or beforehand by prepareSearch.
    static std::vector<int> searchLines(const ListDatas& list, const QString& search);
    // The same away from the window: texts still being built are awaited, then a long list's
    // lines are scanned on a few threads beside it. Nothing once `stop` is set (a later keystroke
    // took its place); the answer is the same as searchLines'.
    static Task<std::optional<std::vector<int>>> searchLinesAway(const ListDatas& list, QString search,
                                                                 std::shared_ptr<const std::atomic<bool>> stop = {});
    // Builds the search texts of a loaded list on a worker thread, so that the first keystroke
    // only scans them; a search meanwhile waits for them.
    static void prepareSearch(const ListDatas& list);
    // Whether the list's search texts are built.
    static bool searchPrepared(const ListDatas& list);
    // Orders a loaded list's lines as the options (else its view) ask; equal lines keep their order.
    static void sortLines(ListDatas& list, const LoadListOptions& options, const SheetDatas& datas);
    // Lets go of a list's lines on a worker thread when they are many (at once for a few):
    // freeing a million lines would hold the window far past a frame.
    static void releaseLines(QList<FilteredLine> lines);
    // One "All columns" list per sheet, in schema order.
    Task<OrderedMap<QString, ListDatas>> loadListForEdition();
    // The one row of a sheet whose key is given.
    Task<ListDatas> loadListForSingleRow(QString sheet, QString key);
    // The evaluation variables of one row.
    Task<EvalVariables> prepareVariables(std::shared_ptr<const SheetDatas> datas, QString sheet, int row);
    // Evaluates a parsed expression for a row; none when a sheet it reads is not loaded.
    EvalValue evalExpressionAst(Expression& expression, EvalVariables& variables, const Context& context);
    // Parses and evaluates an expression text; none when it does not parse.
    EvalValue evalExpression(const QString& expression, EvalVariables& variables, const Context& context);

    // ---- labels and suggestions --------------------------------------------------------------

    Task<QString> getReferenceLabel(QString sheet, QString key);
    // The label of the row of a sheet whose key is given; none when the sheet has no such row.
    // `visited` names the rows ("SHEET key") already on the chain of references being labelled.
    Task<std::optional<QString>> getReferenceLabelInternal(std::shared_ptr<const SheetDescriptor> descriptor,
                                                           std::shared_ptr<const SheetDatas> datas, QString key,
                                                           QSet<QString> visited);
    // The label of the row at `index` from its sheet's label columns, leaving out excludeColumns.
    // A label column referencing an uncached sheet raises UnavailableSheetsException.
    Task<std::optional<QString>> getLabelInternal(std::shared_ptr<const SheetDatas> datas, int index, QString separator,
                                                  QSet<QString> excludeColumns = {}, QSet<QString> visited = {});
    static QString getDefaultLabel(const QString& key) { return QStringLiteral("#") + key; }
    Task<QList<FormSuggestionItem>> getSuggestions(QString targetSheet, SuggestionsRequest request = {});
    Task<QSet<QString>> _takenUniqueRefs(std::optional<QString> sourceSheet, std::optional<QString> sourceColumn,
                                         RowValues rowValues, std::optional<QString> rowKey);

    // Dependent reference column -> its driver columns, and the inverse.
    Task<OrderedMap<QString, QStringList>> referencePairDrivers(QString sheet);
    Task<OrderedMap<QString, QStringList>> referencePairDependents(QString sheet);
    // The column whose text labels the markers of an annotation column, or none.
    static std::optional<QString> spotLabelColumn(const SheetDescriptor& sheet, const AnnotationDescriptor& descriptor);

    // ---- new referenced rows (front_store_pairing.cpp) ---------------------------------------

    // The paired reference columns to empty after `changedColumn` changed, in column order.
    Task<QStringList> referencePairDependentsToClear(QString sheet, QString changedColumn, RowValues rowValues,
                                                     ColumnLinks drivers, QSet<QString> locked = {});
    // What a row created from the reference field `column` must satisfy: the pairs with the
    // row's other references, then the parent context when it is complete.
    Task<QList<ReferenceConstraint>> _constraintsForNewReference(ReferenceConstraintEngine engine, QString sheet,
                                                                 QString column, RowValues rowValues, Context context);
    // The new row's direct references fixed by one-step constraints (the last one per column).
    static RowValues _seedFromConstraints(const QList<ReferenceConstraint>& constraints);
    // The farther ancestor of the shortest constraint of two steps or more, as a parent row.
    Task<std::optional<Context>> _contextFromConstraints(ReferenceConstraintEngine engine,
                                                         QList<ReferenceConstraint> constraints);
    Task<RowValues> seedValuesForNewReference(QString sheet, QString column, RowValues rowValues, Context context);
    Task<std::optional<Context>> contextForNewReference(QString sheet, QString column, RowValues rowValues,
                                                        Context context);

    // ---- row forms (front_store_forms.cpp) ---------------------------------------------------

    // One row for the row form: a copy of an existing row's cells, or (no key) a new row seeded
    // from the parent context, the initial values and proposed sequence values. With mustExist
    // a key that is not in the sheet raises StoreRecordException.
    Task<DatasRow> loadForm(QString sheet, std::optional<QString> key, Context context,
                            std::optional<RowValues> initialValues = std::nullopt, bool mustExist = false);

    // ---- maps of location references (front_store_maps.cpp) ----------------------------------
    // `column` is a reference of `sheet` to a located sheet (one with a pin column wired to a
    // map); none / false when it is not.

    // The map rows on which the referenced location may lie, in stored order.
    Task<std::optional<QList<MapCandidate>>> mapCandidatesForLocationReference(QString sheet, QString column,
                                                                               RowValues rowValues, Context context);
    // False when a constraint demands one existing map row.
    Task<bool> canCreateMapForLocationReference(QString sheet, QString column, RowValues rowValues, Context context);
    Task<std::optional<NewMapSeed>> seedForNewMap(QString sheet, QString column, RowValues rowValues, Context context);
    // The constraints on the location row carried through its reference to its map row.
    Task<QList<ReferenceConstraint>> _constraintsForNewMap(ReferenceConstraintEngine engine, PinColumn pin,
                                                           QString sheet, QString column, RowValues rowValues,
                                                           Context context);

    // ---- row writes, structure and undo -------------------------------------------------------
    // Each fails with UnimplementedOperationError "No spreadsheet defined" without an open one,
    // and forwards to the open spreadsheet's AsyncStore.

    // The row writes, one entry for each kind: what the grid, the forms, the lists and the
    // location saves write rows with, the row as an edit (the grid's cell a row of one
    // cell; a whole row from RowEdit::ofRow), files keyed by their cells' column codes. Each
    // fails with StoreSheetException when the schema lacks the edit's sheet; the checks' refusals
    // and the queue's failures come as they are.
    //
    // Cells of an existing row, the row named by the edit's key (or by the key among a whole
    // row's cells), as one write (one queued record; with syncMode one undo step): the key under
    // the sheet's key column, then the edit's cells as they are, each file under its cell's
    // column. An edit without cells writes nothing.
    Task<void> modifyDatas(RowEdit edit, QStringList autoColumns, bool syncMode);
    // A screen's write: no sequence filled, no undo step.
    Task<void> modifyDatas(RowEdit edit);
    // A row to create (the edit's key is not read): the edit's cells as they are, and files; a
    // key drawn unless the cells give it. Answers the new row's key.
    Task<QString> createDatas(RowEdit edit, QStringList autoColumns, bool syncMode);
    // A cell edit of the grid, with what the grid is to show for it: `row` is the edited row's
    // position among the sheet's rows (past the last one: a spare row, where a non-empty edit
    // creates a row holding every stored column); `proposed` marks the first cell's text as the
    // sequence's proposal (the sequence then moves on). An existing row is written as one
    // modifyDatas with its undo step, unless nothing changes (a computed column, the same text);
    // the store's refusal is answered with the row's stored cells before it, not thrown. A row
    // the sheet lacks fails with StoreRecordException.
    Task<CellWriteAnswer> writeCell(RowEdit edit, int row, bool proposed);
    // What the grid shows for a cell edit the screen refused before it reached the store (the
    // service offline, a sign-in needed, the synchronisation stopped): the row's stored cells, as
    // for a refused write, or an empty cell on a spare row, where nothing was created.
    Task<CellWriteAnswer> unwrittenCell(RowEdit edit, int row);
    // A block of the grid's cells (pasted, cut or emptied) of one sheet, written row by row
    // through the checks of a typed cell and recorded as one undo step; a refusal takes back the
    // rows already written, and their record, before it is passed on. Each edit names its row by
    // its key; a row the sheet lacks fails with StoreRecordException.
    Task<void> writeCells(QString sheet, QList<RowEdit> edits);
    // onCancelable: the removal gets the undo window, and the callback is called once it is
    // recorded (the screen then offers the undo).
    Task<void> removeData(QString sheet, QString key, bool checkOnly = false, bool syncMode = false,
                          std::function<void()> onCancelable = {});
    // The removal undo window of the open spreadsheet; each does nothing without one.
    void setCancelRemoveExpiredCallback(std::function<void()> callback) override;
    Task<void> cancelLastRemove() override;
    void resetCancelRemoveState() override;
    // Structure changes; each fails with BackStoreHttpException 401 while the service is
    // unavailable, so that the caller can say so.
    Task<void> updateMetadatas(MetaDatas metadatas);
    // The edit applied to the schema as it stands just before the save (AsyncStore::editMetadatas).
    Task<void> editMetadatas(std::function<std::optional<MetaDatas>(const MetaDatas&)> edit);
    Task<void> createSheet(QString sheet, MetaDatas metadatas);
    // A new sheet with its main view and its first rows (column code -> text; a row without a
    // key gets a random one), in one batch. Does nothing when no spreadsheet is open.
    Task<void> createSheetWithDatas(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                    QList<RowValues> rows);
    // The same with each row's texts in the descriptor's column order (an empty key drawn).
    Task<void> createSheetWithRows(QString sheet, SheetDescriptor descriptor, FormDescriptor view,
                                   QList<QStringList> rows);
    Task<void> removeDataBatch(QString sheet);
    Task<void> deleteSheet(QString sheet);
    // Column positions count the sheet's stored columns from 0.
    Task<void> addPersistentColumn(QString sheet, int index, PersistentColumnDescriptor column);
    Task<void> moveColumnInSheet(QString sheet, int index, QString direction);
    Task<void> deleteColumnFromSheet(QString sheet, int index);
    // Appends the rows on the service in one request; answers them with the keys drawn for the
    // rows that had none.
    Task<QList<RowValues>> createBatchDatas(QString sheet, QList<RowValues> rows);
    // Sends the refused head record of the queue again; skip drops it unsent first. True when
    // done; a new refusal goes to the queue's state.
    Task<bool> retry(bool skip);

    // ---- jobs on one sheet's data and location saves (front_store_data_jobs.cpp) -------------

    // The archive of the sheet's rows and media; "No spreadsheet defined" without one.
    Task<QByteArray> exportSheetData(QString sheet);
    // Without an open spreadsheet it does nothing.
    Task<void> importDataIntoSheet(QString sheet, QByteArray zip, SheetImportMode mode, bool checkReferences);
    Task<QByteArray> generateSheetPdf(QString sheet, QString html, OrderedMap<QString, PdfOverlay> overlays);
    // Saves the pending location edits of one map row as queued writes of the located sheet:
    // creations first, then modifications, then removals; answers temporary id -> new key.
    // Stops at the first failing write and passes its failure on; the writes before it stay
    // made. With a progress record kept by the caller across attempts, what an attempt saved is
    // recorded there and a later attempt with the same changes repeats none of it.
    Task<OrderedMap<QString, QString>> saveSpots(PinColumn pin, QString mapRowKey, QList<SpotChange> changes,
                                                 std::shared_ptr<SpotSaveProgress> progress = nullptr);

    // ---- media -------------------------------------------------------------------------------

    // The media loop's state and figures for the synchronisation state page; none while no
    // spreadsheet is open.
    Task<std::optional<FilesStats>> readMediaStats();
    // Replaces the media reference's entry (the user ignores it, or has it tried again).
    Task<void> setMediaState(QString reference, FileSyncInfos infos);
    // The bytes of a media reference; none for an absent or empty one. A first miss while the
    // home screen is opening a spreadsheet is tried once more 5 s later.
    Task<std::optional<QByteArray>> loadFile(std::optional<QString> reference, bool externalContent = true,
                                             std::optional<PictureFormat> format = std::nullopt);
    // Set by the home screen while it opens a spreadsheet.
    static inline bool spreadsheetLoading = false;
    // Undo and redo need the service: while it is unavailable they answer false or do nothing.
    bool canUndo() const;
    bool canRedo() const;
    Task<void> undo();
    Task<void> redo();
    // Empties the open spreadsheet's undo list; false, changing nothing, while the service is
    // unavailable.
    bool clearUndoList();
    // The undo list seen by a write made of many row changes (a block pasted in the grid): how
    // many records were ever pushed, the join of the two newest row changes into one record, and
    // the removal of the newest record once its change was taken back. Each does nothing
    // without an open spreadsheet.
    quint64 undoRecordsPushed() const;
    // Puts back cells of a row as they were before writes being taken back (AsyncStore).
    Task<void> restoreRowCells(QString sheet, RowValues values);
    bool joinNewestUndoUpdates();
    bool dropNewestUndoRecord();

    // ---- spreadsheet lists (back store only) -------------------------------------------------

    Task<QList<SpreadsheetInfos>> allFileList(std::optional<QString> filter = std::nullopt);
    Task<QList<SpreadsheetInfos>> getPublicSpreadsheets(std::optional<QString> filter = std::nullopt);

    // Tests and benchmarks look into the open spreadsheet's store itself; screens use the
    // operations above. Null before loadSheet.
    const std::shared_ptr<AsyncStore>& asyncStoreForTests() const { return asyncStore_; }

private:
    // The open spreadsheet's store; "No spreadsheet defined" when none is open.
    std::shared_ptr<AsyncStore> requireStore() const;
    // A copy of a stored row, taken before a write changes it (a write that is refused shows it
    // again); StoreRecordException when the sheet has no row with that key.
    SheetRow storedRowCopy(const SheetDatas& datas, const QString& sheet, const QString& key) const;

    std::shared_ptr<BackStore> backStore_;
    std::shared_ptr<AsyncStore> asyncStore_;
};

}  // namespace gridlark
