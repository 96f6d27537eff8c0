// The form's reference fields: the chosen row's label, the search for another, and the pairs
// of references whose choices depend on each other.
#include "forms/form.h"

#include "forms/form_parts.h"
#include "forms/forms_support.h"
#include "forms/reference_dialog.h"
#include "forms/reference_text.h"
#include "l10n/app_localizations.h"
#include "store/front/front_store.h"

#include <QToolButton>

namespace gridlark {

// ---- references -------------------------------------------------------------------------------------

QWidget* MyCustomFormState::referenceField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    // The plain frame below settles its search and clear buttons from this value once; the seam
    // branch works it out again in argsNow at each refresh.
    const bool editable = editMode && !fixedColumns.contains(column);
    TextController* controller = getTextController(column);
    controller->setText(referenceLabels.contains(column) ? referenceLabels.at(column) : QString());
    const QString target = descriptor.reference;
    const bool mandatory = descriptor.mandatory;
    // Reads the value at the time of the call, so one closure stays right after later selections.
    // The first objection wins: required, missing row, incompatible pair, then uniqueness. An
    // empty optional reference goes straight to the uniqueness check.
    auto validator = [this, column, mandatory]() -> std::optional<QString> {
        const AppLocalizations& l = catalogueOf(host_);
        const QString value = values.at(column).rawValue();
        if (mandatory && value.isEmpty()) return l.formFieldRequired();
        if (!value.isEmpty()) {
            // A column without an entry here or in pairCompatible raises no objection; only a
            // stored false does.
            if (auto it = referenceExists.find(column); it != referenceExists.end() && !it->second)
                return l.formReferencedItemMissing();
            if (auto it = pairCompatible.find(column); it != pairCompatible.end() && !it->second)
                return l.formIncompatibleSelection();
        }
        return _uniqueError(column);
    };
    if (pinnedTargets.contains(target) && locationSeams().annotationReferenceField) {
        struct Built {
            QPointer<QWidget> widget;
            QString signature;
            bool ownChange = false;
        };
        // Shared by the callbacks and the refresher, which outlive this call. The QPointer turns
        // null when the widget is destroyed.
        auto built = std::make_shared<Built>();
        // Collects the arguments from the form's present state, both to build the field and to
        // compare signatures later. The callbacks are added only in make, so signatureOf must not
        // depend on them, or every refresh would look like a change.
        auto argsNow = [this, column, target, descriptor] {
            AnnotationReferenceFieldArgs args;
            args.store = form_->fields().store;
            args.sheet = form_->fields().sheet;
            args.column = column;
            args.targetSheet = target;
            args.label = descriptor.label;
            args.key = values.at(column).rawValue();
            args.keyLabel = referenceLabels.contains(column) ? referenceLabels.at(column) : QString();
            args.editable = editMode && !fixedColumns.contains(column);
            args.context = form_->fields().parentContext;
            args.refreshCount = refreshCount;
            args.rowKey = form_->fields().rowKey;
            return args;
        };
        auto make = [this, column, built, argsNow, validator]() -> QWidget* {
            AnnotationReferenceFieldArgs args = argsNow();
            args.siblingValues = [this, column] { return _siblingReferenceValues(column); };
            args.pickGuard = [this, column]() -> Task<bool> { return _pairDriversChosen(column); };
            // The field shows its own choice at once: only changes made elsewhere build it anew.
            args.onSelected = [this, column, built](QString key, QString label) {
                // The flag is up only while applySelection runs, so a refresh that happens inside
                // it adopts the new signature instead of replacing the widget the user is working
                // in.
                built->ownChange = true;
                applySelection(column, key, label);
                built->ownChange = false;
            };
            args.onCleared = [this, column, built] {
                built->ownChange = true;
                clearReference(column);
                built->ownChange = false;
            };
            built->signature = signatureOf(args);
            QWidget* field = locationSeams().annotationReferenceField(args, fieldsHolder_);
            // The seam may return any widget, but only a FormFieldFrame can carry the validator.
            // Assigning by column makes a newly built frame take the place of the former one in
            // both maps.
            if (auto* frame = qobject_cast<FormFieldFrame*>(field)) {
                frame->validator = validator;
                fieldFrames_.insert_or_assign(column, frame);
                referenceFieldKeys.insert_or_assign(column, frame);
            }
            built->widget = field;
            return field;
        };
        QWidget* field = make();
        if (auto* frame = qobject_cast<FormFieldFrame*>(field)) formKey.add(frame);
        // Does nothing when the widget is gone or the signature is unchanged. A changed signature
        // is merely recorded during the field's own change; otherwise the field is built again and
        // swapped in.
        refreshers_.insert_or_assign(column, [this, column, built, make, argsNow] {
            if (!built->widget) return;
            const QString now = signatureOf(argsNow());
            if (now == built->signature) return;
            if (built->ownChange) {
                built->signature = now;
                return;
            }
            // Must be taken before make, which overwrites built->widget; afterwards the old and
            // the fresh pointer would be the same widget.
            QPointer<QWidget> old = built->widget;
            QWidget* fresh = make();
            replaceField(column, old, fresh);
        });
        return field;
    }
    auto* frame = new FormFieldFrame(descriptor.label, editable, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    QPointer<MyCustomFormState> self(this);
    auto* text = new ReferenceText(
        referenceLabels.contains(column) ? std::optional<QString>(referenceLabels.at(column)) : std::nullopt,
        values.at(column).rawValue(), target, form_->fields().store,
        [self, column, target] {
            if (!self) return;
            // The coroutine lambda captures nothing and takes its data as parameters by value:
            // those are copied into the coroutine frame, while captures would die with the
            // temporary closure at the first suspension.
            spawn([](QPointer<MyCustomFormState> self, QString column, QString target) -> Task<void> {
                if (!self) co_return;
                const QString key = self->values.at(column).rawValue();
                if (key.isEmpty()) co_return;
                std::shared_ptr<FrontStore> store = self->form_->fields().store;
                const QString label = co_await store->getReferenceLabel(target, key);
                // The form can be destroyed while the label loads, so self is tested again after
                // the wait. The local shared_ptr keeps the store alive meanwhile.
                if (!self) co_return;
                self->referenceLabels.insert_or_assign(column, label);
                self->rebuild();
            }(self, column, target));
        },
        _cancelRemove, frame);
    text->setObjectName(QStringLiteral("reference_") + column);
    frame->setContent(text);
    if (editable) {
        const AppLocalizations& l = catalogueOf(host_);
        QToolButton* search = frame->addButton(QStringLiteral("search_") + column, l.formSearch(),
                                               materialIcon(QStringLiteral("search")));
        connect(search, &QToolButton::clicked, this, [this, column] { spawn(searchReference(column)); });
        QToolButton* clear =
            frame->addButton(QStringLiteral("clear_") + column, l.formClear(), materialIcon(QStringLiteral("clear")));
        connect(clear, &QToolButton::clicked, this, [this, column] { clearReference(column); });
    }
    // Updates the text in place. A label not yet known is passed as nullopt and a known empty one
    // as an empty string, so the two stay distinct.
    refreshers_.insert_or_assign(column, [this, column, text = QPointer<ReferenceText>(text)] {
        if (!text) return;
        text->setReference(
            referenceLabels.contains(column) ? std::optional<QString>(referenceLabels.at(column)) : std::nullopt,
            values.at(column).rawValue());
    });
    frame->validator = validator;
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    referenceFieldKeys.insert_or_assign(column, frame);
    return frame;
}

Task<void> MyCustomFormState::searchReference(QString column) {
    QPointer<MyCustomFormState> self(this);
    // Ends quietly on false, because _pairDriversChosen has already shown the message.
    if (!co_await _pairDriversChosen(column)) co_return;
    if (!self) co_return;
    // Taken once, so the dialog, the seeds and the context of a new row all work from the same
    // sibling values.
    const RowValues siblings = _siblingReferenceValues(column);
    const QString target = columns.at(column).reference;
    const auto fields = form_->fields();
    ReferenceSuggestionField::Fields dialogFields;
    dialogFields.store = fields.store;
    dialogFields.targetSheet = target;
    // An existing row that is picked arrives through this callback; the code after the dialog
    // handles only the request to create one.
    dialogFields.onSelected = [self, column](FormSuggestionItem item) {
        if (self) self->applySelection(column, item.id, item.label);
    };
    dialogFields.sourceSheet = fields.sheet;
    dialogFields.sourceColumn = column;
    dialogFields.rowValues = siblings;
    dialogFields.rowKey = fields.rowKey;
    dialogFields.parentContext = fields.parentContext;
    const QVariant answer = co_await ReferenceDialog::show(dialogFields, host_);  // arguments are locals
    if (!self || answer.toString() != ReferenceDialog::kCreate) co_return;
    std::shared_ptr<FrontStore> store = fields.store;
    RowValues seeds;
    std::optional<Context> context;
    try {
        seeds = co_await store->seedValuesForNewReference(fields.sheet, column, siblings, fields.parentContext);
        context = co_await store->contextForNewReference(fields.sheet, column, siblings, fields.parentContext);
    } catch (...) {
        // Both are dropped together: if the seeds load but the context fails, the page still
        // opens, with no seeds and a default context.
        seeds.clear();
        context.reset();
    }
    if (!self) co_return;
    auto* page = new FormRoute(
        FormRoute::Fields{store, context.value_or(Context{}), target, std::nullopt, true, nullptr, seeds, true});
    const QVariant result = co_await pushRoute(self->host_, page);
    if (!self) co_return;
    // Only a string result counts as the new row's key. Any other result, such as an invalid
    // QVariant, gives an empty key and leaves the selection as it was.
    const QString key = result.typeId() == QMetaType::QString ? result.toString() : QString();
    if (key.isEmpty()) co_return;
    const QString label = co_await store->getReferenceLabel(target, key);
    if (!self) co_return;
    self->applySelection(column, key, label);
}

Task<bool> MyCustomFormState::_pairDriversChosen(QString column) {
    // A column with no entry has no drivers and may be picked at once. Otherwise the first empty
    // driver stops the search: with drivers A and B, A filled and B empty, the message names B and
    // the result is false.
    auto it = pairDrivers.find(column);
    if (it == pairDrivers.end()) co_return true;
    for (const QString& driver : it->second) {
        auto v = values.find(driver);
        if (v == values.end() || v->second.rawValue().isEmpty()) {
            showFailure(host_, catalogueOf(host_).formSelectDriverFirst(columnLabel(columns, driver)));
            co_return false;
        }
    }
    co_return true;
}

RowValues MyCustomFormState::_siblingReferenceValues(const QString& column) const {
    RowValues result;
    const QStringList dependents = pairDependents.contains(column) ? pairDependents.at(column) : QStringList();
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Reference || code == column) continue;
        // Values that depend on this column must not narrow its own choices, unless they are
        // fixed. If the column drives D and E and E is fixed, D is left out and E is kept.
        if (dependents.contains(code) && !fixedColumns.contains(code)) continue;
        auto v = values.find(code);
        // Empty references are omitted, so the result holds only chosen ones.
        if (v != values.end() && !v->second.rawValue().isEmpty()) result.insert_or_assign(code, v->second.rawValue());
    }
    return result;
}

