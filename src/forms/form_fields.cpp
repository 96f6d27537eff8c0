// The form's fields: editors bound to their text controllers, the focus that remembers the
// caret, and the field of each column type.
#include "forms/form.h"

#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "forms/form_parts.h"
#include "forms/forms_support.h"
#include "forms/linkified_text.h"
#include "forms/reference_dialog.h"
#include "l10n/app_localizations.h"
#include "platform/locale_format.h"
#include "store/front/front_store.h"
#include "store/engines/sequence_engine.h"
#include "forms/view_image_widget.h"
#include "store/front/virtual_column_evaluation.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextCursor>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// The selection of a line edit or a text edit: its base (anchor) and extent (caret).
std::pair<int, int> selectionOf(QWidget* editor) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        const int caret = line->cursorPosition();
        if (!line->hasSelectedText()) return {caret, caret};
        // QLineEdit reports only the two ends of a selection and the caret. The anchor is the end
        // where the caret is not: with 2 to 5 selected and the caret at 2, the result is base 5,
        // extent 2.
        return {caret == line->selectionStart() ? line->selectionEnd() : line->selectionStart(), caret};
    }
    if (auto* text = qobject_cast<QPlainTextEdit*>(editor)) {
        const QTextCursor cursor = text->textCursor();
        return {cursor.anchor(), cursor.position()};
    }
    // Any other kind of editor reports the same offsets as a caret that was not placed.
    return {-1, -1};
}

// Editors bound to a text controller both ways: typing writes the text and the selection into
// the controller; a text set on the controller from outside replaces the editor's text.
QLineEdit* boundLineEdit(TextController* controller, QWidget* parent) {
    auto* edit = new QLineEdit(controller->text(), parent);
    // Done before the signals are connected, so building an editor does not write back to the
    // controller. Offsets are cut to the text's length. QLineEdit takes a start and a signed
    // length: base 5 and extent 2 become setSelection(5, -3), which leaves the caret at 2. A base
    // of -1 leaves the new editor's own caret alone.
    if (controller->baseOffset() >= 0) {
        const int size = int(controller->text().size());
        const int base = qMin(controller->baseOffset(), size);
        edit->setSelection(base, qBound(0, controller->extentOffset(), size) - base);
    }
    // One flag shared by the handlers below, since each lambda holds a copy of the pointer. It is
    // up while a text from the controller is being written into the editor.
    auto syncing = std::make_shared<bool>(false);
    auto record = [edit, controller, syncing] {
        if (*syncing) return;
        const auto [base, extent] = selectionOf(edit);
        controller->setSelection(base, extent);
    };
    QObject::connect(edit, &QLineEdit::textChanged, controller, [controller, syncing, record](const QString& text) {
        if (*syncing) return;
        // setText resets the controller's caret to -1, so the selection has to be recorded after
        // it. The changed signal it emits comes back to this editor, finds the same text there and
        // stops.
        controller->setText(text);
        record();
    });
    // The controller is the context object, so these connections end with it as well as with the
    // editor. A controller outlives many editors, and each new one is connected afresh.
    QObject::connect(edit, &QLineEdit::cursorPositionChanged, controller, record);
    QObject::connect(edit, &QLineEdit::selectionChanged, controller, record);
    QObject::connect(controller, &TextController::changed, edit, [edit, syncing](const QString& text) {
        if (edit->text() == text) return;
        *syncing = true;
        // Changing the text moves the caret and fires the signals above. With the flag up they
        // record nothing, so the caret stays at -1 in the controller and the next focus gain puts
        // it at the end.
        edit->setText(text);
        *syncing = false;
    });
    return edit;
}

QPlainTextEdit* boundTextEdit(TextController* controller, int lines, QWidget* parent) {
    auto* edit = new QPlainTextEdit(controller->text(), parent);
    const int lineHeight = edit->fontMetrics().lineSpacing();
    // A line count below one still gives one line. With a line spacing of 16, three lines give 3 *
    // 16 + 14 = 62 pixels.
    edit->setFixedHeight(lineHeight * qMax(1, lines) + 14);
    // Tab moves on to the next field instead of typing a tab character into the text.
    edit->setTabChangesFocus(true);
    if (controller->baseOffset() >= 0) {
        const int size = int(controller->text().size());
        QTextCursor cursor = edit->textCursor();
        // The first call sets the anchor and the second drags the caret away from it, so a
        // selection made backwards is restored backwards.
        cursor.setPosition(qMin(controller->baseOffset(), size));
        cursor.setPosition(qBound(0, controller->extentOffset(), size), QTextCursor::KeepAnchor);
        edit->setTextCursor(cursor);
    }
    auto syncing = std::make_shared<bool>(false);
    auto record = [edit, controller, syncing] {
        if (*syncing) return;
        const auto [base, extent] = selectionOf(edit);
        controller->setSelection(base, extent);
    };
    QObject::connect(edit, &QPlainTextEdit::textChanged, controller, [edit, controller, syncing, record] {
        if (*syncing) return;
        // This signal carries no text, so it is read from the editor. As in the line edit, the
        // selection is recorded after setText because that call resets it.
        controller->setText(edit->toPlainText());
        record();
    });
    QObject::connect(edit, &QPlainTextEdit::cursorPositionChanged, controller, record);
    QObject::connect(edit, &QPlainTextEdit::selectionChanged, controller, record);
    QObject::connect(controller, &TextController::changed, edit, [edit, syncing](const QString& text) {
        if (edit->toPlainText() == text) return;
        *syncing = true;
        // setPlainText also moves the cursor; the flag keeps that move out of the controller.
        edit->setPlainText(text);
        *syncing = false;
    });
    return edit;
}

