/*
 * Paints the visible cells and headers and turns mouse, wheel and key events into calls on one
 * SheetGrid, which holds the selection, scroll offset, visible range, resize and search state. The
 * strips keep little of their own beyond what links a press to its release, and ask the grid for
 * the rest at each event. Painting subtracts the scroll offset from a place in the sheet and hit
 * tests add it back, so both must use the same geometry. The edit field and the search panel start
 * hidden; the first is fitted to a column by configure(), the second redrawn from the grid's
 * matches by refresh().
 */
#pragma once
// The grid's strips (cell body, row and column headers), edit overlay and search panel; grid sources only.
#include "data_editor/cell_widgets.h"
#include "data_editor/viewer/grid_icons.h"
#include "data_editor/viewer/sheet_grid.h"
#include "l10n/app_localizations.h"
#include "utils/color_utils.h"

#include <QFrame>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace gridlark::grid {

// The edit of one cell as the store is to receive it: the row's key read from the sheet's key
// column, the column's code from its configuration.
RowEdit gridCellEditOf(const Sheet& sheet, int row, int column, QString text,
                       std::optional<CustomFileState> file = std::nullopt);

using namespace geometry;

// fromRgba reads the alpha from the first byte, so the leading FF makes these colours opaque;
// without it they would be fully transparent.
inline const QColor kGrey100 = QColor::fromRgba(0xFFF5F5F5);
inline const QColor kGrey300 = QColor::fromRgba(0xFFE0E0E0);
inline const QColor kGrey600 = QColor::fromRgba(0xFF757575);
inline const QColor kGrey700 = QColor::fromRgba(0xFF616161);
// Also a signal: addMenuEntry compares an entry's colour with this one to mark it as dangerous.
inline const QColor kRed = QColor::fromRgba(0xFFF44336);
// Sets the entries that add or move virtual columns apart from those for stored ones.
inline const QColor kPurple = QColor::fromRgba(0xFF7B1FA2);
// Up to this many rows the search texts are built at the first keystroke, well within a frame;
// larger sheets build them on a worker thread from the moment the panel opens.
inline constexpr int kSearchBuiltInPlaceRows = 5000;

// Runs `step` after the current event, unless the grid went away.
inline void afterFrame(QObject* guard, std::function<void()> step) { QTimer::singleShot(0, guard, std::move(step)); }

// Text leaves the switch and shares the final return with any value outside the enumeration. As
// there is no default case, a compiler can warn when a new type has no icon here.
inline QString typeIcon(ColumnType type) {
    switch (type) {
    case ColumnType::image: return QStringLiteral("image");
    case ColumnType::document: return QStringLiteral("description");
    case ColumnType::date: return QStringLiteral("calendar_today");
    case ColumnType::number: return QStringLiteral("numbers");
    case ColumnType::reference: return QStringLiteral("link");
    case ColumnType::paragraph: return QStringLiteral("notes");
    case ColumnType::annotation: return QStringLiteral("highlight_alt");
    case ColumnType::text: break;
    }
    return QStringLiteral("text_fields");
}

