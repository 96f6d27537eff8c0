/*
 * Shows the sheets of a store in a tabbed grid and carries each change back to the store. Opening
 * the screen reads metadata and rows, builds the grid models on worker threads and then creates
 * the widgets. Updates pass through executeUpdate, which checks for blocking states, runs the
 * work, reports errors and reloads unless only a cell changed. Since the screen may be closed
 * during any wait, coroutines hold it by a guarded pointer and test it after waiting. A counter of
 * cell writes lets a reload notice that it read while a cell was being written.
 */
#include "data_editor/data_route.h"
#include "platform/worker_pool.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/data_route_shell.h"
#include "store/front/grid_store_ops.h"
#include "data_editor/viewer/grid_icons.h"
#include "l10n/app_localizations.h"
#include "store/engines/annotation_engine.h"
#include "store/front/front_store.h"
#include "errors/store_exceptions.h"
#include "store/front/unimplemented_operation_error.h"
#include "store/async/live_manager.h"
#include "store/engines/sequence_engine.h"
#include "ui/confirm_dialog.h"
#include "ui/navigator.h"
#include "ui/page_registry.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "utils/user_error.h"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <numeric>

namespace gridlark {

using namespace grid;

// One instance for the whole program, created on first use. Callers get a reference, so what one
// of them sets is what displayErrorState reads.
HomeScreenFlags& homeScreenFlags() {
    static HomeScreenFlags flags;
    return flags;
}

// A shared table of page functions, also created on first use. Entries may be empty, which is why
// the handlers test an entry before calling it.
DataRoutePages& dataRoutePages() {
    static DataRoutePages pages;
    return pages;
}

// Registers a factory, so no page is made until one is asked for with a store. The close request
// of the route is wired here, keeping the route itself free of navigation.
void registerDataManagementPage() {
    registerDataPage([](std::shared_ptr<FrontStore> store) -> QWidget* {
        auto* route = new DataRoute(std::move(store));
        QObject::connect(route, &DataRoute::closeRequested, route, [route] {
            // The dialog closes the page on top of the screen's navigator.
            if (Navigator* navigator = Navigator::of(route)) {
                // Without a navigator, or with nothing to go back to, the request has no effect.
                if (navigator->canPop()) navigator->pop();
            }
        });
        return route;
    });
}

namespace {

// Holds the state created last. The guarded pointer becomes null by itself when that state is
// destroyed, so no destructor has to reset it.
QPointer<DataRouteWidgetState>& liveState() {
    static QPointer<DataRouteWidgetState> state;
    return state;
}

// Stands between the live manager and the screen. The manager can keep the handle longer than the
// screen exists, because the handle refers to the screen by a guarded pointer and then does
// nothing.
class LiveHandle : public LiveDataScreen {
public:
    explicit LiveHandle(DataRouteWidgetState* state) : state_(state) {}
    Task<void> updateSpreadsheet() override {
        if (state_) co_await state_->updateSpreadsheet();
    }

private:
    QPointer<DataRouteWidgetState> state_;
};

// The column groups of a grid model are filled by workers of their own. The model is built on a
// worker of the shared pool, and a worker waiting there for more of the shared pool's workers
// waits forever once all of them wait so: one model on a single core, two at once on two cores.
Q_GLOBAL_STATIC(QThreadPool, columnGroupWorkers)

}  // namespace

// The grid model of one sheet from its loaded rows: the cells first, so read-only columns get
// their values, then the columns.
SheetPtr buildSheetModel(const QString& code, const QString& label, const ListDatas& list,
                         const SheetDescriptorMap& descriptors, std::shared_ptr<const CompactCells> cells) {
    // Steps that depend on each other in order: count rows and columns, set up the in-place cells,
    // prepare the columns, fill them in parallel, then configure them.
    const int rows = int(list.lines.size());
    auto sheet = std::make_shared<Sheet>(code, code, label, rows + 100);
    int columns = 0;
    // Lines may have different lengths; the longest sets the number of columns. Without lines
    // there are none, and the filling below has nothing to do.
    for (const FilteredLine& line : list.lines) columns = std::max(columns, int(line.values.size()));
    // The lines that read the compact cells, from the first on, have their stored texts read
    // there: the grid holds no copy of them. Their computed cells follow the stored ones, in
    // the order of the sheet's computed columns.
    int inPlace = 0;
    if (cells) {
        while (inPlace < rows && list.lines[inPlace].values.compactCells() == cells.get()) ++inPlace;
    }
    // Columns below this number are read in place in the leading rows. It is zero when no row is,
    // so the whole grid is then filled by copying.
    const int stored = inPlace > 0 ? std::min(columns, cells->columnCount()) : 0;
    QStringList computedCodes;
    for (auto it = list.virtualColumns.begin(); it != list.virtualColumns.end(); ++it) computedCodes << it->first;
    if (inPlace > 0) {
        // Translates a grid row to its row in the compact cells, since the two need not be the
        // same, for example when the list leaves rows out.
        std::vector<qint32> compactRows(size_t(inPlace), 0);
        for (int r = 0; r < inPlace; ++r) compactRows[size_t(r)] = qint32(list.lines[r].values.compactRow());
        // Filled with 0, 1, 2 and so on: grid column c reads the compact column at position c.
        std::vector<int> positions(static_cast<size_t>(stored), 0);
        std::iota(positions.begin(), positions.end(), 0);
        sheet->readInPlace(cells, std::move(compactRows), positions);
    }
    // Done on this thread before the workers start, which then only fill cells.
    sheet->prepareColumns(columns, rows);
    // Each column is its own storage: groups of columns are filled side by side, each group
    // reading every row once (a row's values are scattered in memory: reading a row for a
    // single column would fetch it once per column).
    const int groups = std::clamp(QThread::idealThreadCount(), 1, std::max(1, columns));
    QList<int> firsts;
    for (int g = 0; g < groups; ++g) firsts << g;
    // Group g takes every column whose number leaves g when divided by the number of groups: of 8
    // columns in 3 groups, group 1 fills 1, 4 and 7, so no two workers fill the same column. The
    // call waits for all groups, which is why the lambda may capture locals by reference.
    QtConcurrent::blockingMap(columnGroupWorkers(), firsts, [&](int first) {
        for (int r = 0; r < rows; ++r) {
            const FilteredLine& line = list.lines[r];
            const bool labelled = !line.referenceLabels.empty();
            // Returns a pointer into the line's own labels, or null where the column has none, so
            // no text is copied for the lookup.
            auto labelOf = [&](const QString& column) -> const QString* {
                if (!labelled) return nullptr;
                const auto found = line.referenceLabels.find(column);
                return found != line.referenceLabels.end() ? &found->label : nullptr;
            };
            // In these rows the stored cells already have their text, so they only receive a
            // label, and only one that is not empty. Computed cells are not part of the compact
            // cells and are filled in here.
            if (r < inPlace) {
                for (int c = first; c < columns; c += groups) {
                    if (c < stored) {
                        const QString* label = labelOf(cells->codes().at(c));
                        if (label && !label->isEmpty()) sheet->fillLabel(r, c, *label);
                    } else if (c - stored < computedCodes.size()) {
                        // With 6 stored columns, grid column 7 is the second computed column, at
                        // position 1 of the codes.
                        const QString& column = computedCodes.at(c - stored);
                        if (const HeldCell held = line.values.heldCell(column))
                            sheet->fillCell(r, c, held.value(), labelOf(column));
                    }
                }
                continue;
            }
            // A line with fewer values than the widest one leaves its remaining columns unfilled.
            const int count = int(line.values.size());
            for (int c = first; c < count && c < columns; c += groups) {
                const auto it = line.values.nth(size_t(c));
                sheet->fillCell(r, c, it->second, labelOf(it->first));
            }
        }
    });
    // Runs after the parallel filling has ended, when no worker touches the sheet any more.
    sheet->squeeze();
    // The index runs on from the stored into the computed columns. This order is what the column
    // handlers rely on when they compare a position with the number of stored columns.
    int index = 0;
    for (auto it = list.columns.begin(); it != list.columns.end(); ++it, ++index)
        setColumnConfiguration(it->second, false, it->second.primaryKey, *sheet, index, descriptors);
    for (auto it = list.virtualColumns.begin(); it != list.virtualColumns.end(); ++it, ++index)
        setColumnConfiguration(it->second, true, false, *sheet, index, descriptors);
    return sheet;
}

// ---- pure helpers -------------------------------------------------------------------------------

void setColumnConfiguration(const AbstractColumnDescriptor& column, bool isVirtual, bool primaryKey, Sheet& sheet,
                            int index, const SheetDescriptorMap& descriptors) {
    // Computed values and primary keys are not typed into the grid, whatever the type of the
    // column.
    if (primaryKey || isVirtual) sheet.setColumnReadonly(index);
    const QString& type = column.type;
    if (type == gridlark::ColumnType::Picture) {
        sheet.setColumnAsImage(index, {{QStringLiteral("columnCode"), column.columnCode}});
    } else if (type == gridlark::ColumnType::Document) {
        sheet.setColumnAsDocument(index);
    } else if (type == gridlark::ColumnType::Date) {
        sheet.setColumnAsDate(index);
    } else if (type == gridlark::ColumnType::Number) {
        sheet.setColumnAsNumber(index);
    } else if (type == gridlark::ColumnType::String) {
        // A text column with a sequence carries the descriptor in its options; a plain text column
        // needs none.
        if (const auto* sequence = column.typeDescriptorAs<SequenceDescriptor>()) {
            QVariantMap options{{QStringLiteral("columnCode"), column.columnCode}};
            // The pointer shares ownership with the column's type descriptor while pointing at the
            // sequence, so the sequence stays valid for as long as the options hold it.
            options.insert(QStringLiteral("sequence"), QVariant::fromValue(std::shared_ptr<const SequenceDescriptor>(
                                                           column.typeDescriptor, sequence)));
            sheet.setColumnAsText(index, options);
        } else {
            sheet.setColumnAsText(index);
        }
    } else if (type == gridlark::ColumnType::Reference) {
        // Stays false without a referenced sheet; otherwise it tells whether a pin column is found
        // for that sheet.
        bool pinned = false;
        if (!column.reference.isEmpty())
            pinned = AnnotationEngine::pinColumnOf(descriptors, column.reference).has_value();
        sheet.setColumnAsReference(index, {{QStringLiteral("columnReference"), column.reference},
                                           {QStringLiteral("columnCode"), column.columnCode},
                                           {QStringLiteral("pinned"), pinned}});
    } else if (type == gridlark::ColumnType::Paragraph) {
        const auto* paragraph = column.typeDescriptorAs<ParagraphDescriptor>();
        // Three lines are used when the column has no paragraph descriptor, the same number
        // columnFromSettings falls back on.
        sheet.setColumnAsParagraph(index, {{QStringLiteral("linesCount"), paragraph ? paragraph->linesCount : 3}});
    } else if (type == gridlark::ColumnType::Annotation) {
        sheet.setColumnAsAnnotation(index, {{QStringLiteral("columnCode"), column.columnCode}});
    } else {
        // A type that none of the branches know is shown as plain text, so the column still
        // appears.
        sheet.setColumnAsText(index);
    }
    sheet.setColumnName(index, column.label);
    // The width is optional in the descriptor; without one the sheet keeps the width it has.
    if (column.width) sheet.setColumnWidth(index, *column.width);
    // Comes after the type has been set, and adds to the options chosen there instead of replacing
    // them.
    if (ColumnConfig* config = sheet.columnConfigRef(index)) {
        config->isVirtual = isVirtual;
        config->isPrimaryKey = primaryKey;
        // Every column knows its code: a cell's edit names its column by it.
        config->options.insert(QStringLiteral("columnCode"), column.columnCode);
    }
}

// Turns the texts of the settings dialog into a typed descriptor. The type chooses the type
// descriptor, and flags that do not belong to the type are dropped.
PersistentColumnDescriptor columnFromSettings(const ColumnSettings& values, const QString& code) {
    // A missing setting reads as an empty text, so a flag that was not given compares unequal to
    // "true" and counts as off.
    const auto value = [&](const char* key) {
        const auto it = values.find(QString::fromLatin1(key));
        return it == values.end() ? QString() : it->second;
    };
    const QString type = value("type");
    TypeDescriptorPtr descriptor;
    if (type == gridlark::ColumnType::Date) {
        descriptor =
            std::make_shared<DateSpecificDescriptor>(QString(), value("includeTime") == QLatin1String("true"), false);
    } else if (type == gridlark::ColumnType::Number) {
        descriptor = std::make_shared<NumberFormatDescriptor>(value("numberFormat"));
    } else if (type == gridlark::ColumnType::Paragraph) {
        // A text that is not a number gives 3 lines. A number is taken as it stands, without a
        // check of its range.
        bool ok = false;
        const int lines = value("linesCount").toInt(&ok);
        descriptor = std::make_shared<ParagraphDescriptor>(ok ? lines : 3);
    } else if (type == gridlark::ColumnType::Annotation) {
        descriptor = std::make_shared<AnnotationDescriptor>(value("annotationRef"), value("annotationPicture"),
                                                            value("annotationLabel"));
    } else if (type == gridlark::ColumnType::String) {
        descriptor = MetadataUtils::stringDescriptorFrom(values);
    } else {
        // Types without settings of their own, references and pictures among them, still get a
        // descriptor object and not a null pointer.
        descriptor = std::make_shared<TypeSpecificDescriptor>();
    }
    const bool reference = type == gridlark::ColumnType::Reference;
    const bool media = type == gridlark::ColumnType::Picture || type == gridlark::ColumnType::Document;
    PersistentColumnOptions options;
    // Reference flags hold only for a reference column: "cascadeDelete" set to "true" on a number
    // column still gives false. In the same way "synchronized" holds only for pictures and
    // documents.
    options.preventRemoveIfReferenced = reference && value("preventRemoveIfReferenced") == QLatin1String("true");
    options.clearReferenceOnDelete = reference && value("clearReferenceOnDelete") == QLatin1String("true");
    return PersistentColumnDescriptor(
        code, type, descriptor, value("label"), reference ? value("reference") : QString(), false,
        reference && value("cascadeDelete") == QLatin1String("true"),
        media && value("synchronized") == QLatin1String("true"), value("mandatory") == QLatin1String("true"), options);
}

// Makes the rows in memory without writing them. Columns that could break a constraint or need a
// real target are left blank or out of the row.
QList<RowValues> sampleRows(const SheetDescriptor& sheet, const SheetDatas& datas, int count) {
    QSet<QString> unique;
    // Columns from all unique constraints go into one set, since a repeated sample text in any of
    // them could collide.
    for (const UniqueConstraint& constraint : sheet.uniqueConstraints)
        for (const QString& c : constraint.columns) unique.insert(c);
    QList<RowValues> rows;
    rows.reserve(count);
    const NumberFormatDescriptor numberFormat(QStringLiteral("#,##0.###"));
    // Remembers the next number of each sequence column across all the rows made here.
    QHash<QString, qint64> counters;
    for (int i = 0; i < count; ++i) {
        RowValues row;
        for (auto it = sheet.columns.begin(); it != sheet.columns.end(); ++it) {
            const PersistentColumnDescriptor& column = it->second;
            const QString& type = column.type;
            // These columns get no entry in the row at all, unlike the references further down,
            // which get an empty text.
            if (column.primaryKey || type == gridlark::ColumnType::Date || type == gridlark::ColumnType::Picture ||
                type == gridlark::ColumnType::Document)
                continue;
            if (type == gridlark::ColumnType::Number) {
                // The random number is at least 0 and below 100, and is formatted to the sheet's
                // form before it is stored as text.
                row[it->first] = formatToSheetFormat(numberFormat, QRandomGenerator::global()->bounded(100.0));
            } else if (const auto* sequence = column.typeDescriptorAs<SequenceDescriptor>();
                       sequence && type == gridlark::ColumnType::String) {
                // Each sample row takes the next number of the sequence.
                if (!counters.contains(it->first))
                    counters[it->first] = SequenceEngine::nextCounter(datas, it->first, *sequence);
                row[it->first] = sequence->format(counters[it->first]++);
            } else if (type == gridlark::ColumnType::Reference || type == gridlark::ColumnType::Annotation ||
                       unique.contains(it->first)) {
                row[it->first] = QString();
            } else {
                // Row 0 of a column with code "name" gets "sample 0 - name".
                row[it->first] = QStringLiteral("sample %1 - %2").arg(i).arg(it->first);
            }
        }
        rows << row;
    }
    return rows;
}

// Lists the views that depend on a sheet from three places: the main views showing it, the views
// in its own form, and the views that other sheets' forms have on it. The text in brackets says
// where the view is found.
QStringList viewsDeletedWithSheet(const MetaDatas& metadatas, const QString& sheet, const QString& mainViewsText,
                                  const QString& formViewsText) {
    QStringList lines;
    for (const FormDescriptor& view : metadatas.forms)
        if (view.sheetName == sheet) lines << view.label + QStringLiteral(" (") + mainViewsText + QLatin1Char(')');
    const auto own = metadatas.descriptors.find(sheet);
    if (own != metadatas.descriptors.end())
        for (const FormDescriptor& view : own->second.formDescriptors)
            lines << view.label + QStringLiteral(" (") + formViewsText + QLatin1Char(')');
    for (auto it = metadatas.descriptors.begin(); it != metadatas.descriptors.end(); ++it) {
        // The sheet's own form was listed in full just above, so passing over it here avoids
        // naming a view twice.
        if (it->first == sheet) continue;
        for (const FormDescriptor& view : it->second.formDescriptors)
            if (view.sheetName == sheet)
                lines << view.label + QStringLiteral(" (") + it->second.label + QLatin1Char(')');
    }
    return lines;
}

// ---- the screen ---------------------------------------------------------------------------------------

DataRoute::DataRoute(std::shared_ptr<FrontStore> store, QWidget* parent) : QWidget(parent), store_(std::move(store)) {
    setObjectName(QStringLiteral("dataRoute"));
    // The state becomes a Qt child of the route and is destroyed with it, so no delete is needed.
    state_ = new DataRouteWidgetState(this, store_);
}

DataRoute::~DataRoute() = default;

// Gives the state of the screen opened last, or null when that one is gone; it does not depend on
// a particular route.
DataRouteWidgetState* DataRoute::dataRouteKey() { return liveState(); }

// Makes the screen reachable for live updates and creates the timer and the layout, then starts
// loading. The loading comes last because it can use everything set up before it.
DataRouteWidgetState::DataRouteWidgetState(DataRoute* route, std::shared_ptr<FrontStore> store)
    : QObject(route), route_(route), store_(std::move(store)) {
    liveState() = this;
    liveHandle_ = std::make_shared<LiveHandle>(this);
    LiveManager::instance().setDataScreen(liveHandle_);
    // Undo does not reach back beyond the opening of this screen: the list is emptied each time
    // one is created.
    if (store_) gridops::clearUndoList(*store_);
    busyTimer_ = new QTimer(this);
    busyTimer_->setSingleShot(true);
    // The overlay appears only when an update is still running after two seconds, so short ones
    // pass without a flicker.
    busyTimer_->setInterval(2000);
    connect(busyTimer_, &QTimer::timeout, this, [this] { setBusy(true); });
    // The layout is created before the start because build adds the app bar and the body to it.
    auto* layout = new QVBoxLayout(route);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    spawn(start());
}

DataRouteWidgetState::~DataRouteWidgetState() {
    // The screen's own handle is passed to say which screen is leaving, as another may have been
    // set in the meantime.
    LiveManager::instance().clearDataScreen(liveHandle_.get());
    busyTimer_->stop();
}

Task<void> DataRouteWidgetState::start() {
    QPointer<DataRouteWidgetState> self(this);
    SpreadsheetViewerDatas datas = co_await preparePage();
    // If the page was closed while its data were read, no widgets are built and the data are
    // dropped.
    if (!self) co_return;
    build(std::move(datas));
}

Task<SpreadsheetViewerDatas> DataRouteWidgetState::preparePage() {
    auto store = store_;
    SpreadsheetViewerDatas result;
    // Read outside the try block: a failure here goes to the caller, whereas a failure to load the
    // rows is logged and leaves the result without sheets.
    result.metadatas = co_await store->getMetadatas();
    try {
        OrderedMap<QString, ListDatas> lists = co_await store->loadListForEdition();
        // A copy, since the worker reads the descriptors while this coroutine is suspended.
        const SheetDescriptorMap descriptors = result.metadatas->descriptors;
        // The compact cells the lines read, so that the grid reads them in place too.
        QHash<QString, std::shared_ptr<const CompactCells>> compact;
        // Finds for each sheet the compact cells its lines really use. The store's present ones
        // are taken first and replaced if the lines turn out to read others.
        for (auto it = lists.begin(); it != lists.end(); ++it) {
            try {
                if (auto datas = store->getDatas(it->first)) compact.insert(it->first, datas->compactCells());
            } catch (const std::exception&) {
                // Not loaded: its lines hold their own cells.
            }
            // A large sheet's lines are made away from this thread from the sheet as it was then:
            // an edit meanwhile gave the store new cells, and the lines keep the ones they read.
            const QList<FilteredLine>& lines = it->second.lines;
            // The first line stands for the sheet here; buildSheetModel checks the other lines one
            // by one.
            const CompactCells* read = lines.isEmpty() ? nullptr : lines.first().values.compactCells();
            if (read && read != compact.value(it->first).get()) {
                // The new pointer leads to the cells but owns a copy of the row that refers to
                // them, so the cells live at least as long as the row.
                auto keeper = std::make_shared<const SheetRow>(lines.first().values);
                compact.insert(it->first, std::shared_ptr<const CompactCells>(keeper, read));
            }
        }
        // Building the models of a large spreadsheet is pure work: it runs beside the UI thread,
        // which also lets go of the lines there (the worker holds them alone).
        // A named future: a temporary in the awaited expression is destroyed twice by some compilers.
        QFuture<std::pair<SheetList, QString>> future =
            QtConcurrent::run(workerPool(), [lists = std::move(lists), descriptors, compact] {
                // An exception is turned into text in the worker and returned with the sheets.
                // Sheets finished before the failure are kept: if the third of five fails, the
                // first two are still shown.
                SheetList sheets;
                QString failure;
                try {
                    for (auto it = lists.begin(); it != lists.end(); ++it) {
                        const auto d = descriptors.find(it->first);
                        // A sheet without a descriptor shows its code as its label.
                        const QString label = d != descriptors.end() ? d->second.label : it->first;
                        sheets << buildSheetModel(it->first, label, it->second, descriptors, compact.value(it->first));
                    }
                } catch (const std::exception& e) {
                    failure = errorText(e);
                }
                return std::make_pair(sheets, failure);
            });
        const std::pair<SheetList, QString> built = co_await future;
        result.sheets = built.first;
        // Reported in the log alone; the sheets that were built have already been taken over.
        if (!built.second.isEmpty()) Logger::error(built.second);
    } catch (...) {
        Logger::error(std::current_exception());
    }
    co_return result;
}

// Creates the widgets once, when the first data have arrived. Later reloads go to the existing
// viewer through updateSheets.
void DataRouteWidgetState::build(SpreadsheetViewerDatas datas) {
    DataRoute* route = route_;
    if (!route) return;
    const AppLocalizations& loc = gridLoc(route);
    route->setWindowTitle(loc.dataManagement());
    updatingAction_ = new QAction(loc.updatingText(), route);
    updatingAction_->setObjectName(QStringLiteral("updating"));
    updatingAction_->setEnabled(false);
    updatingAction_->setVisible(false);
    undoAction_ = new QAction(materialIcon(QStringLiteral("undo"), Qt::white, 22), loc.gridUndo(), route);
    undoAction_->setObjectName(QStringLiteral("undo"));
    redoAction_ = new QAction(materialIcon(QStringLiteral("redo"), Qt::white, 22), loc.gridRedo(), route);
    redoAction_->setObjectName(QStringLiteral("redo"));
    // The usual keys of undo and redo, while the keyboard is anywhere on this screen; an edit
    // field keeps its own undo of the text typed in it.
    undoAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    redoAction_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Y), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)});
    for (QAction* action : {undoAction_, redoAction_}) action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    // Under the main window its app bar shows the page's title and actions; opened on its own,
    // the screen has an app bar of its own.
    if (!Navigator::of(route)) {
        // This label exists only in the screen's own app bar. Under a main window updatingAction_
        // plays the same part, which is why setUpdating tests both.
        appBar_ = new QFrame(route);
        appBar_->setObjectName(QStringLiteral("appBar"));
        appBar_->setFixedHeight(48);
        appBar_->setStyleSheet(QStringLiteral("#appBar { background: %1; } QLabel, QToolButton { color: white; }")
                                   .arg(theme::appbarColor().name()));
        auto* bar = new QHBoxLayout(appBar_);
        bar->setContentsMargins(16, 0, 8, 0);
        auto* title = new QLabel(loc.dataManagement(), appBar_);
        title->setObjectName(QStringLiteral("title"));
        QFont tf = title->font();
        tf.setPixelSize(18);
        tf.setWeight(QFont::Medium);
        title->setFont(tf);
        bar->addWidget(title, 1);
        updatingLabel_ = new QLabel(loc.updatingText(), appBar_);
        updatingLabel_->setObjectName(QStringLiteral("updatingLabel"));
        updatingLabel_->setVisible(false);
        bar->addWidget(updatingLabel_);
        bar->addSpacing(8);
        for (QAction* action : {undoAction_, redoAction_}) {
            auto* button = new QToolButton(appBar_);
            button->setDefaultAction(action);
            button->setIconSize(QSize(22, 22));
            button->setAutoRaise(true);
            bar->addWidget(button);
        }
        route->layout()->addWidget(appBar_);
        // A shortcut limited to a widget and its children works only if the action is added to
        // that widget; the tool buttons alone would limit it to the app bar.
        route->addAction(undoAction_);
        route->addAction(redoAction_);
    } else {
        route->addAction(updatingAction_);
        route->addAction(undoAction_);
        route->addAction(redoAction_);
    }

    body_ = new QWidget(route);
    body_->setObjectName(QStringLiteral("body"));
    auto* stack = new QStackedLayout(body_);
    // Keeps viewer and overlay visible at the same time, one above the other, instead of showing
    // one page at a time.
    stack->setStackingMode(QStackedLayout::StackAll);
    viewer_ = new TabbedSheetViewer(datas.sheets, callbacks(), store_, body_);
    overlay_ = new QFrame(body_);
    overlay_->setObjectName(QStringLiteral("busyOverlay"));
    overlay_->setStyleSheet(QStringLiteral("#busyOverlay { background: rgba(0,0,0,34); }"));
    auto* ol = new QVBoxLayout(overlay_);
    auto* progress = new QProgressBar(overlay_);
    // A range from 0 to 0 makes Qt show a bar that moves without a percentage, as the length of an
    // update is not known.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(120);
    ol->addWidget(progress, 0, Qt::AlignCenter);
    stack->addWidget(viewer_);
    stack->addWidget(overlay_);
    overlay_->setVisible(false);
    route->layout()->addWidget(body_);

    // Undo and redo alike: an open cell edit is saved first, so that it is part of what is
    // undone or redone, then the store replays the record.
    const auto replay = [this](bool redo) {
        // The lambda captures nothing and takes its values as parameters, because parameters are
        // copied into the coroutine while captures would end with the temporary lambda.
        spawn([](QPointer<DataRouteWidgetState> self, bool redo) -> Task<void> {
            if (!self) co_return;
            if (grid::SheetGrid* grid = self->viewer_ ? self->viewer_->currentGrid() : nullptr) {
                co_await grid->stopEditing();
                // Ending the edit may take a store write of its own, during which the screen can
                // be closed.
                if (!self) co_return;
            }
            std::function<Task<std::optional<QString>>()> update = [self, redo]() -> Task<std::optional<QString>> {
                self->setUpdating(true);
                if (redo)
                    co_await self->store_->redo();
                else
                    co_await self->store_->undo();
                // There is no text result; the changed rows reach the grid by the reload that
                // follows in executeUpdate.
                co_return std::nullopt;
            };
            co_await self->executeUpdate(std::move(update));
        }(this, redo));
    };
    connect(undoAction_, &QAction::triggered, this, [replay] { replay(false); });
    connect(redoAction_, &QAction::triggered, this, [replay] { replay(true); });
    // Sets the first state of both actions from the store; until here they would be enabled
    // regardless.
    refreshUndoRedoIcons();
}

