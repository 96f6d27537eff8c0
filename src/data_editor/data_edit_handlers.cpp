// The edit handlers of the data management screen: each turns one action of the grid or of the
// tabs into store operations or schema edits, inside executeUpdate; the viewer's callbacks are
// these handlers themselves.
#include "data_editor/cell_widgets.h"
#include "data_editor/data_route.h"
#include "model/row_edit.h"
#include "store/front/grid_store_ops.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "errors/store_exceptions.h"
#include "store/front/unimplemented_operation_error.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/snack_bar_host.h"
#include "errors/app_exception.h"
#include "platform/logger.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

namespace gridlark {

using namespace grid;

namespace {

// The exception ends the calling handler: thrown inside a body given to run it is caught and shown
// by executeUpdate, thrown outside one it leaves through the handler's task to whoever awaits it.
[[noreturn]] void notInstalled(const char* name) {
    throw UnimplementedOperationError::notAvailable(QString::fromLatin1(name));
}

// The column code at a position among the keys of an ordered map.
template <typename Map>
std::optional<QString> keyAt(const Map& map, int position) {
    // The position counts in the map's own iteration order. With three keys, 2 gives the last one,
    // while 3 or a negative number runs off the end and gives nothing.
    int i = 0;
    for (auto it = map.begin(); it != map.end(); ++it, ++i)
        if (i == position) return it->first;
    return std::nullopt;
}

}  // namespace

// Goes through the configurations in ascending column number and takes the text of the first
// column marked as primary key. An empty string means either that no column is marked or that the
// row has no key yet; onRowRemoved refuses the row in both cases.
QString DataRouteWidgetState::primaryKeyText(const Sheet& sheet, int row) const {
    const QMap<int, ColumnConfig> configs = sheet.columnConfigs();
    for (auto it = configs.cbegin(); it != configs.cend(); ++it)
        if (it.value().isPrimaryKey) return sheet.rawText(row, it.key());
    return QString();
}

// Removes one row in two steps: the key shown in the grid loads the row's form, and the form then
// supplies the raw key for the removal.
Task<void> DataRouteWidgetState::onRowRemoved(SheetList, SheetPtr sheet, int row, Notify) {
    // The screen can be destroyed while the body is suspended. The guarded pointer turns null
    // then, while the copied store pointer keeps the store alive until the body ends.
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, row]() -> Task<void> {
        const QString key = self->primaryKeyText(*sheet, row);
        // Thrown before the first store call, so a row without a key leaves the store untouched.
        if (key.isEmpty()) throw GridRowRefusal(gridLoc(self->route_).rowWithoutKey());
        const Context noParent;
        const std::optional<RowValues> noInitialValues;
        const std::optional<QString> rowKey = key;
        const DatasRow form = co_await store->loadForm(sheet->name, rowKey, noParent, noInitialValues, true);
        // The updating sign is switched on after the form is loaded, just before the removal, and
        // executeUpdate switches it off.
        if (self) self->setUpdating(true);
        // The grid holds the key as text, so the raw value in the loaded form is preferred. The
        // grid's text is the fallback when the form has no value for its key column.
        const auto k = form.values.find(form.primaryKeyColumn);
        const QString removedKey = k != form.values.end() ? k->second.rawValue() : key;
        const std::function<void()> noUndoWindow;
        co_await store->removeData(sheet->name, removedKey, false, true, noUndoWindow);
    };
    co_await run(std::move(body));
}

