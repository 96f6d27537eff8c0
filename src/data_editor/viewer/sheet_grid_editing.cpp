// Editing cells: selection, the edit field, date picker, sequences, cell editors, references, commits.
#include "data_editor/viewer/sheet_grid.h"
#include "data_editor/viewer/sheet_grid_strips.h"

#include "data_editor/reference_selection_dialog.h"
#include "errors/app_exception.h"
#include "platform/logger.h"
#include "locations/annotation_reference_actions.h"
#include "store/front/front_store.h"
#include "store/engines/reference_constraint_engine.h"
#include "store/engines/sequence_engine.h"
#include "ui/snack_bar_host.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLocale>
#include <QTimeEdit>

namespace gridlark::grid {

RowEdit gridCellEditOf(const Sheet& sheet, int row, int column, QString text, std::optional<CustomFileState> file) {
    QString key;
    const QMap<int, ColumnConfig> configs = sheet.columnConfigs();
    for (auto it = configs.cbegin(); it != configs.cend(); ++it) {
        // The lowest column slot marked as primary key wins, as QMap iterates in key order.
        // Without such a column the key stays a null string.
        if (!it.value().isPrimaryKey) continue;
        key = sheet.rawText(row, it.key());
        break;
    }
    return RowEdit::ofCell(sheet.name, std::move(key),
                           sheet.getColumnConfig(column).option(QStringLiteral("columnCode")), std::move(text),
                           std::move(file));
}

namespace {
// Linear search from the lowest slot up. Callers must handle -1, which means that this sheet has
// no column with that code.
int slotOfColumnCode(const Sheet& sheet, const QString& code) {
    const QMap<int, ColumnConfig> configs = sheet.columnConfigs();
    for (auto it = configs.cbegin(); it != configs.cend(); ++it)
        if (it.value().option(QStringLiteral("columnCode")) == code) return it.key();
    return -1;
}
}  // namespace

// Falls back to now when nothing was typed or the typed text does not read as a date, so the
// picker has a valid starting day in both cases.
DatePickerSetup datePickerSetup(const UIValue& cell, const QString& typed, const QDateTime& now) {
    DatePickerSetup setup;
    setup.initial = now;
    const QString pattern = getDateFormatWithDefaultFromUser(cell.dateDescriptor().get());
    if (!typed.isEmpty()) {
        // The typed text goes through a clone, so the cell itself keeps its value while the text
        // is taken in as user input and read back with the column's pattern.
        UIValue copy = cell.clone();
        copy.setUserEnteredValue(typed);
        const QDateTime read = QLocale::c().toDateTime(copy.getUserEnteredValue(), pattern);
        if (read.isValid()) setup.initial = read;
    }
    const int year = setup.initial.date().year();
    // The range is widened to hold the initial year: 2024 gives 1900 to 2100, 1890 gives 0 to
    // 2100, and 2150 gives 1900 to 2150.
    setup.firstYear = year <= 1900 ? 0 : 1900;
    setup.lastYear = std::max(2100, year);
    return setup;
}

// ---- cells ------------------------------------------------------------------------------------------

bool SheetGrid::isCellLocked(int column) const {
    return fields_.sheet->isColumnReadonly(column) || !fields_.sheet->hasColumnConfig(column);
}

// Gathers what painting needs for one cell from the sheet and the selection state. It is const and
// must not block, so the one value that has to be fetched, the dot colour, comes from a cache.
CellView SheetGrid::cellView(int row, int column) const {
    const Sheet& sheet = *fields_.sheet;
    const QString key = cellKey(row, column);
    const ColumnConfig config = sheet.getColumnConfig(column);
    CellView v;
    v.type = config.type;
    v.selected = selectedCell_ == key;
    v.editing = editingCell_ == key;
    v.locked = isCellLocked(column);
    v.rowSelected = selectedRow_ == row;
    // The cells of a selected block besides the current one look like those of a selected row.
    if (selectionAnchor_ && !v.selected && !v.rowSelected) {
        // The block is worked out just for cells that are not already highlighted, and just while
        // an anchor exists, which spares the work for the usual single selection.
        const std::optional<CellBlock> block = selectionBlock();
        v.rowSelected = block && block->contains(row, column);
    }
    v.columnSelected = selectedColumn_ == column;
    // The cell being edited shows its editable text, the same form that openEditField puts into
    // the field and stopEditing compares against; other cells show the raw text.
    v.text = v.editing ? sheet.editableText(row, column) : sheet.rawText(row, column);
    v.error = config.isVirtual && v.text.startsWith(QLatin1String("__ERROR__"));
    // Number and date cells also get a formatted text and an invalid flag. A cell being edited or
    // holding a computed error is left out, because its text is not a finished value to format.
    if (!v.editing && !v.error && (config.type == ColumnType::number || config.type == ColumnType::date)) {
        const UIFormattedValue f = sheet.formatted(row, column);
        v.shown = f.text;
        v.invalid = f.error;
    }
    if (config.type == ColumnType::reference) {
        v.label = sheet.getCellReferenceLabel(row, column);
        v.pinned = config.options.value(QStringLiteral("pinned")).toBool();
        // An empty pinned reference points at nothing, so it gets no dot and starts no read.
        if (v.pinned && !v.text.isEmpty())
            v.dotColor = locatedDotColor(config.option(QStringLiteral("columnReference")), v.text);
    }
    return v;
}

// Returns at once with a cached colour or the waiting colour. The first call for a key starts a
// read in the background, and the repaint that follows finds the answer in the cache.
QColor SheetGrid::locatedDotColor(const QString& locationsSheet, const QString& key) const {
    const QColor waiting = AnnotationReferenceActions::dotColor(std::nullopt);
    // The separator keeps different pairs apart: without it, sheet "ab" with key "c" and sheet "a"
    // with key "bc" would share one entry.
    const QString cacheKey = locationsSheet + QChar(0x1F) + key;
    const auto found = dotColors_.constFind(cacheKey);
    if (found != dotColors_.constEnd()) return found->value_or(waiting);
    // The empty entry marks the read as under way. It must be stored before the read starts, or
    // each repaint until the answer comes would start another one.
    dotColors_.insert(cacheKey, std::nullopt);
    if (!fields_.store) return waiting;
    // Painting never waits: the answer repaints the body when it comes, unless the sheet was
    // reloaded meanwhile (its own read is then under way).
    spawn([](QPointer<SheetGrid> self, std::shared_ptr<FrontStore> store, QString sheet, QString key, QString cacheKey,
             int generation) -> Task<void> {
        const std::optional<AnnotationPoint> point = co_await AnnotationReferenceActions::pointOf(store, sheet, key);
        // The generation was copied when the read began. If it differs now, the answer belongs to
        // the sheet before a reload and must not enter the cache of the new one.
        if (!self || self->sheetGeneration_ != generation) co_return;
        self->dotColors_.insert(cacheKey, AnnotationReferenceActions::dotColor(point));
        self->body_->update();
    }(const_cast<SheetGrid*>(this), fields_.store, locationsSheet, key, cacheKey, sheetGeneration_));
    return waiting;
}

void SheetGrid::onCellTap(int row, int column, bool doubleTap) {
    const ColumnConfig config = fields_.sheet->getColumnConfig(column);
    const QString text = fields_.sheet->rawText(row, column);
    if (config.isVirtual && text.startsWith(QLatin1String("__ERROR__"))) {
        // The marker "__ERROR__" is nine characters long, so mid(9) leaves the message:
        // "__ERROR__Bad input" is shown as "Bad input". Such a tap neither selects nor edits the
        // cell.
        spawn(displayErrorMsg(text.mid(9)));
        return;
    }
    const bool editing = editingCell_ == cellKey(row, column);
    if (!doubleTap) {
        selectCell(row, column);
        return;
    }
    // A double tap moves the focus into the field for types edited as text. Other types go through
    // selectCell, since their editors are dialogs and not the overlay field.
    if (editing || config.type == ColumnType::text || config.type == ColumnType::number ||
        config.type == ColumnType::date) {
        startEditing(row, column);
    } else {
        selectCell(row, column);
    }
}

// Makes the cell the single selection, dropping any block, row or column selection, and with
// startEditing also opens the editor that suits the column type. The selection is reported through
// onCellSelected before an editor opens.
void SheetGrid::selectCell(int row, int column, bool startEditing) {
    const QString key = cellKey(row, column);
    const ColumnConfig config = fields_.sheet->getColumnConfig(column);
    const bool locked = isCellLocked(column);
    const ColumnType t = config.type;
    const bool editText =
        startEditing && !locked && (t == ColumnType::text || t == ColumnType::number || t == ColumnType::date);
    const bool openEditor = startEditing && !locked &&
                            (t == ColumnType::image || t == ColumnType::document || t == ColumnType::reference ||
                             t == ColumnType::paragraph);
    // Computed image and document cells open even when the column is locked. openCellEditor hands
    // the lock on to the file dialog instead of refusing.
    const bool openComputed = startEditing && config.isVirtual && (t == ColumnType::image || t == ColumnType::document);
    selectionAnchor_.reset();
    // With an edit open, the field is closed without a write and the method returns after moving
    // the selection, so startEditing has no effect on this call. Code that wants the typed text
    // kept must go through stopEditing first.
    if (editingCell_) {
        stopEditingWithoutSubmit();
        selectedCell_ = key;
        selectedRow_.reset();
        selectedColumn_.reset();
        editingCell_.reset();
        if (fields_.onCellSelected) fields_.onCellSelected(key);
        repaintAll();
        return;
    }
    selectedCell_ = key;
    selectedRow_.reset();
    selectedColumn_.reset();
    editingCell_.reset();
    if (fields_.onCellSelected) fields_.onCellSelected(key);
    repaintAll();
    if (editText) startEditingWithoutFocus(row, column);
    if (openEditor || openComputed) {
        // The dialog waits a frame, so the new selection can be painted first. The key is compared
        // again because another cell may have been selected in the meantime, and its editor must
        // not be replaced by this one.
        afterFrame(this, [this, key, row, column] {
            if (selectedCell_ == key) openCellEditor(row, column);
        });
    }
}

void SheetGrid::startEditingWithoutFocus(int row, int column) {
    if (isCellLocked(column)) return;
    if (!editingCell_) {
        performStartEditingWithoutFocus(row, column);
        return;
    }
    spawn(stopEditing());
    // One overlay field serves all cells. Opening it for the new cell right away would replace the
    // old cell's text while stopEditing still has to read it, so the opening is put off by a
    // frame.
    afterFrame(this, [this, row, column] { performStartEditingWithoutFocus(row, column); });
}

// Fills the shared field from the sheet and makes this cell both the edited and the selected one.
// It does not set the focus; performStartEditing adds that.
void SheetGrid::openEditField(int row, int column) {
    const QString key = cellKey(row, column);
    // A sequence value proposed in an earlier edit of this cell must not mark the new text as
    // proposed.
    proposedValues_.remove(key);
    overlay_->configure(fields_.sheet->getColumnConfig(column));
    overlay_->field->setText(fields_.sheet->editableText(row, column));
    overlay_->field->setCursorPosition(overlay_->field->text().size());
    editingCell_ = key;
    selectedCell_ = key;
    selectionAnchor_.reset();
    selectedRow_.reset();
    selectedColumn_.reset();
    if (fields_.onCellSelected) fields_.onCellSelected(key);
    // Placement reads editingCell_, so the key has to be set before this call.
    placeEditField();
    overlay_->show();
    overlay_->raise();
    // raise() has just put the field on top of everything, so a visible search panel has to be
    // lifted above it again.
    if (searchVisible_) searchPanel_->raise();
    repaintAll();
}

void SheetGrid::performStartEditingWithoutFocus(int row, int column) { openEditField(row, column); }

void SheetGrid::performStartEditing(int row, int column) {
    openEditField(row, column);
    const QString key = cellKey(row, column);
    // Focus is set from the event loop, after the field has been shown. By then the edit may have
    // ended or moved to another cell, in which case the focus is left alone.
    QTimer::singleShot(0, this, [this, key] {
        if (editingCell_ != key) return;
        overlay_->field->setFocus(Qt::OtherFocusReason);
        overlay_->field->selectAll();
    });
}

void SheetGrid::startEditing(int row, int column) {
    const ColumnConfig config = fields_.sheet->getColumnConfig(column);
    // Locked cells and annotation columns never open the field, however the edit was asked for
    // here.
    if (isCellLocked(column) || config.type == ColumnType::annotation) return;
    const QString key = cellKey(row, column);
    if (editingCell_ == key) {
        // The first click of a double click opened the field without focus: the double click
        // then edits it as a fresh start would, with the whole text selected.
        if (!overlay_->field->hasFocus()) {
            overlay_->field->setFocus(Qt::OtherFocusReason);
            overlay_->field->selectAll();
        }
        return;
    }
    if (!editingCell_) {
        performStartEditing(row, column);
        return;
    }
    spawn(stopEditing());
    afterFrame(this, [this, row, column] { performStartEditing(row, column); });
}

// Computes the field's place from the current column widths and scroll offset, so it has to be
// called again when either changes during an edit. Without an edited cell it does nothing.
void SheetGrid::placeEditField() {
    if (!editingCell_) return;
    const auto cell = parseCellKey(*editingCell_);
    if (!cell) return;
    const ColumnConfig config = fields_.sheet->getColumnConfig(cell->column);
    // Date, image, document and sequence columns ask editFieldWidth for its wider variant.
    const bool extra = config.type == ColumnType::date || config.type == ColumnType::image ||
                       config.type == ColumnType::document || config.sequence() != nullptr;
    const Columns cols = columnGeometry();
    const double w = editFieldWidth(cols.width(cell->column), extra);
    const EditFieldPlacement placement = editFieldPosition(
        cell->row, w, cols.left(cell->column), cols.width(cell->column), scrollOffset(), QSizeF(width(), height()), 0);
    editFieldPosition_ = placement.position;
    overlay_->setGeometry(QRectF(placement.position, QSizeF(w, kRowHeight)).toRect());
}

// Ends the edit and writes the typed text if it changed. The new value is shown before the write
// is awaited; afterwards the answer replaces it, or the typed text stays when there is no answer
// or the write failed.
Task<void> SheetGrid::stopEditing() {
    // While the date picker is open the edit must survive, because handleDatePicker needs
    // editingCell_ unchanged to put the chosen date into the field.
    if (datePickerOpen_ || !editingCell_) co_return;
    const QString key = *editingCell_;
    const auto cell = parseCellKey(key);
    // Without a readable key or a visible field there is no text to take, so the editing state is
    // just cleared and nothing is written.
    if (!cell || !overlay_->isVisible()) {
        editingCell_.reset();
        editFieldPosition_.reset();
        hideEditOverlay();
        repaintAll();
        co_return;
    }
    const int row = cell->row;
    const int column = cell->column;
    SheetPtr sheet = fields_.sheet;
    // The text and the old value are read before any wait, since the field may belong to another
    // cell by the time the write returns.
    const QString typed = overlay_->field->text();
    const QString before = sheet->editableText(row, column);
    const std::optional<QString> proposedValue =
        proposedValues_.contains(key) ? std::optional<QString>(proposedValues_.take(key)) : std::nullopt;
    // The value counts as proposed just as long as the user left it untouched: proposed "A-7" and
    // typed "A-7" gives true, while "A-8" gives false. take() also removes the entry, so it cannot
    // be used twice.
    const bool proposed = proposedValue && *proposedValue == typed;
    QPointer<SheetGrid> self(this);
    // Only a changed value is written: leaving a cell as it was, or an empty new row, sends nothing.
    if (typed != before) {
        const ColumnConfig config = sheet->getColumnConfig(column);
        UIValue value = sheet->getCell(row, column);
        value.setUserEnteredValue(typed);
        // The current reference label is passed along so that this early display does not lose it.
        sheet->setCell(row, column, value, sheet->getCellReferenceLabel(row, column));
        repaintAll();
        std::optional<QString> answer;
        bool answered = true;
        if (fields_.callbacks.onCellChanged) {
            // Arguments are named: some compilers destroy temporaries of an awaited call twice.
            const RowEdit edit = gridCellEditOf(*sheet, row, column, value.rawValue(), std::nullopt);
            // A write that failed on its way leaves the cell as typed (the screen has said why).
            try {
                answer = co_await writeCell(sheet, row, column, edit, proposed);
            } catch (...) {
                Logger::debug(QStringLiteral("Error in onCellChanged callback: ") +
                              errorText(std::current_exception()));
                answered = false;
            }
        }
        if (!self) co_return;
        if (answered) {
            // A reload may have handed the grid another copy of the sheet meanwhile, read before
            // this write was applied: the answer goes to the copy shown now.
            sheet = fields_.sheet;
            const QString result = answer ? *answer : typed;
            // A reference cell is skipped because this call carries no label; it keeps what
            // writeCell put there.
            if (config.type != ColumnType::reference) sheet->setCellFromString(row, column, result);
        }
    }
    if (!self) co_return;
    // During the wait another cell may have opened the shared field. Comparing the key keeps this
    // coroutine from closing that newer edit.
    if (editingCell_ == key && !datePickerOpen_) {
        hideEditOverlay();
        editingCell_.reset();
        editFieldPosition_.reset();
    }
    repaintAll();
}

// Drops the edit: the typed text and any proposed sequence value are forgotten, and the sheet
// keeps what it held.
void SheetGrid::stopEditingWithoutSubmit() {
    if (!editingCell_) return;
    proposedValues_.remove(*editingCell_);
    hideEditOverlay();
    editingCell_.reset();
    editFieldPosition_.reset();
    repaintAll();
}

void SheetGrid::hideEditOverlay() {
    // The keyboard stays on the grid rather than jumping to the next control of the window.
    if (overlay_->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
    overlay_->hide();
}

void SheetGrid::finishEditing() {
    // The write is spawned, not awaited, so it may still be under way when this method returns.
    if (editingCell_) spawn(stopEditing());
}

// The returned callback may outlive the grid, hence the QPointer. An absent selection means the
// current one, and an absent sheet id means the sheet shown when the callback runs.
Notify SheetGrid::cellNotifier() {
    QPointer<SheetGrid> self(this);
    return [self](std::optional<QString> selected, std::optional<QString> sheetId) {
        if (!self || !self->fields_.onUpdate) return;
        self->fields_.onUpdate(selected ? selected : self->selectedCell_, sheetId ? *sheetId : self->fields_.sheet->id);
    };
}

// Unlike cellNotifier, an absent selection is passed on as absent, so the receiver can tell that
// no cell is to stay selected after a change of structure.
Notify SheetGrid::structureNotifier() {
    QPointer<SheetGrid> self(this);
    return [self](std::optional<QString> selected, std::optional<QString> sheetId) {
        if (!self || !self->fields_.onUpdate) return;
        self->fields_.onUpdate(selected, sheetId ? *sheetId : self->fields_.sheet->id);
    };
}

// ---- date picker ------------------------------------------------------------------------------------

Task<void> SheetGrid::handleDatePicker() {
    QPointer<SheetGrid> self(this);
    if (!editingCell_) {
        datePickerOpen_ = false;
        co_return;
    }
    const QString key = *editingCell_;
    const auto cell = parseCellKey(key);
    const UIValue value = fields_.sheet->getCell(cell->row, cell->column);
    const auto descriptor = value.dateDescriptor();
    const QString pattern = getDateFormatWithDefaultFromUser(descriptor.get());
    // The dialog starts from the text now in the field, not from the stored value, so a date typed
    // but not yet written is honoured.
    const DatePickerSetup setup = datePickerSetup(value, overlay_->field->text(), QDateTime::currentDateTime());
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("datePicker"));
    auto* layout = new QVBoxLayout(dialog);
    auto* calendar = new QCalendarWidget(dialog);
    calendar->setObjectName(QStringLiteral("calendar"));
    // The calendar has no year 0: its first day is the nearest it can show.
    calendar->setMinimumDate(QDate(std::max(1, setup.firstYear), 1, 1));
    calendar->setMaximumDate(QDate(setup.lastYear, 1, 1));
    calendar->setSelectedDate(setup.initial.date());
    layout->addWidget(calendar);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Double-clicking a day or pressing Enter on it accepts the dialog without the OK button.
    connect(calendar, &QCalendarWidget::activated, dialog, &QDialog::accept);
    // The chosen day is copied into shared storage on acceptance, so reading it after runDialog
    // does not depend on the calendar widget still existing.
    auto picked = std::make_shared<QDate>();
    connect(dialog, &QDialog::accepted, dialog, [calendar, picked] { *picked = calendar->selectedDate(); });
    const int result = co_await runDialog(dialog);
    std::optional<QDateTime> chosen;
    if (result == QDialog::Accepted && picked->isValid()) {
        // Midnight is the default time. It also remains when the time dialog below is cancelled,
        // so cancelling there still keeps the chosen day.
        chosen = QDateTime(*picked, QTime(0, 0));
        if (descriptor && descriptor->includeTime) {
            if (!self) co_return;
            auto* timeDialog = new QDialog(this);
            timeDialog->setObjectName(QStringLiteral("timePicker"));
            auto* tl = new QVBoxLayout(timeDialog);
            // Seconds are dropped from the starting time: 14:35:20 is offered as 14:35.
            auto* edit = new QTimeEdit(QTime(setup.initial.time().hour(), setup.initial.time().minute()), timeDialog);
            edit->setDisplayFormat(QStringLiteral("HH:mm"));
            tl->addWidget(edit);
            auto* tb = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, timeDialog);
            tl->addWidget(tb);
            connect(tb, &QDialogButtonBox::accepted, timeDialog, &QDialog::accept);
            connect(tb, &QDialogButtonBox::rejected, timeDialog, &QDialog::reject);
            auto time = std::make_shared<QTime>();
            connect(timeDialog, &QDialog::accepted, timeDialog, [edit, time] { *time = edit->time(); });
            if (co_await runDialog(timeDialog) == QDialog::Accepted && time->isValid())
                chosen = QDateTime(*picked, *time);
        }
    }
    if (!self) co_return;
    // The flag must be cleared before stopEditing is called below, which otherwise returns at once
    // and writes nothing.
    datePickerOpen_ = false;
    repaintAll();
    if (chosen && editingCell_ == key) {
        // The C locale and this pattern match those datePickerSetup reads with, so the text can be
        // read back when the picker is opened again.
        overlay_->field->setText(QLocale::c().toString(*chosen, pattern));
        co_await stopEditing();
    }
}

