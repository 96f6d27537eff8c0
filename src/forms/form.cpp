/*
 * Runs the page that shows or edits one row of a sheet: MyCustomForm is the widget, and
 * MyCustomFormState does the work. load() fetches the row with loadRow(), which passes it to
 * adoptRow(), and then buildPage() replaces the progress indicator with the top bar and the
 * scrolled fields. From then on rebuild() refreshes the existing page in place, while
 * switchToEdit() has the fields made anew. load() and loadRow() can outlive the form while they
 * wait, so they test a QPointer before touching the state again.
 */
#include "forms/form.h"

#include "forms/form_parts.h"
#include "forms/forms_support.h"
#include "forms/reference_dialog.h"
#include "l10n/app_localizations.h"
#include "store/engines/annotation_engine.h"
#include "store/front/front_store.h"
#include "ui/cancel_remove_controller.h"
#include "ui/theme.h"
#include "utils/action_launcher.h"
#include "utils/user_error.h"
#include "store/front/virtual_column_evaluation.h"

#include <QApplication>
#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// fromRgba() takes the alpha value first, so the leading FF makes these colours opaque.
const QColor kGreen = QColor::fromRgba(0xFF4CAF50);
const QColor kRed = QColor::fromRgba(0xFFF44336);
const QColor kGrey400 = QColor::fromRgba(0xFFBDBDBD);

// Makes one round button of the top bar: a radius of 17 on a side of 35 gives the circle. The
// keyboard focus is shown by a thicker border from the style sheet.
QToolButton* circleButton(QWidget* parent, const QString& objectName, const QString& icon, const QColor& background,
                          const QColor& iconColor, const QString& tooltip) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setFixedSize(35, 35);
    button->setIcon(materialIcon(icon, iconColor, 20));
    button->setIconSize(QSize(20, 20));
    button->setToolTip(tooltip);
    button->setStyleSheet(
        QStringLiteral("QToolButton { background: %1; border: 1px solid #E0E0E0; border-radius: 17px; }"
                       "QToolButton:focus { border: 2px solid %2; }")
            .arg(background.name(), theme::hightLightColor().name()));
    // A tool button normally takes the focus by Tab only; with this it takes it by a click as
    // well.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

// The switch has no default, so a compiler can point out an action type added later. The return
// after it serves values outside the listed ones.
QString actionIcon(ActionType type) {
    switch (type) {
    case ActionType::phoneCall: return QStringLiteral("phone");
    case ActionType::email: return QStringLiteral("mail_outline");
    case ActionType::sms: return QStringLiteral("sms");
    case ActionType::mapAddress: return QStringLiteral("place");
    }
    return QStringLiteral("help");
}

}  // namespace

// Falls back on the code itself when the column is unknown or has an empty label, so the caller
// has a text to show unless the code is empty too.
QString columnLabel(const PersistentColumnMap& columns, const QString& code) {
    auto it = columns.find(code);
    if (it == columns.end() || it->second.label.isEmpty()) return code;
    return it->second.label;
}

// ---- MyCustomForm ----------------------------------------------------------------------------------

MyCustomForm::MyCustomForm(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("myCustomForm"));
    // The state reads form->fields() in its constructor, so fields_ must be filled before this
    // line. As a child object of the form it is destroyed with it.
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
    _cancelRemove = new CancelRemoveController(
        form->fields().store, [this]() { return reloadReferenceLabels(); }, this);
    // Starting a single-shot timer again restarts its 250 ms, so a quick run of starts leads to
    // one refresh after the last of them.
    fieldRefreshTimer = new QTimer(this);
    fieldRefreshTimer->setSingleShot(true);
    fieldRefreshTimer->setInterval(250);
    connect(fieldRefreshTimer, &QTimer::timeout, this, [this] {
        if (!actions.isEmpty())
            spawn(_refreshActionStates());
        else
            rebuild();
    });
    // Ctrl+S saves, as in any editor, wherever the keys are in the form while it is edited.
    auto* saveKey = new QAction(host_);
    saveKey->setObjectName(QStringLiteral("formSaveKey"));
    saveKey->setShortcut(QKeySequence::Save);
    saveKey->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    host_->addAction(saveKey);
    // editMode is tested when the key is pressed, because switchToEdit() can turn it on later. In
    // a form that is only read the key does nothing.
    connect(saveKey, &QAction::triggered, this, [this] {
        if (editMode) spawn(save());
    });
    auto* layout = new QVBoxLayout(host_);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stack begins with the progress page alone; buildPage() adds the real page and switches
    // to it.
    stack_ = new QStackedWidget(host_);
    auto* progressHolder = new QWidget(stack_);
    auto* ph = new QVBoxLayout(progressHolder);
    auto* progress = new QProgressBar(progressHolder);
    progress->setObjectName(QStringLiteral("formLoading"));
    // A range from 0 to 0 makes the bar a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setMaximumWidth(160);
    ph->addWidget(progress, 0, Qt::AlignCenter);
    stack_->addWidget(progressHolder);
    layout->addWidget(stack_);
    // A plain widget paints the Window colour of its palette only with this switched on.
    host_->setAutoFillBackground(true);
    QPalette pal = host_->palette();
    pal.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    host_->setPalette(pal);
}