// Answers whether the paste was carried out, so that the caller can tell a refusal or a failed
// write from a success.
Task<bool> DataRouteWidgetState::onCellsPasted(SheetList, SheetPtr sheet, QList<PastedCell> cells, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, cells]() -> Task<void> {
        if (self) self->setUpdating(true);
        // Every cell names its row by the key the grid shows: a row without one is refused
        // before anything is written.
        QList<RowEdit> edits;
        // The edits are collected in full first. If the third of five cells has no key, the
        // exception leaves the loop before writeCells is reached and the first two cells stay
        // unwritten as well.
        for (const PastedCell& cell : cells) {
            if (cell.edit.key.isEmpty()) {
                // After the check above the loop nothing suspends, but the route may already be
                // gone, so the text is looked up with a null widget in that case.
                const QWidget* where = self ? self->route_.data() : nullptr;
                throw GridRowRefusal(gridLoc(where).rowWithoutKey());
            }
            edits.append(cell.edit);
        }
        const QString code = sheet->name;
        // The whole paste goes to the store in one call, not cell by cell.
        co_await store->writeCells(code, edits);
    };
    co_await run(std::move(body));
    // lastUpdateSucceeded_ is reset at the start of each executeUpdate and set when the body
    // returns without throwing. It lives in the screen, hence the check of self before it is read.
    co_return self&& lastUpdateSucceeded_;
}

// Builds the rows in memory from the sheet's descriptor and hands them to the store as one batch.
Task<bool> DataRouteWidgetState::onLoadSampleData(SheetPtr sheet) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet]() -> Task<void> {
        // The rows already loaded are needed by sampleRows, which reads from them where a sequence
        // column has to go on counting.
        const auto datas = store->getDatas(sheet->name);
        const auto descriptor = co_await store->loadDescriptor(sheet->name);
        // Without a descriptor there are no columns to fill, so the handler stops here with an
        // exception that executeUpdate shows.
        if (!descriptor) throw StoreSheetException(sheet->name);
        const auto rows = sampleRows(*descriptor, *datas, 1000);
        if (self) self->setUpdating(true);
        co_await gridops::createBatchDatas(store, sheet->name, rows);
    };
    co_await run(std::move(body));
    co_return self&& lastUpdateSucceeded_;
}

// Asks for the settings of a new stored column, derives a code for it from its label, and adds it
// at the given grid position.
Task<void> DataRouteWidgetState::onColumnAdded(SheetList, SheetPtr sheet, int column, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, column]() -> Task<void> {
        const auto metas = co_await store->getMetadatas();
        // Checked before the busy state is held back, so a missing dialog goes straight to
        // executeUpdate's error handling.
        if (!dataRoutePages().columnSettings) notInstalled("ColumnSettingsDialog");
        QWidget* parent = self ? self->route_ : nullptr;
        const std::optional<PersistentColumnDescriptor> none;
        // The two calls enclose the wait for the user: without them the busy overlay would cover
        // the screen two seconds after the start, while the dialog is still being filled in.
        if (self) self->holdBusyForUser(true);
        const auto values = co_await dataRoutePages().columnSettings(parent, none, metas, sheet->name);
        if (self) self->holdBusyForUser(false);
        // No values means that nothing was chosen. The body returns normally, so executeUpdate
        // counts this as a success although nothing was written.
        if (!values || !self) co_return;
        // Stored and computed columns share one list of taken codes, because a new code has to
        // differ from both kinds. The list stays empty if the metadata have no entry for the
        // sheet.
        QStringList codes;
        const auto d = metas->descriptors.find(sheet->name);
        if (d != metas->descriptors.end()) {
            for (auto it = d->second.columns.begin(); it != d->second.columns.end(); ++it) codes << it->first;
            for (auto it = d->second.virtualColumns.begin(); it != d->second.virtualColumns.end(); ++it)
                codes << it->first;
        }
        // Settings without a label pass an empty one, and the code is then generated from that and
        // the taken codes alone.
        const auto label = values->find(QStringLiteral("label"));
        const QString code = SheetUtils::generateSheetName(label != values->end() ? label->second : QString(), codes);
        self->setUpdating(true);
        const auto settings = columnFromSettings(*values, code);
        co_await gridops::addPersistentColumn(store, sheet->name, column, settings);
    };
    co_await run(std::move(body));
}

