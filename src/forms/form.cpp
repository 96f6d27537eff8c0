#include "forms/form.h"

#include "forms/custom_file_widget.h"
#include "forms/custom_image_form_field.h"
#include "forms/forms_support.h"
#include "forms/linkified_text.h"
#include "forms/reference_dialog.h"
#include "forms/reference_text.h"
#include "l10n/app_localizations.h"
#include "store/annotation_engine.h"
#include "store/front/front_store.h"
#include "store/front/store_exceptions.h"
#include "store/front/ui_value.h"
#include "store/sequence_engine.h"
#include "forms/image_drop_zone.h"
#include "ui/cancel_remove_controller.h"
#include "ui/snack_bar_host.h"
#include "ui/confirm_dialog.h"
#include "ui/theme.h"
#include "utils/action_launcher.h"
#include "utils/user_error.h"
#include "views/list_route.h"
#include "views/view_image_widget.h"
#include "filters/virtual_column_evaluation.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextCursor>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

const QColor kGreen = QColor::fromRgba(0xFF4CAF50);
const QColor kRed = QColor::fromRgba(0xFFF44336);
const QColor kGrey400 = QColor::fromRgba(0xFFBDBDBD);

QToolButton* circleButton(QWidget* parent, const QString& objectName, const QString& icon, const QColor& background,
                          const QColor& iconColor, const QString& tooltip) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setFixedSize(35, 35);
    button->setIcon(materialIcon(icon, iconColor, 20));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(tooltip);
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 1px solid #E0E0E0; border-radius: 17px; }"
                                         "QToolButton:focus { border: 2px solid %2; }")
                              .arg(background.name(), theme::hightLightColor().name()));
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

QString actionIcon(ActionType type) {
    switch (type) {
    case ActionType::phoneCall: return QStringLiteral("phone");
    case ActionType::email: return QStringLiteral("mail_outline");
    case ActionType::sms: return QStringLiteral("sms");
    case ActionType::mapAddress: return QStringLiteral("place");
    }
    return QStringLiteral("help");
}

QString columnLabel(const PersistentColumnMap& columns, const QString& code) {
    auto it = columns.find(code);
    if (it == columns.end() || it->second.label.isEmpty()) return code;
    return it->second.label;
}

// The selection of a line edit or a text edit: its base (anchor) and extent (caret).
std::pair<int, int> selectionOf(QWidget* editor) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        const int caret = line->cursorPosition();
        if (!line->hasSelectedText()) return {caret, caret};
        return {caret == line->selectionStart() ? line->selectionEnd() : line->selectionStart(), caret};
    }
    if (auto* text = qobject_cast<QPlainTextEdit*>(editor)) {
        const QTextCursor cursor = text->textCursor();
        return {cursor.anchor(), cursor.position()};
    }
    return {-1, -1};
}

// Editors bound to a text controller both ways: typing writes the text and the selection into
// the controller; a text set on the controller from outside replaces the editor's text.
QLineEdit* boundLineEdit(TextController* controller, QWidget* parent) {
    auto* edit = new QLineEdit(controller->text(), parent);
    if (controller->baseOffset() >= 0) {
        const int size = int(controller->text().size());
        const int base = qMin(controller->baseOffset(), size);
        edit->setSelection(base, qBound(0, controller->extentOffset(), size) - base);
    }
    auto syncing = std::make_shared<bool>(false);
    auto record = [edit, controller, syncing] {
        if (*syncing) return;
        const auto [base, extent] = selectionOf(edit);
        controller->setSelection(base, extent);
    };
    QObject::connect(edit, &QLineEdit::textChanged, controller, [controller, syncing, record](const QString& text) {
        if (*syncing) return;
        controller->setText(text);
        record();
    });
    QObject::connect(edit, &QLineEdit::cursorPositionChanged, controller, record);
    QObject::connect(edit, &QLineEdit::selectionChanged, controller, record);
    QObject::connect(controller, &TextController::changed, edit, [edit, syncing](const QString& text) {
        if (edit->text() == text) return;
        *syncing = true;
        edit->setText(text);
        *syncing = false;
    });
    return edit;
}

QPlainTextEdit* boundTextEdit(TextController* controller, int lines, QWidget* parent) {
    auto* edit = new QPlainTextEdit(controller->text(), parent);
    const int lineHeight = edit->fontMetrics().lineSpacing();
    edit->setFixedHeight(lineHeight * qMax(1, lines) + 14);
    edit->setTabChangesFocus(true);
    if (controller->baseOffset() >= 0) {
        const int size = int(controller->text().size());
        QTextCursor cursor = edit->textCursor();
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
        controller->setText(edit->toPlainText());
        record();
    });
    QObject::connect(edit, &QPlainTextEdit::cursorPositionChanged, controller, record);
    QObject::connect(edit, &QPlainTextEdit::selectionChanged, controller, record);
    QObject::connect(controller, &TextController::changed, edit, [edit, syncing](const QString& text) {
        if (edit->toPlainText() == text) return;
        *syncing = true;
        edit->setPlainText(text);
        *syncing = false;
    });
    return edit;
}

// Puts the caret of a line edit or a text edit at one offset (nothing selected), or restores a
// selection.
void placeSelection(QWidget* editor, int base, int extent) {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        if (base == extent) line->setCursorPosition(base);
        else line->setSelection(base, extent - base);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(editor)) {
        QTextCursor cursor = text->textCursor();
        cursor.setPosition(base);
        cursor.setPosition(extent, QTextCursor::KeepAnchor);
        text->setTextCursor(cursor);
    }
}

}  // namespace

// ---- FocusNode -------------------------------------------------------------------------------------

void FocusNode::attach(QWidget* editor) {
    if (editor_) editor_->removeEventFilter(this);
    editor_ = editor;
    if (editor) editor->installEventFilter(this);
}

bool FocusNode::eventFilter(QObject* watched, QEvent* event) {
    if (watched != editor_.data() || event->type() != QEvent::FocusIn) return QObject::eventFilter(watched, event);
    TextController* controller = controller_ ? controller_() : nullptr;
    if (!controller) return false;
    const int base = controller->baseOffset();
    const int extent = controller->extentOffset();
    // The editor takes the focus first (a line edit selects everything on Tab); then the caret
    // is placed by the rule, from the selection the controller held before.
    static_cast<QObject*>(watched)->event(event);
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
        place(size - 1);
        place(size);
    } else {
        placeSelection(editor_, qMin(base, size), qBound(0, extent, size));
    }
    // What the editor shows now, also when no placement changed it (an empty text).
    const auto [shownBase, shownExtent] = selectionOf(editor_);
    controller->setSelection(shownBase, shownExtent);
    return true;
}

// ---- MyCustomForm ----------------------------------------------------------------------------------

MyCustomForm::MyCustomForm(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("myCustomForm"));
    state_ = new MyCustomFormState(this, this);
    // Started once the opener has placed the page in its window, whose language the fields use.
    QTimer::singleShot(0, state_, [state = state_] { spawn(state->load()); });
}

