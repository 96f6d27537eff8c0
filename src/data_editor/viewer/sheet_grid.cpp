#include "data_editor/viewer/sheet_grid.h"

#include "data_editor/cell_widgets.h"
#include "data_editor/reference_selection_dialog.h"
#include "data_editor/viewer/grid_icons.h"
#include "l10n/app_localizations.h"
#include "locations/annotation_reference_actions.h"
#include "store/front/front_store.h"
#include "store/reference_constraint_engine.h"
#include "store/sequence_engine.h"
#include "ui/confirm_dialog.h"
#include "ui/snack_bar_host.h"
#include "errors/app_exception.h"
#include "utils/color_utils.h"
#include "utils/logger.h"
#include "platform/worker.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEasingCurve>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollBar>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>

namespace gridlark::grid {

using namespace geometry;

namespace {
const QColor kGrey100 = QColor::fromRgba(0xFFF5F5F5);
const QColor kGrey300 = QColor::fromRgba(0xFFE0E0E0);
const QColor kGrey600 = QColor::fromRgba(0xFF757575);
const QColor kGrey700 = QColor::fromRgba(0xFF616161);
const QColor kRed = QColor::fromRgba(0xFFF44336);
const QColor kPurple = QColor::fromRgba(0xFF7B1FA2);
// Up to this many rows the search texts are built at the first keystroke, well within a frame;
// larger sheets build them on a worker thread from the moment the panel opens.
constexpr int kSearchBuiltInPlaceRows = 5000;

// Runs `step` after the current event, unless the grid went away.
void afterFrame(QObject* guard, std::function<void()> step) {
    QTimer::singleShot(0, guard, std::move(step));
}

QString typeIcon(ColumnType type) {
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

void paintMenuBadge(QPainter& p, const QRectF& box, bool vertical) {
    const QRectF circle(box.right() - 2 - 26, box.center().y() - 13, 26, 26);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 66));
    p.drawEllipse(circle.translated(0, 1).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(circle);
    p.restore();
    paintIcon(p, circle, vertical ? QStringLiteral("more_vert") : QStringLiteral("more_horiz"), kGrey700, 16);
}

QRectF menuBadgeRect(const QRectF& box) { return QRectF(box.right() - 2 - 26, box.center().y() - 13, 26, 26); }
// The width that a header's menu button takes at its right end, with its margins.
constexpr double kMenuBadgeRoom = 2 + 26 + 2;
}  // namespace

DatePickerSetup datePickerSetup(const UIValue& cell, const QString& typed, const QDateTime& now) {
    DatePickerSetup setup;
    setup.initial = now;
    const QString pattern = getDateFormatWithDefaultFromUser(cell.dateDescriptor().get());
    if (!typed.isEmpty()) {
        UIValue copy = cell.clone();
        copy.setUserEnteredValue(typed);
        const QDateTime read = QLocale::c().toDateTime(copy.getUserEnteredValue(), pattern);
        if (read.isValid()) setup.initial = read;
    }
    const int year = setup.initial.date().year();
    setup.firstYear = year <= 1900 ? 0 : 1900;
    setup.lastYear = std::max(2100, year);
    return setup;
}

// ---- body -----------------------------------------------------------------------------------------

class SheetGridBody : public QWidget {
public:
    explicit SheetGridBody(SheetGrid* grid) : QWidget(grid), g(grid) {
        setObjectName(QStringLiteral("gridBody"));
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    std::pair<int, int> cellAt(QPoint pos) const {
        const QPointF offset = g->scrollOffset();
        const int column = g->columnGeometry().columnAt(pos.x() + offset.x());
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
        for (int r = range.firstRow; r <= range.lastRow && r < sheet.rowCount(); ++r) {
            const double top = r * kRowHeight - offset.y();
            if (top + kRowHeight < clip.top() || top > clip.bottom()) continue;
            double left = cols.left(range.firstColumn) - offset.x();
            for (int c = range.firstColumn; c <= range.lastColumn && c < cols.count(); ++c) {
                const double w = cols.width(c);
                const QRectF rect(left, top, w, kRowHeight);
                left += w;
                if (rect.right() < clip.left() || rect.left() > clip.right()) continue;
                paintCell(p, rect, g->cellView(r, c), palette(), &texts_);
            }
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        // The keys then move from the cell clicked.
        if (!g->hasFocus()) g->setFocus(Qt::MouseFocusReason);
        pressed_ = cellAt(event->position().toPoint());
        if (event->button() == Qt::LeftButton && pressed_.first < 0) {
            // An empty part of the grid: an open edit is saved.
            if (g->editingCell_) spawn(g->stopEditing());
        }
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        if (skipRelease_) {
            skipRelease_ = false;
            return;
        }
        const auto cell = cellAt(event->position().toPoint());
        if (cell.first < 0 || cell != pressed_) return;
        g->onCellTap(cell.first, cell.second, false);
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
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
            const std::optional<QString> whole =
                cell.first < 0 ? std::nullopt
                               : cellValueNotFitting(g->cellView(cell.first, cell.second),
                                                     g->columnGeometry().width(cell.second));
            if (whole) {
                QToolTip::showText(help->globalPos(), *whole, this);
            } else {
                QToolTip::hideText();
                event->ignore();
            }
            return true;
        }
        return QWidget::event(event);
    }

private:
    SheetGrid* g;
    CellTextCache texts_;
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
    QRectF boxOf(int row) const { return QRectF(0, row * kRowHeight - g->scrollOffset().y(), kRowHeaderWidth, kRowHeight); }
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
            const bool selected = g->selectedRow_ == r;
            if (selected) {
                p.fillRect(box, header);
                QPen pen(header, 2);
                p.setPen(pen);
                p.drawRect(box.adjusted(1, 1, -1, -1));
                p.setPen(Qt::white);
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
        if (event->button() == Qt::RightButton) {
            g->showRowContextMenuAtPosition(row, event->globalPosition().toPoint());
            return;
        }
        if (event->button() != Qt::LeftButton) return;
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
        setMouseTracking(true);
    }
    QRectF boxOf(int column) const {
        const Columns cols = g->columnGeometry();
        return QRectF(cols.left(column) - g->scrollOffset().x(), 0, cols.width(column), kHeaderHeight);
    }
    int columnAt(QPoint pos) const { return g->columnGeometry().columnAt(pos.x() + g->scrollOffset().x()); }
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
            p.fillRect(box, selected ? header : locked ? kGrey300 : kGrey100);
            if (selected) {
                p.setPen(QPen(header, 2));
                p.drawRect(box.adjusted(1, 1, -1, -1));
            } else {
                p.setPen(kGrey300);
                p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
            }
            QFont f = font();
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
            const double reserved = 10 + 2 + (locked ? 12 : 0) + 8;
            const QString name =
                fm.elidedText(sheet.getColumnName(c), Qt::ElideRight, std::max(0.0, content.width() - reserved));
            const double contentWidth = 10 + 2 + fm.horizontalAdvance(name) + (locked ? 12 : 0);
            double x = std::max(content.left() + 4, content.center().x() - contentWidth / 2);
            paintIcon(p, QRectF(x, box.top(), 10, box.height()), typeIcon(config.type), iconColor, 10);
            x += 12;
            p.setFont(f);
            p.setPen(textColor);
            p.drawText(QRectF(x, box.top(), fm.horizontalAdvance(name) + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft, name);
            x += fm.horizontalAdvance(name) + 2;
            if (locked) paintIcon(p, QRectF(x, box.top(), 10, box.height()), QStringLiteral("lock"), iconColor, 10);
            if (badge) paintMenuBadge(p, box.adjusted(0, 0, -kResizeHandleWidth, 0), true);
        }
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ToolTip) {
            // A label cut to its column's width is given whole.
            auto* help = static_cast<QHelpEvent*>(event);
            const int column = columnAt(help->pos());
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
        if (event->button() == Qt::LeftButton && handle >= 0) g->beginResize(handle, event->position().x());
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (g->resizingColumn_) {
            g->moveResize(event->position().x());
            return;
        }
        const QPoint pos = event->position().toPoint();
        setCursor(handleAt(pos) >= 0 ? Qt::SizeHorCursor : Qt::PointingHandCursor);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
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
        field->installEventFilter(this);
        layout->addWidget(field, 1);
        const auto button = [&](const char* name, const QString& icon) {
            auto* b = new QToolButton(this);
            b->setObjectName(QLatin1String(name));
            b->setIcon(materialIcon(icon, kGrey700, 16));
            b->setIconSize(QSize(16, 16));
            b->setFixedSize(28, 32 - 4);
            b->setAutoRaise(true);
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
            g->datePickerOpen_ = true;
            spawn(g->handleDatePicker());
        });
        QObject::connect(renew, &QToolButton::clicked, this, [this] { spawn(g->regenerateSequence()); });
        const auto openerButton = [this](QToolButton* b) {
            QObject::connect(b, &QToolButton::clicked, this, [this] {
                const auto cell = g->editingCell_ ? parseCellKey(*g->editingCell_) : std::nullopt;
                g->stopEditingWithoutSubmit();
                if (!cell) return;
                afterFrame(g, [grid = g, cell] { grid->openCellEditor(cell->row, cell->column); });
            });
        };
        openerButton(picture);
        openerButton(document);
        openerButton(link);
        hide();
    }