namespace {
// An unknown sheet counts zero stored columns, so onColumnDeleted then treats column 0 and up as
// computed.
int persistentCount(const MetaDatas& metas, const QString& sheet) {
    const auto d = metas.descriptors.find(sheet);
    return d == metas.descriptors.end() ? 0 : int(d->second.columns.size());
}
}  // namespace

// The grid shows the stored columns first and the computed ones after them, so the position alone
// tells which kind is deleted.
Task<void> DataRouteWidgetState::onColumnDeleted(SheetList, SheetPtr sheet, int column, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, column]() -> Task<void> {
        const auto metas = co_await store->getMetadatas();
        if (self) self->setUpdating(true);
        // With four stored columns, position 3 is the last stored one and position 4 the first
        // computed one.
        if (column < persistentCount(*metas, sheet->name)) {
            co_await gridops::deleteColumnFromSheet(store, sheet->name, column);
        } else {
            // The computed column is passed with its position in the whole grid, not counted from
            // the first computed column. Both branches take the same number.
            const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
            co_await MetadataUtils::deleteVirtualColumn(sheet->name, column, schema);
        }
    };
    co_await run(std::move(body));
}

// Opens the dialog that fits the kind of column, filled with its present descriptor, and saves
// what comes back. Stored columns are saved by grid position, computed ones by code.
Task<void> DataRouteWidgetState::onColumnEdited(SheetList, SheetPtr sheet, int column, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, column]() -> Task<void> {
        const auto metas = co_await store->getMetadatas();
        const auto d = metas->descriptors.find(sheet->name);
        // Unlike onColumnDeleted, this needs the descriptor itself to fill the dialog, so an
        // unknown sheet is an error here.
        if (d == metas->descriptors.end()) throw StoreSheetException(sheet->name);
        const int persistent = int(d->second.columns.size());
        if (column < persistent) {
            // The result is dereferenced at once because the branch has bounded the position from
            // above; it relies on the grid passing no negative column.
            const QString code = *keyAt(d->second.columns, column);
            if (!dataRoutePages().columnSettings) notInstalled("ColumnSettingsDialog");
            QWidget* parent = self ? self->route_ : nullptr;
            // The dialog receives a copy of the descriptor. A new column passes an empty optional
            // in this place, which is how the same dialog serves both cases.
            const std::optional<PersistentColumnDescriptor> descriptor = d->second.columns.at(code);
            if (self) self->holdBusyForUser(true);
            const auto values = co_await dataRoutePages().columnSettings(parent, descriptor, metas, sheet->name);
            if (self) self->holdBusyForUser(false);
            // A cancelled dialog and a closed screen both end here, before the schema is touched.
            if (!values || !self) co_return;
            self->setUpdating(true);
            const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
            co_await MetadataUtils::editPersistentColumn(*values, column, sheet->name, schema);
        } else {
            // Positions among the computed columns start after the stored ones: with five stored
            // columns, grid column 6 is computed column 1.
            const std::optional<QString> code = keyAt(d->second.virtualColumns, column - persistent);
            // A position past the last computed column changes nothing and raises no error.
            if (!code) co_return;
            if (!dataRoutePages().virtualColumnSettings) notInstalled("VirtualColumnSettingsDialog");
            QWidget* parent = self ? self->route_ : nullptr;
            const std::optional<VirtualColumnDescriptor> descriptor = d->second.virtualColumns.at(*code);
            if (self) self->holdBusyForUser(true);
            const auto values =
                co_await dataRoutePages().virtualColumnSettings(parent, descriptor, metas, sheet->name, store);
            if (self) self->holdBusyForUser(false);
            if (!values || !self) co_return;
            self->setUpdating(true);
            const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
            // The code found before the dialog opened names the column, so the edit does not
            // depend on the column still having the same position.
            co_await MetadataUtils::editVirtualColumn(*values, *code, sheet->name, schema);
        }
    };
    co_await run(std::move(body));
}

