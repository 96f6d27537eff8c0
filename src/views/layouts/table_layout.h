#pragma once
// The rows of a view as a table: a header of sortable titles over row tiles whose cells line
// up under them. Only the rows in view are painted. A tile dragged to the right reveals its
// strip of buttons (done, row actions, edit, delete or unlink); the same buttons are offered by
// the row's context menu (right button, the menu key or Shift+F10) and by the keys (Right).
#include "model/list_datas.h"

#include <QAbstractScrollArea>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QHash>
#include <QPixmap>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace gridlark {

// One button of a tile's strip.
struct TileButton {
    QString name;  // "done", "action0".., "edit", "delete", "unlink"
    QString icon;
    QColor background;
    QColor iconColor;
    QString tooltip;
    bool enabled = true;
};

class TableLayoutView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 48;
    static constexpr int kTopGap = 6;

    explicit TableLayoutView(QWidget* parent = nullptr);

    // The rows to show (not copied: the owner keeps the list alive while it is shown): every line
    // of the list, or those at the positions `shown` gives, in its order (a search's lines, found
    // among every line without copying one).
    void setData(const ListDatas* data, int rowHeight, const std::vector<int>* shown = nullptr);
    void setSort(std::optional<QString> column, bool ascending);
    void setSwipeable(bool swipeable) { swipeable_ = swipeable; }
    // Room left under the last row, so that a button floating over the list's corner never
    // covers it once the list is scrolled to its end.
    void setBottomRoom(int pixels);

    // The buttons of a row's strip; the owner decides them.
    std::function<QList<TileButton>(int row)> buttonsOf;
    std::function<void(int row, const QString& button)> onButton;
    std::function<void(int row)> onTap;
    std::function<void(std::optional<QString> column)> onTitleTap;
    std::function<void(int row, const QString& column)> onDocumentTap;
    // The small picture of a stored value, or nothing while it loads (asked again on repaint).
    std::function<std::optional<QPixmap>(const QString& value)> thumbnail;
    std::function<bool(int row)> isDone;
    // The colour of the location marker of a referenced row (sheet, key), or nothing: no dot
    // (yet; asked again on repaint).
    std::function<std::optional<QColor>(const QString& sheet, const QString& key)> referenceDot;

    // Geometry in viewport coordinates, for the keyboard and for tests.
    QRect rowRect(int row) const;
    QRect titleRect(int index) const;
    // Where a button of the row's strip is drawn (scrolled with the strip when it does not fit).
    QRect buttonRect(int row, const QString& button) const;
    int rowAt(QPoint viewportPos) const;
    std::optional<int> openRow() const { return openRow_; }
    // The button of the open strip chosen with the keys (-1: none).
    int stripFocus() const { return stripFocus_; }
    void openStrip(int row);
    void closeAll();
    // The row's buttons as a context menu at a viewport position; nothing for a row without
    // buttons. The menu shown, for tests (none once it has closed).
    void showRowMenu(int row, QPoint viewportPos);
    QMenu* rowMenu() const { return menu_; }
    int stripWidth(int row) const;
    // The part of an open strip not covered by its tile, in viewport coordinates (empty while
    // the row's strip is closed): the buttons outside it cannot be seen.
    QRect stripArea(int row) const;
    bool columnsFit() const { return columnsFit_; }
    // The columns' x positions and widths in table coordinates.
    QList<QPair<int, int>> columnSlots() const;
    // What a cell shows as text.
    QString cellText(int row, int column) const;
    int currentRow() const { return current_; }
    // The column title the keys act on (Up from the first row reaches the titles), or -1 while
    // they act on the rows.
    int titleFocus() const { return titleFocus_; }
    bool swipeEnabled() const { return horizontalScrollBar()->value() <= 0; }
    int paintedRowsLastPaint() const { return painted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void updateGeometry();
    int tableWidth() const;
    double columnWidth(const QString& code) const;
    std::optional<MetaColDescriptor> descriptorOf(const QString& code) const;
    void paintHeader(QPainter& p);
    void paintRow(QPainter& p, int row, const QRect& rect);
    void paintStrip(QPainter& p, int row, const QRect& outer, int shift);
    void ensureVisible(int row);
    // Whether the row's middle lies in the body below the header: the user sees the row.
    bool rowInView(int row) const;
    // Scrolls the open strip so that the button the keys chose is whole, and names it.
    void revealStripFocus();
    // The row's frame shows the current row while the keys act on it.
    bool showsCurrent() const;
    // With the focus here, the keys act on a row the user sees: the first in view unless the
    // current row is.
    void chooseRowInView();
    void showMenuOfCurrent();
    // Keys while a column title has them: Left/Right/Home/End choose a title, Enter or Space sort
    // by it as a click does, Down or Escape go back to the rows. False for any other key.
    bool titleKey(QKeyEvent* event);
    // Says how the keys sort, in the window's language.
    void describeTitleKeys();
    void tapTitle(int index);
    int rowOfId(const QString& id) const;

    // The lines shown, by their place on the table.
    int lineCount() const;
    const FilteredLine& lineAt(int row) const;

    const ListDatas* data_ = nullptr;
    const std::vector<int>* shown_ = nullptr;
    int rowHeight_ = 45;
    int bottomRoom_ = 0;
    std::optional<QString> sortColumn_;
    bool sortAscending_ = true;
    bool swipeable_ = true;
    bool columnsFit_ = false;
    std::optional<int> openRow_;
    int dragRow_ = -1;
    bool headerDrag_ = false;
    int stripFocus_ = -1;
    int stripScroll_ = 0;  // how far the open strip is scrolled when its buttons do not fit
    QPointer<QMenu> menu_;
    QPoint pressPos_;
    int dragOffset_ = 0;
    bool dragging_ = false;
    int current_ = -1;
    int titleFocus_ = -1;
    int painted_ = 0;
};

}  // namespace gridlark
