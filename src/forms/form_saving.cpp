// The form's state once it is shown: the done switch, the virtual values, the actions, and
// saving, deleting and leaving the row.
#include "forms/form.h"

#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "forms/forms_support.h"
#include "forms/reference_dialog.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"
#include "errors/store_exceptions.h"
#include "store/engines/sequence_engine.h"
#include "ui/cancel_remove_controller.h"
#include "ui/confirm_dialog.h"
#include "ui/page_registry.h"
#include "utils/action_launcher.h"
#include "utils/user_error.h"
#include "store/front/virtual_column_evaluation.h"

#include <QVBoxLayout>

namespace gridlark {

// ---- done, virtual values, actions ----------------------------------------------------------------

bool MyCustomFormState::isDone() const {
    // A form without a done column is never done. In edit mode the text in the editor decides, so
    // the switch follows typing before a save; otherwise the held value does. Either must be
    // non-blank and pass check().
    if (doneColumn.isEmpty()) return false;
    auto v = values.find(doneColumn);
    auto c = textControllers.find(doneColumn);
    if (editMode && c != textControllers.end()) {
        const QString text = c->second->text();
        if (text.trimmed().isEmpty() || v == values.end()) return false;
        // The typed text is tried on a clone, because merely asking whether the row is done must
        // not alter the held value.
        UIValue copy = v->second.clone();
        copy.setUserEnteredValue(text);
        try {
            copy.check();
            return true;
        } catch (...) {
            return false;
        }
    }
    if (v == values.end() || v->second.rawValue().trimmed().isEmpty()) return false;
    try {
        v->second.check();
        return true;
    } catch (...) {
        return false;
    }
}

Task<void> MyCustomFormState::toggleDone() {
    // The form may close during a wait, so this pointer is tested after each co_await before
    // members are touched again. The other coroutines here follow the same pattern.
    QPointer<MyCustomFormState> self(this);
    const AppLocalizations& l = catalogueOf(host_);
    // A new row has no key to write the cell under, so it is saved first and reopened; the switch
    // itself is not flipped on this path.
    if (isNewRow()) {
        const QString message = l.formMustSaveForActions();
        co_await _saveThenReopenForm(message);
        co_return;
    }
    // Left empty when the row is already done, so that toggling clears the cell.
    QString next;
    if (!isDone()) {
        auto descriptor = columns.find(doneColumn);
        const auto* date =
            descriptor == columns.end() ? nullptr : descriptor->second.typeDescriptorAs<DateSpecificDescriptor>();
        // The time is written only for a Date column whose descriptor includes it; other columns
        // get the date alone.
        const bool withTime = date && descriptor->second.type == ColumnType::Date && date->includeTime;
        next = QDateTime::currentDateTime().toString(withTime ? sheetDateTimeFormat() : sheetDateFormat());
    }
    try {
        // While editing, only the form's value and its text change, and the store is written later
        // by save(). The editor's text is read back from the value, so both hold the same form of
        // it.
        if (editMode) {
            UIValue& value = values.at(doneColumn);
            value.setUserEnteredValue(next);
            if (auto c = textControllers.find(doneColumn); c != textControllers.end())
                c->second->setText(value.getUserEnteredValue());
            rebuild();
            co_return;
        }
        std::shared_ptr<FrontStore> store = form_->fields().store;
        // Copied before the waits, so the value updated afterwards belongs to the column that was
        // written.
        const QString column = doneColumn;
        const RowEdit done = RowEdit::ofCell(form_->fields().sheet, rowKeyText(), doneColumn, next);
        co_await store->modifyDatas(done);
        if (!self) co_return;
        // Forced, because the row key is unchanged and the load would otherwise be skipped,
        // although computed columns may depend on the cell just written.
        co_await _loadVirtualValues(true);
        if (!self) co_return;
        UIValue& value = values.at(column);
        value.setUserEnteredValue(next);
        const QString editable = value.getUserEnteredValue();
        if (auto c = textControllers.find(column); c != textControllers.end()) c->second->setText(editable);
        // The baseline moves along, since this text is already stored and must not count as an
        // unsaved change.
        initialTexts.insert_or_assign(column, editable);
        rebuild();
    } catch (...) {
        if (self) showFailure(host_, UserError::getAndLogErrorMsg(std::current_exception()));
    }
}

QStringList MyCustomFormState::_virtualColumnsToLoad() const {
    // The form's own virtual columns come first, then those that only an action uses, without
    // duplicates. With A and B on the form and actions on B and C, the result is A, B, C.
    QStringList out = formVirtualColumns;
    for (const ActionDescriptor& action : actions)
        if (virtualColumns.contains(action.column) && !out.contains(action.column)) out.append(action.column);
    return out;
}

Task<void> MyCustomFormState::_loadVirtualValues(bool force) {
    QPointer<MyCustomFormState> self(this);
    const QStringList wanted = _virtualColumnsToLoad();
    if (isNewRow() || wanted.isEmpty()) co_return;
    // Values already loaded for this row key are kept unless the caller knows they are out of
    // date.
    if (!force && virtualValuesRowKey == form_->fields().rowKey) co_return;
    try {
        std::shared_ptr<FrontStore> store = form_->fields().store;
        const QString sheet = form_->fields().sheet;
        const QString key = rowKeyText();
        const ListDatas list = co_await store->loadListForSingleRow(sheet, key);  // key is a local
        if (!self) co_return;
        // Results are gathered in locals and moved into the members together at the end, so a
        // failure or a closed form never leaves half of them replaced.
        OrderedMap<QString, EvalValue> computed;
        OrderedMap<QString, QString> labels;
        std::shared_ptr<const SheetDatas> datas = store->getDatas(sheet);
        const std::optional<int> index = datas ? datas->getIndiceByPrimaryKey(key) : std::nullopt;
        // The sheet's evaluated values are preferred, as they keep their type. The index is
        // checked against the list's size because the values may cover fewer rows than the sheet
        // holds; then the list's line serves instead.
        if (index && *index < datas->virtualValues.size()) {
            const RowVirtualValues& row = datas->virtualValues[*index];
            for (const QString& code : wanted) {
                auto it = row.find(code);
                if (it != row.end()) computed.insert_or_assign(code, it->value);
            }
        } else if (!list.lines.isEmpty()) {
            // The list's line carries the computed texts too.
            for (const QString& code : wanted) {
                auto it = list.lines.first().values.find(code);
                if (it != list.lines.first().values.end())
                    computed.insert_or_assign(code, EvalValue::text(it->second.rawValue()));
            }
        }
        for (const QString& code : wanted) {
            // A listed column the sheet no longer defines has no value to show.
            auto defined = virtualColumns.find(code);
            if (defined == virtualColumns.end()) continue;
            const VirtualColumnDescriptor& column = defined->second;
            auto it = computed.find(code);
            // Only a reference holding a non-empty text has a row to look up; the others get no
            // label.
            if (column.type == ColumnType::Reference && it != computed.end() && it->second.isText() &&
                !it->second.toText().isEmpty()) {
                // This key names the referenced row and hides the outer one, which is the form's
                // own row and is stored in virtualValuesRowKey below.
                const QString key = it->second.toText();
                const QString label = co_await store->getReferenceLabel(column.reference, key);
                if (!self) co_return;
                labels.insert_or_assign(code, label);
            }
        }
        virtualValues = std::move(computed);
        virtualReferenceLabels = std::move(labels);
        // Set only after success, so when a first load fails the next unforced call tries again.
        virtualValuesRowKey = key;
        rebuild();
    } catch (...) {
        // Logged without a message to the user: the form remains usable with the values it had.
        UserError::getAndLogErrorMsg(std::current_exception());
    }
}

// Finds the value an action works on: a virtual column is evaluated afresh, a real one is read
// from its editor in edit mode or else from the held value. The action is taken by value, so it
// stays valid while the coroutine is suspended.
Task<QString> MyCustomFormState::_resolveActionRawValue(ActionDescriptor action) {
    const auto fields = form_->fields();
    if (virtualColumns.contains(action.column)) {
        // Evaluation needs a row key, which a new row does not have yet.
        if (isNewRow()) co_return QString();
        // Carries the texts now in the editors into the evaluation, so a computed value can
        // reflect edits not yet saved. Outside edit mode it stays empty.
        RowValues overrides;
        if (editMode) {
            for (const auto& [code, descriptor] : columns)
                if (auto c = textControllers.find(code); c != textControllers.end())
                    overrides.insert_or_assign(code, c->second->text());
        }
        // Copied out of the map, so that the evaluation does not depend on a map entry while it
        // waits.
        const VirtualColumnDescriptor column = virtualColumns.at(action.column);
        const QString key = rowKeyText();
        const QString value =
            co_await evaluateVirtualColumn(fields.parentContext, column, key, fields.sheet, fields.store, overrides);
        co_return value;
    }
    if (editMode)
        if (auto c = textControllers.find(action.column); c != textControllers.end()) co_return c->second->text();
    auto v = values.find(action.column);
    co_return v == values.end() ? QString() : v->second.rawValue();
}

// Gives the text to show without waiting, unlike _resolveActionRawValue(). A value left by
// _refreshActionStates() wins, then the loaded virtual value, the editor's text and the held
// value, in that order.
QString MyCustomFormState::_actionDisplayValue(const ActionDescriptor& action) const {
    // A computed text starting with "__ERROR__" is shown as empty, so "__ERROR__ x" never reaches
    // the user here. Editor texts and held values are returned unfiltered.
    auto clean = [](const QString& text) { return text.startsWith(QLatin1String("__ERROR__")) ? QString() : text; };
    if (auto it = actionValues.find(action.column); it != actionValues.end()) return clean(it->second);
    if (virtualColumns.contains(action.column)) {
        auto v = virtualValues.find(action.column);
        return v == virtualValues.end() ? QString() : clean(v->second.toText());
    }
    if (editMode)
        if (auto c = textControllers.find(action.column); c != textControllers.end()) return c->second->text();
    auto v = values.find(action.column);
    return v == values.end() ? QString() : v->second.rawValue();
}

Task<void> MyCustomFormState::_refreshActionStates() {
    QPointer<MyCustomFormState> self(this);
    if (isNewRow() || actions.isEmpty()) co_return;
    RowValues resolved;
    // Iterated as a copy, because resolving each action waits and the member list could change
    // under the loop.
    const QList<ActionDescriptor> list = actions;
    for (const ActionDescriptor& action : list) {
        const QString value = co_await _resolveActionRawValue(action);
        if (!self) co_return;
        // Keyed by column, so two actions on the same column share one entry.
        resolved.insert_or_assign(action.column, value);
    }
    // Replaced in one step once the whole list is resolved; until then the display keeps the
    // previous values.
    actionValues = std::move(resolved);
    actionValuesRowKey = form_->fields().rowKey;
    rebuild();
}

Task<void> MyCustomFormState::runAction(ActionDescriptor action) {
    QPointer<MyCustomFormState> self(this);
    if (isNewRow()) {
        const QString message = catalogueOf(host_).formMustSaveForActions();
        co_await _saveThenReopenForm(message);
        co_return;
    }
    // Resolved again at the moment of the launch instead of taken from actionValues, which may
    // predate the latest edits.
    const QString value = co_await _resolveActionRawValue(action);
    if (!self) co_return;
    // Real columns are searched before virtual ones; the label stays unset when neither defines
    // the action's column.
    std::optional<QString> label;
    if (auto c = columns.find(action.column); c != columns.end())
        label = c->second.label;
    else if (auto v = virtualColumns.find(action.column); v != virtualColumns.end())
        label = v->second.label;
    QPointer<QObject> context(host_);
    const std::optional<QString> message = co_await ActionLauncher::launch(action, label, context, value);
    // A returned message is shown as a failure; no message means there is nothing to report.
    if (self && message) showFailure(host_, *message);
}

// ---- saving -------------------------------------------------------------------------------------------

Task<void> MyCustomFormState::_refreshAllReferenceExists() {
    // Leaves three states per reference column in referenceExists: no entry for an empty value,
    // true for a key found in the target sheet, false otherwise. Each Reference column needs an
    // entry in values, as at() throws without one.
    std::shared_ptr<FrontStore> store = form_->fields().store;
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Reference) continue;
        const QString value = values.at(code).rawValue();
        if (value.isEmpty()) {
            referenceExists.erase(code);
            continue;
        }
        // A target sheet that is absent or cannot be read counts as not containing the key.
        bool exists = false;
        try {
            std::shared_ptr<const SheetDatas> datas = store->getDatas(descriptor.reference);
            exists = datas && datas->getIndiceByPrimaryKey(value).has_value();
        } catch (...) {
            exists = false;
        }
        referenceExists.insert_or_assign(code, exists);
    }
    co_return;
}

