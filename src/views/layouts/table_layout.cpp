/*
 * Draws the lines of a list as tiles under a fixed band of column titles, and turns mouse, key and
 * menu input into calls of the owner's callbacks. setData() stores the lines and updateGeometry()
 * derives the scroll ranges and columnsFit_, on which columnSlots(), rowRect() and the hit tests
 * then depend. Painting and clicks share those geometry methods, so what is drawn and what is hit
 * stay aligned. A swipe or the Right key opens one row's strip of buttons, held in openRow_, while
 * current_ is the row and titleFocus_ the title that the keys act on. Row numbers count the lines
 * as shown, so they go stale when setData() runs again.
 */
#include "views/layouts/table_layout.h"

#include "forms/form_field_frame.h"
#include "forms/forms_support.h"
#include "l10n/app_localizations.h"
#include "model/annotation_point.h"
#include "ui/theme.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>
#include <cmath>

namespace gridlark {

namespace {

constexpr int kButtonSize = 35;
constexpr int kButtonStep = 39;  // face and 2 px either side
// Free space at both ends of the strip, so a strip of n buttons is n * 39 + 30 px wide before the
// cap in stripWidth().
constexpr int kStripPadding = 15;
constexpr int kSideMargin = 8;
constexpr int kTilePadding = 18;
// The 54 equals the 30 and 24 px that columnSlots() takes off for the titles' margins; a change
// there has to be made here too.
constexpr int kExtraWidth = 54 + 32;

}  // namespace

TableLayoutView::TableLayoutView(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName(QStringLiteral("tableLayout"));
    setFocusPolicy(Qt::StrongFocus);
    // A bar that is always shown keeps the viewport width, and so the choice between fitted and
    // scrolled columns, independent of the number of rows.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    viewport()->setMouseTracking(true);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        // Tiles swipe only while the table is scrolled fully to the left.
        if (!swipeEnabled()) closeAll();
        viewport()->update();
    });
    // Vertical scrolling only repaints: an open strip stays open and moves along with its row.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
}

// Keeps both pointers without copying, so the caller must leave the data and the row selection
// alive until the next call. A null shown means that the lines appear in their own order; with
// null data, shown is ignored. Sort marker and button callbacks are left as they are.
void TableLayoutView::setData(const ListDatas* data, int rowHeight, const std::vector<int>* shown) {
    data_ = data;
    shown_ = data ? shown : nullptr;
    rowHeight_ = rowHeight;
    // The open row is an index into the previous lines and could point at another record now.
    openRow_.reset();
    describeTitleKeys();
    // Pulls the current row back to the last line after the list has shrunk; for an empty list
    // this gives -1, which stands for no row.
    if (data_ && current_ >= lineCount()) current_ = lineCount() - 1;
    // The ranges have to be renewed before chooseRowInView(), which reads the scroll position to
    // tell which rows are visible.
    updateGeometry();
    if (hasFocus()) chooseRowInView();
    viewport()->update();
}

int TableLayoutView::lineCount() const {
    if (!data_) return 0;
    return shown_ ? int(shown_->size()) : int(data_->lines.size());
}

const FilteredLine& TableLayoutView::lineAt(int row) const {
    return data_->lines.at(shown_ ? (*shown_)[size_t(row)] : row);
}

// Changes only the arrow in the header; the lines keep the order in which setData() received them.
void TableLayoutView::setSort(std::optional<QString> column, bool ascending) {
    sortColumn_ = std::move(column);
    sortAscending_ = ascending;
    viewport()->update();
}

std::optional<MetaColDescriptor> TableLayoutView::descriptorOf(const QString& code) const {
    if (!data_) return std::nullopt;
    return ListColDescriptor::getDescriptor(*data_, code);
}

// Looks among the real columns first, then the virtual ones. A column that is unknown, or has no
// width or one of zero or less, counts as 100, so the sum columnSlots() divides by stays above
// zero.
double TableLayoutView::columnWidth(const QString& code) const {
    if (!data_) return 100;
    std::optional<double> width;
    if (auto c = data_->columns.find(code); c != data_->columns.end())
        width = c->second.width;
    else if (auto v = data_->virtualColumns.find(code); v != data_->virtualColumns.end())
        width = v->second.width;
    return width && *width > 0 ? *width : 100;
}

// The width the columns ask for, rounded up, plus the fixed extra. Two columns of 100 and 300 need
// 400 + 86 = 486 px; a form without columns counts as one of 200 and needs 286.
int TableLayoutView::tableWidth() const {
    if (!data_) return 200;
    double total = 0;
    for (const QString& code : data_->form.columns) total += columnWidth(code);
    if (data_->form.columns.isEmpty()) total = 200;
    return int(std::ceil(total)) + kExtraWidth;
}

// Derives columnsFit_ and both scroll ranges from the data and the viewport size. It has to run
// after a change to either, because the other geometry methods read its results. A table of 486 px
// in a viewport of 400 gets a horizontal range of 0 to 86.
void TableLayoutView::updateGeometry() {
    const int available = viewport()->width();
    const int needed = tableWidth();
    columnsFit_ = needed <= available;
    horizontalScrollBar()->setRange(0, columnsFit_ ? 0 : needed - available);
    horizontalScrollBar()->setPageStep(available);
    const int rows = lineCount();
    // The room below the last row counts only when there are rows, so an empty list does not
    // scroll because of it.
    const int content = rows * rowHeight_ + kTopGap + (rows > 0 ? bottomRoom_ : 0);
    const int visible = viewport()->height() - kHeaderHeight;
    verticalScrollBar()->setRange(0, qMax(0, content - visible));
    verticalScrollBar()->setPageStep(qMax(1, visible));
    verticalScrollBar()->setSingleStep(rowHeight_);
}

