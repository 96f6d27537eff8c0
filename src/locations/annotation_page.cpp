/*
 * Shows a map picture with its markers and, as the arguments allow, lets the user add, edit,
 * delete or pick them. spots_ holds what is drawn and changes_ what is still to be written, so an
 * edit updates both under the same key, sets dirty_ and ends in rebuild(), which derives the
 * buttons and the picture's configuration from that state. Keys starting with '~' belong to spots
 * without a stored row. Taps and changes come back from the picture as callbacks. save() passes
 * the pending changes to onSave or to the store, and the page then pops, with the selected key
 * when asked.
 */
#include "locations/annotation_page.h"

#include "l10n/app_localizations.h"
#include "locations/annotated_picture.h"
#include "locations/locations_widgets.h"
#include "store/annotations/annotation_loader.h"
#include "store/front/front_store.h"
#include "model/sheet_datas.h"
#include "errors/store_exceptions.h"
#include "ui/confirm_dialog.h"
#include "ui/icons.h"
#include "ui/snack_bar_host.h"
#include "ui/theme.h"
#include "errors/app_exception.h"
#include "utils/user_error.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace gridlark {

namespace {

// Falls back to English when the widget has no localizations. The fallback is static, so the
// returned reference stays valid after the call.
const AppLocalizations& pageLocOf(const QWidget* widget) {
    if (const AppLocalizations* found = AppLocalizations::of(widget)) return *found;
    static const AppLocalizationsEn english;
    return english;
}

// These strings are stored as the marker's colour exactly as written and compared with it again to
// mark the current one in the menu.
const QStringList kSwatches = {"#D32F2F", "#F57C00", "#FBC02D", "#388E3C", "#0288D1",
                               "#7B1FA2", "#5D4037", "#455A64", "#FFFFFF"};

}  // namespace