// ---- sequences --------------------------------------------------------------------------------------

Task<void> SheetGrid::regenerateSequence() {
    if (!editingCell_) co_return;
    const QString key = *editingCell_;
    const auto cell = parseCellKey(key);
    const ColumnConfig config = fields_.sheet->getColumnConfig(cell->column);
    const auto sequence = config.sequence();
    if (!sequence || !fields_.store) co_return;
    QPointer<SheetGrid> self(this);
    const auto datas = fields_.store->getDatas(fields_.sheet->name);
    // The edit is checked again after the store call, so a value meant for one cell cannot land in
    // the field of another.
    if (!self || editingCell_ != key) co_return;
    const QString value = SequenceEngine::nextValue(*datas, config.option(QStringLiteral("columnCode")), *sequence);
    // Remembering the value lets stopEditing tell the write callback whether the text is still the
    // proposed one.
    proposedValues_.insert(key, value);
    overlay_->field->setText(value);
    overlay_->field->setCursorPosition(value.size());
}

// ---- openers ------------------------------------------------------------------------------------------

void SheetGrid::openCellEditor(int row, int column) {
    const ColumnConfig config = fields_.sheet->getColumnConfig(column);
    const bool locked = isCellLocked(column);
    const QString value = fields_.sheet->rawText(row, column);
    QPointer<SheetGrid> self(this);
    switch (config.type) {
    case ColumnType::paragraph: {
        if (locked) return;
        // A paragraph column without a configured line count gets an editor of 3 lines.
        const int lines = config.options.contains(QStringLiteral("linesCount"))
                              ? config.options.value(QStringLiteral("linesCount")).toInt()
                              : 3;
        // The lambda captures nothing and takes everything as parameters, which are copied into
        // the coroutine's frame. Captures would live in the temporary lambda object and be gone
        // after the first suspension.
        spawn([](QPointer<SheetGrid> self, QString value, int lines, int row, int column) -> Task<void> {
            const std::optional<QString> text = co_await showParagraphEditDialog(self, value, lines);
            if (!self || !text) co_return;
            co_await self->commitText(row, column, *text);
        }(self, value, lines, row, column));
        return;
    }
    case ColumnType::image:
    case ColumnType::document: {
        const bool picture = config.type == ColumnType::image;
        spawn(
            [](QPointer<SheetGrid> self, QString value, bool locked, bool picture, int row, int column) -> Task<void> {
                // A locked cell still reaches this dialog, with the lock passed along, unlike
                // paragraphs and references, which return early.
                const auto change = co_await showFileCellDialog(self, self->fields_.store, value, locked, picture);
                if (!self || !change) co_return;
                const QString noText;
                // The cell text is committed as empty; the change itself travels in the file state
                // of the edit.
                co_await self->commitFile(row, column, noText, *change);
            }(self, value, locked, picture, row, column));
        return;
    }
    case ColumnType::reference: {
        if (locked) return;
        if (config.options.value(QStringLiteral("pinned")).toBool()) {
            // A pinned reference offers just the choice to clear it, and an empty one has nothing
            // to clear.
            if (value.isEmpty()) return;
            spawn([](QPointer<SheetGrid> self, QString label, int row, int column) -> Task<void> {
                const bool clear = co_await showPinnedReferenceMenu(self, label);
                if (!self || !clear) co_return;
                const QString noKey;
                const std::optional<QString> noLabel;
                // An empty key without a label clears the cell, by the same path as an ordinary
                // choice, so linked cells are handled too.
                co_await self->commitReference(row, column, noKey, noLabel);
            }(self, fields_.sheet->getCellReferenceLabel(row, column), row, column));
            return;
        }
        spawn([](QPointer<SheetGrid> self, int row, int column) -> Task<void> {
            // Columns that narrow this one must be filled first; if one is empty,
            // pairDriversChosen has already told the user and no dialog opens.
            const bool chosen = co_await self->pairDriversChosen(row, column);
            if (!self || !chosen) co_return;
            const ColumnConfig config = self->fields_.sheet->getColumnConfig(column);
            ReferenceSelectionFields f;
            f.store = self->fields_.store;
            f.columnReference = config.option(QStringLiteral("columnReference"));
            f.currentLabel = self->fields_.sheet->getCellReferenceLabel(row, column);
            f.currentValue = self->fields_.sheet->rawText(row, column);
            f.sheetName = self->fields_.sheet->name;
            f.columnCode = config.option(QStringLiteral("columnCode"));
            f.siblingValues = self->referenceSiblingValues(row, column);
            f.rowKey = self->rowPrimaryKey(row);
            const std::optional<ReferenceChoice> choice = co_await showReferenceSelectionDialog(self, f);
            if (!self || !choice) co_return;
            co_await self->commitReference(row, column, choice->key, choice->label);
        }(self, row, column));
        return;
    }
    default: return;
    }
}