// Adds empty space after the last row, so that the list can be scrolled further up by that many
// pixels.
void TableLayoutView::setBottomRoom(int pixels) {
    if (bottomRoom_ == pixels) return;
    bottomRoom_ = pixels;
    updateGeometry();
    viewport()->update();
}

void TableLayoutView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateGeometry();
}

// Gives each title's left edge and width, before horizontal scrolling. When the columns fit, they
// share the viewport in proportion to their widths: 100 and 300 in a viewport of 854 px leave 800
// px inside the margins, so the slots are {30, 200} and {230, 600}. Otherwise each column keeps
// its own width and the table scrolls.
QList<QPair<int, int>> TableLayoutView::columnSlots() const {
    QList<QPair<int, int>> out;
    if (!data_) return out;
    const int width = columnsFit_ ? viewport()->width() : tableWidth();
    const int inner = width - 30 - 24;  // the titles' own margins
    const QStringList& cols = data_->form.columns;
    if (cols.isEmpty()) {
        // A form without columns still gets one slot, which shows the primary key.
        out.append({30, 100});
        return out;
    }
    double total = 0;
    QList<double> widths;
    for (const QString& code : cols) {
        const double w = columnWidth(code);
        widths.append(columnsFit_ ? double(qBound(qint64(1), qRound64(w), qint64(100000))) : w);
        total += widths.last();
    }
    double x = 30;
    // x adds up the unrounded widths and is rounded only on output, so rounding errors do not
    // build up from column to column.
    for (double w : widths) {
        const double slot = columnsFit_ ? inner * w / total : w;
        out.append({int(std::round(x)), int(std::round(slot))});
        x += slot;
    }
    return out;
}

// The row's full rectangle in viewport coordinates, with both scroll positions taken off; it may
// lie outside the visible part. rowAt() is the inverse of its vertical formula, so the two must
// change together.
QRect TableLayoutView::rowRect(int row) const {
    const int y = kHeaderHeight + kTopGap + row * rowHeight_ - verticalScrollBar()->value();
    const int width = columnsFit_ ? viewport()->width() : tableWidth();
    return QRect(-horizontalScrollBar()->value(), y, width, rowHeight_);
}

// Titles follow the horizontal scroll only, as the header stays at the top. An index out of range
// gives an empty rectangle, which contains no point.
QRect TableLayoutView::titleRect(int index) const {
    const auto slotList = columnSlots();
    if (index < 0 || index >= slotList.size()) return {};
    return QRect(slotList[index].first - horizontalScrollBar()->value(), 0, slotList[index].second, kHeaderHeight);
}

// Gives -1 for the header, the gap above the first row and the space below the last. The
// horizontal position plays no part.
int TableLayoutView::rowAt(QPoint pos) const {
    if (!data_ || pos.y() < kHeaderHeight) return -1;
    const int y = pos.y() - kHeaderHeight - kTopGap + verticalScrollBar()->value();
    // Integer division rounds towards zero, so without this check a point 5 px above the first row
    // would count as row 0.
    if (y < 0) return -1;
    const int row = y / rowHeight_;
    return row < lineCount() ? row : -1;
}

// Three buttons take 3 * 39 + 30 = 147 px, but a strip may cover at most 70 % of the window: at a
// window width of 200 px it stops at 140, and revealStripFocus() scrolls the buttons inside it.
int TableLayoutView::stripWidth(int row) const {
    const int count = buttonsOf ? int(buttonsOf(row).size()) : 0;
    return int(qMin(double(kButtonStep * count + 2 * kStripPadding), 0.7 * window()->width()));
}

// Finds a button's face by name, for painting as well as for hit tests. Names must be unique
// within a row, as the first match wins. buttonsOf runs again on each call, so it has to give the
// same list while a strip is on screen, and it should be quick.
QRect TableLayoutView::buttonRect(int row, const QString& name) const {
    if (!buttonsOf) return {};
    const QList<TileButton> buttons = buttonsOf(row);
    const QRect r = rowRect(row);
    for (int i = 0; i < buttons.size(); ++i) {
        if (buttons[i].name != name) continue;
        const int scrolled = openRow_ == row ? stripScroll_ : 0;
        // The second button (i = 1) of an unscrolled strip starts 8 + 15 + 39 + 2 = 64 px from the
        // row's left edge.
        const int x = r.left() + kSideMargin + kStripPadding + i * kButtonStep + 2 - scrolled;
        return QRect(x, r.top() + (r.height() - kButtonSize) / 2, kButtonSize, kButtonSize);
    }
    return {};
}

// Does nothing when swiping is off or the row has no buttons, so a caller must look at openRow_ to
// learn whether the strip opened. A strip open on another row closes, as openRow_ holds a single
// row.
void TableLayoutView::openStrip(int row) {
    if (!swipeable_ || !swipeEnabled() || !buttonsOf || buttonsOf(row).isEmpty()) return;
    openRow_ = row;
    stripFocus_ = -1;
    stripScroll_ = 0;
    viewport()->update();
}