MyCustomForm::~MyCustomForm() = default;

// ---- state: life -----------------------------------------------------------------------------------

MyCustomFormState::MyCustomFormState(MyCustomForm* form, QWidget* host) : QObject(form), form_(form), host_(host) {
    canEdit = hasUserRole(QStringLiteral("EDIT"));
    editMode = form->fields().editMode;
    QPointer<MyCustomFormState> self(this);
    _cancelRemove = new CancelRemoveController(form->fields().store, [this]() { return reloadReferenceLabels(); }, this);
    fieldRefreshTimer = new QTimer(this);
    fieldRefreshTimer->setSingleShot(true);
    fieldRefreshTimer->setInterval(250);
    connect(fieldRefreshTimer, &QTimer::timeout, this, [this] {
        if (!actions.isEmpty()) spawn(_refreshActionStates());
        else rebuild();
    });
    auto* layout = new QVBoxLayout(host_);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(host_);
    auto* progressHolder = new QWidget(stack_);
    auto* ph = new QVBoxLayout(progressHolder);
    auto* progress = new QProgressBar(progressHolder);
    progress->setObjectName(QStringLiteral("formLoading"));
    progress->setRange(0, 0);
    progress->setMaximumWidth(160);
    ph->addWidget(progress, 0, Qt::AlignCenter);
    stack_->addWidget(progressHolder);
    layout->addWidget(stack_);
    host_->setAutoFillBackground(true);
    QPalette pal = host_->palette();
    pal.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    host_->setPalette(pal);
}

MyCustomFormState::~MyCustomFormState() {
    if (_cancelRemove) _cancelRemove->finalize();
}

bool MyCustomFormState::isNewRow() const { return !form_->fields().rowKey.has_value(); }
QString MyCustomFormState::rowKeyText() const { return form_->fields().rowKey.value_or(QString()); }

void MyCustomFormState::pop(QVariant result) {
    if (RoutePage* page = routePageOf(host_)) page->pop(result);
}

Task<void> MyCustomFormState::load() {
    QPointer<MyCustomFormState> self(this);
    try {
        co_await loadRow();
    } catch (...) {
        // The progress indicator stays; the back action still closes the page.
        UserError::getAndLogErrorMsg(std::current_exception());
        co_return;
    }
    if (!self) co_return;
    _cancelRemove->attach(host_);
    // Told when any page pushed over the form (a linked view, a referenced row's form, a map
    // page) is closed.
    if (RoutePage* page = routePageOf(host_))
        connect(page, &RoutePage::pageAboveClosed, this, [this] { returnedToPage(); });
    buildPage();
}

Task<void> MyCustomFormState::loadRow() {
    QPointer<MyCustomFormState> self(this);
    const auto fields = form_->fields();
    std::shared_ptr<FrontStore> store = fields.store;
    DatasRow row = co_await store->loadForm(fields.sheet, fields.rowKey, fields.parentContext, fields.initialValues);
    if (!self) co_return;
    OrderedMap<QString, PinColumn> targets;
    OrderedMap<QString, PinColumn> pictures;
    try {
        std::shared_ptr<const MetaDatas> meta = co_await store->getMetadatas();
        for (const auto& [code, column] : row.columns) {
            if (column.type == ColumnType::Reference && !column.reference.isEmpty()) {
                if (auto pin = AnnotationEngine::pinColumnOf(meta->descriptors, column.reference))
                    targets.insert_or_assign(column.reference, *pin);
            } else if (column.type == ColumnType::Picture) {
                const QList<PinColumn> pins = AnnotationEngine::pinColumnsFor(meta->descriptors, fields.sheet, code);
                if (!pins.isEmpty()) pictures.insert_or_assign(code, pins.first());
            }
        }
    } catch (...) {
        targets.clear();
        pictures.clear();
    }
    OrderedMap<QString, QStringList> drivers;
    OrderedMap<QString, QStringList> dependents;
    try {
        drivers = co_await store->referencePairDrivers(fields.sheet);
        dependents = co_await store->referencePairDependents(fields.sheet);
    } catch (...) {
        drivers.clear();
        dependents.clear();
    }
    if (!self) co_return;
    pinnedTargets = std::move(targets);
    picturePins = std::move(pictures);
    pairDrivers = std::move(drivers);
    pairDependents = std::move(dependents);
    adoptRow(row);
}

void MyCustomFormState::adoptRow(const DatasRow& row) {
    primaryKey = row.primaryKeyColumn;
    columns = row.columns;
    forms = row.formDescriptors;
    doneColumn = row.doneColumn;
    formVirtualColumns = row.formVirtualColumns;
    actions = row.actions;
    virtualColumns = row.virtualColumns;
    if (initialTexts.empty()) {
        values = row.values;
        files = row.files;
        referenceLabels = row.referenceLabels;
        fixedColumns = row.fixedColumns;
        AsyncStore* async = form_->fields().store->asyncStore().get();
        for (const auto& [code, column] : columns) {
            if (!values.contains(code)) values.insert_or_assign(code, UIValue::fromRawValue(QString(), &column, async));
        }
        for (const auto& [code, value] : values) initialTexts.insert_or_assign(code, value.getUserEnteredValue());
    }
    loaded = true;
    if (!isNewRow()) {
        if (!_virtualColumnsToLoad().isEmpty() && virtualValuesRowKey != form_->fields().rowKey)
            QTimer::singleShot(0, this, [this] { spawn(_loadVirtualValues()); });
        if (!actions.isEmpty() && actionValuesRowKey != form_->fields().rowKey)
            QTimer::singleShot(0, this, [this] { spawn(_refreshActionStates()); });
    }
}

// ---- page layout -------------------------------------------------------------------------------------