// Updates whichever sign this layout has, and tells listeners even if the value did not change.
void DataRouteWidgetState::setUpdating(bool on) {
    updating_ = on;
    if (updatingLabel_) updatingLabel_->setVisible(on);
    if (updatingAction_) updatingAction_->setVisible(on);
    emit updatingChanged();
}

void DataRouteWidgetState::setBusy(bool on) {
    busy_ = on;
    if (overlay_) {
        overlay_->setVisible(on);
        // Both widgets share the same space, so the overlay has to be raised above the viewer to
        // cover it.
        if (on) overlay_->raise();
    }
    emit busyChanged();
}

// Keeps the overlay away while a dialog waits for the user. Afterwards the full two seconds start
// again: half a minute spent in a dialog does not bring up the overlay at the moment saving
// begins.
void DataRouteWidgetState::holdBusyForUser(bool waiting) {
    if (waiting) {
        busyTimer_->stop();
        if (busy_) setBusy(false);
    } else {
        busyTimer_->start();
    }
}

void DataRouteWidgetState::refreshUndoRedoIcons() {
    // The number grows on each call, even if neither action changed, so a listener can compare
    // versions instead of states.
    ++undoRedoVersion_;
    if (undoAction_) undoAction_->setEnabled(store_ && gridops::canUndo(*store_));
    if (redoAction_) redoAction_->setEnabled(store_ && gridops::canRedo(*store_));
    emit undoRedoVersionChanged();
}