// Sends the edit to the callback and applies the cells of the answer to the given sheet copy.
// Returns the text to show, or nothing when the answer has none. Exceptions pass through to the
// caller, and each caller settles the cell itself.
Task<std::optional<QString>> SheetGrid::writeCell(SheetPtr sheet, int row, int column, RowEdit edit, bool proposed) {
    QPointer<SheetGrid> self(this);
    // Both are copied out first because the edit is moved into the callback on the next step.
    const QString edited = edit.firstColumn();
    const QString text = edit.firstText();
    const CellWriteAnswer answer = co_await fields_.callbacks.onCellChanged(std::move(edit), row, proposed);
    if (!self || !answer.attempted()) co_return answer.shown;
    for (const auto& [code, cell] : answer.cells) {
        // The edited column's slot is already known; other codes are looked up, and those without
        // a column in this sheet are skipped. The target is answer.row, which need not be the row
        // that was edited.
        const int slot = code == edited ? column : slotOfColumnCode(*sheet, code);
        if (slot < 0) continue;
        if (answer.outcome == CellWriteAnswer::Outcome::created)
            sheet->setCellForced(answer.row, slot, cell.value);
        else
            sheet->setCell(answer.row, slot, cell.value, cell.label);
    }
    if (answer.movedToEnd) {
        if (SnackBarHost* host = SnackBarHost::of(this))
            host->showMessage(gridLoc(this).recordMovedToEnd(), SnackBarKind::plain, std::chrono::milliseconds(2000));
    }
    // A label in the answer is stored together with the text that was sent, after the cells above,
    // so it has the last word on the edited cell.
    if (answer.label) sheet->setCell(answer.row, column, UIValue(text), answer.label);
    cellNotifier()(std::nullopt, std::nullopt);
    co_return answer.shown;
}

