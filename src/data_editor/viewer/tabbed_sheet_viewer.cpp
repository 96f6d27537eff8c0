/*
 * Shows a set of sheets as a stack of grids above a strip of tabs, and runs the commands a user
 * can pick for a sheet. State changes end in rebuild(), which matches the grids to the sheet list
 * by id and then lets rebuildTabs() refresh the strip. Sheet data is changed through callbacks
 * supplied by the owner; new lists come back through updateSheets(), and a callback may call the
 * notifier it was given to trigger another rebuild. The last cell and scroll offset of each sheet
 * are remembered by id and handed to its grid whenever the fields are built.
 */
#include "data_editor/viewer/tabbed_sheet_viewer.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/data_route_shell.h"
#include "data_editor/viewer/grid_icons.h"
#include "l10n/app_localizations.h"
#include "ui/confirm_dialog.h"
#include "ui/snack_bar_host.h"
#include "errors/app_exception.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <stdexcept>

namespace gridlark::grid {

namespace {
const QColor kTabGrey50 = QColor::fromRgba(0xFFFAFAFA);
const QColor kTabGrey300 = QColor::fromRgba(0xFFE0E0E0);
const QColor kTabGrey600 = QColor::fromRgba(0xFF757575);
const QColor kTabOrange = QColor::fromRgba(0xFFF57C00);
const QColor kTabWarning = QColor::fromRgba(0xFFFF9800);
const QColor kTabRed = QColor::fromRgba(0xFFF44336);
}  // namespace

// One sheet tab: its label and a drop-down arrow.
class SheetTab : public QWidget {
public:
    // Parenting to tabsHost_ means the viewer must have created that widget before the first tab
    // is built.
    SheetTab(TabbedSheetViewer* viewer, int index, const QString& label)
        : QWidget(viewer->tabsHost_), v(viewer), index(index) {
        setObjectName(QStringLiteral("sheetTab"));
        setCursor(Qt::PointingHandCursor);
        auto* layout = new QHBoxLayout(this);
        // The bottom margin of 3 keeps the label and arrow clear of the 3 pixel underline drawn in
        // paintEvent().
        layout->setContentsMargins(14, 0, 6, 3);
        layout->setSpacing(2);
        text = new QLabel(label, this);
        text->setObjectName(QStringLiteral("tabLabel"));
        arrow = new QToolButton(this);
        arrow->setObjectName(QStringLiteral("tabMenu"));
        arrow->setIcon(materialIcon(QStringLiteral("arrow_drop_down"), kTabGrey600, 18));
        arrow->setAutoRaise(true);
        arrow->setToolTip(label);
        layout->addWidget(text);
        layout->addWidget(arrow);
        // 47 pixels plus the 1 pixel top border of the strip fill the strip's fixed height of 48.
        setFixedHeight(47);
        QObject::connect(arrow, &QToolButton::clicked, this, [this] {
            // Anchors the menu at the middle of the tab, 5 pixels above its top edge.
            const QPoint at = mapToGlobal(QPoint(width() / 2, -5));
            v->showMenu(this->index, at);
        });
        // With the custom policy a right click on the arrow arrives as a signal whose point is
        // relative to the arrow, so it is mapped from the arrow and not from the tab.
        arrow->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(arrow, &QWidget::customContextMenuRequested, this,
                         [this](const QPoint& p) { v->showMenu(this->index, arrow->mapToGlobal(p)); });
    }
    void setSelected(bool selected) {
        selected_ = selected;
        text->setStyleSheet(selected ? QStringLiteral("color: rgba(0,0,0,222); font-weight: 500;")
                                     : QStringLiteral("color: #757575;"));
        // The underline depends on selected_, and a repaint has to be requested for it to appear
        // or vanish.
        update();
    }
    bool selected() const { return selected_; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!selected_) return;
        QPainter p(this);
        p.fillRect(QRect(0, height() - 3, width(), 3), kTabOrange);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::RightButton) {
            v->showMenu(index, event->globalPosition().toPoint());
        } else if (event->button() == Qt::LeftButton) {
            // This can rebuild the tab strip while the tab is still handling its own click, which
            // is why rebuildTabs() removes tabs with deleteLater().
            v->setCurrentIndex(index);
        }
    }