inline void paintMenuBadge(QPainter& p, const QRectF& box, bool vertical) {
    // The circle is 26 wide, 2 from the right edge and centred in height. A box ending at x 60
    // with its middle at y 16 gives a circle from x 32 to 58 and from y 3 to 29.
    const QRectF circle(box.right() - 2 - 26, box.center().y() - 13, 26, 26);
    // The headers go on painting with the same painter, so the pen, brush and antialiasing set
    // here must not remain.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 66));
    // A shadow: a translucent disc one pixel lower and half a pixel larger all round, drawn first
    // so that the white disc covers all but its rim.
    p.drawEllipse(circle.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(circle);
    p.restore();
    paintIcon(p, circle, vertical ? QStringLiteral("more_vert") : QStringLiteral("more_horiz"), kGrey700, 16);
}

// The click area for the badge. It repeats the rectangle of paintMenuBadge, so a change to one
// must be made in the other, and in kMenuBadgeRoom too. The corners outside the circle count as
// part of the button.
inline QRectF menuBadgeRect(const QRectF& box) { return QRectF(box.right() - 2 - 26, box.center().y() - 13, 26, 26); }
// The width that a header's menu button takes at its right end, with its margins.
inline constexpr double kMenuBadgeRoom = 2 + 26 + 2;

// ---- body -----------------------------------------------------------------------------------------

class SheetGridBody : public QWidget {
public:
    explicit SheetGridBody(SheetGrid* grid) : QWidget(grid), g(grid) {
        setObjectName(QStringLiteral("gridBody"));
        // Without tracking, Qt sends moves only while a button is held, and the cursor would not
        // change as the pointer passes over the cells.
        setMouseTracking(true);
        // Promises Qt that every pixel is painted, so the background is not erased first.
        // paintEvent keeps the promise by filling the whole exposed area with white before the
        // cells.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // Gives {row, column}, or {-1, -1} for a point outside the cells; callers test just the first
    // number.
    std::pair<int, int> cellAt(QPoint pos) const {
        const QPointF offset = g->scrollOffset();
        const int column = g->columnGeometry().columnAt(pos.x() + offset.x());
        // Rounds down, not towards zero: a point just above the first row, as in a drag that
        // leaves the strip, gives -1 and is refused, where a plain cast would give row 0.
        const int row = int(std::floor((pos.y() + offset.y()) / kRowHeight));
        if (column < 0 || row < 0 || row >= g->sheet()->rowCount()) return {-1, -1};
        return {row, column};
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        p.fillRect(event->rect(), Qt::white);
        const Sheet& sheet = *g->sheet();
        const Columns cols = g->columnGeometry();
        const QPointF offset = g->scrollOffset();
        const VisibleRange& range = g->range_;
        const QRectF clip = event->rect();
        // The visible range is limited again by the sheet's own counts, so a range reaching
        // further than the sheet reads nothing beyond its end.
        for (int r = range.firstRow; r <= range.lastRow && r < sheet.rowCount(); ++r) {
            const double top = r * kRowHeight - offset.y();
            // Rows outside the exposed area are passed over, so a small repaint does not draw the
            // whole visible range.
            if (top + kRowHeight < clip.top() || top > clip.bottom()) continue;
            double left = cols.left(range.firstColumn) - offset.x();
            for (int c = range.firstColumn; c <= range.lastColumn && c < cols.count(); ++c) {
                const double w = cols.width(c);
                const QRectF rect(left, top, w, kRowHeight);
                // Moved on before the test below: a cell that is skipped must still push the
                // following ones to the right. With widths 80 and 50 from x 0, the third cell
                // starts at 130 even if the first two are not drawn.
                left += w;
                if (rect.right() < clip.left() || rect.left() > clip.right()) continue;
                paintCell(p, rect, g->cellView(r, c), palette(), &texts_);
            }
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        // The keys then move from the cell clicked.
        if (!g->hasFocus()) g->setFocus(Qt::MouseFocusReason);
        // Noted for every button. The release acts only if it falls on this same cell, so a press
        // dragged to another cell selects nothing.
        pressed_ = cellAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && pressed_.first < 0) {
            // An empty part of the grid: an open edit is saved.
            if (g->editingCell_) spawn(g->stopEditing());
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // Qt ends a double click with a second release. The double click has already been handled
        // as a tap of its own, and this release would add a plain one.
        if (skipRelease_) {
            skipRelease_ = false;
            return;
        }
        const auto cell = cellAt(event->position().toPoint());
        if (cell.first < 0 || cell != pressed_) return;
        // Shift with a click stretches the selected block to the cell clicked.
        if ((event->modifiers() & Qt::ShiftModifier) && g->currentCell()) {
            g->extendSelection(cell.first, cell.second);
            return;
        }
        // Also reached by a click with Shift when there is no current cell to stretch from.
        g->onCellTap(cell.first, cell.second, false);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        const auto cell = cellAt(event->pos());
        if (cell.first < 0) return;
        g->showCellContextMenu(cell.first, cell.second, event->globalPos());
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        // Set before the cell is tested, because the release follows even when the double click
        // hits an empty part.
        skipRelease_ = true;
        const auto cell = cellAt(event->position().toPoint());
        if (cell.first < 0) return;
        g->onCellTap(cell.first, cell.second, true);
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        const auto cell = cellAt(event->position().toPoint());
        if (cell.first < 0) {
            unsetCursor();
            return;
        }
        const ColumnConfig config = g->sheet()->getColumnConfig(cell.second);
        const bool locked = g->isCellLocked(cell.second);
        // The order decides between cursors: a failed virtual cell shows the help cursor even
        // where it is also locked. The mark is looked for in virtual columns only, so the same
        // text in a stored column is not taken for an error.
        if (config.isVirtual && g->sheet()->rawText(cell.first, cell.second).startsWith(QLatin1String("__ERROR__"))) {
            setCursor(Qt::WhatsThisCursor);
        } else if (locked) {
            setCursor(Qt::ForbiddenCursor);
        } else if (config.type == ColumnType::text) {
            setCursor(Qt::IBeamCursor);
        } else {
            setCursor(Qt::PointingHandCursor);
        }
    }
    void wheelEvent(QWheelEvent* event) override { g->wheel(event); }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip) {
            // A number or date too wide for its cell shows "###": the tooltip gives it whole.
            auto* help = static_cast<QHelpEvent*>(event);
            const auto cell = cellAt(help->pos());
            // Empty both when the pointer is over no cell and when cellValueNotFitting has nothing
            // to give; either way no tooltip appears.
            const std::optional<QString> whole =
                cell.first < 0
                    ? std::nullopt
                    : cellValueNotFitting(g->cellView(cell.first, cell.second), g->columnGeometry().width(cell.second));
            if (whole) {
                QToolTip::showText(help->globalPos(), *whole, this);
            } else {
                // Removes a tooltip still showing from another cell. The event counts as handled
                // in both cases, so QWidget does not go on to show one of its own.
                QToolTip::hideText();
                event->ignore();
            }
            return true;
        }
        return QWidget::event(event);
    }

private:
    SheetGrid* g;
    // A member, not a local of paintEvent, so that what paintCell keeps in it lasts from one paint
    // to the next.
    CellTextCache texts_;
    // The cell under the last press, {-1, -1} if that was outside the cells.
    std::pair<int, int> pressed_{-1, -1};
    bool skipRelease_ = false;
};

// ---- row headers ---------------------------------------------------------------------------------

class SheetGridRowHeaders : public QWidget {
public:
    explicit SheetGridRowHeaders(SheetGrid* grid) : QWidget(grid), g(grid) {
        setObjectName(QStringLiteral("rowHeaders"));
        setCursor(Qt::PointingHandCursor);
    }
    // A row's box in the strip's own coordinates; rowAt is its inverse. Scrolled down by exactly
    // one row height, row 1 starts at y 0 and rowAt gives 1 for that point.
    QRectF boxOf(int row) const {
        return QRectF(0, row * kRowHeight - g->scrollOffset().y(), kRowHeaderWidth, kRowHeight);
    }
    int rowAt(QPoint pos) const {
        const int row = int(std::floor((pos.y() + g->scrollOffset().y()) / kRowHeight));
        return row >= 0 && row < g->sheet()->rowCount() ? row : -1;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), kGrey100);
        const VisibleRange& range = g->range_;
        const QColor header = ColorUtils::getGridHeaderBackgroundColor(palette());
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(QFont::Medium);
        p.setFont(f);
        for (int r = range.firstRow; r <= range.lastRow && r < g->sheet()->rowCount(); ++r) {
            const QRectF box = boxOf(r);
            // selectedRow_ is empty when no row is selected and then equals no r.
            const bool selected = g->selectedRow_ == r;
            if (selected) {
                p.fillRect(box, header);
                QPen pen(header, 2);
                p.setPen(pen);
                // A pen 2 wide reaches 1 to each side of its line, so the outline is moved in by 1
                // to stay inside the row's box. The thin border of the other rows needs just half
                // a pixel.
                p.drawRect(box.adjusted(1, 1, -1, -1));
                p.setPen(Qt::white);
                // The number moves from the centre to the left end to make room for the badge.
                // Rows count from 0 inside and from 1 on screen.
                p.drawText(box.adjusted(6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QString::number(r + 1));
                if (g->sheet()->rowHasData(r)) paintMenuBadge(p, box, false);
            } else {
                p.fillRect(box, kGrey100);
                p.setPen(kGrey300);
                p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
                p.setPen(Qt::black);
                p.drawText(box, Qt::AlignCenter, QString::number(r + 1));
            }
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        const int row = rowAt(event->position().toPoint());
        if (row < 0) return;
        // The right button opens the menu whether or not the row is selected, and leaves the
        // selection as it is.
        if (event->button() == Qt::RightButton) {
            g->showRowContextMenuAtPosition(row, event->globalPosition().toPoint());
            return;
        }
        if (event->button() != Qt::LeftButton) return;
        // The same conditions under which paintEvent draws the badge: without them, a click at the
        // right end of a row showing no badge would open the menu instead of selecting the row. A
        // click on the badge returns early, so the row stays selected.
        if (g->selectedRow_ == row && g->sheet()->rowHasData(row) &&
            menuBadgeRect(boxOf(row)).contains(event->position())) {
            g->showRowContextMenuFromIcon(row);
            return;
        }
        g->toggleRowSelection(row);
    }
    void wheelEvent(QWheelEvent* event) override { g->wheel(event); }

private:
    SheetGrid* g;
};

// ---- column headers ------------------------------------------------------------------------------

class SheetGridColumnHeaders : public QWidget {
public:
    explicit SheetGridColumnHeaders(SheetGrid* grid) : QWidget(grid), g(grid) {
        setObjectName(QStringLiteral("columnHeaders"));
        // Lets the cursor change over a resize handle before any button is pressed.
        setMouseTracking(true);
    }
    QRectF boxOf(int column) const {
        const Columns cols = g->columnGeometry();
        return QRectF(cols.left(column) - g->scrollOffset().x(), 0, cols.width(column), kHeaderHeight);
    }
    int columnAt(QPoint pos) const { return g->columnGeometry().columnAt(pos.x() + g->scrollOffset().x()); }
    // The handle is the last stretch of a column's own box, so dragging a border resizes the
    // column to its left. For a box ending at 120 and a handle of, say, 6, it begins at x 114. The
    // result is -1 away from a handle.
    int handleAt(QPoint pos) const {
        const int c = columnAt(pos);
        if (c < 0) return -1;
        const QRectF box = boxOf(c);
        return pos.x() >= box.right() - kResizeHandleWidth ? c : -1;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), kGrey100);
        const VisibleRange& range = g->range_;
        const Sheet& sheet = *g->sheet();
        const QColor header = ColorUtils::getGridHeaderBackgroundColor(palette());
        for (int c = range.firstColumn; c <= range.lastColumn && c < g->columnGeometry().count(); ++c) {
            const QRectF box = boxOf(c);
            const bool locked = g->isCellLocked(c);
            const bool selected = g->selectedColumn_ == c;
            const bool named = sheet.columnNames().contains(c);
            const ColumnConfig config = sheet.getColumnConfig(c);
            // Selection wins over the lock: a selected locked column has the header colour and is
            // told apart by its lock icon.
            p.fillRect(box, selected ? header : locked ? kGrey300 : kGrey100);
            if (selected) {
                p.setPen(QPen(header, 2));
                p.drawRect(box.adjusted(1, 1, -1, -1));
            } else {
                p.setPen(kGrey300);
                p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            QFont f = font();
            // Columns with an entry in columnNames are set smaller but bold, the others larger and
            // lighter. The metrics below are taken from this font, so it must be settled before
            // the label is cut.
            if (named) {
                f.setPixelSize(10);
                f.setWeight(QFont::Bold);
            } else {
                f.setPixelSize(11);
                f.setWeight(QFont::Medium);
            }
            const QColor iconColor = selected ? QColor(Qt::white) : kGrey600;
            const QColor textColor = selected ? QColor(Qt::white) : locked ? kGrey600 : QColor(Qt::black);
            const QFontMetricsF fm(f);
            // The menu button of a selected column takes the right end: the label is centred in
            // what is left, so that the button never hides it.
            const bool badge = selected && sheet.hasColumnConfig(c);
            const QRectF content = badge ? box.adjusted(0, 0, -(kMenuBadgeRoom + kResizeHandleWidth), 0) : box;
            // Icon 10, gap 2, lock 12 if there is one, and 8 to spare. A locked column 100 wide
            // leaves 68 for its name, an unlocked one 80. In a very narrow column the difference
            // would be negative, hence the limit at 0.
            const double reserved = 10 + 2 + (locked ? 12 : 0) + 8;
            const QString name =
                fm.elidedText(sheet.getColumnName(c), Qt::ElideRight, std::max(0.0, content.width() - reserved));
            const double contentWidth = 10 + 2 + fm.horizontalAdvance(name) + (locked ? 12 : 0);
            // Centres icon, name and lock as one group, but not closer than 4 to the left edge. In
            // an unlocked column from 0 to 100, a name 40 wide makes a group of 52, so the icon
            // starts at 24 and the name at 36.
            double x = std::max(content.left() + 4, content.center().x() - contentWidth / 2);
            paintIcon(p, QRectF(x, box.top(), 10, box.height()), typeIcon(config.type), iconColor, 10);
            x += 12;
            p.setFont(f);
            p.setPen(textColor);
            p.drawText(QRectF(x, box.top(), fm.horizontalAdvance(name) + 1, box.height()),
                       Qt::AlignVCenter | Qt::AlignLeft, name);
            x += fm.horizontalAdvance(name) + 2;
            if (locked) paintIcon(p, QRectF(x, box.top(), 10, box.height()), QStringLiteral("lock"), iconColor, 10);
            // Moved left by the width of the resize handle, so that a press on the badge does not
            // start a resize. The click test in mouseReleaseEvent moves its rectangle by the same
            // amount.
            if (badge) paintMenuBadge(p, box.adjusted(0, 0, -kResizeHandleWidth, 0), true);
        }
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip) {
            // A label cut to its column's width is given whole.
            auto* help = static_cast<QHelpEvent*>(event);
            const int column = columnAt(help->pos());
            // The name is given for any column that has one, whether or not its label was cut.
            const QString name = column >= 0 ? g->sheet()->getColumnName(column) : QString();
            if (!name.isEmpty()) {
                QToolTip::showText(help->globalPos(), name, this);
            } else {
                QToolTip::hideText();
                event->ignore();
            }
            return true;
        }
        return QWidget::event(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        const int handle = handleAt(event->position().toPoint());
        // Starts a drag that the grid remembers in resizingColumn_; the moves and the release
        // below look at that, not at the pointer's place.
        if (event->button() == Qt::LeftButton && handle >= 0) g->beginResize(handle, event->position().x());
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // Comes before any hit test: Qt keeps sending moves to the widget that was pressed, so the
        // drag goes on when the pointer leaves the handle or the strip.
        if (g->resizingColumn_) {
            g->moveResize(event->position().x());
            return;
        }
        const QPoint pos = event->position().toPoint();
        setCursor(handleAt(pos) >= 0 ? Qt::SizeHorCursor : Qt::PointingHandCursor);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The release that ends a drag must not also select the column or open its menu.
        if (g->resizingColumn_) {
            g->endResize();
            return;
        }
        if (skipRelease_) {
            skipRelease_ = false;
            return;
        }
        const int column = columnAt(event->position().toPoint());
        if (column < 0) return;
        if (event->button() == Qt::RightButton) {
            g->showColumnContextMenu(column, event->globalPosition().toPoint());
            return;
        }
        if (event->button() != Qt::LeftButton) return;
        // As with the rows, the badge can be clicked just where it is drawn: on the selected
        // column, if it has a configuration. Elsewhere the click toggles the selection.
        if (g->selectedColumn_ == column && g->sheet()->hasColumnConfig(column) &&
            menuBadgeRect(boxOf(column).adjusted(0, 0, -kResizeHandleWidth, 0)).contains(event->position())) {
            g->showColumnContextMenuFromIcon(column);
            return;
        }
        g->toggleColumnSelection(column);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        const int column = columnAt(event->position().toPoint());
        // The handle is left out, so a double click meant for the border does not open the menu.
        if (column < 0 || handleAt(event->position().toPoint()) >= 0) return;
        skipRelease_ = true;
        g->showColumnContextMenu(column);
    }
    void wheelEvent(QWheelEvent* event) override { g->wheel(event); }

private:
    SheetGrid* g;
    bool skipRelease_ = false;
};