// Puts the caret of a line edit or a text edit at one offset (nothing selected), or restores a
// selection.
void placeSelection(QWidget* editor, int base, int extent) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // A collapsed selection goes through setCursorPosition, which also drops a selection the
        // editor has, such as the select-all of a Tab.
        if (base == extent)
            line->setCursorPosition(base);
        else
            line->setSelection(base, extent - base);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(editor)) {
        // textCursor returns a copy, so nothing changes in the editor until setTextCursor hands it
        // back.
        QTextCursor cursor = text->textCursor();
        cursor.setPosition(base);
        cursor.setPosition(extent, QTextCursor::KeepAnchor);
        text->setTextCursor(cursor);
    }
}

}  // namespace

// Condenses the arguments an annotation field was built from into one string; two equal strings
// mean the existing widget can stay. A missing optional is written as a marker character and not
// as an empty string, so a field with no reference column differs from one whose reference is
// empty. The separator keeps neighbouring parts apart: "a" and "bc" do not read like "ab" and "c".
// The refresh count is part of it, so raising that count forces a new field.
QString signatureOf(const AnnotationFieldArgs& args) {
    return QStringList{QString::number(args.editable),
                       args.referenceKey.value_or(QStringLiteral("\x01")),
                       args.referenceLabel.value_or(QStringLiteral("\x01")),
                       QString::number(args.refreshCount),
                       args.rowKey.value_or(QStringLiteral("\x01")),
                       args.initialValue}
        .join(QChar(0x1F));
}

// The same comparison for a field that sits on a reference. Here an absent error text and an empty
// one count as equal, unlike the row key, where absence has its own marker.
QString signatureOf(const AnnotationReferenceFieldArgs& args) {
    return QStringList{QString::number(args.editable),
                       args.key,
                       args.keyLabel,
                       QString::number(args.refreshCount),
                       args.rowKey.value_or(QStringLiteral("\x01")),
                       args.errorText.value_or(QString())}
        .join(QChar(0x1F));
}

// ---- FocusNode -------------------------------------------------------------------------------------

void FocusNode::attach(QWidget* editor) {
    // The node watches one editor at a time. The guarded pointer is null if the previous editor
    // has already been destroyed.
    if (editor_) editor_->removeEventFilter(this);
    editor_ = editor;
    if (editor) editor->installEventFilter(this);
}

bool FocusNode::eventFilter(QObject* watched, QEvent* event) {
    // Events other than the focus gain of the current editor go through untouched.
    if (watched != editor_.data() || event->type() != QEvent::FocusIn) return QObject::eventFilter(watched, event);
    TextController* controller = controller_ ? controller_() : nullptr;
    // Without a controller there is no caret to restore; returning false lets the editor handle
    // the focus in its usual way.
    if (!controller) return false;
    // Read before the editor sees the event. Its select-all on Tab fires the selection signals,
    // which overwrite the controller's offsets with the whole text.
    const int base = controller->baseOffset();
    const int extent = controller->extentOffset();
    // The editor takes the focus first (a line edit selects everything on Tab); then the caret
    // is placed by the rule, from the selection the controller held before.
    static_cast<QObject*>(watched)->event(event);
    // Handling the focus can run other code that destroys the editor. From here on the event
    // counts as handled, because it was already delivered above and must not arrive a second time.
    if (!editor_) return true;
    const int size = int(controller->text().size());
    lastPlacements.clear();
    auto place = [this](int offset) {
        placeSelection(editor_, offset, offset);
        lastPlacements.append(offset);
    };
    if (base < 0) {
        place(size);
    } else if (size > 0 && base >= size) {
        // For "hello" with the caret at 5 the placements are 4 and then 5. An empty text does not
        // come here, as size - 1 would be -1.
        place(size - 1);
        place(size);
    } else {
        // Restores a selection as well as a caret: base 1 and extent 3 select the second and third
        // characters again. The offsets are limited in case the text is now shorter. This branch
        // adds nothing to lastPlacements.
        placeSelection(editor_, qMin(base, size), qBound(0, extent, size));
    }
    // What the editor shows now, also when no placement changed it (an empty text).
    const auto [shownBase, shownExtent] = selectionOf(editor_);
    // An empty text may give no caret signal at all, so without this the controller could keep -1
    // after its editor has had the focus.
    controller->setSelection(shownBase, shownExtent);
    return true;
}