// Differs from editing in that the dialog gets no descriptor and the grid position says where the
// new computed column goes.
Task<void> DataRouteWidgetState::onVirtualColumnAdded(SheetList, SheetPtr sheet, int column, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, column]() -> Task<void> {
        const auto metas = co_await store->getMetadatas();
        // The dialog is looked up on each call and not kept, so a page put into dataRoutePages
        // later is found the next time.
        if (!dataRoutePages().virtualColumnSettings) notInstalled("VirtualColumnSettingsDialog");
        QWidget* parent = self ? self->route_ : nullptr;
        const std::optional<VirtualColumnDescriptor> none;
        if (self) self->holdBusyForUser(true);
        const auto values = co_await dataRoutePages().virtualColumnSettings(parent, none, metas, sheet->name, store);
        if (self) self->holdBusyForUser(false);
        if (!values || !self) co_return;
        // Set after the dialog and not before it: the updating sign stands for work on the store,
        // not for waiting on the user.
        self->setUpdating(true);
        const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
        co_await MetadataUtils::addVirtualColumn(column, sheet->name, *values, schema);
    };
    co_await run(std::move(body));
}

// No dialog is involved, so the updating sign goes on at once. The direction text is passed on
// unchanged.
Task<void> DataRouteWidgetState::onColumnMoved(SheetList, SheetPtr sheet, int column, QString direction, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, column, direction]() -> Task<void> {
        if (self) self->setUpdating(true);
        co_await gridops::moveColumnInSheet(store, sheet->name, column, direction);
    };
    co_await run(std::move(body));
}

Task<void> DataRouteWidgetState::onVirtualColumnMoved(SheetList, SheetPtr sheet, int column, QString direction,
                                                      Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, column, direction]() -> Task<void> {
        if (self) self->setUpdating(true);
        // Moving a computed column is an edit of the schema, made through the store's schema view,
        // where onColumnMoved goes through gridops.
        const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
        co_await MetadataUtils::moveVirtualColumn(sheet->name, column, direction, schema);
    };
    co_await run(std::move(body));
}

// The body touches the store alone and not the screen, so it needs no guarded pointer and does not
// switch on the updating sign.
Task<void> DataRouteWidgetState::onColumnWidthChanged(SheetPtr sheet, int column, double width) {
    auto store = store_;
    std::function<Task<void>()> body = [store, sheet, column, width]() -> Task<void> {
        const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
        co_await MetadataUtils::updateColumnWidth(sheet->name, column, schema, width);
    };
    co_await run(std::move(body));
}

