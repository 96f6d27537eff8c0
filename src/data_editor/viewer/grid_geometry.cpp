/*
 * Computes where things lie in the grid from plain numbers, with no state kept between calls.
 * visibleRange turns a scroll offset into the rows and columns to build, and needsRebuild compares
 * that result with the range built before. Column positions are content coordinates, which start
 * at the first cell; editFieldPosition subtracts the scroll offset and adds the header sizes to
 * reach grid coordinates. The header menu functions work in screen coordinates.
 */
#include "data_editor/viewer/grid_geometry.h"

#include <algorithm>
#include <cmath>

namespace gridlark::grid::geometry {

// A column past the end gives the total width and a negative one gives 0.
double Columns::left(int column) const {
    double sum = 0;
    for (int c = 0; c < column && c < count(); ++c) sum += widths[size_t(c)];
    return sum;
}

double Columns::total() const {
    double sum = 0;
    for (double w : widths) sum += w;
    return sum;
}

// A slot owns its left edge but not its right one: with widths 100 and 50, x = 100 is slot 1 and x
// = 150 gives -1.
int Columns::columnAt(double x) const {
    if (x < 0) return -1;
    double l = 0;
    for (int c = 0; c < count(); ++c) {
        const double r = l + widths[size_t(c)];
        if (x < r) return c;
        l = r;
    }
    return -1;
}

double clampStoredWidth(double storedWidth, double delta) {
    return std::clamp(storedWidth + delta, kMinColumnWidth, kMaxColumnWidth);
}

VisibleRange visibleRange(QPointF offset, QSizeF window, int rowCount, const Columns& columns) {
    const double w = window.width() > 0 ? window.width() : kFallbackWindowWidth;
    const double h = window.height() > 0 ? window.height() : kFallbackWindowHeight;
    const double x = offset.x();
    const double y = offset.y();
    const int lastIndex = std::max(0, rowCount - 1);
    VisibleRange range;
    // With y = 320, h = 600 and 100 rows, the first row is 10 - 5 = 5 and the last is ceil(28.75)
    // + 5 = 34.
    range.firstRow = std::clamp(int(std::floor(y / kRowHeight)) - kBuildMargin, 0, lastIndex);
    range.lastRow = std::clamp(int(std::ceil((y + h) / kRowHeight)) + kBuildMargin, 0, lastIndex);
    const int slotCount = std::max(1, columns.count());
    int first = -1;
    int last = -1;
    double l = 0;
    for (int c = 0; c < slotCount; ++c) {
        const double r = l + columns.width(c);
        if (first < 0 && r > x) first = c;
        // This slot starts beyond the right edge, so it is already one past the visible ones
        // before the margin is added.
        if (last < 0 && l > x + w) last = c;
        l = r;
    }
    if (first < 0) first = 0;
    if (last < 0) last = slotCount - 1;
    range.firstColumn = std::clamp(first - kBuildMargin, 0, slotCount - 1);
    range.lastColumn = std::clamp(last + kBuildMargin, 0, slotCount - 1);
    return range;
}

bool needsRebuild(const VisibleRange& current, const VisibleRange& next) {
    // The drift of up to 3 accepted here is smaller than the margin of 5, so the viewport stays
    // inside the built window.
    const auto far = [](int a, int b) { return std::abs(a - b) > kRebuildThreshold - 1; };
    return far(current.firstRow, next.firstRow) || far(current.lastRow, next.lastRow) ||
           far(current.firstColumn, next.firstColumn) || far(current.lastColumn, next.lastColumn);
}

double shrinkScrollTarget(double offsetY, double windowHeight, int rowCount) {
    // Offset 3200 in a window 600 high ends at row 119; with 50 rows left the limit is 1600 - 600
    // = 1000, and the body jumps there.
    const double bottomRow = std::ceil((offsetY + windowHeight) / kRowHeight);
    if (rowCount <= 0 || rowCount >= bottomRow) return -1;
    const double limit = std::max(0.0, rowCount * kRowHeight - windowHeight);
    return offsetY > limit ? limit : -1;
}

double editFieldWidth(double columnWidth, bool extraButton) {
    const double minimum = extraButton ? 228 : 200;
    return std::max(minimum, columnWidth);
}

EditFieldPlacement editFieldPosition(int row, double fieldWidth, double columnLeft, double columnWidth, QPointF offset,
                                     QSizeF gridSize, double keyboardInset) {
    const double gw = gridSize.width() > 0 ? gridSize.width() : kFallbackWindowWidth;
    const double gh = gridSize.height() > 0 ? gridSize.height() : kFallbackWindowHeight;
    // A field wider than its column is centred over it: a 200 field on a 100 column starts 50 to
    // the left of the column.
    double x = columnLeft - offset.x() + kRowHeaderWidth - (fieldWidth - columnWidth) / 2;
    if (x + fieldWidth > gw - 20) x = gw - fieldWidth - 20;
    // Checked after the right edge, so in a grid too narrow for the field the row header side
    // wins.
    if (x < kRowHeaderWidth) x = kRowHeaderWidth;
    double y = row * kRowHeight - offset.y() + kHeaderHeight;
    EditFieldPlacement placement;
    if (keyboardInset > 0) {
        const double available = gh - keyboardInset - 40;
        if (y + kRowHeight > available) {
            const double above = available - kRowHeight;
            if (above >= kRowHeight) {
                y = above;
            } else {
                // No full row fits between header and keyboard, so the field goes right under the
                // header and the body is asked to scroll by the rest.
                const double d = y - (above - 10);
                if (d > 0) placement.scrollBy = d;
                y = kRowHeight;
            }
        }
    } else if (y + kRowHeight > gh - 20) {
        y = gh - kRowHeight - 20;
    }
    // A row scrolled up out of view still gets its field just below the column header.
    if (y < kHeaderHeight) y = kHeaderHeight;
    placement.position = QPointF(x, y);
    return placement;
}

// Puts the column's middle at the grid's middle: left 1000, width 100 and a grid 800 wide give
// 650.
double searchScrollX(double columnLeft, double columnWidth, double gridWidth) {
    return columnLeft - gridWidth / 2 + columnWidth / 2;
}

double searchScrollY(int row, double gridHeight) {
    if (row >= 8) return row * kRowHeight - gridHeight / 2 + 16 - 90;
    return row * kRowHeight;
}

QPointF clampMenuPoint(QPointF point, QSizeF screen, QSizeF menu) {
    // A negative maximum has to be caught before std::clamp, whose behaviour is undefined when the
    // upper bound lies below the lower one.
    const double maxX = screen.width() - menu.width();
    const double maxY = screen.height() - menu.height();
    // A screen smaller than the menu leaves no room: the menu starts at the screen's edge.
    const double x = maxX < 0 ? 0 : std::clamp(point.x(), 0.0, maxX);
    const double y = maxY < 0 ? 0 : std::clamp(point.y(), 0.0, maxY);
    return {x, y};
}

QPointF rowMenuFromHeader(QPointF headerTopLeft, QSizeF screen) {
    double x = headerTopLeft.x() + kRowHeaderWidth + 10;
    double y = headerTopLeft.y() + kRowHeight + 5;
    // Near the right edge the menu is pulled back to 160 from it; near the bottom it flips to
    // above the header.
    if (x + 150 > screen.width()) x = screen.width() - 160;
    if (y + 60 > screen.height()) y = headerTopLeft.y() - 65;
    return {x, y};
}

QPointF columnMenuFromHeader(QPointF headerTopLeft, QSizeF screen) {
    double x = headerTopLeft.x() + 10;
    double y = headerTopLeft.y() + kHeaderHeight + 5;
    if (x + 200 > screen.width()) x = screen.width() - 210;
    if (y + 160 > screen.height()) y = headerTopLeft.y() - 165;
    return {x, y};
}

}  // namespace gridlark::grid::geometry