// Brings the reference flags up to date before the validators run. A form closed in the meantime
// counts as invalid, so callers stop, and they test their own pointer before showing a message.
Task<bool> MyCustomFormState::_validateForm() {
    QPointer<MyCustomFormState> self(this);
    co_await _refreshAllReferenceExists();
    if (!self) co_return false;
    // Conflicts recorded by _surfaceStoreConflict() belong to an earlier attempt and must not
    // carry over to the values being checked now.
    pairCompatible.clear();
    uniqueConflicts.clear();
    co_return formKey.validate();
}

RowValues MyCustomFormState::_collectFormValues() const {
    RowValues out;
    // The key goes in even when columns does not list it, and the loop then skips it. A column
    // without an entry in values is left out altogether, which differs from sending it as empty.
    if (auto key = values.find(primaryKey); key != values.end())
        out.insert_or_assign(primaryKey, key->second.rawValue());
    for (const auto& [code, descriptor] : columns) {
        if (code == primaryKey) continue;
        if (auto v = values.find(code); v != values.end()) out.insert_or_assign(code, v->second.rawValue());
    }
    return out;
}

// Picks the filled sequence columns to name to the store when writing. A new row lists each
// non-empty one; an existing row lists only those that differ from the initial text. With an
// initial "7", a collected "7" is skipped and "9" is listed.
QStringList MyCustomFormState::_autoSequenceColumns(const RowValues& collected) const {
    QStringList out;
    for (const auto& [code, sequence] : SequenceEngine::sequenceColumns(columns)) {
        auto v = collected.find(code);
        if (v == collected.end() || v->second.isEmpty()) continue;
        if (!isNewRow()) {
            auto initial = initialTexts.find(code);
            if (initial != initialTexts.end() && initial->second == v->second) continue;
        }
        out.append(code);
    }
    return out;
}