// ---- fields --------------------------------------------------------------------------------------------

void MyCustomFormState::rebuildFields() {
    // The three collections refer to widgets of the page about to be replaced, so they are emptied
    // before new fields register themselves. The text controllers and focus nodes are kept, which
    // is how typed text and caret positions carry over to the new editors.
    formKey.clear();
    fieldFrames_.clear();
    refreshers_.clear();
    // Made inside the page first, so that the fields find the window's language.
    auto* holder = new QWidget(scroll_);
    holder->setObjectName(QStringLiteral("formFields"));
    // Set before the loop because the field builders use it as the parent of what they create.
    fieldsHolder_ = holder;
    holder->setAutoFillBackground(true);
    QPalette white = holder->palette();
    white.setColor(QPalette::Window, Qt::white);
    holder->setPalette(white);
    fieldsLayout_ = new QVBoxLayout(holder);
    fieldsLayout_->setContentsMargins(16, 8, 16, 16);
    fieldsLayout_->setSpacing(6);
    for (int i = 0; i < int(columns.size()); ++i) {
        // Columns without a field, such as the primary key, give null and take no place in the
        // layout.
        if (QWidget* field = _compEdit(i)) fieldsLayout_->addWidget(field);
    }
    // The old panel belongs to the old holder, which the scroll area deletes in setWidget.
    // Forgetting it here keeps rebuildVirtualPanel from touching a destroyed widget.
    virtualPanel_ = nullptr;
    // Keeps the fields at the top. It has to be in place before the virtual panel is built, since
    // the panel is inserted just before the last item.
    fieldsLayout_->addStretch(1);
    fieldsHolder_ = holder;
    scroll_->setWidget(holder);
    rebuildVirtualPanel();
}

// Returns the column's controller, creating it on first use. Only then is the text taken from the
// row: what the user entered in edit mode, the formatted text otherwise. A controller already in
// the map is returned with its current text, even if the value or the mode has changed since. A
// column missing from the row starts empty.
TextController* MyCustomFormState::getTextController(const QString& column) {
    auto it = textControllers.find(column);
    if (it != textControllers.end()) return it->second;
    QString text;
    if (auto v = values.find(column); v != values.end())
        text = editMode ? v->second.getUserEnteredValue() : v->second.getFormattedValue().text;
    auto* controller = new TextController(text, this);
    connect(controller, &TextController::changed, this, [this] { _scheduleFieldRefresh(); });
    textControllers.insert_or_assign(column, controller);
    return controller;
}

FocusNode* MyCustomFormState::_fieldFocusNode(const QString& column) {
    auto it = focusNodes.find(column);
    if (it != focusNodes.end()) return it->second;
    // The controller is looked up at each focus gain and not captured, so the node follows
    // whatever controller the map holds by then.
    auto* node = new FocusNode(
        [this, column]() -> TextController* {
            auto c = textControllers.find(column);
            return c == textControllers.end() ? nullptr : c->second;
        },
        this);
    focusNodes.insert_or_assign(column, node);
    return node;
}

void MyCustomFormState::_scheduleFieldRefresh() {
    // Only action buttons and the done state depend on the text being typed; a form with neither
    // has nothing to refresh.
    if (actions.isEmpty() && doneColumn.isEmpty()) return;
    // Starting a running QTimer restarts its interval, so quick typing keeps pushing the refresh
    // back.
    fieldRefreshTimer->start();
}

// The validators ask this last, after their own rules. It compares no values itself: the message
// stays for as long as the column is in the conflict set.
std::optional<QString> MyCustomFormState::_uniqueError(const QString& column) const {
    if (uniqueConflicts.contains(column)) return catalogueOf(host_).formAlreadyUsedUnique();
    return std::nullopt;
}

// Picks the widget for the column at a position, which must be within the map, as iterators are
// advanced without a bounds check. Text, number and date columns have separate read-only and
// editable widgets; reference, annotation and file columns use one builder for both modes. The
// primary key and unrecognised types give null.
QWidget* MyCustomFormState::_compEdit(int position) {
    auto it = columns.begin();
    std::advance(it, position);
    const QString code = it->first;
    const PersistentColumnDescriptor& descriptor = it->second;
    if (code == primaryKey) return nullptr;
    const QString& type = descriptor.type;
    if (type == ColumnType::String) {
        // A text column with a sequence descriptor is not typed into: in edit mode its number is
        // proposed or cleared by buttons.
        if (const auto* sequence = descriptor.typeDescriptorAs<SequenceDescriptor>()) {
            if (editMode) return sequenceField(code, descriptor, *sequence);
            return readOnlyField(code, descriptor, true);
        }
        return editMode ? textField(code, descriptor) : readOnlyField(code, descriptor, true);
    }
    if (type == ColumnType::Paragraph)
        return editMode ? textField(code, descriptor) : readOnlyField(code, descriptor, true);
    if (type == ColumnType::Number || type == ColumnType::Date)
        return editMode ? textField(code, descriptor) : readOnlyField(code, descriptor, false);
    if (type == ColumnType::Reference) return referenceField(code, descriptor);
    if (type == ColumnType::Annotation) return annotationField(code, descriptor);
    if (type == ColumnType::Picture || type == ColumnType::Document) return fileField(code, descriptor);
    return nullptr;
}