// Clears the chosen button and the strip's scrolling even with no strip open, but repaints only if
// one was.
void TableLayoutView::closeAll() {
    stripFocus_ = -1;
    stripScroll_ = 0;
    if (!openRow_) return;
    openRow_.reset();
    viewport()->update();
}

// The text of one cell, empty when there is nothing to show. A reference shows the label stored
// with the line rather than its raw value, and other types show their formatted value. A form
// without columns shows the raw primary key, whatever the column.
QString TableLayoutView::cellText(int row, int column) const {
    if (!data_ || row < 0 || row >= lineCount()) return {};
    const FilteredLine& line = lineAt(row);
    const QStringList& cols = data_->form.columns;
    if (cols.isEmpty()) {
        auto key = line.values.find(data_->primaryKeyColumn);
        return key == line.values.end() ? QString() : key->second.rawValue();
    }
    if (column < 0 || column >= cols.size()) return {};
    const QString& code = cols[column];
    const auto descriptor = descriptorOf(code);
    auto value = line.values.find(code);
    QString text;
    // Leaves before the fallback below, so an error value stays blank even in a list of one
    // column.
    if (value != line.values.end() && value->second.rawValue().startsWith(QLatin1String("__ERROR__"))) return {};
    if (descriptor && value != line.values.end()) {
        if (descriptor->type == ColumnType::Reference) {
            auto label = line.referenceLabels.find(code);
            text = label == line.referenceLabels.end() ? QString() : label->label;
        } else {
            text = value->second.getFormattedValue().text;
        }
    }
    // In a list with a single column an empty cell would leave the tile blank, so the key stands
    // in, for example "#42".
    if (text.isEmpty() && cols.size() == 1) {
        auto key = line.values.find(data_->primaryKeyColumn);
        if (key != line.values.end()) text = QStringLiteral("#") + key->second.rawValue();
    }
    return text;
}

// Paints only the rows near the visible part, then the header.
void TableLayoutView::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), theme::scaffoldBackgroundColor());
    painted_ = 0;
    if (data_) {
        const int rows = lineCount();
        const int first = qMax(0, (verticalScrollBar()->value() - kTopGap) / rowHeight_);
        // The two extra rows cover those cut off at the top and bottom edges: 300 px below the
        // header with rows of 60 gives 5 + 2 = 7.
        const int visible = (viewport()->height() - kHeaderHeight) / rowHeight_ + 2;
        p.save();
        // Keeps rows that are partly scrolled away out of the header band.
        p.setClipRect(QRect(0, kHeaderHeight, viewport()->width(), viewport()->height() - kHeaderHeight));
        for (int row = first; row < qMin(rows, first + visible); ++row) {
            paintRow(p, row, rowRect(row));
            ++painted_;
        }
        p.restore();
    }
    // Comes after restore(), because the clip for the rows leaves out the header band.
    paintHeader(p);
}