// Turns a store conflict into marks on the fields concerned. It returns true only for a pair or
// unique conflict on this form's sheet; other errors return false and leave the marks alone. The
// callers show the error message in both cases.
bool MyCustomFormState::_surfaceStoreConflict(std::exception_ptr error) {
    const QString sheet = form_->fields().sheet;
    try {
        // Rethrown so that the catch clauses can sort the error by its type.
        std::rethrow_exception(error);
    } catch (const StoreReferencePairConflictException& e) {
        if (e.sheetName != sheet) return false;
        // Both columns of the pair are marked, since changing either one may resolve the conflict.
        pairCompatible.insert_or_assign(e.column, false);
        pairCompatible.insert_or_assign(e.otherColumn, false);
    } catch (const StoreUniqueConflictException& e) {
        if (e.sheetName != sheet) return false;
        for (const QString& c : e.columns) uniqueConflicts.insert(c);
    } catch (...) {
        return false;
    }
    // Run again now that the marks are set, so the validators see them; _validateForm() would
    // clear them first.
    formKey.validate();
    return true;
}

// Returns true once it has closed the page, and the caller must then stop. A new row cannot have
// been deleted, so it passes straight through.
Task<bool> MyCustomFormState::_exitIfRowDeleted() {
    if (isNewRow()) co_return false;
    bool exists = true;
    try {
        std::shared_ptr<const SheetDatas> datas = form_->fields().store->getDatas(form_->fields().sheet);
        exists = datas && datas->getIndiceByPrimaryKey(rowKeyText()).has_value();
    } catch (...) {
        exists = true;  // an unloaded sheet is judged by the store's own write checks
    }
    if (exists) co_return false;
    showFailure(host_, catalogueOf(host_).formRecordDeleted());
    // The page closes without a result, as nothing was saved.
    pop(QVariant());
    co_return true;
}