    void configure(const ColumnConfig& config) {
        calendar->setVisible(config.type == ColumnType::date);
        picture->setVisible(config.type == ColumnType::image);
        document->setVisible(config.type == ColumnType::document);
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
        field->setInputMethodHints(config.type == ColumnType::number ? Qt::ImhFormattedNumbersOnly : Qt::ImhNone);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != field || event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool shift = key->modifiers() & Qt::ShiftModifier;
        switch (key->key()) {
        case Qt::Key_Escape:
            g->stopEditingWithoutSubmit();
            return true;
        // Leaving the field the way a spreadsheet does saves the value and moves on.
        case Qt::Key_Return:
        case Qt::Key_Enter:
            spawn(g->commitAndMove(shift ? -1 : 1, 0));
            return true;
        case Qt::Key_Tab:
            spawn(g->commitAndMove(0, 1));
            return true;
        case Qt::Key_Backtab:
            spawn(g->commitAndMove(0, -1));
            return true;
        case Qt::Key_Up:
            spawn(g->commitAndMove(-1, 0));
            return true;
        case Qt::Key_Down:
            spawn(g->commitAndMove(1, 0));
            return true;
        default:
            return QFrame::eventFilter(watched, event);
        }
    }

protected:
    // Drags on the field do not scroll the grid under it.
    void wheelEvent(QWheelEvent* event) override { event->accept(); }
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
        setFixedWidth(350);
        setStyleSheet(QStringLiteral("#searchPanel { background: white; border: 1px solid #E0E0E0; border-radius: 8px; }"));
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
        field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #BDBDBD; border-radius: 4px; padding: 4px 6px; }"));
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
        QObject::connect(closeButton, &QToolButton::clicked, this, [this] { g->toggleSearch(); });
        QObject::connect(field, &QLineEdit::textChanged, this, [this] { g->performSearch(false); });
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
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                (key->modifiers() & Qt::ShiftModifier)) {
                g->previousMatch();
                return true;
            }
        }
        return QFrame::eventFilter(watched, event);
    }

    void refresh() {
        const AppLocalizations& loc = gridLoc(g);
        title->setText(loc.searchInCurrentSheet());
        field->setPlaceholderText(loc.searchHint());
        closeButton->setToolTip(loc.gridClose());
        previous->setToolTip(loc.searchPrevious());
        next->setToolTip(loc.searchNext());
        const qsizetype n = g->searchMatches_.size();
        const bool any = n > 0;
        status->setText(any ? loc.matchesFound(int(n)) : loc.noMatchesFound());
        position->setText(any ? QString::number(g->currentMatchIndex_ + 1) + QLatin1Char('/') + QString::number(n)
                              : QString());
        position->setVisible(any);
        previous->setVisible(any);
        next->setVisible(any);
        adjustSize();
    }

    SheetGrid* g;
    QLabel* title;
    QToolButton* closeButton;
    QLineEdit* field;
    QLabel* status;
    QLabel* position;
    QToolButton* previous;
    QToolButton* next;
};

// ---- the grid ----------------------------------------------------------------------------------------