// Runs outside executeUpdate, since most of its time is spent waiting for a choice. Each path
// therefore refreshes the grid itself, and the path for an empty sheet also switches the updating
// sign itself.
Task<void> DataRouteWidgetState::onAddSheet(SheetList sheets, SheetPtr, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    // The labels in use are handed to the page that creates an empty sheet. If they cannot be
    // read, the list is emptied and the choice is offered all the same.
    QStringList labels;
    try {
        const auto metas = co_await store_->getMetadatas();
        for (auto it = metas->descriptors.begin(); it != metas->descriptors.end(); ++it) labels << it->second.label;
    } catch (...) {
        labels.clear();
    }
    // The metadata were awaited, so both the screen and the widget that is to own the dialog are
    // checked again.
    if (!self || !route_) co_return;
    const AppLocalizations& loc = gridLoc(route_);
    // Tabs are counted from 0, so the old count is the position of a sheet added last: with three
    // sheets at 0 to 2, the new one is at 3.
    const int oldCount = int(sheets.size());
    auto* menu = new QDialog(route_);
    menu->setObjectName(QStringLiteral("addSheetChoices"));
    // A dialog of its own, not a bare window named after the application: its title says what it
    // is for, and Cancel (or Escape) leaves without adding anything.
    menu->setWindowTitle(loc.structureNewSheet());
    auto* layout = new QVBoxLayout(menu);
    auto* empty = new QPushButton(Icons::icon(IconRole::add), loc.createEmptySheet(), menu);
    empty->setObjectName(QStringLiteral("createEmptySheet"));
    auto* csv = new QPushButton(Icons::icon(IconRole::uploadFile), loc.createSheetFromCsv(), menu);
    csv->setObjectName(QStringLiteral("createSheetFromCsv"));
    for (QPushButton* b : {empty, csv}) {
        b->setFlat(true);
        // Keeps Qt from making one of these buttons the dialog's default for the Enter key.
        b->setAutoDefault(false);
        b->setIconSize(QSize(22, 22));
        b->setStyleSheet(QStringLiteral("text-align: left; padding: 12px;"));
        layout->addWidget(b);
    }
    auto* cancelRow = new QHBoxLayout();
    cancelRow->addStretch(1);
    auto* cancel = new QPushButton(loc.cancelLabel(), menu);
    cancel->setObjectName(QStringLiteral("addSheetCancel"));
    cancel->setAutoDefault(false);
    cancelRow->addWidget(cancel);
    layout->addSpacing(4);
    layout->addLayout(cancelRow);
    // Ties the dialog's size to its contents, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(cancel, &QPushButton::clicked, menu, &QDialog::reject);
    // The results 1 and 2 tell the choices apart below. Cancel and Escape give QDialog's rejected
    // result, 0, which matches neither branch.
    connect(empty, &QPushButton::clicked, menu, [menu] { menu->done(1); });
    connect(csv, &QPushButton::clicked, menu, [menu] { menu->done(2); });
    empty->setFocus();
    const int choice = co_await runDialog(menu);
    if (!self) co_return;
    auto store = store_;
    if (choice == 1) {
        if (!dataRoutePages().createEmptySheet) notInstalled("CreateEmptySheetDialog");
        // The page calls this with the label the user entered. The action does the work and the
        // refresh, and lets a failure go back to the page.
        std::function<Task<void>(QString)> action = [self, store, oldCount](QString label) -> Task<void> {
            if (!self) co_return;
            self->setUpdating(true);
            // The failure is kept until the updating sign is off, then thrown again, so the sign
            // is cleared on success and on failure alike.
            std::exception_ptr failure;
            try {
                const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
                co_await MetadataUtils::createSheetFromLabel(label, schema);
                if (self) co_await self->refreshGridStateAsync(oldCount);
            } catch (...) {
                failure = std::current_exception();
            }
            if (self) self->setUpdating(false);
            if (failure) std::rethrow_exception(failure);
        };
        co_await dataRoutePages().createEmptySheet(route_, action, labels);
    } else if (choice == 2) {
        // Here the page receives the store and does the creating itself; its answer says whether
        // the grid has to be read again.
        if (!dataRoutePages().createSheetWithDatas) notInstalled("CreateSheetWithDatas");
        if (co_await dataRoutePages().createSheetWithDatas(route_, store) && self)
            co_await refreshGridStateAsync(oldCount);
    }
}