// Runs in save() before the row is written. The first removal that throws ends the loop and lands
// in save()'s catch, so the row itself is not written.
Task<void> MyCustomFormState::_checkPendingSpotDeletions() {
    std::shared_ptr<FrontStore> store = form_->fields().store;
    // Each check waits: the form may change its pending edits, or close, meanwhile. The
    // deletions to check are taken first.
    QList<std::pair<QString, QString>> deletions;  // located sheet, row key
    for (const auto& [column, changes] : pendingSpots) {
        auto pin = picturePins.find(column);
        if (pin == picturePins.end()) continue;
        for (const SpotChange& change : changes) {
            // Only deletions count here, and ids beginning with "~" are passed over: a deleted
            // "42" is listed, a deleted "~1" is not.
            if (change.deleted && !change.id.startsWith(QLatin1Char('~')))
                deletions.append({pin->second.sheet, change.id});
        }
    }
    // Left empty, unlike the callback in deleteRow(), so these calls carry nothing that would open
    // an undo window.
    const std::function<void()> noUndoWindow;
    for (const auto& [sheet, key] : deletions) co_await store->removeData(sheet, key, true, false, noUndoWindow);
}

// Saves the location changes column by column under the given row key, so the row has to exist in
// the store first. With nothing pending it returns true at once; one failed column makes the
// result false but does not stop the others.
Task<bool> MyCustomFormState::_applyPendingSpots(QString mapRowKey) {
    QPointer<MyCustomFormState> self(this);
    // The loop runs over a copy, because saved columns are erased from pendingSpots on the way and
    // the form may change it during the waits.
    const OrderedMap<QString, QList<SpotChange>> copy = pendingSpots;
    bool allSaved = true;
    for (const auto& [column, changes] : copy) {
        auto pin = picturePins.find(column);
        if (pin == picturePins.end() || changes.isEmpty() || !locationSeams().saveSpots) continue;
        try {
            const PinColumn pinColumn = pin->second;
            // The progress object is kept per column between attempts, so a retry after a failure
            // is handed the same one. The local shared pointer below keeps it alive even if the
            // form closes during the save.
            std::shared_ptr<SpotSaveProgress>& kept = spotProgress[column];
            if (!kept) kept = std::make_shared<SpotSaveProgress>();
            const std::shared_ptr<SpotSaveProgress> progress = kept;
            co_await locationSeams().saveSpots(form_->fields().store, pinColumn, mapRowKey, changes, progress);
            if (self) {
                // Dropped only after success; a failed column keeps its changes and its progress
                // for the next save.
                pendingSpots.erase(column);
                spotProgress.erase(column);
            }
        } catch (const std::exception& e) {
            allSaved = false;
            if (self) showFailure(host_, QString::fromUtf8(e.what()));
        }
        if (!self) co_return false;
    }
    co_return allSaved;
}

