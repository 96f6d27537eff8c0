#pragma once
// The grid's arithmetic, kept apart from the widgets so that it can be checked on its own:
// column geometry, the built window of rows and columns, where the edit field goes, where a
// search hit scrolls to, and where a context menu opens.
#include <QPointF>
#include <QSizeF>
#include <vector>

namespace gridlark::grid::geometry {

inline constexpr double kRowHeight = 32;
inline constexpr double kHeaderHeight = 32;
inline constexpr double kRowHeaderWidth = 50;
inline constexpr double kScrollbarWidth = 16;
inline constexpr double kDefaultColumnWidth = 100;
inline constexpr double kReferenceExtraWidth = 18;
inline constexpr double kMinColumnWidth = 50;
inline constexpr double kMaxColumnWidth = 500;
inline constexpr double kResizeHandleWidth = 6;
inline constexpr int kBuildMargin = 5;
inline constexpr int kRebuildThreshold = 4;
inline constexpr double kFallbackWindowWidth = 800;
inline constexpr double kFallbackWindowHeight = 600;
inline constexpr int kMinColumnSlots = 20;

// Shown widths of the column slots, left to right.
struct Columns {
    std::vector<double> widths;

    int count() const { return int(widths.size()); }
    double width(int column) const { return column >= 0 && column < count() ? widths[size_t(column)] : 0; }
    double left(int column) const;
    double total() const;
    // The slot under a horizontal position of the content, or -1 past the last one.
    int columnAt(double x) const;
};

// A stored width dragged by `delta`, held within 50..500.
double clampStoredWidth(double storedWidth, double delta);

struct VisibleRange {
    int firstRow = 0;
    int lastRow = 30;
    int firstColumn = 0;
    int lastColumn = 10;
    friend bool operator==(const VisibleRange&, const VisibleRange&) = default;
};

// The built window for a window of size `window` scrolled to `offset`, with `rowCount` rows
// (at least 1): the viewport plus 5 rows and 5 columns on each side.
VisibleRange visibleRange(QPointF offset, QSizeF window, int rowCount, const Columns& columns);
// Whether the new window differs enough from the current one to be built again: one of its
// bounds moved by 4 or more.
bool needsRebuild(const VisibleRange& current, const VisibleRange& next);

// Where the body jumps after its sheet shrank to `rowCount` rows: a vertical offset, or a
// negative value when it stays.
double shrinkScrollTarget(double offsetY, double windowHeight, int rowCount);

// Width of the edit field over a column of shown width `columnWidth`: 228 at least when the
// column has an extra button (date, picture, document, sequence), 200 otherwise.
double editFieldWidth(double columnWidth, bool extraButton);

struct EditFieldPlacement {
    QPointF position;
    // How far the body must scroll down so that the field clears an on-screen keyboard; 0 none.
    double scrollBy = 0;
};
// Top-left corner of the edit field, in the grid's coordinates.
EditFieldPlacement editFieldPosition(int row, double fieldWidth, double columnLeft, double columnWidth, QPointF offset,
                                     QSizeF gridSize, double keyboardInset);

// Scroll offsets that bring a search hit into view (clamped later to the scroll range).
double searchScrollX(double columnLeft, double columnWidth, double gridWidth);
double searchScrollY(int row, double gridHeight);

// A point held on the screen for a menu of the given size; on a screen smaller than the menu
// the point goes to 0.
QPointF clampMenuPoint(QPointF point, QSizeF screen, QSizeF menu);

// The row menu beside a row header whose top-left corner is `headerTopLeft` on the screen.
QPointF rowMenuFromHeader(QPointF headerTopLeft, QSizeF screen);
// The column menu under a column header whose top-left corner is `headerTopLeft`.
QPointF columnMenuFromHeader(QPointF headerTopLeft, QSizeF screen);

}  // namespace gridlark::grid::geometry