MyCustomFormState::~MyCustomFormState() {
    if (_cancelRemove) _cancelRemove->finalize();
}

// A row without a key has not been stored yet; rowKeyText() then gives an empty string.
bool MyCustomFormState::isNewRow() const { return !form_->fields().rowKey.has_value(); }
QString MyCustomFormState::rowKeyText() const { return form_->fields().rowKey.value_or(QString()); }

// Does nothing when the form is not placed inside a RoutePage.
void MyCustomFormState::pop(QVariant result) {
    if (RoutePage* page = routePageOf(host_)) page->pop(result);
}

// Runs once for the form, started by its constructor. The page is built last, because the top bar
// and the views menu are filled from what adoptRow() has stored.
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

// Collects everything in local variables and changes the state only at the end, so a form closed
// during the wait is left untouched. Failing to load the row itself is passed on to load(), while
// pins and pair relations are extras whose failure only leaves their maps empty.
Task<void> MyCustomFormState::loadRow() {
    QPointer<MyCustomFormState> self(this);
    // A copy and not a reference, as the form that owns the fields may be destroyed during the
    // waits below.
    const auto fields = form_->fields();
    std::shared_ptr<FrontStore> store = fields.store;
    DatasRow row = co_await store->loadForm(fields.sheet, fields.rowKey, fields.parentContext, fields.initialValues);
    if (!self) co_return;
    OrderedMap<QString, PinColumn> targets;
    OrderedMap<QString, PinColumn> pictures;
    try {
        std::shared_ptr<const MetaDatas> meta = co_await store->getMetadatas();
        // Targets are stored under the referenced name, so two columns that refer to the same
        // target share one entry. Pictures are stored under the column's own code.
        for (const auto& [code, column] : row.columns) {
            if (column.type == ColumnType::Reference && !column.reference.isEmpty()) {
                if (auto pin = AnnotationEngine::pinColumnOf(meta->descriptors, column.reference))
                    targets.insert_or_assign(column.reference, *pin);
            } else if (column.type == ColumnType::Picture) {
                const QList<PinColumn> pins = AnnotationEngine::pinColumnsFor(meta->descriptors, fields.sheet, code);
                // If a picture column has several pin columns, the first one is used.
                if (!pins.isEmpty()) pictures.insert_or_assign(code, pins.first());
            }
        }
    } catch (...) {
        // The exception may have come halfway through the loop, so partly filled maps are emptied
        // as well.
        targets.clear();
        pictures.clear();
    }
    OrderedMap<QString, QStringList> drivers;
    OrderedMap<QString, QStringList> dependents;
    try {
        drivers = co_await store->referencePairDrivers(fields.sheet);
        dependents = co_await store->referencePairDependents(fields.sheet);
    } catch (...) {
        // Both maps are emptied together, even if only the second call failed, so that neither is
        // used without the other.
        drivers.clear();
        dependents.clear();
    }
    // One test is enough after the waits above, because the code between touches only local
    // variables.
    if (!self) co_return;
    pinnedTargets = std::move(targets);
    picturePins = std::move(pictures);
    pairDrivers = std::move(drivers);
    pairDependents = std::move(dependents);
    adoptRow(row);
}