TabbedSheetViewer* DataRouteWidgetState::getEditorState() const {
    // Before build has run there is no viewer, and callers such as refreshGridState get an
    // exception instead of a null pointer.
    if (!viewer_) throw std::logic_error("Editor state not available");
    return viewer_;
}

// Returns true when a state blocks all work; a dialog then explains it, and an error passed in is
// not shown. Otherwise the error, if there is one, goes to the snack bar and the result is false.
bool DataRouteWidgetState::displayErrorState(std::exception_ptr error) {
    const AppLocalizations& loc = gridLoc(route_);
    const HomeScreenFlags& flags = homeScreenFlags();
    std::optional<QString> message;
    // The three checks run in rising order of priority, each overwriting the last: a store in
    // error wins over a due sign-in, which wins over being offline.
    if (!flags.isPresent() || !flags.isOnline()) message = loc.offlineEngine();
    if (flags.isPresent() && flags.needsSignin()) message = loc.reconnectToAccess();
    if (store_ && store_->isOpen() && store_->getState().error) message = loc.pendingEngine();
    if (message) {
        if (route_) {
            auto* dialog = new QDialog(route_);
            dialog->setObjectName(QStringLiteral("blockingStateDialog"));
            dialog->setWindowTitle(loc.errorOccurred());
            auto* layout = new QVBoxLayout(dialog);
            auto* title = new QLabel(loc.errorOccurred(), dialog);
            QFont f = title->font();
            f.setBold(true);
            f.setPixelSize(16);
            title->setFont(f);
            auto* text = new QLabel(*message, dialog);
            text->setObjectName(QStringLiteral("message"));
            text->setWordWrap(true);
            auto* ok = new QPushButton(loc.gridOk(), dialog);
            ok->setObjectName(QStringLiteral("ok"));
            layout->addWidget(title);
            layout->addWidget(text);
            layout->addWidget(ok, 0, Qt::AlignRight);
            dialog->setMinimumWidth(320);
            connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
            QPointer<DataRoute> route = route_;
            // The dialog runs in a task of its own, so this function returns while it is still
            // open and the caller can go on to clean up.
            spawn([](QDialog* dialog, QPointer<DataRoute> route) -> Task<void> {
                const int result = co_await runDialog(dialog);
                // OK asks for the page to be closed; leaving the dialog in another way keeps the
                // page open.
                if (result == QDialog::Accepted && route) emit route->closeRequested();
            }(dialog, route));
        }
        return true;
    }
    if (error) {
        const QString text = UserError::getAndLogErrorMsg(error);
        if (SnackBarHost* host = route_ ? SnackBarHost::of(route_) : nullptr) host->showFailure(text);
    }
    return false;
}