// Shows what will go with the sheet, asks for confirmation, then deletes it and moves to a
// neighbouring tab.
Task<void> DataRouteWidgetState::onDeleteSheet(SheetList, SheetPtr sheet, int index, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, index]() -> Task<void> {
        const auto metas = co_await store->getMetadatas();
        if (!self) co_return;
        const AppLocalizations& loc = gridLoc(self->route_);
        // Worked out from the metadata before the question is asked, as the deletion removes the
        // entries it is read from.
        const QStringList views = viewsDeletedWithSheet(*metas, sheet->name, loc.mainViews(), loc.formViews());
        QString message = loc.deleteSheetQuestion(sheet->label);
        // A sheet without dependent views gets the plain question; otherwise each view takes a
        // line of its own under the heading.
        if (!views.isEmpty()) {
            message += QStringLiteral("\n\n") + loc.viewsAlsoDeleted();
            for (const QString& v : views) message += QStringLiteral("\n − ") + v;
        }
        const ConfirmRequest request{loc.deleteSheetTitle(), message, loc.gridDelete(), loc.gridCancel(), true};
        const bool yes = co_await confirm(self->route_, request);
        // Everything before this line only reads, so declining leaves the store as it was.
        if (!yes || !self) co_return;
        self->setUpdating(true);
        co_await gridops::deleteSheet(store, sheet->name);
        // The tab to the left of the deleted one is shown: deleting tab 3 leads to 2, while
        // deleting tab 0 or 1 leads to 0.
        if (self) co_await self->refreshGridStateAsync(index <= 1 ? 0 : index - 1);
    };
    co_await run(std::move(body));
}

// The handler asks nothing itself: the removal begins as soon as it is called, so a question to
// the user belongs before the call.
Task<void> DataRouteWidgetState::onClearSheet(SheetPtr sheet) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet]() -> Task<void> {
        if (self) self->setUpdating(true);
        co_await gridops::removeDataBatch(store, sheet->name);
    };
    co_await run(std::move(body));
}

Task<void> DataRouteWidgetState::onEditSheet(SheetPtr sheet) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet]() -> Task<void> {
        const auto metas = co_await store->getMetadatas();
        const auto d = metas->descriptors.find(sheet->name);
        if (d == metas->descriptors.end()) throw StoreSheetException(sheet->name);
        if (!dataRoutePages().sheetEditor) notInstalled("SheetEditor");
        QWidget* parent = self ? self->route_ : nullptr;
        // A copy of the descriptor as the dialog first shows it. It is needed again when saving,
        // as the base against which the edited one can be compared.
        const SheetDescriptor current = d->second;
        if (self) self->holdBusyForUser(true);
        const auto edited = co_await dataRoutePages().sheetEditor(parent, current, sheet->name, metas);
        if (self) self->holdBusyForUser(false);
        if (!edited || !self) co_return;
        // The edits go onto the schema as it is when saving, so that changes made elsewhere
        // while the dialog was open are kept.
        self->setUpdating(true);
        auto schemaStore = gridops::schemaEditStore(store);
        co_await saveSheetEdits(schemaStore, sheet->name, current, *edited);
    };
    co_await run(std::move(body));
}

// Moves the sheet in the schema, then refreshes with the position the sheet has afterwards, so
// that the view follows it.
Task<void> DataRouteWidgetState::onMoveSheet(SheetList, SheetPtr sheet, int index, QString direction, Notify) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    std::function<Task<void>()> body = [self, store, sheet, index, direction]() -> Task<void> {
        if (self) self->setUpdating(true);
        const std::shared_ptr<SchemaEditStore> schema = gridops::schemaEditStore(store);
        co_await MetadataUtils::moveSheet(sheet->name, direction, schema);
        // Any direction other than "left" counts as right: from tab 2, "left" gives 1 and anything
        // else gives 3.
        if (self) co_await self->refreshGridStateAsync(direction == QLatin1String("left") ? index - 1 : index + 1);
    };
    co_await run(std::move(body));
}

// Works outside executeUpdate, so neither the busy overlay nor a reload is involved; the page gets
// the store and the sheet's code and label.
Task<void> DataRouteWidgetState::onExportSheetData(SheetPtr sheet) {
    if (!dataRoutePages().exportSheetData) notInstalled("ExportSheetDataPage");
    co_await dataRoutePages().exportSheetData(route_, store_, sheet->name, sheet->label);
}

Task<void> DataRouteWidgetState::onGenerateSheetPdf(SheetPtr sheet) {
    if (!dataRoutePages().generateSheetPdf) notInstalled("GenerateSheetPdfPage");
    // An optional without a value asks for the whole sheet, where onGeneratePdf passes the key of
    // one row to the same page.
    const std::optional<QString> wholeSheet;
    co_await dataRoutePages().generateSheetPdf(route_, sheet, store_, wholeSheet);
}