// Takes over a loaded row. The descriptions of columns, actions and views are replaced on each
// call, but the values only while initialTexts is empty, so that another call does not overwrite
// what the user has entered.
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
        const FrontStore& store = *form_->fields().store;
        for (const auto& [code, column] : columns) {
            // A column that came without a value gets one made from an empty text, so later code
            // finds an entry for each column.
            if (!values.contains(code)) values.insert_or_assign(code, store.uiValue(QString(), &column));
        }
        // Recorded after the gaps are filled, so those columns have an initial text too. Filling
        // this map is also what marks the values as taken over.
        for (const auto& [code, value] : values) initialTexts.insert_or_assign(code, value.getUserEnteredValue());
    }
    loaded = true;
    if (!isNewRow()) {
        // The key comparison skips the work when values were already fetched for this row. The
        // zero timer lets the current turn finish before the fetch begins.
        if (!_virtualColumnsToLoad().isEmpty() && virtualValuesRowKey != form_->fields().rowKey)
            QTimer::singleShot(0, this, [this] { spawn(_loadVirtualValues()); });
        if (!actions.isEmpty() && actionValuesRowKey != form_->fields().rowKey)
            QTimer::singleShot(0, this, [this] { spawn(_refreshActionStates()); });
    }
}

// ---- page layout -------------------------------------------------------------------------------------

void MyCustomFormState::buildPage() {
    // The page goes into the stack next to the progress indicator and is shown once its frame is
    // complete; the fields and the top bar's buttons are filled in last.
    auto* page = new QWidget(stack_);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    topBar_ = new QFrame(page);
    topBar_->setObjectName(QStringLiteral("formTopBar"));
    topBar_->setFixedHeight(50);
    // The #formTopBar selector limits the background and the border to the bar; without it the
    // widgets inside would take them on too.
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
    // No tooltip on this button; assistive tools still need its name.
    viewsMenu_->setAccessibleName(catalogueOf(host_).formLinkedViews());
    viewsMenu_->setStyleSheet(QStringLiteral("QToolButton { border-bottom: 2px solid %1; padding-bottom: 2px; }"
                                             "QToolButton::menu-indicator { image: none; }")
                                  .arg(theme::topUnderlineColor().name()));
    auto* menu = new QMenu(viewsMenu_);
    menu->setObjectName(QStringLiteral("linkedViewsMenu"));
    // Entries 48 px high, as the rest of the touch-friendly lists.
    menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 14px 24px; }"));
    // Each entry passes on its index, so it relies on forms keeping the order it has here.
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
    // Its buttons are stops of Tab of their own: the strip is none, or Tab stopped on nothing.
    buttonsScroll->setFocusPolicy(Qt::NoFocus);
    // Made without a parent because setWidget() below takes ownership of it.
    auto* buttons = new QWidget();
    buttonsRow_ = new QHBoxLayout(buttons);
    // The bar is 50 high with a border of 1, and 7 + 35 + 7 fills the remaining 49.
    buttonsRow_->setContentsMargins(0, 7, 10, 7);
    buttonsRow_->setSpacing(6);
    buttonsScroll->setWidget(buttons);
    buttonsScroll->setMinimumWidth(60);
    buttonsScroll->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bar->addWidget(buttonsScroll, 1);
    column->addWidget(topBar_);

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("formCard"));
    // Kept in a variable because the focus handler below puts this style back when the highlight
    // goes.
    const QString cardStyle = QStringLiteral("#formCard { background: white; border-radius: 4px; }");
    card->setStyleSheet(cardStyle);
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
    // The card's scroll area is a stop of Tab, so that the arrows and Page Down scroll a form
    // read without inputs; the toolkit draws no focus on it. The card takes a highlighted edge in
    // the margin round it, so that the fields do not move.
    // Tied to the state, not to the card: the state goes first when the form is destroyed, and
    // the fields then leaving the focus must not reach it.
    QPointer<QFrame> cardAlive(card);
    // The signal comes for focus changes in the whole application, so the handler first checks
    // that the card still exists and then whether its own state has changed. The highlight belongs
    // to the scroll area alone; a focused field inside it does not count.
    connect(qApp, &QApplication::focusChanged, this, [this, cardAlive, card, ch, cardStyle](QWidget*, QWidget* now) {
        if (!cardAlive) return;
        const bool focused = now && now == scroll_;
        if (focused == card->property("focusedCard").toBool()) return;
        card->setProperty("focusedCard", focused);
        const int ring = focused ? 2 : 0;
        // The margin gives up what the border takes: 8 + 0 without focus, 6 + 2 with it, so the
        // content stays in place.
        ch->setContentsMargins(8 - ring, 8 - ring, 8 - ring, 8 - ring);
        card->setStyleSheet(focused ? QStringLiteral("#formCard { background: white; border-radius: 6px;"
                                                     " border: %1px solid %2; }")
                                          .arg(ring)
                                          .arg(QApplication::palette().color(QPalette::Highlight).name())
                                    : cardStyle);
    });
    column->addWidget(cardHolder, 1);
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    rebuildFields();
    rebuildTopBar();
}