// Shows the text, writes it, then sets the answer, or the text again if there was no answer or the
// write failed.
Task<void> SheetGrid::commitText(int row, int column, QString text) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    sheet->setCellFromString(row, column, text);
    repaintAll();
    try {
        std::optional<QString> result;
        if (fields_.callbacks.onCellChanged) {
            const RowEdit edit = gridCellEditOf(*sheet, row, column, text, std::nullopt);
            result = co_await writeCell(sheet, row, column, edit, false);
        }
        if (!self) co_return;
        sheet = fields_.sheet;  // the copy shown now (see stopEditing)
        sheet->setCellFromString(row, column, result ? *result : text);
    } catch (...) {
        if (!self) co_return;
        fields_.sheet->setCellFromString(row, column, text);
    }
    repaintAll();
}

// Works like commitText, but the edit also carries the file state, so the write can differ from
// the stored row even when the text is the same.
Task<void> SheetGrid::commitFile(int row, int column, QString text, CustomFileState file) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    sheet->setCellFromString(row, column, text);
    repaintAll();
    // A refused write is handled as commitText handles it: the screen has shown the failure, the
    // copy shown now gets the text again.
    try {
        std::optional<QString> result;
        if (fields_.callbacks.onCellChanged) {
            const RowEdit edit = gridCellEditOf(*sheet, row, column, text, file);
            result = co_await writeCell(sheet, row, column, edit, false);
        }
        if (!self) co_return;
        fields_.sheet->setCellFromString(row, column, result ? *result : text);  // the copy shown now
    } catch (...) {
        if (!self) co_return;
        fields_.sheet->setCellFromString(row, column, text);
    }
    repaintAll();
}