void TableLayoutView::paintHeader(QPainter& p) {
    const QRect bar(0, 0, viewport()->width(), kHeaderHeight);
    p.fillRect(bar, theme::topBackgroundColor());
    p.setPen(theme::topSeparatorColor());
    p.drawLine(bar.bottomLeft(), bar.bottomRight());
    if (!data_) return;
    QFont font = p.font();
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    p.setFont(font);
    const QFontMetrics fm(font);
    const auto slotList = columnSlots();
    const QStringList& cols = data_->form.columns;
    for (int i = 0; i < slotList.size(); ++i) {
        const QRect slot = titleRect(i);
        std::optional<QString> column = cols.isEmpty() ? std::nullopt : std::optional<QString>(cols[i]);
        QString label;
        if (column) {
            if (auto d = descriptorOf(*column)) label = d->label;
        }
        // Without a descriptor or a label the title falls back to the primary key's label, and
        // then to that column's code.
        if (label.isEmpty()) {
            auto key = data_->columns.find(data_->primaryKeyColumn);
            label = key == data_->columns.end() ? data_->primaryKeyColumn : key->second.label;
        }
        // Two empty optionals compare equal, so the single title of a form without columns carries
        // the arrow when no sort column is set.
        const bool sorted = column == sortColumn_;
        const int arrow = sorted ? 18 : 0;
        // A sorted title 200 px wide has 200 - 16 - 18 = 166 px for its text. The 18 px are the 14
        // px arrow and a gap of 4, and text and arrow are centred together.
        const int room = qMax(10, slot.width() - 16 - arrow);
        const QString shown = fm.elidedText(label, Qt::ElideRight, room);
        const int contentWidth = fm.horizontalAdvance(shown) + arrow;
        const int x = slot.left() + (slot.width() - contentWidth) / 2;
        const int y = (kHeaderHeight - fm.height()) / 2;
        p.setPen(theme::topTextColor());
        p.drawText(QRect(x, y, contentWidth, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
        if (sorted) {
            const QIcon icon =
                materialIcon(sortAscending_ ? QStringLiteral("arrow_upward") : QStringLiteral("arrow_downward"),
                             theme::topTextColor(), 14);
            icon.paint(&p, QRect(x + contentWidth - 14, y + (fm.height() - 14) / 2, 14, 14));
        }
        p.fillRect(QRect(x, y + fm.height() + 2, contentWidth, 2), theme::topUnderlineColor());
        if (i == titleFocus_ && hasFocus()) {
            p.save();
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(theme::topTextColor(), 2));
            p.drawRoundedRect(QRectF(x - 6, y - 4, contentWidth + 12, fm.height() + 12), 4, 4);
            p.restore();
        }
    }
}

// Paints one tile and, when it is swiped aside, the part of the strip it uncovers. Needs data_ to
// be set and a valid row, as paintEvent() ensures.
void TableLayoutView::paintRow(QPainter& p, int row, const QRect& full) {
    const FilteredLine& line = lineAt(row);
    int shift = 0;
    if (openRow_ == row) shift = stripWidth(row);
    // While a drag is going on, the pointer decides the position, even for a row whose strip was
    // open; the tile stops at the strip's full width.
    if (dragging_ && dragRow_ == row) shift = qBound(0, dragOffset_, stripWidth(row));
    const QRect outer = full.adjusted(kSideMargin, 2, -kSideMargin, -2);
    // The strip goes first, so that the tile painted after it covers the part not yet uncovered.
    if (shift > 0) paintStrip(p, row, outer, shift);
    const QRect tile = outer.translated(shift, 0);
    // The frame: white box, grey border, 3 px stripe of the accent; the row the keys act on has
    // a dark frame twice as wide, drawn inside the tile.
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(tile, 6, 6);
    p.fillPath(path, Qt::white);
    p.setBrush(Qt::NoBrush);
    if (row == current_ && showsCurrent()) {
        QPainterPath inner;
        inner.addRoundedRect(QRectF(tile).adjusted(1, 1, -1, -1), 5, 5);
        p.setPen(QPen(theme::topTextColor(), 2));
        p.drawPath(inner);
    } else {
        p.setPen(QColor::fromRgba(0xFFE0E0E0));
        p.drawPath(path);
    }
    const bool done = isDone && isDone(row);
    p.fillRect(QRect(tile.left(), tile.top() + 1, 3, tile.height() - 2),
               done ? QColor::fromRgba(0xFF4CAF50) : theme::itemBackgroundColor());
    p.setRenderHint(QPainter::Antialiasing, false);
    QFont font = p.font();
    font.setPixelSize(14);
    p.setFont(font);
    const QFontMetrics fm(font);
    const QStringList& cols = data_->form.columns;
    const auto slotList = columnSlots();
    // Taken from the tile, so the cells move with both the scrolling and the swipe. For an
    // unscrolled, closed tile at x = 8 the base is -12, and the first slot at 30 puts its cell at
    // 24. mouseReleaseEvent() repeats this formula to find the document icon.
    const int base = tile.left() - kSideMargin + kTilePadding - 30;  // cells under their titles
    for (int i = 0; i < slotList.size(); ++i) {
        const QRect cell(base + slotList[i].first + 6, tile.top(), slotList[i].second - 12, tile.height());
        if (cell.right() < 0 || cell.left() > viewport()->width()) continue;
        const auto descriptor = cols.isEmpty() ? std::nullopt : descriptorOf(cols[i]);
        auto value = cols.isEmpty() ? line.values.end() : line.values.find(cols[i]);
        const QString raw = value == line.values.end() ? QString() : value->second.rawValue();
        if (raw.startsWith(QLatin1String("__ERROR__"))) continue;
        if (descriptor && descriptor->type == ColumnType::Picture) {
            if (!raw.isEmpty() && thumbnail) {
                // The callback may have no picture to give; the cell then stays blank in this
                // pass.
                if (auto pixmap = thumbnail(raw)) {
                    const QPixmap scaled =
                        pixmap->scaledToHeight(qMin(80, cell.height() - 4), Qt::SmoothTransformation);
                    p.drawPixmap(cell.left(), cell.top() + (cell.height() - scaled.height()) / 2, scaled);
                }
            }
            continue;
        }
        if (descriptor && descriptor->type == ColumnType::Document) {
            if (!raw.isEmpty()) {
                const QString text = catalogueOf(this).formViewDocument();
                p.setPen(palette().color(QPalette::Highlight));
                // The 26 px on the right keep the text clear of the icon; together with 2 px on
                // the left they make up the 28 taken off when eliding.
                p.drawText(cell.adjusted(2, 0, -26, 0), Qt::AlignLeft | Qt::AlignVCenter,
                           fm.elidedText(text, Qt::ElideRight, cell.width() - 28));
                materialIcon(QStringLiteral("open_in_new"), palette().color(QPalette::Highlight), 22)
                    .paint(&p, QRect(cell.right() - 22, cell.center().y() - 11, 22, 22));
            }
            continue;
        }
        if (descriptor && descriptor->type == ColumnType::Annotation) {
            // The pin appears only for a value that parses as a point, so an empty or malformed
            // one leaves the cell blank.
            if (AnnotationPoint::tryParse(raw))
                materialIcon(QStringLiteral("place"), theme::topTextColor(), 18)
                    .paint(&p, QRect(cell.left(), cell.center().y() - 9, 18, 18));
            continue;
        }
        const QString text = cellText(row, i);
        const bool right =
            descriptor && (descriptor->type == ColumnType::Number || descriptor->type == ColumnType::Date);
        QRect textRect = cell;
        if (descriptor && descriptor->type == ColumnType::Reference && !raw.isEmpty() && referenceDot) {
            // The marker colour of a referenced location, before its label.
            if (const std::optional<QColor> dot = referenceDot(descriptor->reference, raw)) {
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                p.setBrush(*dot);
                p.drawEllipse(QRect(cell.left(), cell.center().y() - 6, 12, 12));
                p.setBrush(Qt::NoBrush);
                p.setRenderHint(QPainter::Antialiasing, false);
                // Moves the text past the 12 px dot and a gap of 6; eliding below uses the
                // narrowed rectangle.
                textRect.setLeft(cell.left() + 18);
            }
        }
        p.setPen(QColor(0x21, 0x21, 0x21));
        QString oneLine = text;
        // A tile shows one line per cell, so line breaks in the value become spaces.
        oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
        p.drawText(textRect, (right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                   fm.elidedText(oneLine, Qt::ElideRight, textRect.width()));
    }
}

// Draws the buttons of a row into the uncovered part, shift pixels wide, to the left of its tile.
// The clip is intersected with the one set in paintEvent(), so the strip stays out of the header
// too.
void TableLayoutView::paintStrip(QPainter& p, int row, const QRect& outer, int shift) {
    if (!buttonsOf) return;
    const QList<TileButton> buttons = buttonsOf(row);
    p.save();
    // Buttons that do not fit stay under the tile until the keys scroll the strip to them.
    p.setClipRect(QRect(outer.left(), outer.top() - 4, shift, outer.height() + 8), Qt::IntersectClip);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < buttons.size(); ++i) {
        const TileButton& b = buttons[i];
        QRect r = buttonRect(row, b.name);
        r.moveTop(outer.top() + (outer.height() - kButtonSize) / 2);
        p.setPen(QColor::fromRgba(0xFFE0E0E0));
        p.setBrush(b.background);
        p.drawEllipse(r);
        materialIcon(b.icon, b.iconColor, 20).paint(&p, r.adjusted(7, 7, -7, -7));
        if (i == stripFocus_ && hasFocus()) {
            // The button the keys have chosen.
            p.setPen(QPen(theme::topTextColor(), 2));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(r).adjusted(-2.5, -2.5, 2.5, 2.5));
        }
    }
    p.restore();
}