// ---- edit field ------------------------------------------------------------------------------------

class SheetGridEditOverlay : public QFrame {
public:
    explicit SheetGridEditOverlay(SheetGrid* grid) : QFrame(grid), g(grid) {
        setObjectName(QStringLiteral("editOverlay"));
        // The rule names this one object, so the border is not inherited by the field and the
        // buttons inside.
        setStyleSheet(QStringLiteral("#editOverlay { background: white; border: 2px solid %1; }")
                          .arg(ColorUtils::getGridBorderColor(grid->palette()).name()));
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(2, 0, 2, 0);
        layout->setSpacing(0);
        field = new QLineEdit(this);
        field->setObjectName(QStringLiteral("editField"));
        field->setFrame(false);
        field->setAlignment(Qt::AlignCenter);
        field->setTextMargins(8, 4, 8, 4);
        QFont f = field->font();
        f.setPixelSize(14);
        field->setFont(f);
        // The filter sees keys before the field does, which is what lets eventFilter take Tab and
        // Enter for moving between cells.
        field->installEventFilter(this);
        layout->addWidget(field, 1);
        const auto button = [&](const char* name, const QString& icon) {
            auto* b = new QToolButton(this);
            b->setObjectName(QLatin1String(name));
            b->setIcon(materialIcon(icon, kGrey700, 16));
            b->setIconSize(QSize(16, 16));
            b->setFixedSize(28, 32 - 4);
            b->setAutoRaise(true);
            // A click on a button leaves the focus in the field, so the edit is not disturbed
            // before the button's own action runs.
            b->setFocusPolicy(Qt::NoFocus);
            layout->addWidget(b);
            return b;
        };
        calendar = button("calendarButton", QStringLiteral("calendar_today"));
        picture = button("pictureButton", QStringLiteral("image"));
        document = button("documentButton", QStringLiteral("description"));
        renew = button("renewButton", QStringLiteral("autorenew"));
        link = button("linkButton", QStringLiteral("link"));
        check = button("checkButton", QStringLiteral("check"));
        close = button("closeButton", QStringLiteral("close"));
        QObject::connect(check, &QToolButton::clicked, this, [this] { spawn(g->stopEditing()); });
        QObject::connect(close, &QToolButton::clicked, this, [this] { g->stopEditingWithoutSubmit(); });
        QObject::connect(calendar, &QToolButton::clicked, this, [this] {
            // Set before the task starts, so that whatever runs while the picker opens already
            // finds it marked as open.
            g->datePickerOpen_ = true;
            spawn(g->handleDatePicker());
        });
        QObject::connect(renew, &QToolButton::clicked, this, [this] { spawn(g->regenerateSequence()); });
        // Pictures, documents and references are not typed in: their buttons give up the text edit
        // and open the cell's own editor instead.
        const auto openerButton = [this](QToolButton* b) {
            QObject::connect(b, &QToolButton::clicked, this, [this] {
                // Read before the edit is ended, since the cell is still needed afterwards. With
                // no cell in editing the button just closes the field.
                const auto cell = g->editingCell_ ? parseCellKey(*g->editingCell_) : std::nullopt;
                g->stopEditingWithoutSubmit();
                if (!cell) return;
                // Waits until the click has been dealt with, so the new editor does not open from
                // inside the handler of the button being put away. The grid, not this overlay, is
                // the guard and is captured by itself.
                afterFrame(g, [grid = g, cell] { grid->openCellEditor(cell->row, cell->column); });
            });
        };
        openerButton(picture);
        openerButton(document);
        openerButton(link);
        hide();
    }