SheetGrid::SheetGrid(SheetGridFields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setObjectName(QStringLiteral("sheetGrid"));
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    body_ = new SheetGridBody(this);
    rowHeaders_ = new SheetGridRowHeaders(this);
    columnHeaders_ = new SheetGridColumnHeaders(this);
    corner_ = new QToolButton(this);
    corner_->setObjectName(QStringLiteral("navigationMenu"));
    corner_->setIcon(materialIcon(QStringLiteral("menu"), kGrey700, 18));
    corner_->setAutoRaise(true);
    corner_->setStyleSheet(QStringLiteral("QToolButton { background: #EEEEEE; border: 1px solid #E0E0E0; }"));
    corner_->setFocusPolicy(Qt::NoFocus);
    connect(corner_, &QToolButton::clicked, this, [this] {
        finishEditing();
        const AppLocalizations& loc = gridLoc(this);
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("navigationMenuPopup"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        addMenuEntry(menu, QStringLiteral("first_page"), loc.goToFirstRow(), {}, [this] { goToFirstRow(); });
        addMenuEntry(menu, QStringLiteral("last_page"), loc.goToLastRow(), {}, [this] { goToLastRow(); });
        menu->addSeparator();
        addMenuEntry(menu, QStringLiteral("search"), loc.searchCells(), {}, [this] { toggleSearch(); });
        menu_ = menu;
        menu->popup(corner_->mapToGlobal(QPoint(0, corner_->height())));
    });
    filler_ = new QWidget(this);
    filler_->setAutoFillBackground(true);
    QPalette fp = filler_->palette();
    fp.setColor(QPalette::Window, QColor::fromRgba(0xFFEEEEEE));
    filler_->setPalette(fp);
    vbar_ = new QScrollBar(Qt::Vertical, this);
    vbar_->setObjectName(QStringLiteral("verticalBar"));
    hbar_ = new QScrollBar(Qt::Horizontal, this);
    hbar_->setObjectName(QStringLiteral("horizontalBar"));
    vbar_->setSingleStep(int(kRowHeight));
    hbar_->setSingleStep(40);
    connect(vbar_, &QScrollBar::valueChanged, this, [this] { onScrolled(); });
    connect(hbar_, &QScrollBar::valueChanged, this, [this] { onScrolled(); });
    overlay_ = new SheetGridEditOverlay(this);
    searchPanel_ = new SheetGridSearchPanel(this);
    loadColumnWidths();
    spawn(loadPairOrder());
    if (fields_.initialSelectedCell) selectedCell_ = fields_.initialSelectedCell;
    updateScrollRanges();
    calculateVisibleRange(true);
}

SheetGrid::~SheetGrid() { *alive_ = false; }

QMenu* SheetGrid::openMenu() const { return menu_; }
QLineEdit* SheetGrid::editField() const { return overlay_->isVisible() ? overlay_->field : nullptr; }
QWidget* SheetGrid::editOverlay() const { return overlay_; }
QWidget* SheetGrid::body() const { return body_; }
QWidget* SheetGrid::rowHeaders() const { return rowHeaders_; }
QWidget* SheetGrid::columnHeaders() const { return columnHeaders_; }
QWidget* SheetGrid::searchPanel() const { return searchPanel_; }
QLineEdit* SheetGrid::searchField() const { return searchPanel_->field; }
QString SheetGrid::searchStatus() const {
    return searchPanel_->status->text() +
           (searchPanel_->position->isVisibleTo(searchPanel_) ? QLatin1Char(' ') + searchPanel_->position->text() : QString());
}

QPointF SheetGrid::scrollOffset() const { return QPointF(hbar_->value(), vbar_->value()); }

double SheetGrid::storedColumnWidth(int column) const { return columnWidths_.value(column, kDefaultColumnWidth); }

double SheetGrid::shownColumnWidth(int column) const {
    const bool reference = fields_.sheet->getColumnConfig(column).type == ColumnType::reference;
    return storedColumnWidth(column) + (reference ? kReferenceExtraWidth : 0);
}

Columns SheetGrid::columnGeometry() const {
    Columns cols;
    const int slotCount = fields_.sheet->columnSlots();
    cols.widths.reserve(size_t(slotCount));
    for (int c = 0; c < slotCount; ++c) cols.widths.push_back(shownColumnWidth(c));
    return cols;
}

QPoint SheetGrid::cellCenter(int row, int column) const {
    const Columns cols = columnGeometry();
    const QPointF offset = scrollOffset();
    return QPointF(cols.left(column) + cols.width(column) / 2 - offset.x(), row * kRowHeight + 16 - offset.y()).toPoint();
}

QPoint SheetGrid::rowHeaderCenter(int row) const {
    return QPointF(kRowHeaderWidth / 2 - 10, row * kRowHeight + 16 - scrollOffset().y()).toPoint();
}

QPoint SheetGrid::columnHeaderCenter(int column) const {
    const Columns cols = columnGeometry();
    return QPointF(cols.left(column) + cols.width(column) / 2 - 20 - scrollOffset().x(), 16).toPoint();
}

QPoint SheetGrid::columnResizeHandle(int column) const {
    const Columns cols = columnGeometry();
    return QPointF(cols.left(column) + cols.width(column) - 2 - scrollOffset().x(), 16).toPoint();
}

void SheetGrid::setFields(SheetGridFields fields) {
    const SheetGridFields old = std::exchange(fields_, std::move(fields));
    if (fields_.initialSelectedCell != old.initialSelectedCell) selectedCell_ = fields_.initialSelectedCell;
    const bool otherSheet = fields_.sheet != old.sheet;
    if (otherSheet) {
        loadColumnWidths();
        spawn(loadPairOrder());
        ++sheetGeneration_;
        dotColors_.clear();
        updateScrollRanges();
        calculateVisibleRange(true);
        if (searchVisible_ && !searchPanel_->field->text().isEmpty()) {
            afterFrame(this, [this] {
                if (searchVisible_) performSearch(true);
            });
        }
        afterFrame(this, [this] {
            const double target = shrinkScrollTarget(vbar_->value(), windowSize().height(), fields_.sheet->rowCount());
            if (target >= 0) vbar_->setValue(int(target));
        });
    }
    repaintAll();
}

QSizeF SheetGrid::windowSize() const {
    const QWidget* w = window();
    if (!w || w->width() <= 0 || w->height() <= 0) return {kFallbackWindowWidth, kFallbackWindowHeight};
    return w->size();
}

void SheetGrid::loadColumnWidths() {
    columnWidths_.clear();
    const QMap<int, double> widths = fields_.sheet->columnWidths();
    for (auto it = widths.cbegin(); it != widths.cend(); ++it) columnWidths_.insert(it.key(), it.value());
}

Task<void> SheetGrid::loadPairOrder() {
    QPointer<SheetGrid> self(this);
    auto store = fields_.store;
    const QString name = fields_.sheet->name;
    OrderedMap<QString, QStringList> drivers, dependents;
    try {
        if (!store) throw std::runtime_error("no store");
        drivers = co_await store->referencePairDrivers(name);
        dependents = co_await store->referencePairDependents(name);
    } catch (...) {
        drivers = {};
        dependents = {};
    }
    if (!self) co_return;
    pairDrivers_ = std::move(drivers);
    pairDependents_ = std::move(dependents);
    pairOrderLoaded_ = true;
    emit pairOrderReady();
}

void SheetGrid::resizeEvent(QResizeEvent*) {
    layoutChildren();
    updateScrollRanges();
    calculateVisibleRange();
}

void SheetGrid::showEvent(QShowEvent*) {
    corner_->setToolTip(gridLoc(this).navigationMenu());
    layoutChildren();
    updateScrollRanges();
    calculateVisibleRange(true);
    if (!initialOffsetApplied_ && fields_.initialScrollOffset) {
        initialOffsetApplied_ = true;
        const QPointF offset = *fields_.initialScrollOffset;
        afterFrame(this, [this, offset] {
            hbar_->setValue(int(offset.x()));
            vbar_->setValue(int(offset.y()));
        });
    }
    initialOffsetApplied_ = true;
}

void SheetGrid::layoutChildren() {
    const int w = width();
    const int h = height();
    const int hb = hbar_->sizeHint().height();
    const int hw = int(kRowHeaderWidth);
    const int hh = int(kHeaderHeight);
    const int sw = int(kScrollbarWidth);
    corner_->setGeometry(0, 0, hw, hh);
    columnHeaders_->setGeometry(hw, 0, std::max(0, w - hw - sw), hh);
    filler_->setGeometry(w - sw, 0, sw, hh);
    rowHeaders_->setGeometry(0, hh, hw, std::max(0, h - hh - hb));
    body_->setGeometry(hw, hh, std::max(0, w - hw - sw), std::max(0, h - hh - hb));
    vbar_->setGeometry(w - sw, hh, sw, std::max(0, h - hh - hb));
    hbar_->setGeometry(hw, h - hb, std::max(0, w - hw - sw), hb);
    if (searchVisible_) {
        searchPanel_->adjustSize();
        searchPanel_->move(std::max(0, w - 10 - searchPanel_->width()), 74);
    }
    placeEditField();
}

void SheetGrid::updateScrollRanges() {
    const int rows = fields_.sheet->rowCount();
    vbar_->setRange(0, std::max(0, int(rows * kRowHeight) - body_->height()));
    vbar_->setPageStep(std::max(1, body_->height()));
    hbar_->setRange(0, std::max(0, int(std::ceil(columnGeometry().total())) - body_->width()));
    hbar_->setPageStep(std::max(1, body_->width()));
}

void SheetGrid::wheel(QWheelEvent* event) {
    const QPoint delta = event->angleDelta();
    const bool horizontal = std::abs(delta.x()) > std::abs(delta.y()) || (event->modifiers() & Qt::ShiftModifier);
    QScrollBar* bar = horizontal ? hbar_ : vbar_;
    const int steps = (horizontal ? (delta.x() ? delta.x() : delta.y()) : delta.y()) / 40;
    bar->setValue(bar->value() - steps * bar->singleStep());
    event->accept();
}

void SheetGrid::onScrolled() {
    calculateVisibleRange();
    notifyScrollPositionChanged();
    hideTextFieldIfNotFocused();
    repaintAll();
}

void SheetGrid::calculateVisibleRange(bool force) {
    const VisibleRange next = visibleRange(scrollOffset(), windowSize(), fields_.sheet->rowCount(), columnGeometry());
    if (!force && !needsRebuild(range_, next)) return;
    range_ = next;
    repaintAll();
}

void SheetGrid::notifyScrollPositionChanged() {
    if (fields_.onScrollPositionChanged) fields_.onScrollPositionChanged(scrollOffset());
}

void SheetGrid::hideTextFieldIfNotFocused() {
    if (editingCell_ && overlay_->isVisible() && !overlay_->field->hasFocus()) stopEditingWithoutSubmit();
}

void SheetGrid::repaintAll() {
    body_->update();
    rowHeaders_->update();
    columnHeaders_->update();
}

void SheetGrid::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && editingCell_) spawn(stopEditing());
}

// ---- keyboard -------------------------------------------------------------------------------------------

std::optional<CellMatch> SheetGrid::currentCell() const {
    if (selectedCell_) {
        if (const auto cell = parseCellKey(*selectedCell_)) return CellMatch{cell->row, cell->column};
    }
    if (selectedRow_) return CellMatch{*selectedRow_, 0};
    if (selectedColumn_) return CellMatch{0, *selectedColumn_};
    return std::nullopt;
}

int SheetGrid::lastUsedColumn() const {
    const QMap<int, ColumnConfig> configs = fields_.sheet->columnConfigs();
    return configs.isEmpty() ? fields_.sheet->columnSlots() - 1 : configs.lastKey();
}

int SheetGrid::rowsPerPage() const { return std::max(1, int(body_->height() / kRowHeight) - 1); }