// The common frame around updates: it starts the busy timer, refuses the work in a blocking state,
// runs it, shows a failure, reloads, and puts the signs back. With dataOnly the reload is left
// out.
Task<std::optional<QString>> DataRouteWidgetState::executeUpdate(std::function<Task<std::optional<QString>>()> update,
                                                                 bool dataOnly) {
    QPointer<DataRouteWidgetState> self(this);
    busyTimer_->start();
    // Reset before anything can fail, so a blocked or failed update cannot leave the success of an
    // earlier one behind.
    lastUpdateSucceeded_ = false;
    std::optional<QString> result;
    bool reload = true;
    std::exception_ptr escaped;
    // In a blocking state the update is not called at all, and there is nothing new to reload.
    if (displayErrorState()) {
        reload = false;
    } else {
        std::exception_ptr failure;
        try {
            result = co_await update();
            if (self) lastUpdateSucceeded_ = true;
        } catch (...) {
            // The failure is carried out of the handler and dealt with after the check that the
            // screen still exists, since showing it needs the screen.
            failure = std::current_exception();
        }
        if (!self) co_return result;
        if (failure) {
            result.reset();
            try {
                // An ordinary failure still leads to a reload, because part of the update may have
                // reached the store. Only a blocking state found at this point prevents it.
                if (displayErrorState(failure)) reload = false;
            } catch (...) {
                // An exception from showing the error is held back too, so that the timer, the
                // overlay and the updating sign are put back before it goes on to the caller.
                escaped = std::current_exception();
            }
        }
    }
    if (!self) co_return result;
    if (reload && !dataOnly) co_await refreshGridStateAsync(-1);
    if (!self) co_return result;
    // The timer is stopped before the overlay is hidden; otherwise it could bring the overlay back
    // after the work has ended.
    busyTimer_->stop();
    setBusy(false);
    setUpdating(false);
    if (escaped) std::rethrow_exception(escaped);
    co_return result;
}