// Turns the form for a new row into the form of the row just created, so that the next save()
// updates it instead of creating a second one. Used when the row was written but some location
// changes were not.
void MyCustomFormState::_stayOnCreatedRow(const QString& key) {
    form_->adoptCreatedRow(key);
    // The row as the store wrote it (the key, a sequence number it moved) becomes what the
    // fields hold and what unsaved changes are measured against.
    FrontStore& store = *form_->fields().store;
    const SheetRow* stored = nullptr;
    try {
        std::shared_ptr<const SheetDatas> datas = store.getDatas(form_->fields().sheet);
        stored = datas ? datas->getDataByPrimaryKey(key) : nullptr;
        for (const auto& [code, column] : columns) {
            std::optional<QString> raw;
            // The key comes from the argument, so it is set even when the stored row cannot be
            // found; other columns then keep what they hold.
            if (code == primaryKey) {
                raw = key;
            } else if (stored) {
                if (auto cell = stored->find(code); cell != stored->end()) raw = cell->second.rawValue();
            }
            if (!raw) continue;
            // An unchanged cell is left alone, editor included. If the form sent 4 and the store
            // wrote 5, the value and the editor's text both become 5.
            if (auto value = values.find(code); value != values.end() && value->second.rawValue() == *raw) continue;
            values.insert_or_assign(code, store.uiValue(*raw, &column));
            if (auto c = textControllers.find(code); c != textControllers.end())
                c->second->setText(values.at(code).getUserEnteredValue());
        }
    } catch (...) {
        // The sheet is not at hand: the key alone is enough to write the row next time.
        if (auto column = columns.find(primaryKey); column != columns.end())
            values.insert_or_assign(primaryKey, store.uiValue(key, &column->second));
    }
    // What the fields hold now is stored, so it becomes the baseline; the location changes still
    // waiting are tracked apart in pendingSpots.
    for (const auto& [code, value] : values) initialTexts.insert_or_assign(code, value.getUserEnteredValue());
    rebuild();
}