void SheetGrid::ensureCellVisible(int row, int column) {
    updateScrollRanges();
    const double top = row * kRowHeight;
    const double bodyHeight = body_->height();
    if (top < vbar_->value()) {
        vbar_->setValue(int(std::floor(top)));
    } else if (top + kRowHeight > vbar_->value() + bodyHeight) {
        vbar_->setValue(int(std::ceil(top + kRowHeight - bodyHeight)));
    }
    const Columns cols = columnGeometry();
    const double left = cols.left(column);
    const double right = left + cols.width(column);
    const double bodyWidth = body_->width();
    if (left < hbar_->value() || right - left > bodyWidth) {
        hbar_->setValue(int(std::floor(left)));
    } else if (right > hbar_->value() + bodyWidth) {
        hbar_->setValue(int(std::ceil(right - bodyWidth)));
    }
}

void SheetGrid::moveCurrentCell(int row, int column) {
    row = std::clamp(row, 0, std::max(0, fields_.sheet->rowCount() - 1));
    column = std::clamp(column, 0, std::max(0, fields_.sheet->columnSlots() - 1));
    finishEditing();
    // Moving selects without opening an editor, as the search does; the edit was saved above.
    selectCell(row, column, false);
    ensureCellVisible(row, column);
}

Task<void> SheetGrid::commitAndMove(int rows, int columns) {
    const auto cell = editingCell_ ? parseCellKey(*editingCell_) : std::nullopt;
    if (!cell) co_return;
    QPointer<SheetGrid> self(this);
    // The move waits for the write, as the field does: what is read next is what was stored.
    co_await stopEditing();
    if (!self || editingCell_) co_return;
    setFocus(Qt::OtherFocusReason);
    int row = cell->row + rows;
    int column = cell->column + columns;
    if (columns != 0) {
        // Tab runs along the sheet's columns and wraps onto the next or previous row.
        const int last = lastUsedColumn();
        if (column > last && cell->row + 1 < fields_.sheet->rowCount()) {
            column = 0;
            ++row;
        } else if (column < 0 && cell->row > 0) {
            column = last;
            --row;
        }
    }
    moveCurrentCell(row, column);
}

void SheetGrid::startEditingWithText(int row, int column, const QString& typed) {
    const QString key = cellKey(row, column);
    if (editingCell_ != key) {
        finishEditing();
        if (editingCell_) stopEditingWithoutSubmit();
        openEditField(row, column);
    }
    overlay_->field->setText(typed);
    overlay_->field->setCursorPosition(typed.size());
    overlay_->field->setFocus(Qt::OtherFocusReason);
}

bool SheetGrid::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride) {
        // The grid's own keys win over a window shortcut bound to the same key while it has the focus.
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool ctrlF = key->key() == Qt::Key_F && (key->modifiers() & Qt::ControlModifier);
        const bool escape = key->key() == Qt::Key_Escape && (editingCell_ || searchVisible_);
        if (ctrlF || escape) {
            event->accept();
            return true;
        }
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            if (key->isAccepted()) return true;
        }
    }
    return QWidget::event(event);
}

void SheetGrid::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    if (event->key() == Qt::Key_F && ctrl) {
        finishEditing();
        if (!searchVisible_) {
            toggleSearch();
        } else {
            searchPanel_->field->setFocus(Qt::ShortcutFocusReason);
            searchPanel_->field->selectAll();
        }
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        if (editingCell_) {
            stopEditingWithoutSubmit();
        } else if (searchVisible_) {
            toggleSearch();
        } else {
            event->ignore();
        }
        return;
    }
    const std::optional<CellMatch> current = currentCell();
    if (!current) {
        // The first key on a grid without a selection shows where the keys start from.
        switch (event->key()) {
        case Qt::Key_Up: case Qt::Key_Down: case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Tab:
        case Qt::Key_Backtab: case Qt::Key_Home: case Qt::Key_End: case Qt::Key_PageUp: case Qt::Key_PageDown:
            moveCurrentCell(0, 0);
            return;
        default:
            event->ignore();
            return;
        }
    }
    const int row = current->row;
    const int column = current->column;
    switch (event->key()) {
    case Qt::Key_Up: moveCurrentCell(row - 1, column); return;
    case Qt::Key_Down: moveCurrentCell(row + 1, column); return;
    case Qt::Key_Left: moveCurrentCell(row, column - 1); return;
    case Qt::Key_Right: moveCurrentCell(row, column + 1); return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
        const bool back = event->key() == Qt::Key_Backtab || shift;
        const int last = lastUsedColumn();
        if (!back) {
            if (column < last) moveCurrentCell(row, column + 1);
            else if (row + 1 < fields_.sheet->rowCount()) moveCurrentCell(row + 1, 0);
            else event->ignore();  // the end of the grid: Tab leaves it
        } else {
            if (column > 0) moveCurrentCell(row, std::min(column - 1, last));
            else if (row > 0) moveCurrentCell(row - 1, last);
            else event->ignore();
        }
        return;
    }
    case Qt::Key_Home: moveCurrentCell(ctrl ? 0 : row, 0); return;
    case Qt::Key_End: {
        int lastRow = row;
        if (ctrl) {
            lastRow = 0;
            const Sheet& sheet = *fields_.sheet;
            for (int r = sheet.rowCount() - 1; r >= 0; --r) {
                if (sheet.rowHasData(r)) {
                    lastRow = r;
                    break;
                }
            }
        }
        moveCurrentCell(lastRow, lastUsedColumn());
        return;
    }
    case Qt::Key_PageUp:
    case Qt::Key_PageDown: {
        const int page = rowsPerPage();
        const int step = event->key() == Qt::Key_PageUp ? -page : page;
        vbar_->setValue(vbar_->value() + step * int(kRowHeight));
        moveCurrentCell(row + step, column);
        return;
    }
    case Qt::Key_F2:
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        const ColumnConfig config = fields_.sheet->getColumnConfig(column);
        const QString text = fields_.sheet->rawText(row, column);
        ensureCellVisible(row, column);
        if (config.isVirtual && text.startsWith(QLatin1String("__ERROR__"))) {
            spawn(displayErrorMsg(text.mid(9)));
        } else if (config.type == ColumnType::text || config.type == ColumnType::number ||
                   config.type == ColumnType::date) {
            if (!isCellLocked(column)) startEditingWithText(row, column, fields_.sheet->editableText(row, column));
        } else if (!isCellLocked(column) || config.isVirtual) {
            finishEditing();
            openCellEditor(row, column);
        }
        return;
    }
    default:
        break;
    }
    // Typing on a selected text, number or date cell starts its edit with what was typed.
    const QString typed = event->text();
    // Control or Alt make a shortcut, except both together: the AltGr characters of some keyboards.
    const bool alt = mods & Qt::AltModifier;
    const bool chord = (ctrl || alt || (mods & Qt::MetaModifier)) && !(ctrl && alt);
    const bool printable = !typed.isEmpty() && typed.front().isPrint() && !chord;
    const ColumnType type = fields_.sheet->getColumnConfig(column).type;
    if (printable && !isCellLocked(column) &&
        (type == ColumnType::text || type == ColumnType::number || type == ColumnType::date)) {
        ensureCellVisible(row, column);
        startEditingWithText(row, column, typed);
        return;
    }
    event->ignore();
}

void SheetGrid::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Reached with the keyboard, the grid shows its current cell at once.
    const Qt::FocusReason reason = event->reason();
    if (!currentCell() && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) moveCurrentCell(0, 0);
}

void SheetGrid::hideEvent(QHideEvent* event) {
    // Another tab or page takes the screen: the open edit is saved, not left hanging.
    if (!event->spontaneous()) finishEditing();
    QWidget::hideEvent(event);
}

// ---- cells ------------------------------------------------------------------------------------------