// Does nothing until the page is built, since the refresh timer may fire earlier. The fields are
// refreshed through their stored functions and not made anew.
void MyCustomFormState::rebuild() {
    if (!loaded || !topBar_) return;
    rebuildTopBar();
    for (const auto& [column, refresh] : refreshers_) refresh();
    rebuildVirtualPanel();
}

// Searches by object name. It cannot find a discarded button, because rebuildTopBar() clears the
// name before the delayed deletion.
QToolButton* MyCustomFormState::button(const QString& objectName) const {
    return topBar_ ? topBar_->findChild<QToolButton*>(objectName) : nullptr;
}

// Gives nullptr for a column that has no field, so callers must test the result.
FormFieldFrame* MyCustomFormState::fieldOf(const QString& column) const {
    auto it = fieldFrames_.find(column);
    return it == fieldFrames_.end() ? nullptr : it->second.data();
}

// Empties the row and fills it again in a fixed order: done, actions, save or edit, delete. It
// needs buttonsRow_ and so can run only after buildPage() has made it.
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
    // The stretch comes first and pushes the buttons to the right edge.
    buttonsRow_->addStretch(1);
    QWidget* holder = buttonsRow_->parentWidget();
    const AppLocalizations& l = catalogueOf(host_);
    const QColor primary = theme::hightLightColor();
    if (canEdit && !doneColumn.isEmpty()) {
        const bool done = isDone();
        QToolButton* b =
            circleButton(holder, QStringLiteral("formDone"), QStringLiteral("check"), done ? kGreen : QColor(Qt::white),
                         done ? QColor(Qt::white) : primary, columnLabel(columns, doneColumn));
        b->setProperty("done", done);
        connect(b, &QToolButton::clicked, this, [this] { spawn(toggleDone()); });
        buttonsRow_->addWidget(b);
    }
    for (int i = 0; i < actions.size(); ++i) {
        // The click handler captures this copy, so it keeps working if actions is replaced before
        // the click.
        const ActionDescriptor action = actions[i];
        // In a new row the actions stay enabled. In a stored row an action whose value is blank,
        // for example two spaces, is grey and disabled.
        const bool enabled = isNewRow() || !_actionDisplayValue(action).trimmed().isEmpty();
        QToolButton* b =
            circleButton(holder, QStringLiteral("formAction%1").arg(i), actionIcon(action.type), QColor(Qt::white),
                         enabled ? primary : kGrey400, ActionLauncher::labelFor(action.type, l));
        b->setEnabled(enabled);
        connect(b, &QToolButton::clicked, this, [this, action] { spawn(runAction(action)); });
        buttonsRow_->addWidget(b);
    }
    // Save and edit exclude each other: the first shows in edit mode, the second while reading and
    // only for users who may edit.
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
    // A new row has nothing stored to delete, so the button is left out.
    if (canEdit && !isNewRow()) {
        QToolButton* b = circleButton(holder, QStringLiteral("formDelete"), QStringLiteral("delete"), kRed,
                                      QColor(Qt::white), l.formDelete());
        connect(b, &QToolButton::clicked, this, [this] { spawn(deleteRow()); });
        buttonsRow_->addWidget(b);
    }
}

// Turns a form that is being read into one that is edited. The old text controllers are deleted
// later, since the fields using them stay until they are replaced, and the map is emptied so that
// none of them is used again.
void MyCustomFormState::switchToEdit() {
    for (auto& [code, controller] : textControllers) controller->deleteLater();
    textControllers.clear();
    // Set before the two rebuilds, because rebuildTopBar() reads it to choose between save and
    // edit.
    editMode = true;
    rebuildFields();
    rebuildTopBar();
}

// Called when a page above the form closes. The count is raised before rebuild(), so the functions
// called from there already see the new number. The row itself is not loaded again here.
void MyCustomFormState::returnedToPage() {
    ++refreshCount;
    rebuild();
}

}  // namespace gridlark