void MyCustomFormState::buildPage() {
    auto* page = new QWidget(stack_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    topBar_ = new QFrame(page);
    topBar_->setObjectName(QStringLiteral("formTopBar"));
    topBar_->setFixedHeight(50);
    topBar_->setStyleSheet(QStringLiteral("#formTopBar { background: %1; border-bottom: 1px solid %2; }")
                               .arg(theme::topBackgroundColor().name(), theme::topSeparatorColor().name()));
    auto* bar = new QHBoxLayout(topBar_);
    bar->setContentsMargins(8, 0, 0, 0);
    viewsMenu_ = new QToolButton(topBar_);
    viewsMenu_->setObjectName(QStringLiteral("linkedViews"));
    viewsMenu_->setIcon(materialIcon(QStringLiteral("list"), theme::topTextColor(), 24));
    viewsMenu_->setIconSize(QSize(24, 24));
    viewsMenu_->setPopupMode(QToolButton::InstantPopup);
    viewsMenu_->setAutoRaise(true);
    viewsMenu_->setStyleSheet(QStringLiteral("QToolButton { border-bottom: 2px solid %1; padding-bottom: 2px; }"
                                             "QToolButton::menu-indicator { image: none; }")
                                  .arg(theme::topUnderlineColor().name()));
    auto* menu = new QMenu(viewsMenu_);
    menu->setObjectName(QStringLiteral("linkedViewsMenu"));
    // Entries 48 px high, as the rest of the touch-friendly lists.
    menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 14px 24px; }"));
    for (int i = 0; i < forms.size(); ++i) {
        QAction* action = menu->addAction(forms[i].label);
        connect(action, &QAction::triggered, this, [this, i] { spawn(_navigateToView(i)); });
    }
    viewsMenu_->setMenu(menu);
    viewsMenu_->setVisible(!forms.isEmpty());
    bar->addWidget(viewsMenu_);
    auto* buttonsScroll = new QScrollArea(topBar_);
    buttonsScroll->setFrameShape(QFrame::NoFrame);
    buttonsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    buttonsScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    buttonsScroll->setWidgetResizable(true);
    buttonsScroll->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* buttons = new QWidget();
    buttonsRow_ = new QHBoxLayout(buttons);
    buttonsRow_->setContentsMargins(0, 7, 10, 7);
    buttonsRow_->setSpacing(6);
    buttonsScroll->setWidget(buttons);
    buttonsScroll->setMinimumWidth(60);
    buttonsScroll->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar->addWidget(buttonsScroll, 1);
    column->addWidget(topBar_);

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("formCard"));
    card->setStyleSheet(QStringLiteral("#formCard { background: white; border-radius: 4px; }"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(card);
    scroll_->setObjectName(QStringLiteral("formScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cardLayout->addWidget(scroll_);
    auto* cardHolder = new QWidget(page);
    auto* ch = new QVBoxLayout(cardHolder);
    ch->setContentsMargins(8, 8, 8, 8);
    ch->addWidget(card);
    column->addWidget(cardHolder, 1);
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    rebuildFields();
    rebuildTopBar();
}

void MyCustomFormState::rebuild() {
    if (!loaded || !topBar_) return;
    rebuildTopBar();
    for (const auto& [column, refresh] : refreshers_) refresh();
    rebuildVirtualPanel();
}

QToolButton* MyCustomFormState::button(const QString& objectName) const {
    return topBar_ ? topBar_->findChild<QToolButton*>(objectName) : nullptr;
}

FormFieldFrame* MyCustomFormState::fieldOf(const QString& column) const {
    auto it = fieldFrames_.find(column);
    return it == fieldFrames_.end() ? nullptr : it->second.data();
}

void MyCustomFormState::rebuildTopBar() {
    while (QLayoutItem* item = buttonsRow_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Possibly the button being clicked: it goes later, nameless and hidden now.
            w->hide();
            w->setObjectName(QString());
            w->deleteLater();
        }
        delete item;
    }
    buttonsRow_->addStretch(1);
    QWidget* holder = buttonsRow_->parentWidget();
    const AppLocalizations& l = catalogueOf(host_);
    const QColor primary = theme::hightLightColor();
    if (canEdit && !doneColumn.isEmpty()) {
        const bool done = isDone();
        QToolButton* b = circleButton(holder, QStringLiteral("formDone"), QStringLiteral("check"),
                                      done ? kGreen : QColor(Qt::white), done ? QColor(Qt::white) : primary,
                                      columnLabel(columns, doneColumn));
        b->setProperty("done", done);
        connect(b, &QToolButton::clicked, this, [this] { spawn(toggleDone()); });
        buttonsRow_->addWidget(b);
    }
    for (int i = 0; i < actions.size(); ++i) {
        const ActionDescriptor action = actions[i];
        const bool enabled = isNewRow() || !_actionDisplayValue(action).trimmed().isEmpty();
        QToolButton* b = circleButton(holder, QStringLiteral("formAction%1").arg(i), actionIcon(action.type),
                                      QColor(Qt::white), enabled ? primary : kGrey400,
                                      ActionLauncher::labelFor(action.type, l));
        b->setEnabled(enabled);
        connect(b, &QToolButton::clicked, this, [this, action] { spawn(runAction(action)); });
        buttonsRow_->addWidget(b);
    }
    if (editMode) {
        QToolButton* b = circleButton(holder, QStringLiteral("formSave"), QStringLiteral("save"), primary,
                                      QColor(Qt::white), l.formSave());
        connect(b, &QToolButton::clicked, this, [this] { spawn(save()); });
        buttonsRow_->addWidget(b);
    } else if (canEdit) {
        QToolButton* b = circleButton(holder, QStringLiteral("formEdit"), QStringLiteral("edit"), QColor(Qt::white),
                                      primary, l.formEdit());
        connect(b, &QToolButton::clicked, this, [this] { switchToEdit(); });
        buttonsRow_->addWidget(b);
    }
    if (canEdit && !isNewRow()) {
        QToolButton* b = circleButton(holder, QStringLiteral("formDelete"), QStringLiteral("delete"), kRed,
                                      QColor(Qt::white), l.formDelete());
        connect(b, &QToolButton::clicked, this, [this] { spawn(deleteRow()); });
        buttonsRow_->addWidget(b);
    }
}

void MyCustomFormState::switchToEdit() {
    for (auto& [code, controller] : textControllers) controller->deleteLater();
    textControllers.clear();
    editMode = true;
    rebuildFields();
    rebuildTopBar();
}

void MyCustomFormState::returnedToPage() {
    ++refreshCount;
    rebuild();
}

// ---- fields --------------------------------------------------------------------------------------------

void MyCustomFormState::rebuildFields() {
    formKey.clear();
    fieldFrames_.clear();
    refreshers_.clear();
    // Made inside the page first, so that the fields find the window's language.
    auto* holder = new QWidget(scroll_);
    holder->setObjectName(QStringLiteral("formFields"));
    fieldsHolder_ = holder;
    holder->setAutoFillBackground(true);
    QPalette white = holder->palette();
    white.setColor(QPalette::Window, Qt::white);
    holder->setPalette(white);
    fieldsLayout_ = new QVBoxLayout(holder);
    fieldsLayout_->setContentsMargins(16, 8, 16, 16);
    fieldsLayout_->setSpacing(6);
    for (int i = 0; i < int(columns.size()); ++i) {
        if (QWidget* field = _compEdit(i)) fieldsLayout_->addWidget(field);
    }
    virtualPanel_ = nullptr;
    fieldsLayout_->addStretch(1);
    fieldsHolder_ = holder;
    scroll_->setWidget(holder);
    rebuildVirtualPanel();
}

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
    if (actions.isEmpty() && doneColumn.isEmpty()) return;
    fieldRefreshTimer->start();
}

std::optional<QString> MyCustomFormState::_uniqueError(const QString& column) const {
    if (uniqueConflicts.contains(column)) return catalogueOf(host_).formAlreadyUsedUnique();
    return std::nullopt;
}

QWidget* MyCustomFormState::_compEdit(int position) {
    auto it = columns.begin();
    std::advance(it, position);
    const QString code = it->first;
    const PersistentColumnDescriptor& descriptor = it->second;
    if (code == primaryKey) return nullptr;
    const QString& type = descriptor.type;
    if (type == ColumnType::String) {
        if (const auto* sequence = descriptor.typeDescriptorAs<SequenceDescriptor>()) {
            if (editMode) return sequenceField(code, descriptor, *sequence);
            return readOnlyField(code, descriptor, true);
        }
        return editMode ? textField(code, descriptor) : readOnlyField(code, descriptor, true);
    }
    if (type == ColumnType::Paragraph) return editMode ? textField(code, descriptor) : readOnlyField(code, descriptor, true);
    if (type == ColumnType::Number || type == ColumnType::Date)
        return editMode ? textField(code, descriptor) : readOnlyField(code, descriptor, false);
    if (type == ColumnType::Reference) return referenceField(code, descriptor);
    if (type == ColumnType::Annotation) return annotationField(code, descriptor);
    if (type == ColumnType::Picture || type == ColumnType::Document) return fileField(position, code, descriptor);
    return nullptr;
}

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
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        if (descriptor.type == ColumnType::Number) label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        content = label;
    }
    content->setObjectName(QStringLiteral("readOnly_") + column);
    content->setMinimumHeight(24);
    frame->setContent(content);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