// The area in which an open strip can be hit, empty for a closed row. Testing it before the single
// buttons keeps those hidden under the tile from reacting.
QRect TableLayoutView::stripArea(int row) const {
    if (openRow_ != row) return {};
    const QRect outer = rowRect(row).adjusted(kSideMargin, 2, -kSideMargin, -2);
    return QRect(outer.left(), outer.top(), stripWidth(row), outer.height());
}

// A row counts as in view when its middle does, so one that is cut off by less than half still
// qualifies.
bool TableLayoutView::rowInView(int row) const {
    const int centre = rowRect(row).center().y();
    return centre >= kHeaderHeight && centre < viewport()->height();
}

// The dark frame marks the row the keys act on, so it goes while a title is chosen. An open row
// menu keeps it, although the menu may have taken the focus.
bool TableLayoutView::showsCurrent() const { return (hasFocus() && titleFocus_ < 0) || (menu_ && menu_->isVisible()); }

// Scrolls the open strip just far enough to show the chosen button with its padding, then shows
// the button's name. It has no effect without an open strip and a chosen button.
void TableLayoutView::revealStripFocus() {
    if (!openRow_ || stripFocus_ < 0 || !buttonsOf) return;
    const QList<TileButton> buttons = buttonsOf(*openRow_);
    if (stripFocus_ >= buttons.size()) return;
    const int width = stripWidth(*openRow_);
    const int total = kButtonStep * int(buttons.size()) + 2 * kStripPadding;
    const int left = kStripPadding + stripFocus_ * kButtonStep;
    stripScroll_ = qMin(stripScroll_, left - kStripPadding);
    // Six buttons need 264 px; in a strip of 210 the last one starts at 210, so the scroll becomes
    // 210 + 39 + 15 - 210 = 54, which is also the limit set below.
    stripScroll_ = qMax(stripScroll_, left + kButtonStep + kStripPadding - width);
    stripScroll_ = qBound(0, stripScroll_, qMax(0, total - width));
    viewport()->update();
    // An icon alone does not say what Enter will do: the button's name shows beside it.
    const TileButton& chosen = buttons[stripFocus_];
    // Read only after stripScroll_ has settled, because buttonRect() subtracts it.
    const QRect r = buttonRect(*openRow_, chosen.name);
    QToolTip::showText(viewport()->mapToGlobal(r.bottomLeft() + QPoint(0, 6)), chosen.tooltip, viewport());
}

// Scrolls by the least amount that shows the whole row, and leaves the position alone when the row
// is already fully visible.
void TableLayoutView::ensureVisible(int row) {
    const int top = kTopGap + row * rowHeight_;
    const int visible = viewport()->height() - kHeaderHeight;
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value())
        bar->setValue(top);
    else if (top + rowHeight_ > bar->value() + visible)
        bar->setValue(top + rowHeight_ - visible);
}

// Records where a press began; moving and releasing decide whether it becomes a tap, a swipe or a
// scroll. The row under the pointer becomes current right away, and the keys leave the titles.
void TableLayoutView::mousePressEvent(QMouseEvent* event) {
    titleFocus_ = -1;
    if (event->button() != Qt::LeftButton) {
        // Another button only chooses the row; the right one's context menu follows.
        dragRow_ = -1;
        if (const int row = rowAt(event->position().toPoint()); row >= 0) current_ = row;
        setFocus();
        viewport()->update();
        return;
    }
    pressPos_ = event->position().toPoint();
    // A drag started on the header scrolls the table sideways.
    headerDrag_ = pressPos_.y() < kHeaderHeight && horizontalScrollBar()->maximum() > 0;
    dragRow_ = rowAt(pressPos_);
    dragOffset_ = 0;
    dragging_ = false;
    if (dragRow_ >= 0) current_ = dragRow_;
    setFocus();
}