// Checks that the row still exists, validates, writes the row and then its location changes, and
// closes the page only when both writes succeed. The order matters, as each step relies on the one
// before.
Task<void> MyCustomFormState::save() {
    QPointer<MyCustomFormState> self(this);
    const AppLocalizations& l = catalogueOf(host_);
    if (co_await _exitIfRowDeleted()) co_return;
    if (!self) co_return;
    if (!co_await _validateForm()) {
        if (self) showFailure(host_, l.formSomeFieldsInvalid());
        co_return;
    }
    if (!self) co_return;
    // Has to come after validation and before _collectFormValues(), which reads the held values
    // and not the editors.
    formKey.save();
    const auto fields = form_->fields();
    std::shared_ptr<FrontStore> store = fields.store;
    try {
        const RowValues collected = _collectFormValues();
        const QStringList autoColumns = _autoSequenceColumns(collected);
        // Done before either write below, so a deletion that fails leaves the row as it was.
        co_await _checkPendingSpotDeletions();
        if (isNewRow()) {
            const RowEdit row = RowEdit::ofRow(fields.sheet, collected, files);
            const QString key = co_await store->createDatas(row, autoColumns, false);
            if (!self) co_return;
            // The location changes need the key that createDatas() has just returned.
            const bool spotsSaved = co_await _applyPendingSpots(key);
            if (!self) co_return;
            // Location changes that could not be saved keep the page open with them.
            if (!spotsSaved) {
                _stayOnCreatedRow(key);
                co_return;
            }
            // An opener that asked for the key gets it, for example to select the new row; the
            // others just get true.
            pop(fields.returnKey ? QVariant(key) : QVariant(true));
        } else {
            const RowEdit row = RowEdit::ofRow(fields.sheet, collected, files);
            co_await store->modifyDatas(row, autoColumns, false);
            if (!self) co_return;
            const QString key = rowKeyText();
            const bool spotsSaved = co_await _applyPendingSpots(key);
            // The row is already written here. If location changes failed, the page stays open
            // with them and another save retries.
            if (!self || !spotsSaved) co_return;
            pop(QVariant(true));
        }
    } catch (...) {
        if (!self) co_return;
        const std::exception_ptr error = std::current_exception();
        // Marks the fields first when the error is a conflict on this sheet; the message follows
        // for other errors too.
        _surfaceStoreConflict(error);
        showFailure(host_, UserError::getAndLogErrorMsg(error));
    }
}