bool SheetGrid::isCellLocked(int column) const {
    return fields_.sheet->isColumnReadonly(column) || !fields_.sheet->hasColumnConfig(column);
}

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
    v.columnSelected = selectedColumn_ == column;
    v.text = v.editing ? sheet.editableText(row, column) : sheet.rawText(row, column);
    v.error = config.isVirtual && v.text.startsWith(QLatin1String("__ERROR__"));
    if (!v.editing && !v.error && (config.type == ColumnType::number || config.type == ColumnType::date)) {
        const UIFormattedValue f = sheet.formatted(row, column);
        v.shown = f.text;
        v.invalid = f.error;
    }
    if (config.type == ColumnType::reference) {
        v.label = sheet.getCellReferenceLabel(row, column);
        v.pinned = config.options.value(QStringLiteral("pinned")).toBool();
        if (v.pinned && !v.text.isEmpty())
            v.dotColor = locatedDotColor(config.option(QStringLiteral("columnReference")), v.text);
    }
    return v;
}

QColor SheetGrid::locatedDotColor(const QString& locationsSheet, const QString& key) const {
    const QColor waiting = AnnotationReferenceActions::dotColor(std::nullopt);
    const QString cacheKey = locationsSheet + QChar(0x1F) + key;
    const auto found = dotColors_.constFind(cacheKey);
    if (found != dotColors_.constEnd()) return found->value_or(waiting);
    dotColors_.insert(cacheKey, std::nullopt);
    if (!fields_.store) return waiting;
    // Painting never waits: the answer repaints the body when it comes, unless the sheet was
    // reloaded meanwhile (its own read is then under way).
    spawn([](QPointer<SheetGrid> self, std::shared_ptr<FrontStore> store, QString sheet, QString key,
             QString cacheKey, int generation) -> Task<void> {
        const std::optional<AnnotationPoint> point = co_await AnnotationReferenceActions::pointOf(store, sheet, key);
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
        spawn(displayErrorMsg(text.mid(9)));
        return;
    }
    const bool editing = editingCell_ == cellKey(row, column);
    if (!doubleTap) {
        selectCell(row, column);
        return;
    }
    if (editing || config.type == ColumnType::text || config.type == ColumnType::number ||
        config.type == ColumnType::date) {
        startEditing(row, column);
    } else {
        selectCell(row, column);
    }
}

void SheetGrid::selectCell(int row, int column, bool startEditing) {
    const QString key = cellKey(row, column);
    const ColumnConfig config = fields_.sheet->getColumnConfig(column);
    const bool locked = isCellLocked(column);
    const ColumnType t = config.type;
    const bool editText = startEditing && !locked && (t == ColumnType::text || t == ColumnType::number || t == ColumnType::date);
    const bool openEditor = startEditing && !locked &&
                            (t == ColumnType::image || t == ColumnType::document || t == ColumnType::reference ||
                             t == ColumnType::paragraph);
    const bool openComputed = startEditing && config.isVirtual && (t == ColumnType::image || t == ColumnType::document);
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
    afterFrame(this, [this, row, column] { performStartEditingWithoutFocus(row, column); });
}

void SheetGrid::openEditField(int row, int column) {
    const QString key = cellKey(row, column);
    proposedValues_.remove(key);
    overlay_->configure(fields_.sheet->getColumnConfig(column));
    overlay_->field->setText(fields_.sheet->editableText(row, column));
    overlay_->field->setCursorPosition(overlay_->field->text().size());
    editingCell_ = key;
    selectedCell_ = key;
    selectedRow_.reset();
    selectedColumn_.reset();
    if (fields_.onCellSelected) fields_.onCellSelected(key);
    placeEditField();
    overlay_->show();
    overlay_->raise();
    if (searchVisible_) searchPanel_->raise();
    repaintAll();
}

void SheetGrid::performStartEditingWithoutFocus(int row, int column) { openEditField(row, column); }

void SheetGrid::performStartEditing(int row, int column) {
    openEditField(row, column);
    const QString key = cellKey(row, column);
    QTimer::singleShot(0, this, [this, key] {
        if (editingCell_ != key) return;
        overlay_->field->setFocus(Qt::OtherFocusReason);
        overlay_->field->selectAll();
    });
}

void SheetGrid::startEditing(int row, int column) {
    const ColumnConfig config = fields_.sheet->getColumnConfig(column);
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

void SheetGrid::placeEditField() {
    if (!editingCell_) return;
    const auto cell = parseCellKey(*editingCell_);
    if (!cell) return;
    const ColumnConfig config = fields_.sheet->getColumnConfig(cell->column);
    const bool extra = config.type == ColumnType::date || config.type == ColumnType::image ||
                       config.type == ColumnType::document || config.sequence() != nullptr;
    const Columns cols = columnGeometry();
    const double w = editFieldWidth(cols.width(cell->column), extra);
    const EditFieldPlacement placement =
        editFieldPosition(cell->row, w, cols.left(cell->column), cols.width(cell->column), scrollOffset(),
                          QSizeF(width(), height()), 0);
    editFieldPosition_ = placement.position;
    overlay_->setGeometry(QRectF(placement.position, QSizeF(w, kRowHeight)).toRect());
}

Task<void> SheetGrid::stopEditing() {
    if (datePickerOpen_ || !editingCell_) co_return;
    const QString key = *editingCell_;
    const auto cell = parseCellKey(key);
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
    const QString typed = overlay_->field->text();
    const QString before = sheet->editableText(row, column);
    const std::optional<QString> proposedValue =
        proposedValues_.contains(key) ? std::optional<QString>(proposedValues_.take(key)) : std::nullopt;
    const bool proposed = proposedValue && *proposedValue == typed;
    QPointer<SheetGrid> self(this);
    // Only a changed value is written: leaving a cell as it was, or an empty new row, sends nothing.
    if (typed != before) {
        const ColumnConfig config = sheet->getColumnConfig(column);
        UIValue value = sheet->getCell(row, column);
        value.setUserEnteredValue(typed);
        sheet->setCell(row, column, value, sheet->getCellReferenceLabel(row, column));
        repaintAll();
        try {
            std::optional<QString> answer;
            if (fields_.callbacks.onCellChanged) {
                // Arguments are named: some compilers destroy temporaries of an awaited call twice.
                const QString raw = value.rawValue();
                const std::optional<CustomFileState> noFile;
                const Notify notify = cellNotifier();
                const std::optional<AlsoSet> noAlsoSet;
                answer = co_await fields_.callbacks.onCellChanged(fields_.sheets, sheet, row, column, raw, noFile,
                                                                   notify, noAlsoSet, proposed);
            }
            if (!self) co_return;
            // A reload may have handed the grid another copy of the sheet meanwhile, read before
            // this write was applied: the answer goes to the copy shown now.
            sheet = fields_.sheet;
            const QString result = answer ? *answer : typed;
            if (config.type != ColumnType::reference) sheet->setCellFromString(row, column, result);
        } catch (...) {
            if (!self) co_return;
            Logger::debug(QStringLiteral("Error in onCellChanged callback: ") + errorText(std::current_exception()));
        }
    }
    if (!self) co_return;
    if (editingCell_ == key && !datePickerOpen_) {
        hideEditOverlay();
        editingCell_.reset();
        editFieldPosition_.reset();
    }
    repaintAll();
}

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
    if (editingCell_) spawn(stopEditing());
}

Notify SheetGrid::cellNotifier() {
    QPointer<SheetGrid> self(this);
    return [self](std::optional<QString> selected, std::optional<QString> sheetId) {
        if (!self || !self->fields_.onUpdate) return;
        self->fields_.onUpdate(selected ? selected : self->selectedCell_, sheetId ? *sheetId : self->fields_.sheet->id);
    };
}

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
    connect(calendar, &QCalendarWidget::activated, dialog, &QDialog::accept);
    auto picked = std::make_shared<QDate>();
    connect(dialog, &QDialog::accepted, dialog, [calendar, picked] { *picked = calendar->selectedDate(); });
    const int result = co_await runDialog(dialog);
    std::optional<QDateTime> chosen;
    if (result == QDialog::Accepted && picked->isValid()) {
        chosen = QDateTime(*picked, QTime(0, 0));
        if (descriptor && descriptor->includeTime) {
            if (!self) co_return;
            auto* timeDialog = new QDialog(this);
            timeDialog->setObjectName(QStringLiteral("timePicker"));
            auto* tl = new QVBoxLayout(timeDialog);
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
    datePickerOpen_ = false;
    repaintAll();
    if (chosen && editingCell_ == key) {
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
    if (!self || editingCell_ != key) co_return;
    const QString value = SequenceEngine::nextValue(*datas, config.option(QStringLiteral("columnCode")), *sequence);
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
        const int lines = config.options.contains(QStringLiteral("linesCount"))
                              ? config.options.value(QStringLiteral("linesCount")).toInt()
                              : 3;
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
        spawn([](QPointer<SheetGrid> self, QString value, bool locked, bool picture, int row,
                 int column) -> Task<void> {
            const auto change = co_await showFileCellDialog(self, self->fields_.store, value, locked, picture);
            if (!self || !change) co_return;
            const QString noText;
            co_await self->commitFile(row, column, noText, *change);
        }(self, value, locked, picture, row, column));
        return;
    }
    case ColumnType::reference: {
        if (locked) return;
        if (config.options.value(QStringLiteral("pinned")).toBool()) {
            if (value.isEmpty()) return;
            spawn([](QPointer<SheetGrid> self, QString label, int row, int column) -> Task<void> {
                const bool clear = co_await showPinnedReferenceMenu(self, label);
                if (!self || !clear) co_return;
                const QString noKey;
                const std::optional<QString> noLabel;
                co_await self->commitReference(row, column, noKey, noLabel);
            }(self, fields_.sheet->getCellReferenceLabel(row, column), row, column));
            return;
        }
        spawn([](QPointer<SheetGrid> self, int row, int column) -> Task<void> {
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
    default:
        return;
    }
}

Task<void> SheetGrid::commitText(int row, int column, QString text) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    sheet->setCellFromString(row, column, text);
    repaintAll();
    try {
        std::optional<QString> result;
        if (fields_.callbacks.onCellChanged)
        {
            const std::optional<CustomFileState> noFile;
            const Notify notify = cellNotifier();
            const std::optional<AlsoSet> noAlsoSet;
            result = co_await fields_.callbacks.onCellChanged(fields_.sheets, sheet, row, column, text, noFile, notify,
                                                              noAlsoSet, false);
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

Task<void> SheetGrid::commitFile(int row, int column, QString text, CustomFileState file) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    sheet->setCellFromString(row, column, text);
    repaintAll();
    std::optional<QString> result;
    if (fields_.callbacks.onCellChanged)
    {
        const std::optional<CustomFileState> picked = file;
        const Notify notify = cellNotifier();
        const std::optional<AlsoSet> noAlsoSet;
        result = co_await fields_.callbacks.onCellChanged(fields_.sheets, sheet, row, column, text, picked, notify,
                                                          noAlsoSet, false);
    }
    if (!self) co_return;
    fields_.sheet->setCellFromString(row, column, result ? *result : text);  // the copy shown now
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

QString SheetGrid::primaryKeyValue(int row) const {
    const QMap<int, ColumnConfig> configs = fields_.sheet->columnConfigs();
    for (auto it = configs.cbegin(); it != configs.cend(); ++it)
        if (it.value().isPrimaryKey) return fields_.sheet->formatted(row, it.key()).text.trimmed();
    return QString();
}

OrderedMap<QString, QString> SheetGrid::referenceSiblingValues(int row, int column) const {
    const Sheet& sheet = *fields_.sheet;
    const QString code = sheet.getColumnConfig(column).option(QStringLiteral("columnCode"));
    const QStringList excluded = pairDependents_.contains(code) ? pairDependents_.at(code) : QStringList();
    OrderedMap<QString, QString> values;
    for (int c = 0; c < sheet.columnSlots(); ++c) {
        if (c == column || !sheet.hasColumnConfig(c)) continue;
        const ColumnConfig config = sheet.getColumnConfig(c);
        const QString other = config.option(QStringLiteral("columnCode"));
        if (config.type != ColumnType::reference || other.isEmpty() || excluded.contains(other)) continue;
        const QString text = sheet.editableText(row, c);
        if (!text.isEmpty()) values[other] = text;
    }
    return values;
}

namespace {
int slotOfColumnCode(const Sheet& sheet, const QString& code) {
    const QMap<int, ColumnConfig> configs = sheet.columnConfigs();
    for (auto it = configs.cbegin(); it != configs.cend(); ++it)
        if (it.value().option(QStringLiteral("columnCode")) == code) return it.key();
    return -1;
}
}  // namespace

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

Task<void> SheetGrid::commitReference(int row, int column, QString key, std::optional<QString> label) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    const QString oldKey = sheet->editableText(row, column);
    sheet->setCellFromString(row, column, key, false, label);
    repaintAll();
    AlsoSet toClear;
    if (oldKey != key) {
        const QString code = sheet->getColumnConfig(column).option(QStringLiteral("columnCode"));
        RowValues values;
        for (int c = 0; c < sheet->columnSlots(); ++c) {
            if (!sheet->hasColumnConfig(c)) continue;
            const ColumnConfig config = sheet->getColumnConfig(c);
            const QString other = config.option(QStringLiteral("columnCode"));
            if (config.type == ColumnType::reference && !other.isEmpty()) values[other] = sheet->editableText(row, c);
        }
        QStringList answer;
        try {
            if (!fields_.store) throw std::runtime_error("no store");
            const QSet<QString> locked;
            answer = co_await fields_.store->referencePairDependentsToClear(sheet->name, code, values, pairDrivers_,
                                                                            locked);
        } catch (...) {
            if (self) answer = ReferenceConstraintEngine::transitiveDependents(self->pairDependents_, code);
        }
        if (!self) co_return;
        sheet = fields_.sheet;  // the copy shown now (see stopEditing)
        QStringList cleared;
        for (const QString& dependent : answer) {
            const int slot = slotOfColumnCode(*sheet, dependent);
            if (slot < 0) continue;
            if (sheet->editableText(row, slot).isEmpty()) continue;
            toClear[dependent] = QString();
            sheet->setCellFromString(row, slot, QString());
            cleared << sheet->getColumnName(slot);
        }
        // A linked cell emptied along with this choice is said, never cleared silently.
        SnackBarHost* host = cleared.isEmpty() ? nullptr : SnackBarHost::of(this);
        if (host) {
            host->showMessage(gridLoc(this).linkedColumnCleared(cleared.join(QStringLiteral(", ")),
                                                               sheet->getColumnName(column)),
                              SnackBarKind::plain, SnackBarHost::kFailureDuration);
        }
    }
    try {
        std::optional<QString> result;
        if (fields_.callbacks.onCellChanged)
        {
            const std::optional<CustomFileState> noFile;
            const Notify notify = cellNotifier();
            const std::optional<AlsoSet> alsoSet = toClear.empty() ? std::nullopt : std::optional<AlsoSet>(toClear);
            result = co_await fields_.callbacks.onCellChanged(fields_.sheets, sheet, row, column, key, noFile, notify,
                                                              alsoSet, false);
        }
        if (!self) co_return;
        sheet = fields_.sheet;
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
        fields_.sheet->setCellFromString(row, column, key, false, label);
    }
    repaintAll();
}

Task<void> SheetGrid::displayErrorMsg(QString message) { co_await showErrorMessageDialog(this, message); }

// ---- search -------------------------------------------------------------------------------------------

void SheetGrid::toggleSearch() {
    searchVisible_ = !searchVisible_;
    if (searchVisible_) {
        searchMatches_.clear();
        currentMatchIndex_ = -1;
        const QSignalBlocker block(searchPanel_->field);
        searchPanel_->field->clear();
        searchPanel_->refresh();
        searchPanel_->show();
        searchPanel_->raise();
        spawn(prepareSearchIndex());
        layoutChildren();
        afterFrame(this, [this] {
            if (searchVisible_) searchPanel_->field->setFocus(Qt::OtherFocusReason);
        });
    } else {
        if (searchPanel_->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
        searchPanel_->hide();
    }
}

void SheetGrid::performSearch(bool preserveCurrentMatch) {
    const QString text = searchPanel_->field->text();
    if (text.isEmpty()) {
        searchMatches_.clear();
        currentMatchIndex_ = -1;
        searchPanel_->refresh();
        return;
    }
    if (!searchInPlace_ && fields_.sheet->rowCount() > kSearchBuiltInPlaceRows && !fields_.sheet->searchIndexReady()) {
        pendingSearch_ = preserveCurrentMatch || pendingSearch_.value_or(false);
        if (!preparingSearch_) spawn(prepareSearchIndex());
        return;
    }
    std::optional<CellMatch> previous;
    if (preserveCurrentMatch && currentMatchIndex_ >= 0 && currentMatchIndex_ < searchMatches_.size())
        previous = searchMatches_[currentMatchIndex_];
    searchMatches_ = fields_.sheet->search(text);
    int index = searchMatches_.isEmpty() ? -1 : 0;
    if (previous) {
        const qsizetype at = searchMatches_.indexOf(*previous);
        if (at >= 0) index = int(at);
    }
    currentMatchIndex_ = index;
    searchPanel_->refresh();
    if (index >= 0) navigateToMatch(index);
}

Task<void> SheetGrid::prepareSearchIndex() {
    if (preparingSearch_) co_return;
    QPointer<SheetGrid> self(this);
    preparingSearch_ = true;
    // The sheet may be replaced or changed while a copy is indexed: try again with the new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const SheetPtr sheet = fields_.sheet;
        if (sheet->searchIndexReady()) break;
        std::shared_ptr<const Sheet::SearchSource> source = sheet->searchSource();
        // Named before it is awaited: a lambda made inside the awaited expression has its
        // captures released twice by this compiler.
        auto building = runOnWorker([source] { return Sheet::buildSearchIndexes(*source); });
        std::shared_ptr<Sheet::SearchIndexes> indexes = co_await std::move(building);
        if (!self) co_return;
        if (sheet->installSearchIndexes(*indexes) && sheet == fields_.sheet) break;
    }
    preparingSearch_ = false;
    if (const std::optional<bool> pending = std::exchange(pendingSearch_, std::nullopt); pending && searchVisible_) {
        // After three changed copies what is missing is built in place: a search never waits forever.
        searchInPlace_ = true;
        performSearch(*pending);
        searchInPlace_ = false;
    }
}

void SheetGrid::navigateToMatch(int index) {
    if (index < 0 || index >= searchMatches_.size()) return;
    const CellMatch m = searchMatches_[index];
    selectCell(m.row, m.column, false);
    const Columns cols = columnGeometry();
    const double gw = width() > 0 ? width() : windowSize().width();
    const double gh = height() > 0 ? height() : windowSize().height();
    animateTo(hbar_, searchScrollX(cols.left(m.column), cols.width(m.column), gw));
    animateTo(vbar_, searchScrollY(m.row, gh));
}

void SheetGrid::nextMatch() {
    if (searchMatches_.isEmpty()) return;
    const int n = int(searchMatches_.size());
    currentMatchIndex_ = (currentMatchIndex_ + 1) % n;
    searchPanel_->refresh();
    navigateToMatch(currentMatchIndex_);
}

void SheetGrid::previousMatch() {
    if (searchMatches_.isEmpty()) return;
    const int n = int(searchMatches_.size());
    currentMatchIndex_ = (currentMatchIndex_ + n - 1) % n;
    searchPanel_->refresh();
    navigateToMatch(currentMatchIndex_);
}

void SheetGrid::animateTo(QScrollBar* bar, double target) {
    const int to = std::clamp(int(std::lround(target)), bar->minimum(), bar->maximum());
    if (bar->value() == to) return;
    auto* animation = new QPropertyAnimation(bar, "value", bar);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(bar->value());
    animation->setEndValue(to);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void SheetGrid::goToFirstRow() { animateTo(vbar_, 0); }

void SheetGrid::goToLastRow() {
    const Sheet& sheet = *fields_.sheet;
    int last = -1;
    for (int r = sheet.rowCount() - 1; r >= 0 && last < 0; --r) {
        for (int c = 0; c < sheet.columnSlots(); ++c) {
            if (!sheet.formatted(r, c).text.isEmpty()) {
                last = r;
                break;
            }
        }
    }
    animateTo(vbar_, last < 0 ? 0 : last * kRowHeight);
}

// ---- headers --------------------------------------------------------------------------------------------

void SheetGrid::toggleRowSelection(int row) {
    if (editingCell_) spawn(stopEditing());
    if (selectedRow_ == row) {
        selectedRow_.reset();
        selectedCell_.reset();
    } else {
        selectedRow_ = row;
        selectedCell_.reset();
        selectedColumn_.reset();
    }
    repaintAll();
    if (selectedRow_ == row && fields_.onCellSelected) fields_.onCellSelected(QString());
}

void SheetGrid::toggleColumnSelection(int column) {
    if (editingCell_) spawn(stopEditing());
    if (selectedColumn_ == column) {
        selectedColumn_.reset();
        selectedCell_.reset();
    } else {
        selectedColumn_ = column;
        selectedCell_.reset();
        selectedRow_.reset();
    }
    repaintAll();
    if (selectedColumn_ == column && fields_.onCellSelected) fields_.onCellSelected(QString());
}

void SheetGrid::beginResize(int column, double x) {
    resizingColumn_ = column;
    resizeStartWidth_ = storedColumnWidth(column);
    resizeLastX_ = x;
}

void SheetGrid::moveResize(double x) {
    if (!resizingColumn_) return;
    const int c = *resizingColumn_;
    columnWidths_[c] = clampStoredWidth(storedColumnWidth(c), x - resizeLastX_);
    resizeLastX_ = x;
    updateScrollRanges();
    calculateVisibleRange(true);
    placeEditField();
    repaintAll();
}

void SheetGrid::endResize() {
    if (!resizingColumn_) return;
    const int c = *resizingColumn_;
    const double width = storedColumnWidth(c);
    if (resizeStartWidth_ && width != *resizeStartWidth_) {
        fields_.sheet->setColumnWidth(c, width);
        if (fields_.callbacks.onColumnWidthChanged) spawn(fields_.callbacks.onColumnWidthChanged(fields_.sheet, c, width));
    }
    resizingColumn_.reset();
    resizeStartWidth_.reset();
}

void SheetGrid::addMenuEntry(QMenu* menu, const QString& icon, const QString& text, QColor color,
                             std::function<void()> action) {
    QAction* a = menu->addAction(materialIcon(icon, color.isValid() ? color : kGrey700, 16), text);
    a->setObjectName(icon);
    if (color.isValid() && color == kRed) {
        // The entry's text takes the colour of its icon (red for removals).
        a->setProperty("danger", true);
    }
    connect(a, &QAction::triggered, this, std::move(action));
}

void SheetGrid::popupMenu(QMenu* menu, QPointF at) {
    finishEditing();
    if (menu_) menu_->close();
    menu_ = menu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(at.toPoint());
}

namespace {
QSizeF screenSizeOf(const QWidget* w) {
    const QScreen* s = w->screen();
    return s ? QSizeF(s->geometry().size()) : QSizeF(kFallbackWindowWidth, kFallbackWindowHeight);
}
}  // namespace

void SheetGrid::showRowContextMenuAtPosition(int row, QPoint globalPoint) {
    if (!fields_.sheet->rowHasData(row)) return;
    const AppLocalizations& loc = gridLoc(this);
    const QPointF at = clampMenuPoint(globalPoint, screenSizeOf(this), QSizeF(150, 60));
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rowMenu"));
    const QString key = primaryKeyValue(row);
    if (!key.isEmpty()) {
        addMenuEntry(menu, QStringLiteral("picture_as_pdf"), loc.generatePdf(), {}, [this, key] {
            if (fields_.callbacks.onGeneratePdf) fields_.callbacks.onGeneratePdf(fields_.sheet, key);
        });
    }
    addMenuEntry(menu, QStringLiteral("delete"), loc.removeRow(), kRed, [this, row] { spawn(performRowRemoval(row)); });
    menu->setStyleSheet(QStringLiteral("QMenu::item { padding: 8px 16px 8px 8px; }"));
    popupMenu(menu, at);
}

void SheetGrid::showRowContextMenuFromIcon(int row) {
    if (!fields_.sheet->rowHasData(row)) return;
    const QSizeF screen = screenSizeOf(this);
    const QPointF header = rowHeaders_->mapToGlobal(QPointF(0, row * kRowHeight - scrollOffset().y()));
    const QPointF at = rowMenuFromHeader(header, screen);
    showRowContextMenuAtPosition(row, at.toPoint());
}

void SheetGrid::showColumnContextMenu(int column, std::optional<QPoint> globalPoint) {
    if (!fields_.sheet->hasColumnConfig(column)) return;
    if (globalPoint) {
        showColumnContextMenuAtPosition(column, *globalPoint);
    } else {
        showColumnContextMenuFromIcon(column);
    }
}

void SheetGrid::showColumnContextMenuFromIcon(int column) {
    const QSizeF screen = screenSizeOf(this);
    const Columns cols = columnGeometry();
    const QPointF header = columnHeaders_->mapToGlobal(QPointF(cols.left(column) - scrollOffset().x(), 0));
    showColumnContextMenuAtPosition(column, columnMenuFromHeader(header, screen).toPoint());
}

void SheetGrid::showColumnContextMenuAtPosition(int column, QPoint globalPoint) {
    const Sheet& sheet = *fields_.sheet;
    if (!sheet.hasColumnConfig(column)) return;
    const AppLocalizations& loc = gridLoc(this);
    const QPointF at = clampMenuPoint(globalPoint, screenSizeOf(this), QSizeF(200, 160));
    int firstStored = -1, lastStored = -1, firstVirtual = -1, lastVirtual = -1;
    for (int c = 0; c < sheet.columnSlots(); ++c) {
        if (!sheet.hasColumnConfig(c)) continue;
        if (sheet.getColumnConfig(c).isVirtual) {
            if (firstVirtual < 0) firstVirtual = c;
            lastVirtual = c;
        } else {
            if (firstStored < 0) firstStored = c;
            lastStored = c;
        }
    }
    const ColumnConfig config = sheet.getColumnConfig(column);
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("columnMenu"));
    const auto callback = [this](QString which, int index) {
        return [this, which, index] { spawn(runColumnCallback(which, index)); };
    };
    if (!config.isVirtual) {
        if (column == lastStored) {
            addMenuEntry(menu, QStringLiteral("add_box"), loc.addVirtualColumnAfter(), kPurple,
                         callback(QStringLiteral("virtualAdd"), column + 1));
            menu->addSeparator();
        }
        addMenuEntry(menu, QStringLiteral("add_circle_outline"), loc.addColumnBefore(), {},
                     callback(QStringLiteral("add"), column));
        addMenuEntry(menu, QStringLiteral("add_circle"), loc.addColumnAfter(), {}, callback(QStringLiteral("add"), column + 1));
        addMenuEntry(menu, QStringLiteral("edit"), loc.editColumn(), {}, callback(QStringLiteral("edit"), column));
        if (firstStored >= 0 && firstStored < column)
            addMenuEntry(menu, QStringLiteral("arrow_back"), loc.moveLeft(), {},
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("left"), false)); });
        if (lastStored > column)
            addMenuEntry(menu, QStringLiteral("arrow_forward"), loc.moveRight(), {},
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("right"), false)); });
        if (!config.isPrimaryKey)
            addMenuEntry(menu, QStringLiteral("delete"), loc.deleteColumn(), kRed,
                         [this, column] { spawn(deleteColumnAsked(column)); });
    } else {
        addMenuEntry(menu, QStringLiteral("add_box_outlined"), loc.addVirtualColumnBefore(), kPurple,
                     callback(QStringLiteral("virtualAdd"), column));
        addMenuEntry(menu, QStringLiteral("add_box"), loc.addVirtualColumnAfter(), kPurple,
                     callback(QStringLiteral("virtualAdd"), column + 1));
        if (firstVirtual >= 0 && firstVirtual < column)
            addMenuEntry(menu, QStringLiteral("arrow_back"), loc.moveLeft(), kPurple,
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("left"), true)); });
        if (lastVirtual > column)
            addMenuEntry(menu, QStringLiteral("arrow_forward"), loc.moveRight(), kPurple,
                         [this, column] { spawn(performColumnMove(column, QStringLiteral("right"), true)); });
        menu->addSeparator();
        addMenuEntry(menu, QStringLiteral("edit"), loc.editColumn(), {}, callback(QStringLiteral("edit"), column));
        addMenuEntry(menu, QStringLiteral("delete"), loc.deleteColumn(), kRed,
                     [this, column] { spawn(deleteColumnAsked(column)); });
    }
    popupMenu(menu, at);
}