// Returns nothing that could be awaited, so a missing page cannot be reported by an exception as
// in onGenerateSheetPdf. It is shown in the snack bar instead, if the route has one.
void DataRouteWidgetState::onGeneratePdf(SheetPtr sheet, QString rowKey) {
    if (!dataRoutePages().generateSheetPdf) {
        if (SnackBarHost* host = route_ ? SnackBarHost::of(route_) : nullptr)
            host->showFailure(
                errorText(UnimplementedOperationError::notAvailable(QStringLiteral("GenerateSheetPdfPage"))));
        return;
    }
    // The task is started and left to run; the grid does not wait for the page.
    spawn(dataRoutePages().generateSheetPdf(route_, sheet, store_, rowKey));
}

// Importing adds no tab, so the refresh passes the sheet's own index. It is skipped when the page
// reports that nothing was imported.
Task<void> DataRouteWidgetState::onImportData(SheetList, SheetPtr sheet, int index, Notify) {
    if (!dataRoutePages().importSheetData) notInstalled("ImportSheetDataPage");
    QPointer<DataRouteWidgetState> self(this);
    const bool imported = co_await dataRoutePages().importSheetData(route_, store_, sheet->name, sheet->label);
    if (imported && self) co_await refreshGridStateAsync(index);
}

// ---- the viewer's callbacks ------------------------------------------------------------------------

ViewerCallbacks DataRouteWidgetState::callbacks() {
    // Each callback is the handler of this file that answers it.
    using S = DataRouteWidgetState;
    // Each entry binds the raw pointer of this state, so the callbacks must not be called after it
    // is destroyed. The viewer supplies the remaining arguments, so changing a handler's
    // parameters means changing the callback's type too.
    ViewerCallbacks cb;
    // This handler is defined in data_route.cpp, next to executeUpdate, and not with the others
    // above.
    cb.grid.onCellChanged = std::bind_front(&S::onCellChanged, this);
    cb.grid.onRowRemoved = std::bind_front(&S::onRowRemoved, this);
    cb.grid.onCellsPasted = std::bind_front(&S::onCellsPasted, this);
    cb.grid.onGeneratePdf = std::bind_front(&S::onGeneratePdf, this);
    cb.grid.onColumnAdded = std::bind_front(&S::onColumnAdded, this);
    cb.grid.onColumnDeleted = std::bind_front(&S::onColumnDeleted, this);
    cb.grid.onColumnEdited = std::bind_front(&S::onColumnEdited, this);
    cb.grid.onVirtualColumnAdded = std::bind_front(&S::onVirtualColumnAdded, this);
    cb.grid.onColumnMoved = std::bind_front(&S::onColumnMoved, this);
    cb.grid.onVirtualColumnMoved = std::bind_front(&S::onVirtualColumnMoved, this);
    cb.grid.onColumnWidthChanged = std::bind_front(&S::onColumnWidthChanged, this);
    cb.onLoadSampleData = std::bind_front(&S::onLoadSampleData, this);
    cb.onAddSheet = std::bind_front(&S::onAddSheet, this);
    cb.onDeleteSheet = std::bind_front(&S::onDeleteSheet, this);
    cb.onClearSheet = std::bind_front(&S::onClearSheet, this);
    cb.onEditSheet = std::bind_front(&S::onEditSheet, this);
    cb.onMoveSheet = std::bind_front(&S::onMoveSheet, this);
    cb.onExportSheetData = std::bind_front(&S::onExportSheetData, this);
    cb.onGenerateSheetPdf = std::bind_front(&S::onGenerateSheetPdf, this);
    cb.onImportData = std::bind_front(&S::onImportData, this);
    return cb;
}

}  // namespace gridlark