    // Fits the one shared overlay to the column about to be edited, so it has to run again when
    // the column changes. The tooltips are set each time and follow the current language.
    void configure(const ColumnConfig& config) {
        calendar->setVisible(config.type == ColumnType::date);
        picture->setVisible(config.type == ColumnType::image);
        document->setVisible(config.type == ColumnType::document);
        // Depends on the sequence and not on the type, so this button can stand beside one of the
        // others.
        renew->setVisible(config.sequence() != nullptr);
        link->setVisible(config.type == ColumnType::reference);
        const AppLocalizations& loc = gridLoc(g);
        renew->setToolTip(loc.proposeNextNumber());
        calendar->setToolTip(loc.pickDate());
        picture->setToolTip(loc.chooseFile());
        document->setToolTip(loc.chooseFile());
        link->setToolTip(loc.selectReference());
        check->setToolTip(loc.gridSave());
        close->setToolTip(loc.gridCancel());
        // A hint for on-screen keyboards, not a check of what is typed.
        field->setInputMethodHints(config.type == ColumnType::number ? Qt::ImhFormattedNumbersOnly : Qt::ImhNone);
    }

    // Returning true keeps a key from the field. Left and Right are not in the list, so they still
    // move the caret within the text.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != field || event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool shift = key->modifiers() & Qt::ShiftModifier;
        switch (key->key()) {
        case Qt::Key_Escape: g->stopEditingWithoutSubmit(); return true;
        // Leaving the field the way a spreadsheet does saves the value and moves on.
        case Qt::Key_Return:
        // The numbers are steps in rows and columns: Enter goes one row down, with Shift one row
        // up.
        case Qt::Key_Enter: spawn(g->commitAndMove(shift ? -1 : 1, 0)); return true;
        // Taken here, or Qt would use the key to move the focus to another widget. Shift with Tab
        // arrives as a key of its own, Backtab.
        case Qt::Key_Tab: spawn(g->commitAndMove(0, 1)); return true;
        case Qt::Key_Backtab: spawn(g->commitAndMove(0, -1)); return true;
        case Qt::Key_Up: spawn(g->commitAndMove(-1, 0)); return true;
        case Qt::Key_Down: spawn(g->commitAndMove(1, 0)); return true;
        default: return QFrame::eventFilter(watched, event);
        }
    }