// Writes one cell and answers with what the cell should show. There is no reload, so the answer is
// the only way the result reaches the grid.
Task<CellWriteAnswer> DataRouteWidgetState::onCellChanged(RowEdit edit, int row, bool proposed) {
    QPointer<DataRouteWidgetState> self(this);
    auto store = store_;
    // Stays as it is (nothing shown) when the update did not run or failed: executeUpdate has
    // said why.
    auto answer = std::make_shared<CellWriteAnswer>();
    // Tells an update that was never called from one that ran and failed; only the former has its
    // stored text read again below.
    auto ran = std::make_shared<bool>(false);
    std::function<Task<std::optional<QString>>()> update = [self, store, edit, row, proposed, answer,
                                                            ran]() -> Task<std::optional<QString>> {
        *ran = true;
        // Marks the write's beginning and end for the reloads read meanwhile.
        struct WriteMark {
            // Counts once on creation and once on destruction, also when the write throws. A write
            // during a reload takes the counter from 4 to 5 and then 6, so the reload sees a
            // difference whether it overlaps the beginning or the end.
            QPointer<DataRouteWidgetState> state;
            explicit WriteMark(QPointer<DataRouteWidgetState> s) : state(std::move(s)) {
                if (state) ++state->cellWrites_;
            }
            ~WriteMark() {
                if (state) ++state->cellWrites_;
            }
        } mark(self);
        self->setUpdating(true);
        CellWriteAnswer written = co_await store->writeCell(edit, row, proposed);
        // Thrown rather than answered, so executeUpdate shows the refusal and the answer stays at
        // its default.
        if (written.outcome == CellWriteAnswer::Outcome::keyless)
            throw GridRowRefusal(gridLoc(self ? self->route_.data() : nullptr).rowWithoutKey());
        if (!self) co_return std::nullopt;
        // A failure inside the answer is shown here and the answer still goes back to the cell.
        // After an attempted write the undo actions are refreshed by hand, as no reload does it.
        if (written.failure)
            self->displayErrorState(written.failure);
        else if (written.attempted())
            self->refreshUndoRedoIcons();
        *answer = std::move(written);
        co_return std::nullopt;
    };
    co_await executeUpdate(std::move(update), true);
    if (self && !*ran) {
        // Refused before the store saw it (offline, a sign-in due, the synchronisation stopped:
        // the dialog said which): the cell shows what is stored again, never a text that was
        // not written and would vanish at the next reload.
        try {
            // If this reading fails as well, the error is logged and the default answer is
            // returned.
            auto reading = store->unwrittenCell(edit, row);
            *answer = co_await std::move(reading);
        } catch (...) {
            Logger::error(std::current_exception());
        }
    }
    co_return *answer;
}