// ---- references -------------------------------------------------------------------------------------

std::optional<QString> SheetGrid::rowPrimaryKey(int row) const {
    const Sheet& sheet = *fields_.sheet;
    for (int c = 0; c < sheet.columnSlots(); ++c) {
        if (!sheet.getColumnConfig(c).isPrimaryKey) continue;
        const QString text = sheet.editableText(row, c);
        if (text.isEmpty()) return std::nullopt;
        return text;
    }
    return std::nullopt;
}

// Unlike rowPrimaryKey, this gives the formatted, trimmed text, and an empty string when the sheet
// has no key column.
QString SheetGrid::primaryKeyValue(int row) const {
    const QMap<int, ColumnConfig> configs = fields_.sheet->columnConfigs();
    for (auto it = configs.cbegin(); it != configs.cend(); ++it)
        if (it.value().isPrimaryKey) return fields_.sheet->formatted(row, it.key()).text.trimmed();
    return QString();
}

RowValues SheetGrid::referenceSiblingValues(int row, int column) const {
    const Sheet& sheet = *fields_.sheet;
    const QString code = sheet.getColumnConfig(column).option(QStringLiteral("columnCode"));
    // Dependents of this column are left out, since their values rest on the choice about to be
    // made. If country drives city, choosing a country ignores the present city, while choosing a
    // city takes the country into account.
    const QStringList excluded = pairDependents_.contains(code) ? pairDependents_.at(code) : QStringList();
    RowValues values;
    for (int c = 0; c < sheet.columnSlots(); ++c) {
        if (c == column || !sheet.hasColumnConfig(c)) continue;
        const ColumnConfig config = sheet.getColumnConfig(c);
        const QString other = config.option(QStringLiteral("columnCode"));
        if (config.type != ColumnType::reference || other.isEmpty() || excluded.contains(other)) continue;
        const QString text = sheet.editableText(row, c);
        // Empty references are omitted, so a missing entry means that nothing is chosen there.
        if (!text.isEmpty()) values[other] = text;
    }
    return values;
}