protected:
    // Drags on the field do not scroll the grid under it.
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
    // Qt passes a press that is not accepted on to the parent, here the grid.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }

public:
    SheetGrid* g;
    QLineEdit* field;
    QToolButton* calendar;
    QToolButton* picture;
    QToolButton* document;
    QToolButton* renew;
    QToolButton* link;
    QToolButton* check;
    QToolButton* close;
};

// ---- search panel ----------------------------------------------------------------------------------

class SheetGridSearchPanel : public QFrame {
public:
    explicit SheetGridSearchPanel(SheetGrid* grid) : QFrame(grid), g(grid) {
        setObjectName(QStringLiteral("searchPanel"));
        // With the width fixed, adjustSize() in refresh() changes just the height, and a long
        // title wraps.
        setFixedWidth(350);
        setStyleSheet(
            QStringLiteral("#searchPanel { background: white; border: 1px solid #E0E0E0; border-radius: 8px; }"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(12, 10, 12, 10);
        layout->setSpacing(8);
        auto* titleRow = new QHBoxLayout;
        auto* icon = new QLabel(this);
        icon->setPixmap(materialIcon(QStringLiteral("search"), kGrey700, 18).pixmap(18, 18));
        title = new QLabel(this);
        title->setObjectName(QStringLiteral("searchTitle"));
        QFont tf = title->font();
        tf.setBold(true);
        tf.setPixelSize(14);
        title->setFont(tf);
        title->setWordWrap(true);
        closeButton = new QToolButton(this);
        closeButton->setObjectName(QStringLiteral("searchClose"));
        closeButton->setIcon(materialIcon(QStringLiteral("close"), kGrey700, 18));
        closeButton->setAutoRaise(true);
        titleRow->addWidget(icon);
        titleRow->addWidget(title, 1);
        titleRow->addWidget(closeButton);
        layout->addLayout(titleRow);
        field = new QLineEdit(this);
        field->setObjectName(QStringLiteral("searchField"));
        field->setClearButtonEnabled(true);
        field->setStyleSheet(
            QStringLiteral("QLineEdit { border: 1px solid #BDBDBD; border-radius: 4px; padding: 4px 6px; }"));
        layout->addWidget(field);
        auto* statusRow = new QHBoxLayout;
        status = new QLabel(this);
        status->setObjectName(QStringLiteral("searchStatus"));
        QFont sf = status->font();
        sf.setPixelSize(12);
        status->setFont(sf);
        position = new QLabel(this);
        position->setObjectName(QStringLiteral("searchPosition"));
        position->setFont(sf);
        previous = new QToolButton(this);
        previous->setObjectName(QStringLiteral("searchPrevious"));
        previous->setIcon(materialIcon(QStringLiteral("keyboard_arrow_up"), kGrey700, 18));
        previous->setAutoRaise(true);
        next = new QToolButton(this);
        next->setObjectName(QStringLiteral("searchNext"));
        next->setIcon(materialIcon(QStringLiteral("keyboard_arrow_down"), kGrey700, 18));
        next->setAutoRaise(true);
        statusRow->addWidget(status, 1);
        statusRow->addWidget(position);
        statusRow->addWidget(previous);
        statusRow->addWidget(next);
        layout->addLayout(statusRow);
        // Closing goes through the grid and not through hide(), because toggleSearch also keeps
        // searchVisible_ right, stops a running search and hands the focus back.
        QObject::connect(closeButton, &QToolButton::clicked, this, [this] { g->toggleSearch(); });
        // False means that a new text starts from its first match. toggleSearch blocks this signal
        // while it clears the field, so opening the panel does not start a search.
        QObject::connect(field, &QLineEdit::textChanged, this, [this] { g->performSearch(false); });
        // Qt sends this for Enter with Shift as well; the event filter takes that one first and
        // goes to the previous match.
        QObject::connect(field, &QLineEdit::returnPressed, this, [this] { g->nextMatch(); });
        QObject::connect(previous, &QToolButton::clicked, this, [this] { g->previousMatch(); });
        QObject::connect(next, &QToolButton::clicked, this, [this] { g->nextMatch(); });
        field->installEventFilter(this);
        hide();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == field && event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape) {
                g->toggleSearch();
                return true;
            }
            // Plain Enter is not handled here but passes on to the field, whose returnPressed
            // leads to the next match.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                (key->modifiers() & Qt::ShiftModifier)) {
                g->previousMatch();
                return true;
            }
        }
        return QFrame::eventFilter(watched, event);
    }

    // Shows the grid's matches as they are now, so it must be called after searchMatches_ or
    // currentMatchIndex_ changes and before the user is to see it.
    void refresh() {
        const AppLocalizations& loc = gridLoc(g);
        title->setText(loc.searchInCurrentSheet());
        field->setPlaceholderText(loc.searchHint());
        closeButton->setToolTip(loc.gridClose());
        previous->setToolTip(loc.searchPrevious());
        next->setToolTip(loc.searchNext());
        const qsizetype n = g->searchMatches_.size();
        const bool any = n > 0;
        // An empty search text has no matches either, so a freshly opened panel already shows this
        // message.
        status->setText(any ? loc.matchesFound(int(n)) : loc.noMatchesFound());
        // The index counts from 0 and the display from 1: index 2 of 7 matches reads 3/7. Without
        // matches the index is -1 and nothing is shown.
        position->setText(any ? QString::number(g->currentMatchIndex_ + 1) + QLatin1Char('/') + QString::number(n)
                              : QString());
        position->setVisible(any);
        previous->setVisible(any);
        next->setVisible(any);
        // Hiding the arrows or wrapping a text changes the height needed, and no layout of the
        // grid does this for a floating panel.
        adjustSize();
    }

    SheetGrid* g;
    QLabel* title;
    QToolButton* closeButton;
    // Used directly by the grid, which clears it and gives it the focus on opening and reads the
    // text from it at each search.
    QLineEdit* field;
    QLabel* status;
    QLabel* position;
    QToolButton* previous;
    QToolButton* next;
};

}  // namespace gridlark::grid