Task<void> SheetGrid::runColumnCallback(QString which, int column) {
    const GridCallbacks& cb = fields_.callbacks;
    const auto& fn = which == QLatin1String("add")          ? cb.onColumnAdded
                     : which == QLatin1String("virtualAdd") ? cb.onVirtualColumnAdded
                                                            : cb.onColumnEdited;
    const QString name = which == QLatin1String("add")          ? QStringLiteral("onColumnAdded")
                         : which == QLatin1String("virtualAdd") ? QStringLiteral("onVirtualColumnAdded")
                                                                : QStringLiteral("onColumnEdited");
    if (!fn) co_return;
    try {
        const Notify notify = structureNotifier();
        co_await fn(fields_.sheets, fields_.sheet, column, notify);
    } catch (...) {
        Logger::debug(QStringLiteral("Error in %1 callback: ").arg(name) + errorText(std::current_exception()));
    }
}

Task<void> SheetGrid::performRowRemoval(int row) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    try {
        if (fields_.callbacks.onRowRemoved)
        {
            const Notify notify = structureNotifier();
            co_await fields_.callbacks.onRowRemoved(fields_.sheets, sheet, row, notify);
        }
    } catch (...) {
        Logger::debug(QStringLiteral("Error in onRowRemoved callback: ") + errorText(std::current_exception()));
    }
    if (!self) co_return;
    sheet->removeRowShift(row);
    selectedRow_.reset();
    selectedCell_.reset();
    repaintAll();
}