// Builds the widgets first, then the state, and only then calls select(), because the rebuild() it
// ends in already uses the action layout and the edit buttons. The edit row exists only for an
// editable page, so its pointers must be checked elsewhere.
AnnotationPage::AnnotationPage(Args args, QWidget* parent) : RoutePage(parent), args_(std::move(args)) {
    setObjectName(QStringLiteral("annotationPage"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, theme::scaffoldBackgroundColor());
    setPalette(pal);
    const AppLocalizations& loc = pageLocOf(parent);
    setWindowTitle(args_.map.title.isEmpty() ? loc.locationsEditTitle() : args_.map.title);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Action bar: help on the left, the save and select buttons on the right.
    actionBar_ = topBar(this);
    auto* bar = new QHBoxLayout(actionBar_);
    bar->setContentsMargins(10, 0, 10, 1);
    QPushButton* help = helpBadge(actionBar_, loc.locationsHelp());
    connect(help, &QPushButton::clicked, this, [this] { showHelp(); });
    bar->addWidget(help);
    // The buttons keep their width and scroll sideways in a window too narrow for them (squeezed,
    // "Save & select" lost letters at both ends).
    auto* scroller = new QScrollArea(actionBar_);
    scroller->setObjectName(QStringLiteral("actionsScroll"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->viewport()->setAutoFillBackground(false);
    auto* strip = new QWidget(scroller);
    strip->setAutoFillBackground(false);
    auto* stripRow = new QHBoxLayout(strip);
    stripRow->setContentsMargins(8, 0, 0, 0);
    stripRow->addStretch();
    actions_ = new QHBoxLayout;
    actions_->setSpacing(8);
    stripRow->addLayout(actions_);
    scroller->setWidget(strip);
    bar->addWidget(scroller, 1);
    column->addWidget(actionBar_);
    // With neither right there is nothing to press, and the help button disappears with the bar.
    actionBar_->setVisible(args_.editable || args_.selectable);

    if (args_.editable) {
        auto* editRow = new QWidget(this);
        editRow->setObjectName(QStringLiteral("editingRow"));
        auto* row = new QHBoxLayout(editRow);
        row->setContentsMargins(10, 6, 10, 6);
        labelField_ = new QLineEdit(editRow);
        labelField_->setObjectName(QStringLiteral("labelField"));
        labelField_->setPlaceholderText(loc.locationsLabel());
        labelField_->setToolTip(loc.locationsLabel());
        // textEdited fires for typing only, not for setText(), so filling the field in select()
        // does not record a rename.
        connect(labelField_, &QLineEdit::textEdited, this, [this](const QString& text) { rename(text); });
        row->addWidget(labelField_, 1);
        colorButton_ = toolButton(editRow, IconRole::palette, loc.locationsMarkerColour(), "colorButton");
        connect(colorButton_, &QToolButton::clicked, this, [this] { showColorMenu(); });
        row->addWidget(colorButton_);
        shapeButton_ = toolButton(editRow, IconRole::polyline, loc.locationsSwitchToPolygon(), "shapeButton");
        connect(shapeButton_, &QToolButton::clicked, this, [this] { toggleMode(); });
        row->addWidget(shapeButton_);
        deleteButton_ = toolButton(editRow, IconRole::deleteBin, loc.locationsDelete(), "deleteButton");
        connect(deleteButton_, &QToolButton::clicked, this, [this] { spawn(deleteSelected()); });
        row->addWidget(deleteButton_);
        column->addWidget(editRow);
        auto* divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        divider->setStyleSheet(QStringLiteral("color: #BDBDBD;"));
        column->addWidget(divider);
    }

    pictureHolder_ = new QWidget(this);
    pictureLayout_ = new QVBoxLayout(pictureHolder_);
    pictureLayout_->setContentsMargins(0, 0, 0, 0);
    spinner_ = busyIndicator(pictureHolder_);
    pictureLayout_->addWidget(spinner_, 0, Qt::AlignCenter);
    column->addWidget(pictureHolder_, 1);

    // Only pins of the edited sheet become spots; the others stay in args_.map.pins and are added
    // again when the picture is configured.
    for (const MapPin& pin : args_.map.pins)
        if (pin.sheet == args_.pinColumn.sheet) spots_.append(Spot{pin.rowKey, pin.label, pin.point});
    // Changes handed in by the caller are pending again from the start, so they are replayed on
    // the spots before a key is selected: the selected key may be one of a spot that exists only
    // in these changes.
    changes_ = SpotChangeSet::from(args_.initialChanges.value_or(QList<SpotChange>{}));
    applyInitialChanges();
    select(args_.selectedKey);
    // The two loads are independent and may end in either order; each calls rebuild() when its
    // result is in.
    spawn(loadPicture());
    spawn(loadLabelColumn());
}

AnnotationPage::~AnnotationPage() = default;

// Opens the page and waits for it to be popped. The answer is the selected key, or nullopt when
// the page closed without one. The context is the parent during construction, which the
// localization lookup needs, and is detached before the page is pushed as a route.
Task<std::optional<QString>> AnnotationPage::show(QWidget* context, Args args) {
    auto* page = new AnnotationPage(std::move(args), context);
    page->setParent(nullptr);
    QVariant result = co_await pushRoute(context, page);
    if (!result.isValid() || result.isNull()) co_return std::nullopt;
    co_return result.toString();
}

QString AnnotationPage::title() const { return windowTitle(); }

// Brings spots_ in line with the changes already pending. A deletion removes the spot, a '~' id
// appends a new one (at the centre, 0.5/0.5, if it has no point), and another id overwrites only
// the fields the change carries. An edit whose row is not among the spots has no effect here.
// dirty_ is left alone, since the user has done nothing yet.
void AnnotationPage::applyInitialChanges() {
    for (const SpotChange& change : changes_.changes()) {
        if (change.deleted) {
            spots_.removeIf([&](const Spot& s) { return s.key == change.id; });
        } else if (change.id.startsWith(QLatin1Char('~'))) {
            spots_.append(
                Spot{change.id, change.label.value_or(QString()), change.point.value_or(AnnotationPoint(0.5, 0.5))});
        } else {
            for (Spot& spot : spots_) {
                if (spot.key != change.id) continue;
                if (change.label) spot.label = *change.label;
                if (change.point) spot.point = *change.point;
            }
        }
    }
}

// Fetches the picture's bytes. pictureLoaded_ is set even when there are none, so that the spinner
// gives way to the picture widget in that case too.
Task<void> AnnotationPage::loadPicture() {
    QPointer<AnnotationPage> self(this);
    auto loading = AnnotationLoader::pictureOf(args_.store, args_.map, args_.bytes);
    std::optional<QByteArray> bytes = co_await std::move(loading);
    // The page can be destroyed while the load is suspended; no member may be touched before this
    // check.
    if (!self) co_return;
    bytes_ = bytes;
    pictureLoaded_ = true;
    rebuild();
}

// Finds the column that holds a spot's label. If the descriptor cannot be loaded, labelColumn_
// stays unset and rebuild() keeps the label field disabled, while the rest of the page goes on
// working.
Task<void> AnnotationPage::loadLabelColumn() {
    QPointer<AnnotationPage> self(this);
    std::shared_ptr<const SheetDescriptor> descriptor;
    try {
        descriptor = co_await args_.store->loadDescriptor(args_.pinColumn.sheet);
    } catch (...) {
        descriptor = nullptr;
    }
    if (!self || !descriptor || !args_.pinColumn.descriptor) co_return;
    labelColumn_ = FrontStore::spotLabelColumn(*descriptor, *args_.pinColumn.descriptor);
    rebuild();
}

// Returns the selected spot or null. The pointer leads into spots_, so it must not be kept across
// an append, a removal or a co_await.
AnnotationPage::Spot* AnnotationPage::current() {
    if (!selectedKey_) return nullptr;
    for (Spot& spot : spots_)
        if (spot.key == *selectedKey_) return &spot;
    return nullptr;
}

// Makes the key the selection, or clears the selection when no spot has that key. The mode follows
// the shape of the selected spot; without one it stays as it was, so several polygons can be drawn
// in a row. An open draft is dropped either way.
void AnnotationPage::select(std::optional<QString> key) {
    selectedKey_ = key;
    if (Spot* spot = current()) {
        if (labelField_) labelField_->setText(spot->label);
        polygonMode_ = spot->point.isPolygon();
    } else {
        selectedKey_.reset();
        if (labelField_) labelField_->clear();
    }
    draft_.reset();
    rebuild();
}

// Proposes the first free numbered label, counting from one past the number of spots. With three
// spots it tries 4, and if a spot already bears that label, 5. Existing labels are trimmed before
// the comparison.
QString AnnotationPage::newSpotLabel() const {
    const AppLocalizations& loc = pageLocOf(this);
    for (qsizetype n = spots_.size() + 1;; ++n) {
        const QString candidate = loc.locationsNewLabel(QString::number(n));
        const bool taken =
            std::any_of(spots_.cbegin(), spots_.cend(), [&](const Spot& s) { return s.label.trimmed() == candidate; });
        if (!taken) return candidate;
    }
}

void AnnotationPage::addSpot(const AnnotationPoint& marker) {
    const QString label = newSpotLabel();
    // The change set gives out the key, and the spot takes the same one, so later edits reach this
    // pending creation.
    const QString key = changes_.add(label, marker);
    spots_.append(Spot{key, label, marker});
    dirty_ = true;
    select(key);
}

// The order of the cases decides what a tap means. An open draft gets another corner; otherwise a
// tap with a selection only clears it, so adding a spot beside a selected one takes two taps. With
// nothing selected, rectangle mode adds a spot at once and polygon mode starts a draft.
void AnnotationPage::onPictureTap(const AnnotationPoint& point) {
    if (polygonMode_ && draft_) {
        draft_->append(point.x());
        draft_->append(point.y());
        rebuild();
    } else if (selectedKey_) {
        select(std::nullopt);
    } else if (!polygonMode_) {
        addSpot(AnnotationPoint(point.x(), point.y()));
    } else {
        draft_ = QList<double>{point.x(), point.y()};
        rebuild();
    }
}

void AnnotationPage::closeDraft() {
    // The draft is a flat list of x, y pairs, so 6 numbers are the 3 corners a polygon needs. With
    // two corners (4 numbers) the call does nothing and the draft stays open.
    if (!draft_ || draft_->size() < 6) return;
    const AnnotationPoint polygon = AnnotationPoint::poly(*draft_);
    draft_.reset();
    addSpot(polygon);
}

// Switches between rectangle and polygon, and converts the selected spot to the new shape, keeping
// its colour and label offset. A spot without width or height has no corners to convert, so only
// the mode changes.
void AnnotationPage::toggleMode() {
    polygonMode_ = !polygonMode_;
    draft_.reset();
    Spot* spot = current();
    if (spot) {
        const AnnotationPoint& p = spot->point;
        if (polygonMode_ && !p.isPolygon() && p.w() > 0 && p.h() > 0) {
            // x and y are the centre of the rectangle. Centre 0.5/0.4 with size 0.2 by 0.1 gives l
            // 0.4, r 0.6, t 0.35 and b 0.45, listed from the top left corner round to the bottom
            // left.
            const double l = p.x() - p.w() / 2, r = p.x() + p.w() / 2, t = p.y() - p.h() / 2, b = p.y() + p.h() / 2;
            setPoint(AnnotationPoint::poly({l, t, r, t, r, b, l, b}, p.color(), p.labelDx(), p.labelDy()));
            return;
        }
        if (!polygonMode_ && p.isPolygon()) {
            // Only the polygon's x, y, w and h are carried over; its corners are lost, and
            // switching back yields a plain four-cornered shape.
            setPoint(AnnotationPoint(p.x(), p.y(), p.w(), p.h(), p.color(), p.labelDx(), p.labelDy()));
            return;
        }
    }
    rebuild();
}

void AnnotationPage::setPoint(const AnnotationPoint& point) {
    Spot* spot = current();
    if (!spot) return;
    spot->point = point;
    changes_.edit(spot->key, SpotEdit{std::nullopt, point});
    dirty_ = true;
    rebuild();
}

void AnnotationPage::rename(const QString& label) {
    Spot* spot = current();
    if (!spot) return;
    spot->label = label;
    changes_.edit(spot->key, SpotEdit{label, std::nullopt});
    dirty_ = true;
    // Redraws the label on the picture. rebuild() does not write to the label field, so the cursor
    // stays where the user is typing.
    rebuild();
}

// An empty string means the default colour. It needs the separate clearColor flag, as the reset
// entry of the colour menu has no colour to set.
void AnnotationPage::setColor(const QString& color) {
    Spot* spot = current();
    if (!spot) return;
    AnnotationPointChanges change;
    if (color.isEmpty())
        change.clearColor = true;
    else
        change.color = color;
    setPoint(spot->point.copyWith(change));
}

// Without a snack bar host around the page the message is dropped.
void AnnotationPage::showFailure(const QString& text) {
    if (SnackBarHost* host = SnackBarHost::of(this)) host->showFailure(text);
}

// Tells whether a deletion was refused because the row being edited refers to this location, so
// that the user gets a more precise message. True needs both a StoreReferencedRecordException and
// a stored value of that row equal to the key. If the lookup itself fails, the answer is false and
// the general error text is shown.
Task<bool> AnnotationPage::editedRowSitsOn(std::exception_ptr error, QString key) {
    if (!args_.editingRow) co_return false;
    try {
        // Rethrowing is how the type of an exception held in an exception_ptr is found out.
        std::rethrow_exception(error);
    } catch (const StoreReferencedRecordException&) {
    } catch (...) {
        co_return false;
    }
    bool sits = false;
    try {
        std::shared_ptr<const SheetDatas> datas = args_.store->getDatas(args_.editingRow->sheet);
        if (const SheetRow* row = datas ? datas->getDataByPrimaryKey(args_.editingRow->rowKey) : nullptr) {
            auto it = row->find(args_.editingRow->column);
            sits = it != row->end() && it->second.rawValue() == key;
        }
    } catch (...) {
        sits = false;
    }
    co_return sits;
}

// Deletes a stored row in the store at once, without waiting for save(); a '~' spot has no row and
// is only dropped here. If the store refuses, the spot, its pending changes and the selection stay
// as they were.
Task<void> AnnotationPage::deleteSelected() {
    QPointer<AnnotationPage> self(this);
    Spot* spot = current();
    if (!spot) co_return;
    // Copied before the first co_await, because spots_ can change meanwhile and leave the pointer
    // dangling.
    const QString key = spot->key;
    if (!key.startsWith(QLatin1Char('~'))) {
        std::exception_ptr failure;
        try {
            const std::function<void()> noUndoWindow;
            co_await args_.store->removeData(args_.pinColumn.sheet, key, true, false, noUndoWindow);
        } catch (...) {
            // co_await is not allowed inside a catch block, so the exception is carried out of it
            // and handled below.
            failure = std::current_exception();
        }
        if (!self) co_return;
        if (failure) {
            const bool sits = co_await editedRowSitsOn(failure, key);
            if (!self) co_return;
            showFailure(sits ? pageLocOf(this).locationsEditedRowSitsOn() : UserError::getAndLogErrorMsg(failure));
            co_return;
        }
    }
    changes_.remove(key);
    spots_.removeIf([&](const Spot& s) { return s.key == key; });
    dirty_ = true;
    select(std::nullopt);
}

// Answers whether the page may close: true when nothing is pending or the store has written
// everything, false after an error, and otherwise what onSave returns. With onSave the changes
// stay in changes_, since nothing here settles them.
Task<bool> AnnotationPage::save() {
    QPointer<AnnotationPage> self(this);
    if (changes_.isEmpty()) co_return true;
    // Disables the save and select buttons of an editable page until the save ends, so that a
    // second one cannot be started from them.
    saving_ = true;
    rebuild();
    bool answer = false;
    try {
        if (args_.onSave) {
            const auto changes = changes_.changes();
            answer = co_await args_.onSave(changes);
        } else {
            // Each write that succeeds leaves the pending set at once: a save that fails
            // part-way keeps only what is still to do, so a retry never creates a location twice.
            auto progress = std::make_shared<SpotSaveProgress>();
            // The store may report a write after the page is gone, hence the guarded pointer
            // instead of this.
            progress->onWritten = [self](const SpotChange& written, const QString& key) {
                if (self) self->settleWritten(written, key);
            };
            // A snapshot of what is sent; comparing with it afterwards reveals edits made while
            // the save ran.
            const QList<SpotChange> sent = changes_.changes();
            auto saving = args_.store->saveSpots(args_.pinColumn, args_.map.mapRowKey, sent, progress);
            co_await std::move(saving);
            // What the store had nothing to write for is settled too; an edit made while the
            // save ran stays pending.
            if (self) {
                for (const SpotChange& change : sent)
                    if (self->changes_[change.id] == change) self->changes_.forget(change.id);
            }
            answer = true;
        }
    } catch (...) {
        const QString text = errorText(std::current_exception());
        if (self) {
            saving_ = false;
            rebuild();
            showFailure(text);
        }
        co_return false;
    }
    if (self) {
        saving_ = false;
        rebuild();
    }
    co_return answer;
}

// Settles one change the store has just written; key is the row it was written to. Suppose a spot
// '~a' becomes row 42: the spot and the selection move to 42. If the user renamed it during the
// save, the new label is recorded again as an edit of 42, as the creation is already done.
void AnnotationPage::settleWritten(const SpotChange& written, const QString& key) {
    // Read before forget() below removes the entry; it shows what happened to the spot since the
    // change was sent.
    const std::optional<SpotChange> pending = changes_[written.id];
    if (!written.id.startsWith(QLatin1Char('~'))) {
        // The delete button stays enabled during a save: a newer edit of the row stays pending.
        if (pending == written) changes_.forget(written.id);
        return;
    }
    // The new row takes the temporary spot's place, with what the user did to it meanwhile.
    changes_.forget(written.id);
    for (Spot& spot : spots_)
        if (spot.key == written.id) spot.key = key;
    if (selectedKey_ == written.id) selectedKey_ = key;
    if (!pending)
        changes_.remove(key);  // deleted while its creation was on its way
    else if (*pending != written)
        changes_.edit(key, SpotEdit{pending->label, pending->point});
}

Task<void> AnnotationPage::saveAndPop(bool withSelection) {
    QPointer<AnnotationPage> self(this);
    const bool saved = co_await save();
    if (!self || !saved) co_return;
    dirty_ = false;
    // Read only after the save: a new spot that was selected by its '~' key has its stored key by
    // now.
    if (withSelection && selectedKey_)
        pop(*selectedKey_);
    else
        pop();
}

void AnnotationPage::requestBack() {
    if (!dirty_) {
        pop();
        return;
    }
    QPointer<AnnotationPage> self(this);
    // The guarded pointer is a parameter, not a capture. Parameters are copied into the
    // coroutine's frame, whereas captures would die with the temporary lambda at its first
    // suspension.
    spawn([](QPointer<AnnotationPage> self) -> Task<void> {
        const bool leave = co_await self->mayLeave();
        if (self && leave) self->pop();
    }(self));
}

// True when there is nothing to lose or the user agrees to discard the changes.
Task<bool> AnnotationPage::mayLeave() {
    if (!dirty_) co_return true;
    const AppLocalizations& loc = pageLocOf(this);
    ConfirmRequest request{loc.formUnsavedChanges(), loc.formUnsavedChangesText(), loc.formDiscard(), loc.cancelLabel(),
                           true};
    const bool discard = co_await confirm(this, request);
    co_return discard;
}

QString AnnotationPage::purpose() const {
    const AppLocalizations& loc = pageLocOf(this);
    if (args_.editable && args_.selectable) return loc.locationsPurposeEditSelect();
    if (args_.editable) return loc.locationsPurposeEdit();
    return {};
}

// The lines follow the rights and the current mode, so the same button explains drawing a polygon
// or a rectangle depending on polygonMode_. A page that can only be viewed has no lines.
QStringList AnnotationPage::helpText() const {
    const AppLocalizations& loc = pageLocOf(this);
    if (!args_.editable) return args_.selectable ? QStringList{loc.locationsHelpSelect()} : QStringList{};
    QStringList lines{polygonMode_ ? loc.locationsHelpPolygon() : loc.locationsHelpRectangle(), loc.locationsHelpName(),
                      loc.locationsHelpShape()};
    if (args_.selectable) lines << loc.locationsHelpSaveSelect();
    if (args_.onSave) lines << loc.locationsHelpWithRecord();
    return lines;
}

void AnnotationPage::showHelp() { openHelpDialog(this, purpose(), helpText()); }

void AnnotationPage::showColorMenu() {
    Spot* spot = current();
    if (!spot) return;
    const AppLocalizations& loc = pageLocOf(this);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("colorMenu"));
    // popup() returns at once, so the menu must live on the heap and delete itself when closed.
    // Its actions run later and look up the selected spot again through setColor().
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* reset = menu->addAction(Icons::icon(IconRole::reset), loc.locationsDefaultColour());
    connect(reset, &QAction::triggered, this, [this] { setColor(QString()); });
    for (const QString& swatch : kSwatches) {
        QAction* action = menu->addAction(swatchIcon(QColor(swatch), spot->point.color() == swatch), swatch);
        action->setData(swatch);
        connect(action, &QAction::triggered, this, [this, swatch] { setColor(swatch); });
    }
    menu->popup(colorButton_->mapToGlobal(QPoint(0, colorButton_->height())));
}

// Replaces all action buttons with those that suit the rights, the pending changes and the
// selection.
void AnnotationPage::rebuildActions() {
    const AppLocalizations& loc = pageLocOf(this);
    // takeAt() hands over the layout item, but deleting that does not delete its widget, so the
    // two are released separately.
    while (QLayoutItem* item = actions_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Possibly the button being clicked: it goes later, hidden now.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const bool pending = changes_.isNotEmpty();
    const bool selected = selectedKey_.has_value();
    auto add = [&](const QString& text, const char* name, bool enabled, bool withSelection, bool saves) {
        QPushButton* button = pillButton(actionBar_, text, name);
        button->setEnabled(enabled);
        connect(button, &QPushButton::clicked, this, [this, withSelection, saves] {
            if (saves) {
                spawn(saveAndPop(withSelection));
            } else if (selectedKey_) {
                pop(*selectedKey_);
            }
        });
        actions_->addWidget(button);
    };
    // On a page that can edit and select, one pending change without a selection shows an enabled
    // save button and a disabled "save and select" one. With nothing pending a single select
    // button remains; it also goes through saveAndPop(), where save() then answers true at once.
    if (args_.editable && pending)
        add(args_.onSave ? loc.locationsValidate() : loc.locationsSave(),
            args_.onSave ? "validateButton" : "saveButton", !saving_, false, true);
    if (args_.editable && args_.selectable && pending)
        add(loc.locationsSaveAndSelect(), "saveSelectButton", !saving_ && selected, true, true);
    if (args_.editable && args_.selectable && !pending)
        add(loc.locationsSelect(), "selectButton", !saving_ && selected, true, true);
    // A page that only selects has nothing to save and pops directly with the key.
    if (args_.selectable && !args_.editable) add(loc.locationsSelect(), "selectButton", selected, true, false);
    // Made anew at each change, the bar's buttons would come last in the order of Tab, after the
    // picture: they follow the help button beside them.
    QWidget* previous = actionBar_->findChild<QPushButton*>(QStringLiteral("helpButton"));
    for (int i = 0; i < actions_->count(); ++i) {
        QWidget* button = actions_->itemAt(i)->widget();
        if (!button) continue;
        if (previous) QWidget::setTabOrder(previous, button);
        previous = button;
    }
}

// Builds a complete configuration each time, so the picture holds no state of its own that the
// page would have to patch. Until the bytes have been loaded it does nothing and the spinner
// stays.
void AnnotationPage::rebuildPicture() {
    if (!pictureLoaded_) return;
    AnnotatedPicture::Config config = AnnotatedPicture::fullSize();
    config.bytes = bytes_;
    const Spot* selected = nullptr;
    for (const Spot& spot : spots_)
        if (selectedKey_ && spot.key == *selectedKey_) selected = &spot;
    for (const Spot& spot : spots_)
        if (&spot != selected)
            config.pins.append(MapPin{args_.pinColumn.sheet, spot.key, args_.pinColumn.column, spot.label, spot.point});
    // Locations of other sheets on the same picture are shown, never written through this page.
    for (const MapPin& pin : args_.map.pins)
        if (pin.sheet != args_.pinColumn.sheet) config.pins.append(pin);
    // The selected spot was left out of the pins above and goes in as the current marker, so it is
    // not drawn twice.
    if (selected) {
        config.current = selected->point;
        config.currentLabel = selected->label;
    }
    QPointer<AnnotationPage> self(this);
    // Callbacks are set only for what the page permits: taps on the picture need editing rights,
    // changes to a marker also need a selection, and picking a pin needs either right.
    if (args_.editable)
        config.onPictureTap = [self](AnnotationPoint p) {
            if (self) self->onPictureTap(p);
        };
    if (args_.editable && selected)
        config.onChanged = [self](AnnotationPoint p) {
            if (self) self->setPoint(p);
        };
    if (args_.editable || args_.selectable) {
        const QString sheet = args_.pinColumn.sheet;
        config.onPinTap = [self, sheet](MapPin pin) {
            // Row keys are compared within one sheet only, so a pin of another sheet must not
            // become the selection, even if its key matches.
            if (self && pin.sheet == sheet) self->select(pin.rowKey);
        };
    }
    config.draftPolygon = draft_;
    config.onCloseDraft = [self] {
        if (self) self->closeDraft();
    };
    // The first call puts the picture in the spinner's place; later ones hand the new
    // configuration to the same widget.
    if (!picture_) {
        if (spinner_) {
            spinner_->hide();
            spinner_->deleteLater();
            spinner_ = nullptr;
        }
        picture_ = new AnnotatedPicture(std::move(config), pictureHolder_);
        picture_->setObjectName(QStringLiteral("annotatedPicture"));
        pictureLayout_->addWidget(picture_, 1);
    } else {
        picture_->setConfig(std::move(config));
    }
}

void AnnotationPage::keyPressEvent(QKeyEvent* event) {
    // The keypad modifier is ignored so that Delete on the number pad works too; with Ctrl, Shift
    // or Alt the key goes on to RoutePage.
    const bool plain = !(event->modifiers() & ~Qt::KeypadModifier);
    // Going through the button ties the key to the button's state: without a selection it is
    // disabled and the key is passed on.
    if (plain && event->key() == Qt::Key_Delete && deleteButton_ && deleteButton_->isEnabled()) {
        event->accept();
        deleteButton_->click();
        return;
    }
    // Escape first abandons an open draft; only without one does it reach RoutePage.
    if (plain && event->key() == Qt::Key_Escape && draft_) {
        event->accept();
        draft_.reset();
        rebuild();
        return;
    }
    RoutePage::keyPressEvent(event);
}

void AnnotationPage::rebuild() {
    const AppLocalizations& loc = pageLocOf(this);
    rebuildActions();
    // The four edit controls are created together, so this one check covers them all.
    if (labelField_) {
        const bool selected = selectedKey_.has_value();
        // Renaming also needs to know the label column, which arrives later or not at all.
        labelField_->setEnabled(selected && labelColumn_.has_value());
        colorButton_->setEnabled(selected);
        deleteButton_->setEnabled(selected);
        // The button shows the shape it switches to, not the current one.
        shapeButton_->setIcon(Icons::icon(polygonMode_ ? IconRole::cropSquare : IconRole::polyline));
        shapeButton_->setToolTip(polygonMode_ ? loc.locationsSwitchToRectangle() : loc.locationsSwitchToPolygon());
    }
    rebuildPicture();
}

}  // namespace gridlark
