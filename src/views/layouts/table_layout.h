#pragma once
// The rows of a view as a table: a header of sortable titles over row tiles whose cells line
// up under them. Only the rows in view are painted. A tile dragged to the right reveals its
// strip of buttons (done, row actions, edit, delete or unlink).
#include "store/front/list_datas.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QHash>
#include <QPixmap>
#include <QString>
#include <functional>
#include <optional>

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

    // The rows to show (not copied: the owner keeps the list alive while it is shown).
    void setData(const ListDatas* data, int rowHeight);
    void setSort(std::optional<QString> column, bool ascending);
    void setSwipeable(bool swipeable) { swipeable_ = swipeable; }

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
    QRect buttonRect(int row, const QString& button) const;
    int rowAt(QPoint viewportPos) const;
    std::optional<int> openRow() const { return openRow_; }
    // The button of the open strip chosen with the keys (-1: none).
    int stripFocus() const { return stripFocus_; }
    void openStrip(int row);
    void closeAll();
    int stripWidth(int row) const;
    bool columnsFit() const { return columnsFit_; }
    // The columns' x positions and widths in table coordinates.
    QList<QPair<int, int>> columnSlots() const;
    // What a cell shows as text.
    QString cellText(int row, int column) const;
    int currentRow() const { return current_; }
    bool swipeEnabled() const { return horizontalScrollBar()->value() <= 0; }
    int paintedRowsLastPaint() const { return painted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    void updateGeometry();
    int tableWidth() const;
    double columnWidth(const QString& code) const;
    std::optional<MetaColDescriptor> descriptorOf(const QString& code) const;
    void paintHeader(QPainter& p);
    void paintRow(QPainter& p, int row, const QRect& rect);
    void paintStrip(QPainter& p, int row, const QRect& rect);
    void ensureVisible(int row);

    const ListDatas* data_ = nullptr;
    int rowHeight_ = 45;
    std::optional<QString> sortColumn_;
    bool sortAscending_ = true;
    bool swipeable_ = true;
    bool columnsFit_ = false;
    std::optional<int> openRow_;
    int dragRow_ = -1;
    bool headerDrag_ = false;
    int stripFocus_ = -1;
    QPoint pressPos_;
    int dragOffset_ = 0;
    bool dragging_ = false;
    int current_ = -1;
    int painted_ = 0;
};

}  // namespace gridlark