Task<void> SheetGrid::deleteColumnAsked(int column) {
    QPointer<SheetGrid> self(this);
    const AppLocalizations& loc = gridLoc(this);
    ConfirmRequest request{loc.deleteColumn(), loc.deleteColumnQuestion(fields_.sheet->getColumnName(column)),
                           loc.gridDelete(), loc.gridCancel(), true};
    const bool yes = co_await confirm(this, request);
    if (!self || !yes) co_return;
    co_await performColumnDeletion(column);
}

Task<void> SheetGrid::performColumnDeletion(int column) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    try {
        if (fields_.callbacks.onColumnDeleted)
        {
            const Notify notify = structureNotifier();
            co_await fields_.callbacks.onColumnDeleted(fields_.sheets, sheet, column, notify);
        }
    } catch (...) {
        Logger::debug(QStringLiteral("Error in onColumnDeleted callback: ") + errorText(std::current_exception()));
    }
    if (!self) co_return;
    sheet->deleteColumn(column);
    selectedColumn_.reset();
    selectedCell_.reset();
    repaintAll();
}

Task<void> SheetGrid::performColumnMove(int column, QString direction, bool isVirtual) {
    QPointer<SheetGrid> self(this);
    SheetPtr sheet = fields_.sheet;
    const auto& fn = isVirtual ? fields_.callbacks.onVirtualColumnMoved : fields_.callbacks.onColumnMoved;
    try {
        const Notify notify = structureNotifier();
        if (fn) co_await fn(fields_.sheets, sheet, column, direction, notify);
    } catch (...) {
        Logger::debug((isVirtual ? QStringLiteral("Error in onVirtualColumnMoved callback: ")
                                 : QStringLiteral("Error in onColumnMoved callback: ")) +
                      errorText(std::current_exception()));
    }
    if (!self) co_return;
    sheet->moveColumn(column, direction);
    selectedColumn_ = direction == QLatin1String("left") ? column - 1 : column + 1;
    selectedCell_.reset();
    repaintAll();
}

}  // namespace gridlark::grid
