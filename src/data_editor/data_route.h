#pragma once
// The "Data management" screen: the raw data of every sheet of the open spreadsheet, one tab
// per sheet, with undo and redo. It turns the store's rows into one grid model per sheet, runs
// every edit through executeUpdate (busy overlay after 2 s, refusal in a blocking state, error
// message, reload), and answers the grid's and the tabs' callbacks.
#include "data_editor/viewer/tabbed_sheet_viewer.h"
#include "errors/app_exception.h"
#include "model/cell_write_answer.h"
#include "model/row_values.h"
#include "platform/async.h"
#include "model/list_datas.h"
#include "store/edits/metadata_utils.h"
#include "model/sheet.h"
#include "model/sheet_datas.h"
#include "store/edits/sheet_edits.h"

#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QToolButton;
class QTimer;

namespace gridlark {

class FrontStore;
class DataRouteWidgetState;

// A grid row the screen cannot write: it has no key.
class GridRowRefusal : public AppException {
public:
    using AppException::AppException;
};

// The pages and dialogs of the structure editor, import, export and reports that the screen
// opens; their owners install them. One that is not installed fails with "not available".
struct DataRoutePages {
    std::function<Task<std::optional<ColumnSettings>>(QWidget*, std::optional<PersistentColumnDescriptor>,
                                                      std::shared_ptr<const MetaDatas>, QString sheet)>
        columnSettings;
    std::function<Task<std::optional<ColumnSettings>>(QWidget*, std::optional<VirtualColumnDescriptor>,
                                                      std::shared_ptr<const MetaDatas>, QString sheet,
                                                      std::shared_ptr<FrontStore>)>
        virtualColumnSettings;
    // Edits the sheet's options and answers the edits, or nothing; the screen applies them to
    // the schema as read just before saving.
    std::function<Task<std::optional<SheetEditorResult>>(QWidget*, SheetDescriptor, QString sheet,
                                                         std::shared_ptr<const MetaDatas>)>
        sheetEditor;
    // Asks for a new label and runs the action with it; answers the label once it succeeded.
    std::function<Task<std::optional<QString>>(QWidget*, std::function<Task<void>(QString)> action,
                                               QStringList existingLabels)>
        createEmptySheet;
    std::function<Task<bool>(QWidget*, std::shared_ptr<FrontStore>)> createSheetWithDatas;
    std::function<Task<bool>(QWidget*, std::shared_ptr<FrontStore>, QString sheet, QString label)> importSheetData;
    std::function<Task<void>(QWidget*, std::shared_ptr<FrontStore>, QString sheet, QString label)> exportSheetData;
    std::function<Task<void>(QWidget*, grid::SheetPtr, std::shared_ptr<FrontStore>, std::optional<QString> rowKey)>
        generateSheetPdf;
};
DataRoutePages& dataRoutePages();

// Lets the home screen open this screen (once, at start-up).
void registerDataManagementPage();

class DataRoute : public QWidget {
    Q_OBJECT
public:
    explicit DataRoute(std::shared_ptr<FrontStore> store, QWidget* parent = nullptr);
    ~DataRoute() override;

    // The live state of the open screen, or null.
    static DataRouteWidgetState* dataRouteKey();
    DataRouteWidgetState* state() const { return state_; }
    const std::shared_ptr<FrontStore>& store() const { return store_; }

signals:
    // The screen asks to be closed (the "OK" of a blocking-state dialog).
    void closeRequested();

private:
    std::shared_ptr<FrontStore> store_;
    DataRouteWidgetState* state_;
};

// The grid model of one sheet from its loaded rows (runs on any thread). The stored texts of the
// lines that read `cells` (the sheet's compact cells, when the store keeps them) are read there
// in place.
grid::SheetPtr buildSheetModel(const QString& code, const QString& label, const ListDatas& list,
                               const SheetDescriptorMap& descriptors,
                               std::shared_ptr<const CompactCells> cells = nullptr);
// The column configuration of one grid column from its descriptor.
void setColumnConfiguration(const AbstractColumnDescriptor& column, bool isVirtual, bool primaryKey, grid::Sheet& sheet,
                            int index, const SheetDescriptorMap& descriptors);
// The stored column that the column dialog's values describe (its code already chosen).
PersistentColumnDescriptor columnFromSettings(const ColumnSettings& values, const QString& code);
// The rows of the "Sample Data" entry.
QList<RowValues> sampleRows(const SheetDescriptor& sheet, const SheetDatas& datas, int count);
// The views deleted with a sheet, as listed in the confirmation.
QStringList viewsDeletedWithSheet(const MetaDatas& metadatas, const QString& sheet, const QString& mainViewsText,
                                  const QString& formViewsText);

class DataRouteWidgetState : public QObject {
    Q_OBJECT
public:
    DataRouteWidgetState(DataRoute* route, std::shared_ptr<FrontStore> store);
    ~DataRouteWidgetState() override;