// True when the column has no drivers or all those present in the sheet are filled. It stops at
// the first empty one and names it in a message; a driver without a column here cannot be filled,
// so it does not block.
Task<bool> SheetGrid::pairDriversChosen(int row, int column) {
    const Sheet& sheet = *fields_.sheet;
    const QString code = sheet.getColumnConfig(column).option(QStringLiteral("columnCode"));
    if (!pairDrivers_.contains(code)) co_return true;
    for (const QString& driver : pairDrivers_.at(code)) {
        const int slot = slotOfColumnCode(sheet, driver);
        if (slot < 0) continue;
        if (!sheet.editableText(row, slot).isEmpty()) continue;
        if (SnackBarHost* host = SnackBarHost::of(this)) {
            host->showMessage(gridLoc(this).selectDriverFirst(sheet.getColumnName(slot)), SnackBarKind::failure,
                              SnackBarHost::kFailureDuration);
        }
        co_return false;
    }
    co_return true;
}

// Stores a chosen reference and empties the linked cells that no longer fit it. The steps are:
// show the choice, find and empty the dependents, then write everything as one edit and settle the
// cell by the answer.
Task<void> SheetGrid::commitReference(int row, int column, QString key, std::optional<QString> label) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    // Must be read before the new key is set, or the comparison below would find no change and
    // leave the dependents as they are.
    const QString oldKey = sheet->editableText(row, column);
    sheet->setCellFromString(row, column, key, false, label);
    repaintAll();
    RowValues toClear;
    if (oldKey != key) {
        const QString code = sheet->getColumnConfig(column).option(QStringLiteral("columnCode"));
        RowValues values;
        // Collected after the new key was set, so the store judges the row with the new choice in
        // it. Empty references are included here, unlike in referenceSiblingValues.
        for (int c = 0; c < sheet->columnSlots(); ++c) {
            if (!sheet->hasColumnConfig(c)) continue;
            const ColumnConfig config = sheet->getColumnConfig(c);
            const QString other = config.option(QStringLiteral("columnCode"));
            if (config.type == ColumnType::reference && !other.isEmpty()) values[other] = sheet->editableText(row, c);
        }
        QStringList answer;
        try {
            // Throwing leads a grid without a store into the same fallback as a failed query.
            if (!fields_.store) throw std::runtime_error("no store");
            const QSet<QString> locked;
            answer =
                co_await fields_.store->referencePairDependentsToClear(sheet->name, code, values, pairDrivers_, locked);
        } catch (...) {
            // Without an answer from the store, all direct and indirect dependents are taken: if A
            // drives B and B drives C, a change of A empties both B and C.
            if (self) answer = ReferenceConstraintEngine::transitiveDependents(self->pairDependents_, code);
        }
        if (!self) co_return;
        sheet = fields_.sheet;  // the copy shown now (see stopEditing)
        QStringList cleared;
        for (const QString& dependent : answer) {
            const int slot = slotOfColumnCode(*sheet, dependent);
            if (slot < 0) continue;
            // Cells already empty are neither sent nor named in the message.
            if (sheet->editableText(row, slot).isEmpty()) continue;
            toClear[dependent] = QString();
            sheet->setCellFromString(row, slot, QString());
            cleared << sheet->getColumnName(slot);
        }
        // A linked cell emptied along with this choice is said, never cleared silently.
        SnackBarHost* host = cleared.isEmpty() ? nullptr : SnackBarHost::of(this);
        if (host) {
            host->showMessage(
                gridLoc(this).linkedColumnCleared(cleared.join(QStringLiteral(", ")), sheet->getColumnName(column)),
                SnackBarKind::plain, SnackBarHost::kFailureDuration);
        }
    }
    try {
        std::optional<QString> result;
        if (fields_.callbacks.onCellChanged) {
            // The linked cells emptied go with the choice, as one write.
            RowEdit edit = gridCellEditOf(*sheet, row, column, key, std::nullopt);
            // The code of a dependent replaces any entry the edit already has for it, so each
            // column appears once in the write.
            for (const auto& [code, text] : toClear) edit.cells.insert_or_assign(code, text);
            result = co_await writeCell(sheet, row, column, edit, false);
        }
        if (!self) co_return;
        sheet = fields_.sheet;
        // No answer keeps the choice with its label, an empty answer clears the cell, and the same
        // key confirms the choice. A different key takes the label the cell holds now, since the
        // label passed in belongs to the key that was replaced.
        if (!result) {
            sheet->setCellFromString(row, column, key, false, label);
        } else if (result->isEmpty()) {
            sheet->setCellFromString(row, column, QString(), false, std::nullopt);
        } else if (*result == key) {
            sheet->setCellFromString(row, column, key, false, label);
        } else {
            sheet->setCellFromString(row, column, *result, false, sheet->getCellReferenceLabel(row, column));
        }
    } catch (...) {
        if (!self) co_return;
        // After a failed write the choice stays visible on the copy shown now, as in commitText.
        // The linked cells emptied above are not refilled.
        fields_.sheet->setCellFromString(row, column, key, false, label);
    }
    repaintAll();
}

Task<void> SheetGrid::displayErrorMsg(QString message) { co_await showErrorMessageDialog(this, message); }

}  // namespace gridlark::grid