public:
    TabbedSheetViewer* v;
    // Position in the viewer's sheet list, fixed for the life of the tab. It stays valid after a
    // reorder because it names a place in the strip, not a particular sheet.
    int index;
    QLabel* text;
    QToolButton* arrow;
    bool selected_ = false;
};

// Builds the widgets first and calls rebuild() last, since rebuild() uses the stack, the tab
// layout, both arrows, the scroll area and the hint.
TabbedSheetViewer::TabbedSheetViewer(SheetList sheets, ViewerCallbacks callbacks, std::shared_ptr<FrontStore> store,
                                     QWidget* parent)
    : QWidget(parent), sheets_(std::move(sheets)), callbacks_(std::move(callbacks)), store_(std::move(store)) {
    setObjectName(QStringLiteral("tabbedSheetViewer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_, 1);
    strip_ = new QFrame(this);
    strip_->setObjectName(QStringLiteral("tabStrip"));
    strip_->setFixedHeight(48);
    strip_->setStyleSheet(QStringLiteral("#tabStrip { background: #FAFAFA; border-top: 1px solid #E0E0E0; }"));
    auto* row = new QHBoxLayout(strip_);
    row->setContentsMargins(4, 0, 4, 0);
    row->setSpacing(0);
    const AppLocalizations& loc = gridLoc(parent);
    left_ = new QToolButton(strip_);
    left_->setObjectName(QStringLiteral("tabsLeft"));
    left_->setIcon(materialIcon(QStringLiteral("chevron_left"), kTabGrey600, 20));
    left_->setAutoRaise(true);
    left_->setToolTip(loc.moveLeft());
    right_ = new QToolButton(strip_);
    right_->setObjectName(QStringLiteral("tabsRight"));
    right_->setIcon(materialIcon(QStringLiteral("chevron_right"), kTabGrey600, 20));
    right_->setAutoRaise(true);
    right_->setToolTip(loc.moveRight());
    tabArea_ = new QScrollArea(strip_);
    tabArea_->setObjectName(QStringLiteral("tabArea"));
    tabArea_->setFrameShape(QFrame::NoFrame);
    // Hiding the bars does not remove them: the horizontal one still holds the range and value
    // that scrollTabs() and refreshArrows() work with.
    tabArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabArea_->setWidgetResizable(false);
    tabArea_->setStyleSheet(QStringLiteral("QScrollArea, #tabsHost { background: transparent; }"));
    tabsHost_ = new QWidget;
    tabsHost_->setObjectName(QStringLiteral("tabsHost"));
    tabsLayout_ = new QHBoxLayout(tabsHost_);
    tabsLayout_->setContentsMargins(0, 0, 0, 0);
    tabsLayout_->setSpacing(0);
    // Keeps the host at the size its tabs need. Together with the non-resizable scroll area this
    // lets the host grow wider than the viewport, which gives the bar a range to scroll.
    tabsLayout_->setSizeConstraint(QLayout::SetFixedSize);
    // The scroll area takes ownership of the host, which was created without a parent. The layout
    // is installed before this call, as QScrollArea expects.
    tabArea_->setWidget(tabsHost_);
    hint_ = new QWidget(strip_);
    hint_->setObjectName(QStringLiteral("firstSheetHint"));
    auto* hintLayout = new QHBoxLayout(hint_);
    hintLayout->setContentsMargins(0, 0, 0, 0);
    hintLayout->addStretch();
    auto* hintText = new QLabel(loc.createFirstSheet(), hint_);
    hintText->setObjectName(QStringLiteral("hintText"));
    hintText->setStyleSheet(QStringLiteral("color: #757575; font-size: 14px;"));
    auto* hintArrow = new QLabel(hint_);
    hintArrow->setPixmap(materialIcon(QStringLiteral("arrow_forward"), kTabGrey600, 16).pixmap(16, 16));
    hintLayout->addWidget(hintText);
    hintLayout->addSpacing(8);
    hintLayout->addWidget(hintArrow);
    add_ = new QToolButton(strip_);
    add_->setObjectName(QStringLiteral("addSheet"));
    add_->setIcon(materialIcon(QStringLiteral("add"), QColor::fromRgba(0xFF424242), 20));
    add_->setIconSize(QSize(20, 20));
    add_->setAutoRaise(true);
    add_->setToolTip(loc.addSheet());
    row->addWidget(left_);
    row->addWidget(right_);
    row->addWidget(tabArea_, 1);
    // Has the same stretch as the tab area because the two share one place: rebuildTabs() shows
    // the hint when there are no sheets and the tabs otherwise.
    row->addWidget(hint_, 1);
    row->addWidget(add_);
    layout->addWidget(strip_);
    connect(left_, &QToolButton::clicked, this, [this] { scrollTabs(-1); });
    connect(right_, &QToolButton::clicked, this, [this] { scrollTabs(1); });
    // Whether an arrow can do anything depends on both the position and the range of the bar, so
    // both signals refresh them. During an animated scroll this runs as the value changes.
    connect(tabArea_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { refreshArrows(); });
    connect(tabArea_->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { refreshArrows(); });
    connect(add_, &QToolButton::clicked, this, [this] { spawn(runAction(QStringLiteral("add"), currentIndex_)); });
    rebuild();
}

TabbedSheetViewer::~TabbedSheetViewer() = default;

QList<QWidget*> TabbedSheetViewer::tabs() const {
    QList<QWidget*> out;
    for (SheetTab* t : tabs_) out << t;
    return out;
}

QMenu* TabbedSheetViewer::openMenu() const { return menu_; }

// Throws on an empty list, so callers test for that first. The index is capped at the last sheet:
// with 3 sheets, an index of 4 gives the sheet at 2.
SheetPtr TabbedSheetViewer::currentSheet() const {
    if (sheets_.isEmpty()) throw std::logic_error("No sheets available");
    return sheets_[std::min(currentIndex_, int(sheets_.size()) - 1)];
}

// Returns null when there are no sheets, and also when the current sheet has no grid yet.
SheetGrid* TabbedSheetViewer::currentGrid() const {
    return sheets_.isEmpty() ? nullptr : grids_.value(currentSheet()->id);
}

std::optional<QString> TabbedSheetViewer::rememberedCell(const QString& sheetId) const {
    // The contains() test tells a sheet that never had a selection apart from one whose stored key
    // is an empty string.
    if (!selectedCells_.contains(sheetId)) return std::nullopt;
    return selectedCells_.value(sheetId);
}

std::optional<QPointF> TabbedSheetViewer::rememberedOffset(const QString& sheetId) const {
    if (!scrollOffsets_.contains(sheetId)) return std::nullopt;
    return scrollOffsets_.value(sheetId);
}

// The returned function may be kept and called after the viewer is destroyed; the guarded pointer
// then turns the call into a no-op.
Notify TabbedSheetViewer::notifier() {
    QPointer<TabbedSheetViewer> self(this);
    return [self](std::optional<QString> cell, std::optional<QString> sheetId) {
        if (!self) return;
        // A missing sheet id is filled in when the function is called, so it means the sheet
        // current at that moment, not the one current when the notifier was made. With no sheets
        // it stays unset, and the call only rebuilds.
        if (!sheetId && !self->sheets_.isEmpty()) sheetId = self->currentSheet()->id;
        self->notifyUpdate(cell, sheetId);
    };
}

void TabbedSheetViewer::notifyUpdate(std::optional<QString> selectedCell, std::optional<QString> sheetId) {
    // Must come before rebuild(), which reads the remembered cell again through gridFields(). A
    // cell without a sheet id is not stored.
    if (selectedCell && sheetId) selectedCells_.insert(*sheetId, *selectedCell);
    rebuild();
}

// Collects what a grid needs, both for a new grid and for updating an existing one. The callbacks
// hold a guarded pointer to the viewer and their own copy of the sheet id, so they do not depend
// on which sheet is current when they run.
SheetGridFields TabbedSheetViewer::gridFields(const SheetPtr& sheet) {
    SheetGridFields f;
    f.sheet = sheet;
    f.sheets = sheets_;
    f.callbacks = callbacks_.grid;
    QPointer<TabbedSheetViewer> self(this);
    f.onUpdate = [self](std::optional<QString> cell, QString sheetId) {
        if (self) self->notifyUpdate(cell, sheetId);
    };
    f.initialSelectedCell = rememberedCell(sheet->id);
    f.initialScrollOffset = rememberedOffset(sheet->id);
    const QString id = sheet->id;
    // Selection and scroll reports are only stored. Unlike onUpdate they do not rebuild, so moving
    // around in a grid does not refresh all the others.
    f.onCellSelected = [self, id](QString key) {
        if (!self) return;
        self->selectedCells_.insert(id, key);
    };
    f.onScrollPositionChanged = [self, id](QPointF offset) {
        if (self) self->scrollOffsets_.insert(id, offset);
    };
    f.store = store_;
    return f;
}

// Replaces the sheet list; an index of -1 means no particular sheet is requested. The selection
// follows position, not sheet id.
void TabbedSheetViewer::updateSheets(SheetList sheets, int index) {
    const qsizetype oldCount = sheets_.size();
    sheets_ = std::move(sheets);
    const int count = int(sheets_.size());
    if (count == oldCount) {
        // With an unchanged count, -1 keeps the current position, and any other index is clamped
        // into the list.
        if (index != -1 && index != currentIndex_) currentIndex_ = std::clamp(index, 0, std::max(0, count - 1));
    } else if (count > 0) {
        // With a changed count, a requested index wins, then the old position if it still exists,
        // then the last sheet. Going from 3 sheets to 2 with position 2 and no request gives 1; a
        // request for 5 is clamped to 1 as well. An empty list leaves currentIndex_ as it was.
        int target = index != -1 ? index : currentIndex_ < count ? currentIndex_ : count - 1;
        currentIndex_ = std::clamp(target, 0, count - 1);
    }
    rebuild();
    revealSelectedTab();
}

void TabbedSheetViewer::setCurrentIndex(int index) {
    if (sheets_.isEmpty()) return;
    currentIndex_ = std::clamp(index, 0, int(sheets_.size()) - 1);
    rebuild();
    revealSelectedTab();
}

// Brings the stack in line with sheets_. Sheet ids must be distinct, because the hash holds one
// grid per id.
void TabbedSheetViewer::rebuild() {
    // Grids are kept by sheet id: a reloaded sheet reaches its grid as an update.
    QHash<QString, SheetGrid*> kept;
    for (const SheetPtr& sheet : std::as_const(sheets_)) {
        // take() removes the match from grids_, so whatever is left there after the loop belongs
        // to sheets that are gone.
        SheetGrid* grid = grids_.take(sheet->id);
        if (grid) {
            SheetGridFields f = gridFields(sheet);
            grid->setFields(std::move(f));
        } else {
            grid = new SheetGrid(gridFields(sheet), stack_);
            stack_->addWidget(grid);
        }
        kept.insert(sheet->id, grid);
    }
    for (SheetGrid* gone : std::as_const(grids_)) {
        // removeWidget() only takes the grid out of the stack and does not delete it. Deletion is
        // deferred because a rebuild can be started from a grid's own onUpdate callback. The
        // remembered cell and offset are kept, so a sheet that returns under the same id gets them
        // back.
        stack_->removeWidget(gone);
        gone->deleteLater();
    }
    grids_ = kept;
    if (!sheets_.isEmpty()) {
        if (SheetGrid* g = grids_.value(currentSheet()->id)) stack_->setCurrentWidget(g);
    }
    rebuildTabs();
}

void TabbedSheetViewer::rebuildTabs() {
    // Tabs are recreated only if the number of sheets or a label differs. The size test comes
    // first, so the loop never indexes past the end of sheets_. Reusing tabs keeps the clicked
    // widget and the strip's layout in place on a plain selection change.
    const bool sameLabels = tabs_.size() == sheets_.size() && [&] {
        for (int i = 0; i < tabs_.size(); ++i)
            if (tabs_[i]->text->text() != sheets_[i]->label) return false;
        return true;
    }();
    if (!sameLabels) {
        // Deferred, because one of these tabs may be the one whose mouse handler led here.
        for (SheetTab* t : std::as_const(tabs_)) t->deleteLater();
        tabs_.clear();
        for (int i = 0; i < sheets_.size(); ++i) {
            auto* tab = new SheetTab(this, i, sheets_[i]->label);
            tabsLayout_->addWidget(tab);
            tabs_ << tab;
        }
        tabsHost_->adjustSize();
    }
    // With no sheets this is -1, which matches no tab.
    const int current = sheets_.isEmpty() ? -1 : std::min(currentIndex_, int(sheets_.size()) - 1);
    for (int i = 0; i < tabs_.size(); ++i) tabs_[i]->setSelected(i == current);
    const bool several = sheets_.size() >= 2;
    left_->setVisible(several);
    right_->setVisible(several);
    tabArea_->setVisible(!sheets_.isEmpty());
    hint_->setVisible(sheets_.isEmpty());
    refreshArrows();
    // New tabs get their final positions only once the event loop has run the layout, so the
    // arrows are checked again then. Using this as the context drops the call if the viewer is
    // destroyed first.
    if (several) QTimer::singleShot(0, this, [this] { refreshArrows(); });
}

void TabbedSheetViewer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refreshArrows();
}

// A negative direction asks about the left end, anything else about the right end.
bool TabbedSheetViewer::canScrollTabs(int direction) const {
    const QScrollBar* bar = tabArea_->horizontalScrollBar();
    if (direction < 0) return bar->value() > bar->minimum();
    return bar->value() < bar->maximum();
}

void TabbedSheetViewer::refreshArrows() {
    left_->setEnabled(canScrollTabs(-1));
    right_->setEnabled(canScrollTabs(1));
}

namespace {
void animateBar(QScrollBar* bar, int to) {
    // Callers may pass a target beyond the end. A tab starting at 360 with a maximum of 300
    // scrolls to 300.
    to = std::clamp(to, bar->minimum(), bar->maximum());
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(250);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(bar->value());
    animation->setEndValue(to);
    // The animation deletes itself when it ends; having the bar as parent covers the case where
    // the bar goes away first.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
}  // namespace

// Scrolls so that a tab's left edge meets the left edge of the view. With tabs at 0, 100, 220 and
// 360 and the bar at 150, left goes to 0 and right goes to 220.
void TabbedSheetViewer::scrollTabs(int direction) {
    QScrollBar* bar = tabArea_->horizontalScrollBar();
    QList<int> offsets;
    for (SheetTab* t : std::as_const(tabs_)) offsets << t->x();
    if (offsets.isEmpty()) return;
    const int p = bar->value();
    if (direction < 0) {
        int c = 0;
        // Finds the last tab starting at or before the view's left edge, relying on offsets rising
        // in tab order. The 1 pixel tolerance treats a nearly aligned tab as aligned. At 220 this
        // gives c = 2, so the target is the tab before it, at 100.
        for (int i = 0; i < offsets.size(); ++i)
            if (offsets[i] <= p + 1) c = i;
        const int target = c > 0 ? offsets[c - 1] : 0;
        if (std::abs(target - p) <= 1) return;
        animateBar(bar, target);
    } else {
        // The first tab starting past the left edge is the next one; if there is none, nothing
        // moves.
        for (int o : std::as_const(offsets)) {
            if (o > p + 1) {
                animateBar(bar, o);
                return;
            }
        }
    }
}

void TabbedSheetViewer::revealSelectedTab() {
    // Waits for the event loop, because tabs that were just created have no final position or
    // width yet. The viewer and its tabs are checked again, and the index clamped again, since
    // either may have changed by then.
    QTimer::singleShot(0, this, [self = QPointer<TabbedSheetViewer>(this)] {
        if (!self || self->tabs_.isEmpty()) return;
        const int index = std::clamp(self->currentIndex_, 0, int(self->tabs_.size()) - 1);
        SheetTab* tab = self->tabs_[index];
        QScrollBar* bar = self->tabArea_->horizontalScrollBar();
        const int leading = tab->x();
        // The bar value at which the tab's right edge meets the right edge of the view. For a tab
        // at 400 that is 120 wide in a view of 300, this is 220: a bar at 100 moves to 220, one at
        // 450 moves back to 400, and one between 220 and 400 stays put.
        const int trailing = tab->x() + tab->width() - self->tabArea_->viewport()->width();
        if (leading < bar->value()) {
            animateBar(bar, leading);
        } else if (trailing > bar->value()) {
            animateBar(bar, trailing);
        }
    });
}

void TabbedSheetViewer::showMenu(int index, QPoint globalPosition) {
    if (index < 0 || index >= sheets_.size()) return;
    const AppLocalizations& loc = gridLoc(this);
    // Ends an edit in the grid on display, which need not be the sheet the menu is for.
    if (SheetGrid* grid = currentGrid()) grid->finishEditing();
    if (menu_) menu_->close();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("sheetMenu"));
    // popup() returns at once, so the menu lives on the heap and deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The entry name serves as the object name and as the command passed to runAction(), so the
    // strings must match the ones tested there. An invalid color, written as {}, falls back to
    // grey. The index is copied, so the command acts on the sheet whose tab was opened, even if
    // another is selected.
    const auto entry = [&](const QString& name, const QString& icon, const QString& text, QColor color) {
        QAction* a =
            menu->addAction(materialIcon(icon, color.isValid() ? color : QColor::fromRgba(0xFF616161), 16), text);
        a->setObjectName(name);
        connect(a, &QAction::triggered, this, [this, name, index] { spawn(runAction(name, index)); });
    };
    entry(QStringLiteral("edit"), QStringLiteral("edit"), loc.gridEdit(), {});
    if (homeScreenFlags().admin()) entry(QStringLiteral("sample"), QStringLiteral("dataset"), loc.sampleData(), {});
    // The first sheet gets no move left and the last no move right, so a single sheet gets
    // neither.
    if (index > 0) entry(QStringLiteral("left"), QStringLiteral("arrow_back"), loc.moveLeft(), {});
    if (index < sheets_.size() - 1)
        entry(QStringLiteral("right"), QStringLiteral("arrow_forward"), loc.moveRight(), {});
    entry(QStringLiteral("export"), QStringLiteral("download"), loc.exportData(), {});
    entry(QStringLiteral("import"), QStringLiteral("upload"), loc.importData(), {});
    entry(QStringLiteral("pdf"), QStringLiteral("picture_as_pdf"), loc.generatePdf(), {});
    entry(QStringLiteral("clear"), QStringLiteral("clear_all"), loc.gridClear(), kTabWarning);
    entry(QStringLiteral("delete"), QStringLiteral("delete"), loc.gridDelete(), kTabRed);
    menu_ = menu;
    menu->popup(globalPosition);
}

void TabbedSheetViewer::failure(const QString& text) {
    // Without a snack bar host for this widget the message is dropped.
    if (SnackBarHost* host = SnackBarHost::of(this)) host->showFailure(text);
}

// Runs one command as a coroutine. The arguments are taken by value so that they survive
// suspension, and sheet holds on to its sheet even if the list changes meanwhile. The viewer may
// be destroyed during an await, so self is tested before members are used afterwards. A callback
// that is not set makes the command do nothing, and an unknown name is ignored.
Task<void> TabbedSheetViewer::runAction(QString which, int index) {
    QPointer<TabbedSheetViewer> self(this);
    const AppLocalizations& loc = gridLoc(this);
    const SheetPtr sheet = index >= 0 && index < sheets_.size() ? sheets_[index] : nullptr;
    // Turns an exception into a message on the viewer; the prefix function wraps the error text in
    // a localized sentence, or returns it unchanged in the case of plain.
    const auto fail = [&](const std::function<QString(QString)>& prefix, std::exception_ptr error) {
        if (self) self->failure(prefix(errorText(error)));
    };
    const auto plain = [](QString text) { return text; };
    // An open cell edit is saved before the action, which may reload or leave the grid.
    if (SheetGrid* grid = currentGrid()) grid->finishEditing();
    try {
        // Handled before the null sheet test, because adding must also work on an empty list,
        // where no index gives a sheet.
        if (which == QLatin1String("add")) {
            SheetPtr current = sheets_.isEmpty() ? nullptr : currentSheet();
            try {
                const Notify notify = notifier();
                if (callbacks_.onAddSheet) co_await callbacks_.onAddSheet(sheets_, current, notify);
            } catch (...) {
                fail([&](QString e) { return loc.failedToAddSheet(e); }, std::current_exception());
            }
            co_return;
        }
        if (!sheet) co_return;
        if (which == QLatin1String("edit")) {
            try {
                if (callbacks_.onEditSheet) co_await callbacks_.onEditSheet(sheet);
            } catch (...) {
                fail([&](QString e) { return loc.failedToEditSheet(e); }, std::current_exception());
            }
        } else if (which == QLatin1String("sample")) {
            try {
                bool written = false;
                if (callbacks_.onLoadSampleData) written = co_await callbacks_.onLoadSampleData(sheet);
                // A result of false, or a callback that is not set, ends the command without a
                // message.
                if (!self || !written) co_return;
                // This callback receives no notifier, so the viewer refreshes itself before
                // reporting success.
                rebuild();
                if (SnackBarHost* host = SnackBarHost::of(this))
                    host->showMessage(loc.sampleDataLoadedInto(sheet->label), SnackBarKind::success,
                                      std::chrono::milliseconds(2000));
            } catch (...) {
                fail([&](QString e) { return loc.failedToLoadSampleData(e); }, std::current_exception());
            }
        } else if (which == QLatin1String("left") || which == QLatin1String("right")) {
            try {
                const Notify notify = notifier();
                // The command name itself, left or right, tells the callback which way to move the
                // sheet.
                if (callbacks_.onMoveSheet) co_await callbacks_.onMoveSheet(sheets_, sheet, index, which, notify);
            } catch (...) {
                fail(plain, std::current_exception());
            }
        } else if (which == QLatin1String("export") || which == QLatin1String("pdf") ||
                   which == QLatin1String("import")) {
            // These three share one handler because their errors are shown without a localized
            // prefix.
            try {
                if (which == QLatin1String("export") && callbacks_.onExportSheetData)
                    co_await callbacks_.onExportSheetData(sheet);
                if (which == QLatin1String("pdf") && callbacks_.onGenerateSheetPdf)
                    co_await callbacks_.onGenerateSheetPdf(sheet);
                const Notify notify = notifier();
                if (which == QLatin1String("import") && callbacks_.onImportData)
                    co_await callbacks_.onImportData(sheets_, sheet, index, notify);
            } catch (...) {
                fail(plain, std::current_exception());
            }
        } else if (which == QLatin1String("clear")) {
            ConfirmRequest request{loc.clearSheetTitle(), loc.clearSheetQuestion(sheet->label), loc.gridClear(),
                                   loc.gridCancel(), true};
            // Waits for the user's answer, during which the viewer can disappear, so self is
            // tested together with the answer.
            const bool yes = co_await confirm(this, request);
            if (!self || !yes) co_return;
            try {
                if (callbacks_.onClearSheet) co_await callbacks_.onClearSheet(sheet);
            } catch (...) {
                fail([&](QString e) { return loc.failedToClearSheet(e); }, std::current_exception());
            }
        } else if (which == QLatin1String("delete")) {
            try {
                const Notify notify = notifier();
                // Unlike clear, no question is asked at this point before the callback runs.
                if (callbacks_.onDeleteSheet) co_await callbacks_.onDeleteSheet(sheets_, sheet, index, notify);
            } catch (...) {
                fail([&](QString e) { return loc.failedToDeleteSheet(e); }, std::current_exception());
            }
        }
    } catch (...) {
        // Reached by errors thrown outside the inner handlers, such as one from the confirmation
        // dialog.
        fail(plain, std::current_exception());
    }
}

}  // namespace gridlark::grid