// Shows the formatted value without an editor. The frame gets no validator and is not added to the
// form key, so validating and saving pass it by, but it is still found through the frame map.
QWidget* MyCustomFormState::readOnlyField(const QString& column, const PersistentColumnDescriptor& descriptor,
                                          bool linkify) {
    auto* frame = new FormFieldFrame(descriptor.label, false, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    QString text;
    if (auto v = values.find(column); v != values.end()) text = v->second.getFormattedValue().text;
    QWidget* content;
    if (linkify && LinkifiedText::hasLink(text)) {
        content = new LinkifiedText(text, frame);
    } else {
        auto* label = new QLabel(text, frame);
        // Without this QLabel may take a value that looks like markup for rich text and show it
        // formatted instead of as written.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        if (descriptor.type == ColumnType::Number) label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        content = label;
    }
    content->setObjectName(QStringLiteral("readOnly_") + column);
    content->setMinimumHeight(24);
    // A word longer than the line (an address, a code) runs past the field's edge rather than
    // widening the form past the window, which took every field's right end out of sight.
    content->setMinimumWidth(1);
    frame->setContent(content);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

// Builds the editor of a text, paragraph, number or date column. The text lives in the controller;
// the row's value is updated from it by the validator, so code that reads the row after typing has
// to validate first or read the controller.
QWidget* MyCustomFormState::textField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    const AppLocalizations& l = catalogueOf(host_);
    auto* frame = new FormFieldFrame(descriptor.label, true, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    TextController* controller = getTextController(column);
    QWidget* editor;
    const QString& type = descriptor.type;
    if (type == ColumnType::Paragraph) {
        const auto* paragraph = descriptor.typeDescriptorAs<ParagraphDescriptor>();
        // Three lines are the default when the column has no paragraph descriptor.
        editor = boundTextEdit(controller, paragraph ? paragraph->linesCount : 3, frame);
    } else {
        auto* line = boundLineEdit(controller, frame);
        if (type == ColumnType::Date) {
            const auto* date = descriptor.typeDescriptorAs<DateSpecificDescriptor>();
            // Shows the expected date pattern while the field is empty; it is also the pattern the
            // date picker writes.
            line->setPlaceholderText(getDateFormatWithDefaultFromUser(date));
        }
        editor = line;
    }
    editor->setObjectName(QStringLiteral("edit_") + column);
    // The column's node moves from the previous editor to this one, so the caret rule holds across
    // rebuilds.
    _fieldFocusNode(column)->attach(editor);
    frame->setContent(editor);
    if (type == ColumnType::Date) {
        QToolButton* calendar = frame->addButton(QStringLiteral("calendar_") + column, descriptor.label,
                                                 materialIcon(QStringLiteral("calendar_today")));
        connect(calendar, &QToolButton::clicked, this, [this, column] { spawn(pickDate(column)); });
    }
    QToolButton* clear =
        frame->addButton(QStringLiteral("clear_") + column, l.formClear(), materialIcon(QStringLiteral("clear")));
    // The text is cleared through the controller, which empties the editor by its signal and
    // resets the caret. The button and the editor share a frame, so the captured editor lives as
    // long as the button does.
    connect(clear, &QToolButton::clicked, this, [controller, editor] {
        editor->clearFocus();
        controller->setText(QString());
    });
    const bool mandatory = descriptor.mandatory;
    // Checks in a fixed order: required, format, uniqueness. It also has an effect: the typed text
    // is written into the row's value first, so that a later save sees it even when a rule fails.
    // An optional number or date left empty skips the format check and can only fail on
    // uniqueness.
    frame->validator = [this, column, type, mandatory, controller]() -> std::optional<QString> {
        const AppLocalizations& loc = catalogueOf(host_);
        UIValue& value = values.at(column);
        const QString typed = controller->text();
        value.setUserEnteredValue(typed);
        if (mandatory && typed.isEmpty()) return loc.formFieldRequired();
        if ((type == ColumnType::Number || type == ColumnType::Date) && !typed.isEmpty()) {
            try {
                value.check();
            } catch (const DateOutOfRangeError&) {
                return loc.formDateOutOfRange(kFirstDateYear, kLastDateYear);
            } catch (const std::exception&) {
                // The editor is set to the text the value now holds, which also resets the caret.
                controller->setText(value.getUserEnteredValue());
                return type == ColumnType::Number ? loc.formIncorrectNumberFormat() : loc.formIncorrectDateFormat();
            }
        }
        return _uniqueError(column);
    };
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

// Asks for a date, and for a time when the column includes one, then writes the result to the row
// and the editor. The column name comes by value because the coroutine outlives the click that
// started it. Cancelling the date dialog changes nothing.
Task<void> MyCustomFormState::pickDate(QString column) {
    // The form can be closed while a dialog is open, so this guard is tested after each wait
    // before members are used.
    QPointer<MyCustomFormState> self(this);
    // A copy, because the columns could be replaced during the wait; the date descriptor below
    // points into it.
    const PersistentColumnDescriptor descriptor = columns.at(column);
    const auto* date = descriptor.typeDescriptorAs<DateSpecificDescriptor>();
    const bool withTime = date && date->includeTime;
    const QString pattern = getDateFormatWithDefaultFromUser(date);
    UIValue& value = values.at(column);
    QDateTime initial = QDateTime::fromString(value.getUserEnteredValue(), pattern);
    // An empty value, or one that does not fit the pattern, opens the picker at the present
    // moment.
    if (!initial.isValid()) initial = QDateTime::currentDateTime();
    auto* dialog = new QDialog(host_);
    dialog->setObjectName(QStringLiteral("datePicker"));
    auto* layout = new QVBoxLayout(dialog);
    auto* calendar = new QCalendarWidget(dialog);
    calendar->setMinimumDate(QDate(1900, 1, 1));
    calendar->setMaximumDate(QDate(2100, 1, 1));
    calendar->setSelectedDate(initial.date());
    layout->addWidget(calendar);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(box);
    QPointer<QCalendarWidget> cal(calendar);
    const int accepted = co_await awaitDialog(dialog);
    if (!self || accepted != QDialog::Accepted || !cal) co_return;
    // The time starts at midnight and stays so for columns without a time.
    QDateTime picked(cal->selectedDate(), QTime(0, 0));
    if (withTime) {
        auto* timeDialog = new QDialog(host_);
        timeDialog->setObjectName(QStringLiteral("timePicker"));
        auto* tl = new QVBoxLayout(timeDialog);
        auto* time = new QTimeEdit(initial.time(), timeDialog);
        time->setDisplayFormat(QStringLiteral("HH:mm"));
        tl->addWidget(time);
        auto* tb = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, timeDialog);
        connect(tb, &QDialogButtonBox::accepted, timeDialog, &QDialog::accept);
        connect(tb, &QDialogButtonBox::rejected, timeDialog, &QDialog::reject);
        tl->addWidget(tb);
        QPointer<QTimeEdit> t(time);
        const int timeAccepted = co_await awaitDialog(timeDialog);
        if (!self) co_return;
        // Cancelling the time dialog keeps the chosen day: with 14:30 as the initial time, picking
        // the 12th and then cancelling gives the 12th at 00:00. Seconds are dropped.
        if (timeAccepted == QDialog::Accepted && t) picked.setTime(QTime(t->time().hour(), t->time().minute()));
    }
    // Looked up again instead of reusing the reference taken before the waits, which a reload
    // could have left dangling.
    UIValue& target = self->values.at(column);
    target.setUserEnteredValue(picked.toString(pattern));
    // The value is set first because the text shown is its formatted form. Setting the controller
    // also updates the bound editor, whichever widget that is by now.
    self->getTextController(column)->setText(target.getFormattedValue().text);
}

QWidget* MyCustomFormState::sequenceField(const QString& column, const PersistentColumnDescriptor& descriptor,
                                          const SequenceDescriptor& sequence) {
    const AppLocalizations& l = catalogueOf(host_);
    auto* frame = new FormFieldFrame(descriptor.label, true, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    TextController* controller = getTextController(column);
    auto* line = boundLineEdit(controller, frame);
    // Typing is blocked, so the text changes through the two buttons or through code that sets the
    // controller.
    line->setReadOnly(true);
    line->setObjectName(QStringLiteral("edit_") + column);
    _fieldFocusNode(column)->attach(line);
    frame->setContent(line);
    QToolButton* propose = frame->addButton(QStringLiteral("propose_") + column, l.formProposeNextNumber(),
                                            materialIcon(QStringLiteral("autorenew")));
    connect(propose, &QToolButton::clicked, this,
            [this, column, sequence] { spawn(_regenerateSequence(column, sequence)); });
    QToolButton* clear =
        frame->addButton(QStringLiteral("clear_") + column, l.formClear(), materialIcon(QStringLiteral("clear")));
    connect(clear, &QToolButton::clicked, this, [controller, line] {
        line->clearFocus();
        controller->setText(QString());
    });
    const bool mandatory = descriptor.mandatory;
    // Writes the text into the row like the validator of a text field, but has no format to check.
    frame->validator = [this, column, mandatory, controller]() -> std::optional<QString> {
        values.at(column).setUserEnteredValue(controller->text());
        if (mandatory && controller->text().isEmpty()) return catalogueOf(host_).formFieldRequired();
        return _uniqueError(column);
    };
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

// Loads the sheet's data, works out the next number from it and puts that into the field. The
// value is only proposed here: nothing is stored until the form is saved.
Task<void> MyCustomFormState::_regenerateSequence(QString column, SequenceDescriptor sequence) {
    QPointer<MyCustomFormState> self(this);
    std::shared_ptr<FrontStore> store = form_->fields().store;
    const QString sheet = form_->fields().sheet;
    std::shared_ptr<const SheetDatas> datas = co_await store->loadDatas(sheet);
    if (!self) co_return;
    const QString next = SequenceEngine::nextValue(*datas, column, sequence);
    // Both copies are set, since the editor shows the controller while the row's value is what
    // other code reads.
    getTextController(column)->setText(next);
    values.at(column).setUserEnteredValue(next);
    // Validating at once removes a "required" message that the new number has settled. The field
    // is looked up after the wait because it may have been rebuilt or be gone.
    if (FormFieldFrame* frame = fieldOf(column)) frame->validate();
}

// Describes an annotation field from the form's present state. It serves both to build the field
// and, through its signature, to tell later whether the field is out of date.
AnnotationFieldArgs MyCustomFormState::annotationArgs(const QString& column) {
    const PersistentColumnDescriptor& descriptor = columns.at(column);
    const auto* annotation = descriptor.typeDescriptorAs<AnnotationDescriptor>();
    const QString ref = annotation ? annotation->annotationRef : QString();
    const bool mandatory = descriptor.mandatory;
    AnnotationFieldArgs args;
    args.column = column;
    // A fixed column stays read-only even in edit mode.
    args.editable = editMode && !fixedColumns.contains(column);
    args.label = descriptor.label;
    // With a reference column that has no value the key is an empty string; without a reference
    // column it stays unset. The signature tells these two cases apart.
    if (!ref.isEmpty()) {
        args.referenceLabel = columnLabel(columns, ref);
        auto v = values.find(ref);
        args.referenceKey = v == values.end() ? QString() : v->second.rawValue();
    }
    args.refreshCount = refreshCount;
    args.rowKey = form_->fields().rowKey;
    args.sheet = form_->fields().sheet;
    args.store = form_->fields().store;
    // Reads the row when it is called, so the closure stays right after the value changes and can
    // be used apart from these arguments.
    args.validator = [this, column, mandatory]() -> std::optional<QString> {
        if (mandatory && values.at(column).rawValue().isEmpty()) return catalogueOf(host_).formFieldRequired();
        return _uniqueError(column);
    };
    args.initialValue = values.at(column).rawValue();
    return args;
}

// Swaps one field for a newly built one without rebuilding the page. The form key, the frame map
// and, for reference columns, the reference map are pointed at the new frame, so that validation
// does not go on using the old one.
void MyCustomFormState::replaceField(const QString& column, QWidget* old, QWidget* fresh) {
    if (!fieldsLayout_ || !old || !fresh) return;
    const int index = fieldsLayout_->indexOf(old);
    // The old field is no longer in this layout, so the new one has no place to go and is
    // discarded.
    if (index < 0) {
        fresh->deleteLater();
        return;
    }
    auto* oldFrame = qobject_cast<FormFieldFrame*>(old);
    auto* newFrame = qobject_cast<FormFieldFrame*>(fresh);
    if (newFrame) {
        // A message the field showed stays until the next validation.
        if (oldFrame && !oldFrame->errorText().isEmpty()) newFrame->setErrorText(oldFrame->errorText());
        formKey.replace(oldFrame, newFrame);
        fieldFrames_.insert_or_assign(column, newFrame);
        if (referenceFieldKeys.contains(column)) referenceFieldKeys.insert_or_assign(column, newFrame);
    }
    // Inserted at the old index first, which moves the old field one place down; that field is
    // then removed by pointer and not by index.
    fieldsLayout_->insertWidget(index, fresh);
    fieldsLayout_->removeWidget(old);
    // A widget taken out of a layout stays on screen where it was until it is deleted, which
    // happens only on return to the event loop.
    old->hide();
    old->deleteLater();
}

// Uses the installed location field when there is one, otherwise a plain label with the raw value.
// The location field is rebuilt only when the signature of its arguments changes, so that what it
// holds inside survives unrelated refreshes.
QWidget* MyCustomFormState::annotationField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    if (locationSeams().annotationField) {
        struct Built {
            QPointer<QWidget> widget;
            QString signature;
            bool ownChange = false;
        };
        // Shared by the builder, the change callback and the refresher, so that all three see the
        // current widget and signature after a replacement.
        auto built = std::make_shared<Built>();
        auto make = [this, column, built]() -> QWidget* {
            AnnotationFieldArgs args = annotationArgs(column);
            args.onChanged = [this, column, built](QString text) {
                // The field placed the location itself: it keeps showing it, no new field.
                built->ownChange = true;
                values.at(column).setUserEnteredValue(text);
                rebuild();
                built->ownChange = false;
            };
            // Taken from the arguments the widget is really built with, so the next comparison
            // starts from what is shown.
            built->signature = signatureOf(args);
            QWidget* field = locationSeams().annotationField(args, fieldsHolder_);
            if (auto* frame = qobject_cast<FormFieldFrame*>(field)) fieldFrames_.insert_or_assign(column, frame);
            built->widget = field;
            return field;
        };
        QWidget* field = make();
        // Only the first field is added to the form key. Later ones take its entry in
        // replaceField; adding them here too would validate the column twice.
        if (auto* frame = qobject_cast<FormFieldFrame*>(field)) formKey.add(frame);
        refreshers_.insert_or_assign(column, [this, column, built, make] {
            if (!built->widget) return;
            const QString now = signatureOf(annotationArgs(column));
            if (now == built->signature) return;
            if (built->ownChange) {
                built->signature = now;
                return;
            }
            // Saved first, because make overwrites the shared pointer with the new widget.
            QPointer<QWidget> old = built->widget;
            QWidget* fresh = make();
            replaceField(column, old, fresh);
        });
        return field;
    }
    auto* frame = new FormFieldFrame(descriptor.label, false, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    auto* label = new QLabel(values.at(column).rawValue(), frame);
    label->setTextFormat(Qt::PlainText);
    frame->setContent(label);
    // Only the validator is kept from these arguments; it refers to the form and the column, not
    // to the temporary.
    frame->validator = annotationArgs(column).validator;
    // The label is updated in place, as there is no inner state to protect. The guarded pointer
    // covers a label that is already gone.
    refreshers_.insert_or_assign(column, [this, label = QPointer<QLabel>(label), column] {
        if (label) label->setText(values.at(column).rawValue());
    });
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

// For a mandatory column either a non-empty stored value or newly chosen bytes will do: an empty
// value with bytes passes, while no state at all gives the "required" message. An optional column
// can only fail on uniqueness.
std::optional<QString> MyCustomFormState::fileValidator(const PersistentColumnDescriptor& descriptor,
                                                        const std::optional<CustomFileState>& state,
                                                        const QString& column) const {
    if (!descriptor.mandatory) return _uniqueError(column);
    const bool present = state && ((state->value && !state->value->isEmpty()) || state->bytes.has_value());
    if (present) return _uniqueError(column);
    return catalogueOf(host_).formFieldRequired();
}

QWidget* MyCustomFormState::fileField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    auto onSaved = [this, column](std::optional<CustomFileState> state) {
        // Collects the field's state for saving. A missing state leaves the column's earlier entry
        // as it is.
        if (state) files.insert_or_assign(column, *state);
    };
    const CustomFileState initial(false, values.at(column).rawValue(), std::nullopt);
    FormFieldFrame* frame;
    if (descriptor.type == ColumnType::Document) {
        CustomFileFormField::Options options;
        options.showIcons = editMode;
        options.validator = [this, descriptor, column](const std::optional<CustomFileState>& state) {
            return fileValidator(descriptor, state, column);
        };
        frame =
            new CustomFileFormField(onSaved, form_->fields().store, initial, descriptor.label, options, fieldsHolder_);
    } else {
        CustomImageFormField::Options options;
        options.showIcons = editMode;
        options.validator = [this, descriptor, column](const std::optional<CustomFileState>& state) {
            return fileValidator(descriptor, state, column);
        };
        options.picture = PictureContext{form_->fields().sheet, form_->fields().rowKey, column};
        // The pin and the spot changes waiting to be saved are handed to the new widget, so a
        // rebuild does not lose sight of them.
        if (auto pin = picturePins.find(column); pin != picturePins.end()) options.mapPin = pin->second;
        if (auto spots = pendingSpots.find(column); spots != pendingSpots.end()) options.pendingSpots = spots->second;
        // Editing locations needs edit mode, a pin for this picture column and an installed
        // location editor.
        if (editMode && picturePins.contains(column) && locationSeams().editLocations) {
            options.onEditLocations = [this, column] {
                // The coroutine takes its data as parameters, which are copied into its frame.
                // Captures would live in the temporary lambda and be gone after the first
                // suspension.
                spawn([](QPointer<MyCustomFormState> self, QString column) -> Task<void> {
                    if (!self) co_return;
                    // Looked up at the time of the click, so the state comes from the widget
                    // registered for the column now.
                    auto* field = qobject_cast<CustomImageFormField*>(self->fileFieldKeys.at(column).data());
                    const std::optional<CustomFileState> state =
                        field ? field->value() : std::optional<CustomFileState>();
                    // Changed and without bytes means the picture was taken away. Bytes are passed
                    // on only for a changed picture; an unchanged one leaves them unset.
                    const bool removed = state && state->modified && !state->bytes;
                    std::optional<QByteArray> bytes = state && state->modified ? state->bytes : std::nullopt;
                    QList<SpotChange> initial;
                    if (auto it = self->pendingSpots.find(column); it != self->pendingSpots.end()) initial = it->second;
                    // The editor may call this after the form has closed; false then reports that
                    // the changes were not taken.
                    std::function<bool(QList<SpotChange>)> onSave = [self, column](QList<SpotChange> changes) {
                        if (!self) return false;
                        self->pendingSpots.insert_or_assign(column, changes);
                        // Locations an earlier attempt created stay created; the other changes,
                        // edited again, are all sent again.
                        if (auto kept = self->spotProgress.find(column); kept != self->spotProgress.end()) {
                            // With done holding a, b and c but only a among the created ones, done
                            // becomes just a, so b and c are sent again while a is not created
                            // twice.
                            QSet<QString> created;
                            for (const auto& [id, key] : kept->second->created) created.insert(id);
                            kept->second->done = created;
                        }
                        // The field may have been rebuilt while the location editor was open, so
                        // the present one is looked up and told of the changes.
                        if (auto* f = qobject_cast<CustomImageFormField*>(self->fileFieldKeys.at(column).data()))
                            f->setPendingSpots(changes);
                        self->rebuild();
                        return true;
                    };
                    const QString rowKey = self->rowKeyText();
                    const QString sheet = self->form_->fields().sheet;
                    co_await locationSeams().editLocations(self->host_, self->form_->fields().store, self->canEdit,
                                                           initial, removed, column, rowKey, sheet, bytes, onSave);
                }(QPointer<MyCustomFormState>(this), column));
            };
        }
        frame =
            new CustomImageFormField(onSaved, form_->fields().store, initial, descriptor.label, options, fieldsHolder_);
    }
    frame->setObjectName(QStringLiteral("field_") + column);
    // Lets the callbacks above reach the column's present widget by name instead of holding a
    // pointer to this one.
    fileFieldKeys.insert_or_assign(column, frame);
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

// Builds the panel of computed values below the fields, or leaves it out for a new row or when no
// virtual column applies. It can be called again at any time after the page exists, as it removes
// its previous panel first.
void MyCustomFormState::rebuildVirtualPanel() {
    if (!fieldsLayout_) return;
    if (virtualPanel_) {
        fieldsLayout_->removeWidget(virtualPanel_);
        virtualPanel_->deleteLater();
        virtualPanel_ = nullptr;
    }
    if (isNewRow()) return;
    QStringList entries;
    // Keeps the form's order and drops names without a descriptor, which makes the lookup in the
    // loop below sure to succeed.
    for (const QString& code : formVirtualColumns)
        if (virtualColumns.contains(code)) entries.append(code);
    if (entries.isEmpty()) return;
    auto* panel = new QFrame(fieldsHolder_);
    panel->setObjectName(QStringLiteral("virtualPanel"));
    panel->setStyleSheet(QStringLiteral("#virtualPanel { background: #F5F5F5; border-radius: 8px; }"));
    auto* grid = new QVBoxLayout(panel);
    grid->setContentsMargins(12, 8, 12, 8);
    std::shared_ptr<FrontStore> store = form_->fields().store;
    for (const QString& code : entries) {
        const VirtualColumnDescriptor& column = virtualColumns.at(code);
        auto* line = new QWidget(panel);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 2, 0, 2);
        auto* name = new QLabel(column.label.isEmpty() ? code : column.label, line);
        name->setStyleSheet(QStringLiteral("color: #616161; font-weight: 500;"));
        name->setWordWrap(true);
        name->setMinimumWidth(1);
        row->addWidget(name, 2);
        QWidget* shown = nullptr;
        auto valueIt = virtualValues.find(code);
        const bool present = valueIt != virtualValues.end();
        const QString text = present ? valueIt->second.toText() : QString();
        // Tested before the type, so a failed computation shows as blank for references and
        // pictures too, not as its error text.
        if (present && text.startsWith(QLatin1String("__ERROR__"))) {
            shown = new QLabel(QString(), line);
        } else if (column.type == ColumnType::Reference && virtualReferenceLabels.contains(code)) {
            shown = new QLabel(virtualReferenceLabels.at(code), line);
        } else if (column.type == ColumnType::Picture) {
            if (present && !text.isEmpty())
                shown = new ViewImageWidget(store, 100, CustomFileState(false, text, std::nullopt), true, line);
            else
                shown = new QLabel(QString(), line);
        } else if (present) {
            QString formatted;
            try {
                formatted = store->uiValue(valueIt->second, column.typeDescriptor).getFormattedValue().text;
            } catch (...) {
                formatted = text;
            }
            shown = new QLabel(formatted, line);
        } else {
            shown = new QLabel(QString(), line);
        }
        shown->setObjectName(QStringLiteral("virtual_") + code);
        if (auto* label = qobject_cast<QLabel*>(shown)) {
            // Computed text is shown literally, and the small minimum width keeps a long word from
            // widening the form.
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setMinimumWidth(1);
        }
        row->addWidget(shown, 3);
        grid->addWidget(line);
    }
    virtualPanel_ = panel;
    // Goes just above the closing stretch: five fields and the stretch make six items, so the
    // panel is inserted at index 5, after the last field.
    fieldsLayout_->insertWidget(fieldsLayout_->count() - 1, panel);
}

}  // namespace gridlark