// Asks, then creates the row and returns its key. The result is empty when the user cancels,
// validation or the store fails, the form closes, or location changes could not be saved, so a
// caller may go on only with a key.
Task<std::optional<QString>> MyCustomFormState::_confirmSaveAndCreate(QString message) {
    QPointer<MyCustomFormState> self(this);
    const AppLocalizations& l = catalogueOf(host_);
    // Built first: a braced temporary inside co_await is destroyed twice by this compiler.
    ConfirmRequest request{l.formSave(), message, l.formSave(), l.formCancel()};
    const bool confirmed = co_await confirm(host_, request);
    if (!self || !confirmed) co_return std::nullopt;
    if (!co_await _validateForm()) {
        if (self) showFailure(host_, l.formSomeFieldsInvalid());
        co_return std::nullopt;
    }
    if (!self) co_return std::nullopt;
    // As in save(), this must precede the collecting of values.
    formKey.save();
    const auto fields = form_->fields();
    std::shared_ptr<FrontStore> store = fields.store;
    try {
        const RowValues collected = _collectFormValues();
        const QStringList autoColumns = _autoSequenceColumns(collected);
        const RowEdit row = RowEdit::ofRow(fields.sheet, collected, files);
        const QString key = co_await store->createDatas(row, autoColumns, false);
        if (!self) co_return std::nullopt;
        const bool spotsSaved = co_await _applyPendingSpots(key);
        if (!self) co_return std::nullopt;
        // The page is not replaced while location changes wait in it.
        if (!spotsSaved) {
            _stayOnCreatedRow(key);
            co_return std::nullopt;
        }
        showSuccess(host_, l.formItemCreated());
        // The page is left open on purpose: _saveThenReopenForm() replaces it.
        co_return key;
    } catch (...) {
        if (!self) co_return std::nullopt;
        const std::exception_ptr error = std::current_exception();
        _surfaceStoreConflict(error);
        showFailure(host_, UserError::getAndLogErrorMsg(error));
        co_return std::nullopt;
    }
}

Task<void> MyCustomFormState::_saveThenReopenForm(QString message) {
    QPointer<MyCustomFormState> self(this);
    // Taken before the wait and guarded, because the page may be gone by the time the user has
    // answered.
    QPointer<RoutePage> page = routePageOf(host_);
    const std::optional<QString> key = co_await _confirmSaveAndCreate(message);
    if (!self || !key || !page) co_return;
    const auto fields = form_->fields();
    // The new page opens on the stored row, in edit mode and with that row as its context. It
    // takes no initial values, since the row now has its own in the store.
    auto* next = new FormRoute(FormRoute::Fields{fields.store, Context{fields.sheet, *key}, fields.sheet, *key, true,
                                                 fields.cancelRemove, std::nullopt, false});
    replaceRoute(page, next);
}

// Removes the row and closes the page without a result. With an undo controller the removal starts
// without a question; otherwise the user confirms first. A failure leaves the page open with a
// message.
Task<void> MyCustomFormState::deleteRow() {
    QPointer<MyCustomFormState> self(this);
    const AppLocalizations& l = catalogueOf(host_);
    const auto fields = form_->fields();
    QPointer<CancelRemoveController> cancelRemove = fields.cancelRemove;
    if (!cancelRemove) {
        // Without an undo window the removal is final: ask first.
        ConfirmRequest request{l.formDelete(), l.formDeleteNoUndo(), l.formDelete(), l.formCancel(), true};
        const bool confirmed = co_await confirm(host_, request);
        if (!self || !confirmed) co_return;
    }
    std::shared_ptr<FrontStore> store = fields.store;
    QPointer<QWidget> host = host_;
    try {
        std::function<void()> onCancelable;
        // Captures guarded pointers and not this state, because it may be called after the page
        // has closed. Without a controller it stays empty.
        if (cancelRemove)
            onCancelable = [cancelRemove, host] {
                if (cancelRemove) cancelRemove->show(host);
            };
        const QString key = rowKeyText();
        co_await store->removeData(fields.sheet, key, false, false, onCancelable);
        if (self) pop(QVariant());
    } catch (...) {
        if (self) showFailure(host_, UserError::getAndLogErrorMsg(std::current_exception()));
    }
}