    Task<grid::SpreadsheetViewerDatas> preparePage();
    // Runs one edit; completes with its result, or nothing when it was refused or failed.
    Task<std::optional<QString>> executeUpdate(std::function<Task<std::optional<QString>>()> update,
                                               bool dataOnly = false);
    // Whether the last executeUpdate's update completed without error.
    bool lastUpdateSucceeded() const { return lastUpdateSucceeded_; }
    Task<void> refreshGridStateAsync(int index = -1);
    void refreshGridState(grid::SheetList sheets, int index);
    // Shows the blocking state's dialog and answers true, or shows the error (if any) and
    // answers false.
    bool displayErrorState(std::exception_ptr error = nullptr);
    grid::TabbedSheetViewer* getEditorState() const;
    Task<void> updateSpreadsheet();

    int undoRedoVersion() const { return undoRedoVersion_; }
    bool updating() const { return updating_; }
    bool busy() const { return busy_; }
    QWidget* busyOverlay() const { return overlay_; }
    QAction* undoAction() const { return undoAction_; }
    QAction* redoAction() const { return redoAction_; }
    bool pageReady() const { return viewer_ != nullptr; }

    // ---- edit handlers
    // A cell of the grid written through the store's typed write, inside executeUpdate; a
    // refusal is shown here, what the grid shows for the write is the grid's.
    Task<CellWriteAnswer> onCellChanged(RowEdit edit, int row, bool proposed);
    Task<void> onRowRemoved(grid::SheetList sheets, grid::SheetPtr sheet, int row, grid::Notify notify);
    // A block of cells (pasted, cut or emptied) written row by row through the same checks as a
    // typed cell, and recorded as one change; a refusal takes back the rows already written.
    Task<bool> onCellsPasted(grid::SheetList sheets, grid::SheetPtr sheet, QList<grid::PastedCell> cells,
                             grid::Notify notify);
    Task<bool> onLoadSampleData(grid::SheetPtr sheet);
    Task<void> onColumnAdded(grid::SheetList sheets, grid::SheetPtr sheet, int column, grid::Notify notify);
    Task<void> onColumnDeleted(grid::SheetList sheets, grid::SheetPtr sheet, int column, grid::Notify notify);
    Task<void> onColumnEdited(grid::SheetList sheets, grid::SheetPtr sheet, int column, grid::Notify notify);
    Task<void> onVirtualColumnAdded(grid::SheetList sheets, grid::SheetPtr sheet, int column, grid::Notify notify);
    Task<void> onColumnMoved(grid::SheetList sheets, grid::SheetPtr sheet, int column, QString direction,
                             grid::Notify notify);
    Task<void> onVirtualColumnMoved(grid::SheetList sheets, grid::SheetPtr sheet, int column, QString direction,
                                    grid::Notify notify);
    Task<void> onColumnWidthChanged(grid::SheetPtr sheet, int column, double width);
    Task<void> onAddSheet(grid::SheetList sheets, grid::SheetPtr current, grid::Notify notify);
    Task<void> onDeleteSheet(grid::SheetList sheets, grid::SheetPtr sheet, int index, grid::Notify notify);
    Task<void> onClearSheet(grid::SheetPtr sheet);
    Task<void> onEditSheet(grid::SheetPtr sheet);
    Task<void> onMoveSheet(grid::SheetList sheets, grid::SheetPtr sheet, int index, QString direction,
                           grid::Notify notify);
    Task<void> onExportSheetData(grid::SheetPtr sheet);
    Task<void> onGenerateSheetPdf(grid::SheetPtr sheet);
    void onGeneratePdf(grid::SheetPtr sheet, QString rowKey);
    Task<void> onImportData(grid::SheetList sheets, grid::SheetPtr sheet, int index, grid::Notify notify);

signals:
    void undoRedoVersionChanged();
    void updatingChanged();
    void busyChanged();

private:
    void build(grid::SpreadsheetViewerDatas datas);
    Task<void> start();
    void setUpdating(bool on);
    void setBusy(bool on);
    // While an update waits for the user (a settings dialog), nothing loads: the busy veil waits
    // until the user has answered.
    void holdBusyForUser(bool waiting);
    void refreshUndoRedoIcons();
    grid::ViewerCallbacks callbacks();
    Task<void> run(std::function<Task<void>()> body, bool dataOnly = false);
    // The page as the store holds it once no cell write began or ended while it was read: a
    // reload read before a write reached the store would show the old value again.
    Task<grid::SpreadsheetViewerDatas> preparePageAfterCellWrites();
    QString primaryKeyText(const grid::Sheet& sheet, int row) const;

    QPointer<DataRoute> route_;
    std::shared_ptr<FrontStore> store_;
    std::shared_ptr<class LiveDataScreen> liveHandle_;
    int undoRedoVersion_ = 0;
    bool updating_ = false;
    bool busy_ = false;
    bool lastUpdateSucceeded_ = false;
    // Moves when a cell write begins and when it ends.
    quint64 cellWrites_ = 0;
    QTimer* busyTimer_;
    grid::TabbedSheetViewer* viewer_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* overlay_ = nullptr;
    QAction* undoAction_ = nullptr;
    QAction* redoAction_ = nullptr;
    QAction* updatingAction_ = nullptr;
    QLabel* updatingLabel_ = nullptr;
    QWidget* appBar_ = nullptr;
};

}  // namespace gridlark