void TableLayoutView::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && headerDrag_) {
        const int dx = event->position().toPoint().x() - pressPos_.x();
        if (dx != 0) {
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dx);
            // Starting afresh from here makes the next dx the distance since this move, not since
            // the press.
            pressPos_ = event->position().toPoint();
            dragging_ = true;
        }
        return;
    }
    if (!(event->buttons() & Qt::LeftButton) || dragRow_ < 0) return;
    const int dx = event->position().toPoint().x() - pressPos_.x();
    // Up to 8 px of movement still counts as a tap, so a slightly unsteady click opens the row.
    if (!dragging_ && std::abs(dx) > 8) {
        if (!swipeable_ || !swipeEnabled() || !buttonsOf || buttonsOf(dragRow_).isEmpty()) {
            // With the table scrolled right, a drag scrolls it instead.
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - dx);
            pressPos_ = event->position().toPoint();
            return;
        }
        dragging_ = true;
        if (openRow_ && *openRow_ != dragRow_) openRow_.reset();
    }
    if (dragging_) {
        // A drag on an open row starts from its full strip: with 147 px open, moving 100 px to the
        // left leaves 47.
        dragOffset_ = (openRow_ == dragRow_ ? stripWidth(dragRow_) : 0) + dx;
        viewport()->update();
    }
}

// Ends a drag or carries out a tap. The checks run from the narrowest meaning to the widest:
// header drag, swipe, title, strip button, closing an open strip, document icon and at last the
// row itself.
void TableLayoutView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPoint pos = event->position().toPoint();
    if (headerDrag_) {
        headerDrag_ = false;
        // A header press that did not move goes on as a tap on a title.
        if (dragging_) {
            dragging_ = false;
            return;
        }
    }
    // The tile snaps to whichever end is nearer. With a strip of 147 px the limit is 73: an offset
    // of 80 opens it, one of 47 closes it.
    if (dragging_) {
        dragging_ = false;
        if (dragOffset_ > stripWidth(dragRow_) / 2)
            openRow_ = dragRow_;
        else if (openRow_ == dragRow_)
            openRow_.reset();
        viewport()->update();
        return;
    }
    if (pos.y() < kHeaderHeight) {
        const auto slotList = columnSlots();
        for (int i = 0; i < slotList.size(); ++i) {
            if (titleRect(i).contains(pos)) {
                tapTitle(i);
                return;
            }
        }
        return;
    }
    const int row = rowAt(pos);
    // A tap counts only when it ends on the row where it was pressed.
    if (row < 0 || row != dragRow_) return;
    if (openRow_ == row && buttonsOf && stripArea(row).contains(pos)) {
        for (const TileButton& b : buttonsOf(row)) {
            if (buttonRect(row, b.name).contains(pos)) {
                // A disabled button swallows the tap, so neither the strip closes nor the row
                // opens.
                if (b.enabled && onButton) onButton(row, b.name);
                return;
            }
        }
    }
    // With a strip open, a tap beside its buttons or on another row only closes it; opening a row
    // takes a further tap.
    if (openRow_) {
        closeAll();
        return;
    }
    // A tap on a document cell's button opens the document; elsewhere the row opens.
    if (data_ && onDocumentTap) {
        const auto slotList = columnSlots();
        const QRect tile = rowRect(row).adjusted(kSideMargin, 2, -kSideMargin, -2);
        // The same base as in paintRow(), without a swipe shift, since an open strip has already
        // led to a return above.
        const int base = tile.left() - kSideMargin + kTilePadding - 30;
        for (int i = 0; i < slotList.size() && i < data_->form.columns.size(); ++i) {
            const auto d = descriptorOf(data_->form.columns[i]);
            if (!d || d->type != ColumnType::Document) continue;
            const QRect icon(base + slotList[i].first + 6 + slotList[i].second - 12 - 22, tile.center().y() - 11, 22,
                             22);
            // The target reaches a few pixels beyond the drawn icon to make it easier to hit.
            if (icon.adjusted(-6, -4, 6, 4).contains(pos)) {
                onDocumentTap(row, data_->form.columns[i]);
                return;
            }
        }
    }
    if (onTap) onTap(row);
}

// Stores the key help as accessible description, which viewportEvent() also shows as the titles'
// tooltip. If no localizations are found the old text stays; showEvent() tries again once the
// widget is shown.
void TableLayoutView::describeTitleKeys() {
    if (const AppLocalizations* loc = AppLocalizations::of(this)) setAccessibleDescription(loc->listTitlesKeys());
}

void TableLayoutView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    describeTitleKeys();
}

// Reports the tapped column's code, or no column when the form has none. With columns present the
// index must be valid, as it is not checked here.
void TableLayoutView::tapTitle(int index) {
    if (onTitleTap)
        onTitleTap(data_ && !data_->form.columns.isEmpty() ? std::optional<QString>(data_->form.columns[index])
                                                           : std::nullopt);
}