// Compares what the fields hold with initialTexts, stopping at the first difference. Outside edit
// mode it is always false.
bool MyCustomFormState::hasUnsavedChanges() const {
    if (!editMode) return false;
    for (const auto& [column, list] : pendingSpots)
        if (!list.isEmpty()) return true;
    for (const auto& [code, value] : values) {
        auto descriptor = columns.find(code);
        // The key is skipped both by its descriptor's flag and by name below, so it never counts
        // as a change.
        if (descriptor != columns.end() && descriptor->second.primaryKey) continue;
        if (code == primaryKey) continue;
        const QString type = descriptor == columns.end() ? QString() : descriptor->second.type;
        std::optional<QString> current;
        if (type == ColumnType::Picture || type == ColumnType::Document) {
            auto field = fileFieldKeys.find(code);
            std::optional<CustomFileState> state;
            if (field != fileFieldKeys.end() && field->second) {
                if (auto* doc = qobject_cast<CustomFileFormField*>(field->second.data()))
                    state = doc->value();
                else if (auto* pic = qobject_cast<CustomImageFormField*>(field->second.data()))
                    state = pic->value();
            }
            if (state) {
                // A modified file is compared by its value if it has one. New bytes without a
                // value give "modified", a marker meant to differ from the baseline, and a cleared
                // file gives an empty text: with "a.png" as baseline, clearing it counts as a
                // change.
                if (state->modified)
                    current = state->value ? *state->value : (state->bytes ? QStringLiteral("modified") : QString());
                else
                    current = state->value.value_or(QString());
            }
        } else if (type == ColumnType::Reference || type == ColumnType::Annotation) {
            // These are compared by the held value and not through an editor's text.
            current = value.rawValue();
        } else if (type == ColumnType::String || type == ColumnType::Paragraph || type == ColumnType::Number ||
                   type == ColumnType::Date) {
            // Compared exactly, without trimming: with "12" as baseline, "12 " is already a
            // change.
            if (auto c = textControllers.find(code); c != textControllers.end()) current = c->second->text();
        } else {
            // A column of a type the form has no field for: nothing the user did can change it.
            continue;
        }
        auto initial = initialTexts.find(code);
        const QString base = initial == initialTexts.end() ? QString() : initial->second;
        // When no field or editor was found to read, the column counts as changed, which leads to
        // a question and not to a silent loss.
        if (!current || *current != base) return true;
    }
    return false;
}

// Returns true when the user chooses to discard. Both back() and FormRoute::mayLeave() rely on
// that meaning.
Task<bool> MyCustomFormState::_showUnsavedChangesDialog() {
    const AppLocalizations& l = catalogueOf(host_);
    ConfirmRequest request{l.formUnsavedChanges(), l.formUnsavedChangesText(), l.formDiscard(), l.formCancel(), true};
    const bool discard = co_await confirm(host_, request);
    co_return discard;
}

// Closes the page with the given result, after asking if changes would be lost. Refusing to
// discard leaves the page and its edits untouched.
Task<void> MyCustomFormState::back(QVariant result) {
    QPointer<MyCustomFormState> self(this);
    if (loaded && hasUnsavedChanges()) {
        const bool discard = co_await _showUnsavedChangesDialog();
        if (!self || !discard) co_return;
    }
    if (self) pop(result);
}

Task<void> MyCustomFormState::_navigateToView(int index) {
    QPointer<MyCustomFormState> self(this);
    if (isNewRow()) {
        const QString message = catalogueOf(host_).formMustSaveForView();
        co_await _saveThenReopenForm(message);
        co_return;
    }
    // The index selects an entry of forms, so one outside 0 to size - 1 is ignored.
    if (index < 0 || index >= forms.size()) co_return;
    const auto fields = form_->fields();
    // The held key is preferred, with the form's row key as fallback when values has no entry for
    // it.
    const QString key = values.contains(primaryKey) ? values.at(primaryKey).rawValue() : rowKeyText();
    // The views' list page is registered by the views at start-up: forms sit below them.
    ViewListPageArgs args{fields.store, forms[index].label, fields.sheet, index, Context{fields.sheet, key}};
    QWidget* shown = makeViewListPage(std::move(args));
    auto* page = qobject_cast<RoutePage*>(shown);
    // The navigator takes a RoutePage, so a plain widget is wrapped in one that copies its title.
    // Adding it to the layout makes the wrapper its parent and so its owner.
    if (!page) {
        page = new RoutePage;
        page->setWindowTitle(shown->windowTitle());
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(shown);
    }
    co_await pushRoute(host_, page);
}

}  // namespace gridlark