void MyCustomFormState::applySelection(const QString& column, const QString& id, const QString& label) {
    getTextController(column)->setText(label);
    // Read before the overwrite to detect a real change. Picking "7" over "7" only renews the
    // label; "8" over "7" also clears dependent locations and starts the pair check.
    const QString old = values.at(column).rawValue();
    values.at(column).setUserEnteredValue(id);
    if (old != id) {
        _clearDependentLocations(column);
        // Started after the new id is stored, since _clearPairDependents collects the references
        // from values.
        spawn(_clearPairDependents(column));
    }
    referenceLabels.insert_or_assign(column, label);
    rebuild();
}

void MyCustomFormState::clearReference(const QString& column) {
    getTextController(column)->setText(QString());
    const QString old = values.at(column).rawValue();
    values.at(column).setUserEnteredValue(QString());
    _clearDependentLocations(column);
    if (!old.isEmpty()) spawn(_clearPairDependents(column));
    // Stores an empty label rather than removing the entry, so the refresher passes a known empty
    // label and not nullopt.
    referenceLabels.insert_or_assign(column, QString());
    rebuild();
}

Task<void> MyCustomFormState::_clearPairDependents(QString column) {
    // The column is a by-value parameter because this coroutine can outlive the caller's string.
    QPointer<MyCustomFormState> self(this);
    RowValues references;
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Reference) continue;
        auto v = values.find(code);
        // Unlike _siblingReferenceValues, this keeps empty references, so the store receives an
        // entry for each reference column.
        references.insert_or_assign(code, v == values.end() ? QString() : v->second.rawValue());
    }
    QSet<QString> locked(fixedColumns.begin(), fixedColumns.end());
    std::shared_ptr<FrontStore> store = form_->fields().store;
    QStringList cleared;
    try {
        const QString sheet = form_->fields().sheet;
        // The arguments are locals in the coroutine frame, so they stay valid through the wait
        // even if the form is destroyed.
        const ColumnLinks drivers = pairDrivers;
        cleared = co_await store->referencePairDependentsToClear(sheet, column, references, drivers, locked);
    } catch (...) {
        // When the store fails, the dependents keep their values.
        co_return;
    }
    if (!self || cleared.isEmpty()) co_return;
    // Text, value, label and dependent locations are emptied together so that they agree. No
    // further pair check starts from here, so longer chains are cleared only as far as the
    // returned list goes.
    for (const QString& code : cleared) {
        if (auto c = textControllers.find(code); c != textControllers.end()) c->second->setText(QString());
        if (auto v = values.find(code); v != values.end()) v.value().setUserEnteredValue(QString());
        referenceLabels.insert_or_assign(code, QString());
        _clearDependentLocations(code);
    }
    rebuild();
}