QWidget* MyCustomFormState::textField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    const AppLocalizations& l = catalogueOf(host_);
    auto* frame = new FormFieldFrame(descriptor.label, true, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    TextController* controller = getTextController(column);
    QWidget* editor;
    const QString& type = descriptor.type;
    if (type == ColumnType::Paragraph) {
        const auto* paragraph = descriptor.typeDescriptorAs<ParagraphDescriptor>();
        editor = boundTextEdit(controller, paragraph ? paragraph->linesCount : 3, frame);
    } else {
        auto* line = boundLineEdit(controller, frame);
        if (type == ColumnType::Date) {
            const auto* date = descriptor.typeDescriptorAs<DateSpecificDescriptor>();
            line->setPlaceholderText(getDateFormatWithDefaultFromUser(date));
        }
        editor = line;
    }
    editor->setObjectName(QStringLiteral("edit_") + column);
    _fieldFocusNode(column)->attach(editor);
    frame->setContent(editor);
    if (type == ColumnType::Date) {
        QToolButton* calendar = frame->addButton(QStringLiteral("calendar_") + column, descriptor.label,
                                                 materialIcon(QStringLiteral("calendar_today")));
        connect(calendar, &QToolButton::clicked, this, [this, column] { spawn(pickDate(column)); });
    }
    QToolButton* clear =
        frame->addButton(QStringLiteral("clear_") + column, l.formClear(), materialIcon(QStringLiteral("clear")));
    connect(clear, &QToolButton::clicked, this, [controller, editor] {
        editor->clearFocus();
        controller->setText(QString());
    });
    const bool mandatory = descriptor.mandatory;
    frame->validator = [this, column, type, mandatory, controller]() -> std::optional<QString> {
        const AppLocalizations& loc = catalogueOf(host_);
        UIValue& value = values.at(column);
        const QString typed = controller->text();
        value.setUserEnteredValue(typed);
        if (mandatory && typed.isEmpty()) return loc.formFieldRequired();
        if ((type == ColumnType::Number || type == ColumnType::Date) && !typed.isEmpty()) {
            try {
                value.check();
            } catch (const std::exception&) {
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

Task<void> MyCustomFormState::pickDate(QString column) {
    QPointer<MyCustomFormState> self(this);
    const PersistentColumnDescriptor descriptor = columns.at(column);
    const auto* date = descriptor.typeDescriptorAs<DateSpecificDescriptor>();
    const bool withTime = date && date->includeTime;
    const QString pattern = getDateFormatWithDefaultFromUser(date);
    UIValue& value = values.at(column);
    QDateTime initial = QDateTime::fromString(value.getUserEnteredValue(), pattern);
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
        if (timeAccepted == QDialog::Accepted && t) picked.setTime(QTime(t->time().hour(), t->time().minute()));
    }
    UIValue& target = self->values.at(column);
    target.setUserEnteredValue(picked.toString(pattern));
    self->getTextController(column)->setText(target.getFormattedValue().text);
}

QWidget* MyCustomFormState::sequenceField(const QString& column, const PersistentColumnDescriptor& descriptor,
                                          const SequenceDescriptor& sequence) {
    const AppLocalizations& l = catalogueOf(host_);
    auto* frame = new FormFieldFrame(descriptor.label, true, fieldsHolder_);
    frame->setObjectName(QStringLiteral("field_") + column);
    TextController* controller = getTextController(column);
    auto* line = boundLineEdit(controller, frame);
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
    frame->validator = [this, column, mandatory, controller]() -> std::optional<QString> {
        values.at(column).setUserEnteredValue(controller->text());
        if (mandatory && controller->text().isEmpty()) return catalogueOf(host_).formFieldRequired();
        return _uniqueError(column);
    };
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

Task<void> MyCustomFormState::_regenerateSequence(QString column, SequenceDescriptor sequence) {
    QPointer<MyCustomFormState> self(this);
    std::shared_ptr<FrontStore> store = form_->fields().store;
    const QString sheet = form_->fields().sheet;
    std::shared_ptr<AsyncStore> async = store->asyncStore();
    std::shared_ptr<const SheetDatas> datas = co_await async->getDatas(sheet);
    if (!self) co_return;
    const QString next = SequenceEngine::nextValue(*datas, column, sequence);
    getTextController(column)->setText(next);
    values.at(column).setUserEnteredValue(next);
    if (FormFieldFrame* frame = fieldOf(column)) frame->validate();
}

AnnotationFieldArgs MyCustomFormState::annotationArgs(const QString& column) {
    const PersistentColumnDescriptor& descriptor = columns.at(column);
    const auto* annotation = descriptor.typeDescriptorAs<AnnotationDescriptor>();
    const QString ref = annotation ? annotation->annotationRef : QString();
    const bool mandatory = descriptor.mandatory;
    AnnotationFieldArgs args;
    args.column = column;
    args.editable = editMode && !fixedColumns.contains(column);
    args.label = descriptor.label;
    if (!ref.isEmpty()) {
        args.referenceLabel = columnLabel(columns, ref);
        auto v = values.find(ref);
        args.referenceKey = v == values.end() ? QString() : v->second.rawValue();
    }
    args.refreshCount = refreshCount;
    args.rowKey = form_->fields().rowKey;
    args.sheet = form_->fields().sheet;
    args.store = form_->fields().store;
    args.validator = [this, column, mandatory]() -> std::optional<QString> {
        if (mandatory && values.at(column).rawValue().isEmpty()) return catalogueOf(host_).formFieldRequired();
        return _uniqueError(column);
    };
    args.initialValue = values.at(column).rawValue();
    return args;
}

namespace {

// What a location field was built with: when any of it changes, the field is built anew (it
// then reloads its map), as the map reference, the row or the return counter changed.
QString signatureOf(const AnnotationFieldArgs& args) {
    return QStringList{QString::number(args.editable), args.referenceKey.value_or(QStringLiteral("\x01")),
                       args.referenceLabel.value_or(QStringLiteral("\x01")), QString::number(args.refreshCount),
                       args.rowKey.value_or(QStringLiteral("\x01")), args.initialValue}
        .join(QChar(0x1F));
}

QString signatureOf(const AnnotationReferenceFieldArgs& args) {
    return QStringList{QString::number(args.editable), args.key, args.keyLabel, QString::number(args.refreshCount),
                       args.rowKey.value_or(QStringLiteral("\x01")), args.errorText.value_or(QString())}
        .join(QChar(0x1F));
}

}  // namespace

void MyCustomFormState::replaceField(const QString& column, QWidget* old, QWidget* fresh) {
    if (!fieldsLayout_ || !old || !fresh) return;
    const int index = fieldsLayout_->indexOf(old);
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
    fieldsLayout_->insertWidget(index, fresh);
    fieldsLayout_->removeWidget(old);
    old->hide();
    old->deleteLater();
}

QWidget* MyCustomFormState::annotationField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    if (locationSeams().annotationField) {
        struct Built {
            QPointer<QWidget> widget;
            QString signature;
            bool ownChange = false;
        };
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
            built->signature = signatureOf(args);
            QWidget* field = locationSeams().annotationField(args, fieldsHolder_);
            if (auto* frame = qobject_cast<FormFieldFrame*>(field)) fieldFrames_.insert_or_assign(column, frame);
            built->widget = field;
            return field;
        };
        QWidget* field = make();
        if (auto* frame = qobject_cast<FormFieldFrame*>(field)) formKey.add(frame);
        refreshers_.insert_or_assign(column, [this, column, built, make] {
            if (!built->widget) return;
            const QString now = signatureOf(annotationArgs(column));
            if (now == built->signature) return;
            if (built->ownChange) {
                built->signature = now;
                return;
            }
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
    frame->validator = annotationArgs(column).validator;
    refreshers_.insert_or_assign(column, [this, label = QPointer<QLabel>(label), column] {
        if (label) label->setText(values.at(column).rawValue());
    });
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

std::optional<QString> MyCustomFormState::fileValidator(const PersistentColumnDescriptor& descriptor,
                                                        const std::optional<CustomFileState>& state,
                                                        const QString& column) const {
    if (!descriptor.mandatory) return _uniqueError(column);
    const bool present = state && ((state->value && !state->value->isEmpty()) || state->bytes.has_value());
    if (present) return _uniqueError(column);
    return catalogueOf(host_).formFieldRequired();
}

QWidget* MyCustomFormState::fileField(int position, const QString& column, const PersistentColumnDescriptor& descriptor) {
    const QString positionKey = QString::number(position);
    auto onSaved = [this, positionKey](std::optional<CustomFileState> state) {
        if (state) files.insert_or_assign(positionKey, *state);
    };
    const CustomFileState initial(false, values.at(column).rawValue(), std::nullopt);
    FormFieldFrame* frame;
    if (descriptor.type == ColumnType::Document) {
        CustomFileFormField::Options options;
        options.showIcons = editMode;
        options.validator = [this, descriptor, column](const std::optional<CustomFileState>& state) {
            return fileValidator(descriptor, state, column);
        };
        frame = new CustomFileFormField(onSaved, form_->fields().store, initial, descriptor.label, options, fieldsHolder_);
    } else {
        CustomImageFormField::Options options;
        options.showIcons = editMode;
        options.validator = [this, descriptor, column](const std::optional<CustomFileState>& state) {
            return fileValidator(descriptor, state, column);
        };
        options.picture = PictureContext{form_->fields().sheet, form_->fields().rowKey, column};
        if (auto pin = picturePins.find(column); pin != picturePins.end()) options.mapPin = pin->second;
        if (auto spots = pendingSpots.find(column); spots != pendingSpots.end()) options.pendingSpots = spots->second;
        if (editMode && picturePins.contains(column) && locationSeams().editLocations) {
            options.onEditLocations = [this, column] {
                spawn([](QPointer<MyCustomFormState> self, QString column) -> Task<void> {
                    if (!self) co_return;
                    auto* field = qobject_cast<CustomImageFormField*>(self->fileFieldKeys.at(column).data());
                    const std::optional<CustomFileState> state =
                        field ? field->value() : std::optional<CustomFileState>();
                    const bool removed = state && state->modified && !state->bytes;
                    std::optional<QByteArray> bytes = state && state->modified ? state->bytes : std::nullopt;
                    QList<SpotChange> initial;
                    if (auto it = self->pendingSpots.find(column); it != self->pendingSpots.end()) initial = it->second;
                    std::function<bool(QList<SpotChange>)> onSave = [self, column](QList<SpotChange> changes) {
                        if (!self) return false;
                        self->pendingSpots.insert_or_assign(column, changes);
                        // Locations an earlier attempt created stay created; the other changes,
                        // edited again, are all sent again.
                        if (auto kept = self->spotProgress.find(column); kept != self->spotProgress.end()) {
                            QSet<QString> created;
                            for (const auto& [id, key] : kept->second->created) created.insert(id);
                            kept->second->done = created;
                        }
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
        frame = new CustomImageFormField(onSaved, form_->fields().store, initial, descriptor.label, options, fieldsHolder_);
    }
    frame->setObjectName(QStringLiteral("field_") + column);
    fileFieldKeys.insert_or_assign(column, frame);
    formKey.add(frame);
    fieldFrames_.insert_or_assign(column, frame);
    return frame;
}

void MyCustomFormState::rebuildVirtualPanel() {
    if (!fieldsLayout_) return;
    if (virtualPanel_) {
        fieldsLayout_->removeWidget(virtualPanel_);
        virtualPanel_->deleteLater();
        virtualPanel_ = nullptr;
    }
    if (isNewRow()) return;
    QStringList entries;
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
        row->addWidget(name, 2);
        QWidget* shown = nullptr;
        auto valueIt = virtualValues.find(code);
        const bool present = valueIt != virtualValues.end();
        const QString text = present ? valueIt->second.toText() : QString();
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
                formatted = UIValue::fromTypedValue(valueIt->second, store->asyncStore().get(), column.typeDescriptor)
                                .getFormattedValue()
                                .text;
            } catch (...) {
                formatted = text;
            }
            shown = new QLabel(formatted, line);
        } else {
            shown = new QLabel(QString(), line);
        }
        shown->setObjectName(QStringLiteral("virtual_") + code);
        if (auto* label = qobject_cast<QLabel*>(shown)) {
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        }
        row->addWidget(shown, 3);
        grid->addWidget(line);
    }
    virtualPanel_ = panel;
    fieldsLayout_->insertWidget(fieldsLayout_->count() - 1, panel);
}

// ---- references -------------------------------------------------------------------------------------

QWidget* MyCustomFormState::referenceField(const QString& column, const PersistentColumnDescriptor& descriptor) {
    const bool editable = editMode && !fixedColumns.contains(column);
    TextController* controller = getTextController(column);
    controller->setText(referenceLabels.contains(column) ? referenceLabels.at(column) : QString());
    const QString target = descriptor.reference;
    const bool mandatory = descriptor.mandatory;
    auto validator = [this, column, mandatory]() -> std::optional<QString> {
        const AppLocalizations& l = catalogueOf(host_);
        const QString value = values.at(column).rawValue();
        if (mandatory && value.isEmpty()) return l.formFieldRequired();
        if (!value.isEmpty()) {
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
        auto built = std::make_shared<Built>();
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
        refreshers_.insert_or_assign(column, [this, column, built, make, argsNow] {
            if (!built->widget) return;
            const QString now = signatureOf(argsNow());
            if (now == built->signature) return;
            if (built->ownChange) {
                built->signature = now;
                return;
            }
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
            spawn([](QPointer<MyCustomFormState> self, QString column, QString target) -> Task<void> {
                if (!self) co_return;
                const QString key = self->values.at(column).rawValue();
                if (key.isEmpty()) co_return;
                std::shared_ptr<FrontStore> store = self->form_->fields().store;
                const QString label = co_await store->getReferenceLabel(target, key);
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
    refreshers_.insert_or_assign(column, [this, column, text = QPointer<ReferenceText>(text)] {
        if (!text) return;
        text->setReference(referenceLabels.contains(column) ? std::optional<QString>(referenceLabels.at(column))
                                                            : std::nullopt,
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
    if (!co_await _pairDriversChosen(column)) co_return;
    if (!self) co_return;
    const OrderedMap<QString, QString> siblings = _siblingReferenceValues(column);
    const QString target = columns.at(column).reference;
    const auto fields = form_->fields();
    ReferenceSuggestionField::Fields dialogFields;
    dialogFields.store = fields.store;
    dialogFields.targetSheet = target;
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
    OrderedMap<QString, QString> seeds;
    std::optional<Context> context;
    try {
        seeds = co_await store->seedValuesForNewReference(fields.sheet, column, siblings, fields.parentContext);
        context = co_await store->contextForNewReference(fields.sheet, column, siblings, fields.parentContext);
    } catch (...) {
        seeds.clear();
        context.reset();
    }
    if (!self) co_return;
    auto* page = new FormRoute(FormRoute::Fields{store, context.value_or(Context{}), target, std::nullopt, true, nullptr,
                                                 seeds, true});
    const QVariant result = co_await pushRoute(self->host_, page);
    if (!self) co_return;
    const QString key = result.typeId() == QMetaType::QString ? result.toString() : QString();
    if (key.isEmpty()) co_return;
    const QString label = co_await store->getReferenceLabel(target, key);
    if (!self) co_return;
    self->applySelection(column, key, label);
}

Task<bool> MyCustomFormState::_pairDriversChosen(QString column) {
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

OrderedMap<QString, QString> MyCustomFormState::_siblingReferenceValues(const QString& column) const {
    OrderedMap<QString, QString> result;
    const QStringList dependents = pairDependents.contains(column) ? pairDependents.at(column) : QStringList();
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Reference || code == column) continue;
        if (dependents.contains(code) && !fixedColumns.contains(code)) continue;
        auto v = values.find(code);
        if (v != values.end() && !v->second.rawValue().isEmpty()) result.insert_or_assign(code, v->second.rawValue());
    }
    return result;
}

void MyCustomFormState::applySelection(const QString& column, const QString& id, const QString& label) {
    getTextController(column)->setText(label);
    const QString old = values.at(column).rawValue();
    values.at(column).setUserEnteredValue(id);
    if (old != id) {
        _clearDependentLocations(column);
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
    referenceLabels.insert_or_assign(column, QString());
    rebuild();
}

Task<void> MyCustomFormState::_clearPairDependents(QString column) {
    QPointer<MyCustomFormState> self(this);
    RowValues references;
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Reference) continue;
        auto v = values.find(code);
        references.insert_or_assign(code, v == values.end() ? QString() : v->second.rawValue());
    }
    QSet<QString> locked(fixedColumns.begin(), fixedColumns.end());
    std::shared_ptr<FrontStore> store = form_->fields().store;
    QStringList cleared;
    try {
        const QString sheet = form_->fields().sheet;
        const ColumnLinks drivers = pairDrivers;
        cleared = co_await store->referencePairDependentsToClear(sheet, column, references, drivers, locked);
    } catch (...) {
        co_return;
    }
    if (!self || cleared.isEmpty()) co_return;
    for (const QString& code : cleared) {
        if (auto c = textControllers.find(code); c != textControllers.end()) c->second->setText(QString());
        if (auto v = values.find(code); v != values.end()) v.value().setUserEnteredValue(QString());
        referenceLabels.insert_or_assign(code, QString());
        _clearDependentLocations(code);
    }
    rebuild();
}

void MyCustomFormState::_clearDependentLocations(const QString& column) {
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
    const PersistentColumnMap cols = columns;
    for (const auto& [code, descriptor] : cols) {
        if (descriptor.type != ColumnType::Reference) continue;
        const QString value = values.at(code).rawValue();
        if (value.isEmpty()) continue;
        const QString label = co_await store->getReferenceLabel(descriptor.reference, value);
        if (!self) co_return;
        referenceLabels.insert_or_assign(code, label);
    }
    rebuild();
}

// ---- done, virtual values, actions ----------------------------------------------------------------

bool MyCustomFormState::isDone() const {
    if (doneColumn.isEmpty()) return false;
    auto v = values.find(doneColumn);
    auto c = textControllers.find(doneColumn);
    if (editMode && c != textControllers.end()) {
        const QString text = c->second->text();
        if (text.trimmed().isEmpty() || v == values.end()) return false;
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
    QPointer<MyCustomFormState> self(this);
    const AppLocalizations& l = catalogueOf(host_);
    if (isNewRow()) {
        const QString message = l.formMustSaveForActions();
        co_await _saveThenReopenForm(message);
        co_return;
    }
    QString next;
    if (!isDone()) {
        const auto& descriptor = columns.at(doneColumn);
        const auto* date = descriptor.typeDescriptorAs<DateSpecificDescriptor>();
        const bool withTime = descriptor.type == ColumnType::Date && date && date->includeTime;
        next = QDateTime::currentDateTime().toString(withTime ? sheetDateTimeFormat() : sheetDateFormat());
    }
    try {
        if (editMode) {
            UIValue& value = values.at(doneColumn);
            value.setUserEnteredValue(next);
            if (auto c = textControllers.find(doneColumn); c != textControllers.end())
                c->second->setText(value.getUserEnteredValue());
            rebuild();
            co_return;
        }
        std::shared_ptr<FrontStore> store = form_->fields().store;
        OrderedMap<QString, QString> change;
        change.insert_or_assign(primaryKey, rowKeyText());
        change.insert_or_assign(doneColumn, next);
        const QString column = doneColumn;
        const OrderedMap<QString, CustomFileState> noFiles;
        const QStringList noAutoColumns;
        co_await store->modifyDatas(form_->fields().sheet, change, noFiles, noAutoColumns);
        if (!self) co_return;
        co_await _loadVirtualValues(true);
        if (!self) co_return;
        UIValue& value = values.at(column);
        value.setUserEnteredValue(next);
        const QString editable = value.getUserEnteredValue();
        if (auto c = textControllers.find(column); c != textControllers.end()) c->second->setText(editable);
        initialTexts.insert_or_assign(column, editable);
        rebuild();
    } catch (...) {
        if (self) showFailure(host_, UserError::getAndLogErrorMsg(std::current_exception()));
    }
}

QStringList MyCustomFormState::_virtualColumnsToLoad() const {
    QStringList out = formVirtualColumns;
    for (const ActionDescriptor& action : actions)
        if (virtualColumns.contains(action.column) && !out.contains(action.column)) out.append(action.column);
    return out;
}

Task<void> MyCustomFormState::_loadVirtualValues(bool force) {
    QPointer<MyCustomFormState> self(this);
    const QStringList wanted = _virtualColumnsToLoad();
    if (isNewRow() || wanted.isEmpty()) co_return;
    if (!force && virtualValuesRowKey == form_->fields().rowKey) co_return;
    try {
        std::shared_ptr<FrontStore> store = form_->fields().store;
        const QString sheet = form_->fields().sheet;
        const QString key = rowKeyText();
        const ListDatas list = co_await store->loadListForSingleRow(sheet, key);  // key is a local
        if (!self) co_return;
        OrderedMap<QString, EvalValue> computed;
        OrderedMap<QString, QString> labels;
        std::shared_ptr<const SheetDatas> datas = store->getDatas(sheet);
        const std::optional<int> index = datas ? datas->getIndiceByPrimaryKey(key) : std::nullopt;
        if (index && *index < datas->virtualValues.size()) {
            const RowVirtualValues& row = datas->virtualValues[*index];
            for (const QString& code : wanted) {
                auto it = row.find(code);
                if (it != row.end()) computed.insert_or_assign(code, it->second);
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
            const VirtualColumnDescriptor& column = virtualColumns.at(code);
            auto it = computed.find(code);
            if (column.type == ColumnType::Reference && it != computed.end() && it->second.isText() &&
                !it->second.toText().isEmpty()) {
                const QString key = it->second.toText();
                const QString label = co_await store->getReferenceLabel(column.reference, key);
                if (!self) co_return;
                labels.insert_or_assign(code, label);
            }
        }
        virtualValues = std::move(computed);
        virtualReferenceLabels = std::move(labels);
        virtualValuesRowKey = key;
        rebuild();
    } catch (...) {
        UserError::getAndLogErrorMsg(std::current_exception());
    }
}

Task<QString> MyCustomFormState::_resolveActionRawValue(ActionDescriptor action) {
    const auto fields = form_->fields();
    if (virtualColumns.contains(action.column)) {
        if (isNewRow()) co_return QString();
        OrderedMap<QString, QString> overrides;
        if (editMode) {
            for (const auto& [code, descriptor] : columns)
                if (auto c = textControllers.find(code); c != textControllers.end())
                    overrides.insert_or_assign(code, c->second->text());
        }
        const VirtualColumnDescriptor column = virtualColumns.at(action.column);
        const QString key = rowKeyText();
        const QString value = co_await evaluateVirtualColumn(fields.parentContext, column, key, fields.sheet, fields.store,
                                                             overrides);
        co_return value;
    }
    if (editMode)
        if (auto c = textControllers.find(action.column); c != textControllers.end()) co_return c->second->text();
    auto v = values.find(action.column);
    co_return v == values.end() ? QString() : v->second.rawValue();
}

QString MyCustomFormState::_actionDisplayValue(const ActionDescriptor& action) const {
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
    OrderedMap<QString, QString> resolved;
    const QList<ActionDescriptor> list = actions;
    for (const ActionDescriptor& action : list) {
        const QString value = co_await _resolveActionRawValue(action);
        if (!self) co_return;
        resolved.insert_or_assign(action.column, value);
    }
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
    const QString value = co_await _resolveActionRawValue(action);
    if (!self) co_return;
    std::optional<QString> label;
    if (auto c = columns.find(action.column); c != columns.end()) label = c->second.label;
    else if (auto v = virtualColumns.find(action.column); v != virtualColumns.end()) label = v->second.label;
    QPointer<QObject> context(host_);
    const std::optional<QString> message = co_await ActionLauncher::launch(action, label, context, value);
    if (self && message) showFailure(host_, *message);
}

// ---- saving -------------------------------------------------------------------------------------------

Task<void> MyCustomFormState::_refreshAllReferenceExists() {
    std::shared_ptr<FrontStore> store = form_->fields().store;
    for (const auto& [code, descriptor] : columns) {
        if (descriptor.type != ColumnType::Reference) continue;
        const QString value = values.at(code).rawValue();
        if (value.isEmpty()) {
            referenceExists.erase(code);
            continue;
        }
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

Task<bool> MyCustomFormState::_validateForm() {
    QPointer<MyCustomFormState> self(this);
    co_await _refreshAllReferenceExists();
    if (!self) co_return false;
    pairCompatible.clear();
    uniqueConflicts.clear();
    co_return formKey.validate();
}

OrderedMap<QString, QString> MyCustomFormState::_collectFormValues() const {
    OrderedMap<QString, QString> out;
    if (auto key = values.find(primaryKey); key != values.end()) out.insert_or_assign(primaryKey, key->second.rawValue());
    for (const auto& [code, descriptor] : columns) {
        if (code == primaryKey) continue;
        if (auto v = values.find(code); v != values.end()) out.insert_or_assign(code, v->second.rawValue());
    }
    return out;
}

QStringList MyCustomFormState::_autoSequenceColumns(const OrderedMap<QString, QString>& collected) const {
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

bool MyCustomFormState::_surfaceStoreConflict(std::exception_ptr error) {
    const QString sheet = form_->fields().sheet;
    try {
        std::rethrow_exception(error);
    } catch (const StoreReferencePairConflictException& e) {
        if (e.sheetName != sheet) return false;
        pairCompatible.insert_or_assign(e.column, false);
        pairCompatible.insert_or_assign(e.otherColumn, false);
    } catch (const StoreUniqueConflictException& e) {
        if (e.sheetName != sheet) return false;
        for (const QString& c : e.columns) uniqueConflicts.insert(c);
    } catch (...) {
        return false;
    }
    formKey.validate();
    return true;
}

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
    pop(QVariant());
    co_return true;
}

Task<void> MyCustomFormState::_checkPendingSpotDeletions() {
    std::shared_ptr<FrontStore> store = form_->fields().store;
    for (const auto& [column, changes] : pendingSpots) {
        auto pin = picturePins.find(column);
        if (pin == picturePins.end()) continue;
        const std::function<void()> noUndoWindow;
        for (const SpotChange& change : changes) {
            if (change.deleted && !change.id.startsWith(QLatin1Char('~')))
                co_await store->removeData(pin->second.sheet, change.id, true, false, noUndoWindow);
        }
    }
}

Task<void> MyCustomFormState::_applyPendingSpots(QString mapRowKey) {
    QPointer<MyCustomFormState> self(this);
    const OrderedMap<QString, QList<SpotChange>> copy = pendingSpots;
    for (const auto& [column, changes] : copy) {
        auto pin = picturePins.find(column);
        if (pin == picturePins.end() || changes.isEmpty() || !locationSeams().saveSpots) continue;
        try {
            const PinColumn pinColumn = pin->second;
            std::shared_ptr<SpotSaveProgress>& kept = spotProgress[column];
            if (!kept) kept = std::make_shared<SpotSaveProgress>();
            const std::shared_ptr<SpotSaveProgress> progress = kept;
            co_await locationSeams().saveSpots(form_->fields().store, pinColumn, mapRowKey, changes, progress);
            if (self) {
                pendingSpots.erase(column);
                spotProgress.erase(column);
            }
        } catch (const std::exception& e) {
            if (self) showFailure(host_, QString::fromUtf8(e.what()));
        }
        if (!self) co_return;
    }
}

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
    formKey.save();
    const auto fields = form_->fields();
    std::shared_ptr<FrontStore> store = fields.store;
    try {
        const OrderedMap<QString, QString> collected = _collectFormValues();
        const QStringList autoColumns = _autoSequenceColumns(collected);
        co_await _checkPendingSpotDeletions();
        if (isNewRow()) {
            const OrderedMap<QString, CustomFileState> chosenFiles = files;
            const QString key = co_await store->createDatas(fields.sheet, collected, chosenFiles, autoColumns);
            if (!self) co_return;
            co_await _applyPendingSpots(key);
            if (!self) co_return;
            pop(fields.returnKey ? QVariant(key) : QVariant(true));
        } else {
            const OrderedMap<QString, CustomFileState> chosenFiles = files;
            co_await store->modifyDatas(fields.sheet, collected, chosenFiles, autoColumns);
            if (!self) co_return;
            const QString key = rowKeyText();
            co_await _applyPendingSpots(key);
            if (!self) co_return;
            pop(QVariant(true));
        }
    } catch (...) {
        if (!self) co_return;
        const std::exception_ptr error = std::current_exception();
        _surfaceStoreConflict(error);
        showFailure(host_, UserError::getAndLogErrorMsg(error));
    }
}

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
    formKey.save();
    const auto fields = form_->fields();
    std::shared_ptr<FrontStore> store = fields.store;
    try {
        const OrderedMap<QString, QString> collected = _collectFormValues();
        const QStringList autoColumns = _autoSequenceColumns(collected);
        const OrderedMap<QString, CustomFileState> chosenFiles = files;
        const QString key = co_await store->createDatas(fields.sheet, collected, chosenFiles, autoColumns);
        if (!self) co_return std::nullopt;
        co_await _applyPendingSpots(key);
        if (self) showSuccess(host_, l.formItemCreated());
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
    QPointer<RoutePage> page = routePageOf(host_);
    const std::optional<QString> key = co_await _confirmSaveAndCreate(message);
    if (!self || !key || !page) co_return;
    const auto fields = form_->fields();
    auto* next = new FormRoute(FormRoute::Fields{fields.store, Context{fields.sheet, *key}, fields.sheet, *key, true,
                                                 fields.cancelRemove, std::nullopt, false});
    replaceRoute(page, next);
}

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
        if (cancelRemove) onCancelable = [cancelRemove, host] {
            if (cancelRemove) cancelRemove->show(host);
        };
        const QString key = rowKeyText();
        co_await store->removeData(fields.sheet, key, false, false, onCancelable);
        if (self) pop(QVariant());
    } catch (...) {
        if (self) showFailure(host_, UserError::getAndLogErrorMsg(std::current_exception()));
    }
}

bool MyCustomFormState::hasUnsavedChanges() const {
    if (!editMode) return false;
    for (const auto& [column, list] : pendingSpots)
        if (!list.isEmpty()) return true;
    for (const auto& [code, value] : values) {
        auto descriptor = columns.find(code);
        if (descriptor != columns.end() && descriptor->second.primaryKey) continue;
        if (code == primaryKey) continue;
        const QString type = descriptor == columns.end() ? QString() : descriptor->second.type;
        std::optional<QString> current;
        if (type == ColumnType::Picture || type == ColumnType::Document) {
            auto field = fileFieldKeys.find(code);
            std::optional<CustomFileState> state;
            if (field != fileFieldKeys.end() && field->second) {
                if (auto* doc = qobject_cast<CustomFileFormField*>(field->second.data())) state = doc->value();
                else if (auto* pic = qobject_cast<CustomImageFormField*>(field->second.data())) state = pic->value();
            }
            if (state) {
                if (state->modified) current = state->value ? *state->value : (state->bytes ? QStringLiteral("modified") : QString());
                else current = state->value.value_or(QString());
            }
        } else if (type == ColumnType::Reference || type == ColumnType::Annotation) {
            current = value.rawValue();
        } else if (auto c = textControllers.find(code); c != textControllers.end()) {
            current = c->second->text();
        }
        auto initial = initialTexts.find(code);
        const QString base = initial == initialTexts.end() ? QString() : initial->second;
        if (!current || *current != base) return true;
    }
    return false;
}

Task<bool> MyCustomFormState::_showUnsavedChangesDialog() {
    const AppLocalizations& l = catalogueOf(host_);
    ConfirmRequest request{l.formUnsavedChanges(), l.formUnsavedChangesText(), l.formDiscard(), l.formCancel(), true};
    const bool discard = co_await confirm(host_, request);
    co_return discard;
}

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
    if (index < 0 || index >= forms.size()) co_return;
    const auto fields = form_->fields();
    const QString key = values.contains(primaryKey) ? values.at(primaryKey).rawValue() : rowKeyText();
    auto* page = new ListRoute(fields.store, forms[index].label, fields.sheet, index, Context{fields.sheet, key});
    co_await pushRoute(host_, page);
}

}  // namespace gridlark