// Adapts a body without a result to executeUpdate, which expects an optional text. Most handlers
// come through here.
Task<void> DataRouteWidgetState::run(std::function<Task<void>()> body, bool dataOnly) {
    // The body is captured by value and then moved into executeUpdate with the lambda, which keeps
    // its captures alive while it is suspended.
    std::function<Task<std::optional<QString>>()> update = [body]() -> Task<std::optional<QString>> {
        co_await body();
        co_return std::nullopt;
    };
    co_await executeUpdate(std::move(update), dataOnly);
}

// Reads the page again if a cell write began or ended meanwhile, as the rows read might lack that
// write. It gives up after the third attempt and returns what it has, so steady typing cannot keep
// a reload going forever.
Task<SpreadsheetViewerDatas> DataRouteWidgetState::preparePageAfterCellWrites() {
    QPointer<DataRouteWidgetState> self(this);
    for (int attempt = 1;; ++attempt) {
        // Taken before the reading starts, so a write that begins right after it is noticed.
        const quint64 seen = cellWrites_;
        SpreadsheetViewerDatas datas = co_await preparePage();
        if (!self || cellWrites_ == seen || attempt == 3) co_return datas;
    }
}

// The index is passed on to the viewer with the new sheets; executeUpdate gives -1, as it has no
// particular tab in mind.
Task<void> DataRouteWidgetState::refreshGridStateAsync(int index) {
    QPointer<DataRouteWidgetState> self(this);
    SpreadsheetViewerDatas datas = co_await preparePageAfterCellWrites();
    if (!self) co_return;
    refreshGridState(datas.sheets, index);
}

void DataRouteWidgetState::refreshGridState(SheetList sheets, int index) {
    // Throws if the viewer has not been built, in which case the undo actions are not refreshed
    // either.
    getEditorState()->updateSheets(std::move(sheets), index);
    refreshUndoRedoIcons();
}

// The way in for live changes, called through LiveHandle. It passes no index to the viewer and
// does not run within executeUpdate, so the busy overlay stays out of it.
Task<void> DataRouteWidgetState::updateSpreadsheet() {
    Logger::debug(QStringLiteral("update sheets"));
    // A blocking state shows its dialog and skips the reload.
    if (displayErrorState()) co_return;
    QPointer<DataRouteWidgetState> self(this);
    SpreadsheetViewerDatas datas = co_await preparePageAfterCellWrites();
    // The viewer is tested as well as the screen, since a live change can arrive before the first
    // build is done.
    if (!self || !viewer_) co_return;
    viewer_->updateSheets(datas.sheets);
}

}  // namespace gridlark