void MyCustomFormState::_clearDependentLocations(const QString& column) {
    // Empties the location columns whose annotationRef names this column, as a location belongs to
    // the reference it was chosen on. It does not refresh the form; the callers rebuild
    // afterwards.
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Annotation) continue;
        const auto* annotation = descriptor.typeDescriptorAs<AnnotationDescriptor>();
        if (annotation && annotation->annotationRef == column) {
            if (auto v = values.find(code); v != values.end()) v.value().setUserEnteredValue(QString());
        }
    }
}

Task<void> MyCustomFormState::reloadReferenceLabels() {
    QPointer<MyCustomFormState> self(this);
    std::shared_ptr<FrontStore> store = form_->fields().store;
    // The loop suspends at each label, so it walks a copy: the member could change or vanish with
    // the form during a wait.
    const PersistentColumnMap cols = columns;
    for (const auto& [code, descriptor] : cols) {
        if (descriptor.type != ColumnType::Reference) continue;
        const QString value = values.at(code).rawValue();
        if (value.isEmpty()) continue;
        const QString label = co_await store->getReferenceLabel(descriptor.reference, value);
        if (!self) co_return;
        referenceLabels.insert_or_assign(code, label);
    }
    // One rebuild after the last label serves them all.
    rebuild();
}

}  // namespace gridlark