// Handles a key while a title is chosen. True means the key is used up; false lets keyPressEvent()
// treat it as a key for the rows.
bool TableLayoutView::titleKey(QKeyEvent* event) {
    const int titles = int(columnSlots().size());
    const auto leave = [this] {
        titleFocus_ = -1;
        chooseRowInView();
        viewport()->update();
    };
    if (titles == 0) {
        leave();
        // With no titles left the choice moves back to a row, and the same key still acts there.
        return false;
    }
    // The columns may have changed since the title was chosen, so the index is brought back into
    // range first.
    int next = qBound(0, titleFocus_, titles - 1);
    switch (event->key()) {
    case Qt::Key_Left: next = qMax(0, next - 1); break;
    case Qt::Key_Right: next = qMin(titles - 1, next + 1); break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = titles - 1; break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: tapTitle(next); return true;
    case Qt::Key_Down:
    case Qt::Key_Escape: leave(); return true;
    default: return false;
    }
    titleFocus_ = next;
    // The chosen title comes into view when the columns are wider than the list.
    const QRect title = titleRect(next);
    QScrollBar* across = horizontalScrollBar();
    if (title.left() < 0)
        across->setValue(across->value() + title.left());
    else if (title.right() > viewport()->width())
        across->setValue(across->value() + title.right() - viewport()->width());
    viewport()->update();
    return true;
}

// Gives a chosen title the first chance at the key, then acts on the current row and its strip.
// What remains goes to the base class.
void TableLayoutView::keyPressEvent(QKeyEvent* event) {
    if (titleFocus_ >= 0 && titleKey(event)) return;
    const int rows = lineCount();
    const bool hasCurrent = current_ >= 0 && current_ < rows;
    // A strip opened on another row by the mouse does not count here: the keys work only on the
    // strip of the current row.
    const bool stripOfCurrent = hasCurrent && openRow_ && *openRow_ == current_ && buttonsOf;
    if (event->key() == Qt::Key_Menu || (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) {
        showMenuOfCurrent();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        // The first or last row (with or without Ctrl, a list has one column), or a page away.
        if (rows) {
            closeAll();
            // One row less than fits, so that a row of the old page stays visible for orientation:
            // 300 px with rows of 60 gives 4. The inner qMax keeps a row height of zero from
            // dividing.
            const int page = qMax(1, (viewport()->height() - kHeaderHeight) / qMax(1, rowHeight_) - 1);
            switch (event->key()) {
            case Qt::Key_Home: current_ = 0; break;
            case Qt::Key_End: current_ = rows - 1; break;
            case Qt::Key_PageUp: current_ = qMax(0, current_ - page); break;
            default: current_ = qMin(rows - 1, qMax(0, current_) + page); break;
            }
            ensureVisible(current_);
            viewport()->update();
        }
        return;
    case Qt::Key_Up:
        // Above the first row lie the column titles, which sort the list.
        if (current_ <= 0 && !columnSlots().isEmpty()) {
            closeAll();
            const QStringList& columns = data_->form.columns;
            // Begins at the sorted column. indexOf() gives -1 for a column not shown here, and
            // qMax turns that into the first title.
            titleFocus_ = qMax(0, int(sortColumn_ ? columns.indexOf(*sortColumn_) : 0));
            viewport()->update();
            return;
        }
        [[fallthrough]];
    case Qt::Key_Down:
        if (rows) {
            closeAll();
            // From no row at all (-1), Down goes to row 0, and Up does as well.
            current_ = event->key() == Qt::Key_Down ? qMin(rows - 1, current_ + 1) : qMax(0, current_ - 1);
            ensureVisible(current_);
            viewport()->update();
        }
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!hasCurrent) return;
        if (!rowInView(current_)) {
            // Scrolled away since it was chosen: it comes back into view, the next press acts.
            ensureVisible(current_);
            viewport()->update();
            return;
        }
        if (stripOfCurrent && stripFocus_ >= 0) {
            // The chosen button of the open strip, as a tap on it.
            const QList<TileButton> buttons = buttonsOf(current_);
            if (stripFocus_ < buttons.size() && buttons[stripFocus_].enabled && onButton)
                onButton(current_, buttons[stripFocus_].name);
            return;
        }
        // Space presses a chosen strip button but does not open a row; only Enter does.
        if (event->key() != Qt::Key_Space && onTap) onTap(current_);
        return;
    case Qt::Key_Right:
        // Opens the strip of the current row, then goes from button to button.
        if (!hasCurrent) return;
        ensureVisible(current_);
        if (stripOfCurrent) {
            // After a swipe no button is chosen (-1), so the first press of Right chooses button
            // 0; at the last button it stays there.
            stripFocus_ = qMin(int(buttonsOf(current_).size()) - 1, stripFocus_ + 1);
        } else {
            openStrip(current_);
            // openStrip() may refuse, and then no button may be marked as chosen.
            if (openRow_ == current_) stripFocus_ = 0;
        }
        revealStripFocus();
        return;
    case Qt::Key_Left:
        // Goes back button by button; from the first one, or with none chosen, the strip closes
        // instead.
        if (stripOfCurrent && stripFocus_ > 0) {
            --stripFocus_;
            revealStripFocus();
            return;
        }
        if (openRow_) {
            closeAll();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (openRow_) {
            closeAll();
            return;
        }
        break;
    default: break;
    }
    // Left and Escape arrive here only with no strip open. The base class uses Left to scroll the
    // table sideways.
    QAbstractScrollArea::keyPressEvent(event);
}

void TableLayoutView::contextMenuEvent(QContextMenuEvent* event) {
    // The menu key's press has opened the menu already where the platform sends this event too.
    if (menu_ && menu_->isVisible()) return;
    if (event->reason() != QContextMenuEvent::Mouse) {
        showMenuOfCurrent();
        return;
    }
    const int row = rowAt(event->pos());
    if (row < 0) {
        // Leaves a click beside the rows for the parent widget to handle.
        event->ignore();
        return;
    }
    showRowMenu(row, event->pos());
}

void TableLayoutView::showMenuOfCurrent() {
    if (!data_ || current_ < 0 || current_ >= lineCount()) return;
    // Has to come before rowRect() is read, since scrolling moves the row the menu is placed
    // under.
    ensureVisible(current_);
    // Below the row, which stays readable above its menu.
    showRowMenu(current_, QPoint(kSideMargin + kTilePadding, rowRect(current_).bottom()));
}

// Searches only the lines shown, so a record that has been filtered out gives -1 as a deleted one
// does. Duplicate ids give the first row.
int TableLayoutView::rowOfId(const QString& id) const {
    if (!data_) return -1;
    for (int i = 0; i < lineCount(); ++i)
        if (lineAt(i).id == id) return i;
    return -1;
}

// Offers the row's strip buttons as a menu, with the same names, enabled states and callback, so
// the actions can be reached without swiping. Does nothing for a row without buttons.
void TableLayoutView::showRowMenu(int row, QPoint viewportPos) {
    if (!data_ || row < 0 || row >= lineCount() || !buttonsOf) return;
    const QList<TileButton> buttons = buttonsOf(row);
    if (buttons.isEmpty()) return;
    if (menu_) menu_->close();
    closeAll();
    current_ = row;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rowMenu"));
    // The menu frees itself after closing, and a new one is built on each call with the button
    // states of that moment.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QString id = lineAt(row).id;
    for (const TileButton& b : buttons) {
        // A face on a coloured background (delete) lends that colour to the menu's icon.
        const QColor ink = b.background == QColor(Qt::white) ? b.iconColor : b.background;
        QAction* action = menu->addAction(materialIcon(b.icon, ink, 20), b.tooltip);
        action->setObjectName(b.name);
        action->setEnabled(b.enabled);
        // Shows the row's state as a check mark, read when the menu is built.
        if (b.name == QLatin1String("done") && isDone) {
            action->setCheckable(true);
            action->setChecked(isDone(row));
        }
        // Id and name are captured by value, because the button list ends with this method while
        // the menu lives on.
        connect(action, &QAction::triggered, this, [this, id, name = b.name] {
            // The rows may have been loaded again while the menu was open.
            const int at = rowOfId(id);
            if (at >= 0 && onButton) onButton(at, name);
        });
    }
    // The current row's frame depends on the menu being visible, so the list has to be repainted
    // when it hides.
    connect(menu, &QMenu::aboutToHide, viewport(), qOverload<>(&QWidget::update));
    menu_ = menu;
    viewport()->update();
    // popup() returns at once; the chosen action arrives later through the connection above.
    menu->popup(viewport()->mapToGlobal(viewportPos));
}

void TableLayoutView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // Reached with the keys (not by a click, which chooses its row, nor back from the menu).
    if (event->reason() != Qt::MouseFocusReason && event->reason() != Qt::PopupFocusReason) chooseRowInView();
    viewport()->update();
}

// Keeps the current row if it is in view, and otherwise picks the topmost one that is. This way
// the keys start from what the user sees, not from a row scrolled away earlier.
void TableLayoutView::chooseRowInView() {
    const int rows = lineCount();
    if (!rows || (current_ >= 0 && current_ < rows && rowInView(current_))) return;
    int first = rowAt(QPoint(0, kHeaderHeight));
    // With the list scrolled to the top, the point just below the header falls in the gap and hits
    // no row.
    if (first < 0) first = 0;
    // A top row that is more than half hidden is passed over: with rows of 60 px and 40 px of it
    // scrolled away, the next row is taken.
    if (!rowInView(first) && first + 1 < rows) ++first;
    current_ = first;
    ensureVisible(current_);
}

void TableLayoutView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    // Coming back, the keys act on the rows again (a menu or a tooltip leaves the title chosen).
    if (event->reason() != Qt::PopupFocusReason) titleFocus_ = -1;
    viewport()->update();
}

// Supplies tooltips for the titles and for the buttons of an open strip, both of which are painted
// and have no widgets of their own. Returning true marks the event as handled; other events go to
// the base class.
bool TableLayoutView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip && static_cast<QHelpEvent*>(event)->pos().y() < kHeaderHeight &&
        !accessibleDescription().isEmpty()) {
        // Over the titles: how the keys sort, since a click is not the only way.
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), accessibleDescription(), viewport());
        return true;
    }
    if (event->type() == QEvent::ToolTip && buttonsOf) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = rowAt(help->pos());
        // The same test as for a tap, so a tooltip names the button that a click there would
        // press.
        if (row >= 0 && openRow_ == row && stripArea(row).contains(help->pos())) {
            for (const TileButton& b : buttonsOf(row)) {
                if (buttonRect(row, b.name).contains(help->pos())) {
                    QToolTip::showText(help->globalPos(), b.tooltip, viewport());
                    return true;
                }
            }
        }
    }
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace gridlark
