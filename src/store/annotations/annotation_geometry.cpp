/*
 * Converts between the fractions of the picture in which markers are kept and the picture pixels
 * in which taps and drags arrive, and computes the matrices of the zoomed view. The functions
 * share no state: each takes values and returns a new one, leaving its input as it was. Pixels
 * become fractions by division, so the picture needs sides above 0. Zooming about an anchor and
 * panning both build a candidate matrix and pass it through clampedView, which enforces the
 * limits.
 */
#include "store/annotations/annotation_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace gridlark::annotation_geometry {

namespace {

constexpr double kDefaultWidth = 600;
constexpr double kMinSide = 10;
constexpr double kDoubleTapZoom = 3;

double unit(double v) { return std::clamp(v, 0.0, 1.0); }

// There is no range check here: i must be below vertexCount. Vertex i takes entries 2i and 2i + 1
// of the flat list.
QPointF vertexAt(const AnnotationPoint& polygon, int i, QSizeF picture) {
    const auto& p = polygon.points();
    return {p[2 * i] * picture.width(), p[2 * i + 1] * picture.height()};
}

int vertexCount(const AnnotationPoint& polygon) { return int(polygon.points().size() / 2); }

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

}  // namespace

// The aspect is a divisor and must be above 0. With 800 x 300 available and an aspect of 2, the
// height limits the picture to 600 x 300, and it starts at x = 100 in the box. With only a height
// of 300, the box itself becomes 600 wide; with no limits the width is kDefaultWidth.
PictureLayout layoutPicture(std::optional<double> maxWidth, std::optional<double> maxHeight, double aspect) {
    double boxWidth = maxWidth ? *maxWidth : maxHeight ? *maxHeight * aspect : kDefaultWidth;
    double boxHeight = maxHeight ? *maxHeight : boxWidth / aspect;
    const double pw = std::min(boxWidth, boxHeight * aspect);
    const double ph = pw / aspect;
    if (!maxWidth) boxWidth = pw;
    if (!maxHeight) boxHeight = ph;
    return {QSizeF(boxWidth, boxHeight), QRectF((boxWidth - pw) / 2, (boxHeight - ph) / 2, pw, ph)};
}

// A picture 4000 pixels wide gives 0.25. From 20000 pixels on, the factor stays at 0.05 so that
// markers do not vanish.
double fineFactor(bool fineScale, std::optional<int> pixelWidth) {
    if (!fineScale || !pixelWidth || *pixelWidth <= 1000) return 1;
    return std::max(0.05, 1000.0 / *pixelWidth);
}

QRectF markerRect(const AnnotationPoint& point, QSizeF picture, double markerSize, double fine) {
    const QPointF centre(point.x() * picture.width(), point.y() * picture.height());
    QSizeF size(markerSize * fine, markerSize * fine);
    if (point.w() > 0 && point.h() > 0) size = QSizeF(point.w() * picture.width(), point.h() * picture.height());
    return {centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()};
}

QList<int> paintOrder(const QList<QRectF>& rects) {
    QList<int> order(rects.size());
    std::iota(order.begin(), order.end(), 0);
    auto area = [&](int i) { return rects[i].width() * rects[i].height(); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return area(a) > area(b); });
    return order;
}

// The box is rebuilt from its centre and size. With x 0.5 and w 0.2 the left side is at 0.4, so a
// vertex at 0.45 becomes 0.25.
QList<double> verticesInBox(const AnnotationPoint& polygon) {
    QList<double> out;
    const auto& p = polygon.points();
    out.reserve(p.size());
    const double left = polygon.x() - polygon.w() / 2;
    const double top = polygon.y() - polygon.h() / 2;
    for (qsizetype i = 0; i + 1 < p.size(); i += 2) {
        out.append(polygon.w() > 0 ? (p[i] - left) / polygon.w() : 0.5);
        out.append(polygon.h() > 0 ? (p[i + 1] - top) / polygon.h() : 0.5);
    }
    return out;
}

// Small handles still get a reach of 10 before scaling: size 6 at fine 0.5 gives 5 pixels, size 24
// gives 12.
double hitTolerance(double handleSize, double fine) { return std::max(handleSize, 10.0) * fine; }

bool nearVertex(const AnnotationPoint& polygon, QPointF tap, QSizeF picture, double tolerance) {
    for (int i = 0; i < vertexCount(polygon); ++i) {
        if (distance(vertexAt(polygon, i, picture), tap) <= tolerance) return true;
    }
    return false;
}

std::optional<int> edgeHitIndex(const AnnotationPoint& polygon, QPointF tap, QSizeF picture, double tolerance) {
    const int n = vertexCount(polygon);
    std::optional<int> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
        const QPointF a = vertexAt(polygon, i, picture);
        const QPointF b = vertexAt(polygon, (i + 1) % n, picture);
        const QPointF ab = b - a;
        const double lengthSquared = QPointF::dotProduct(ab, ab);
        // t is the tap's projection onto the edge, limited to its two ends. From (0, 0) to (10,
        // 0), a tap at (4, 3) gives t = 0.4 and a distance of 3. An edge of no length uses t = 0,
        // which avoids dividing by zero and measures to its vertex.
        const double t = lengthSquared > 0 ? std::clamp(QPointF::dotProduct(tap - a, ab) / lengthSquared, 0.0, 1.0) : 0;
        const double d = distance(tap, a + ab * t);
        if (d <= tolerance && d <= bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

PolygonTapResult tapOnPolygon(const AnnotationPoint& polygon, QPointF tap, QSizeF picture, double tolerance) {
    // Vertices are tested first, because a tap close to one is also close to the edges that meet
    // there and would otherwise insert a second vertex beside it.
    if (nearVertex(polygon, tap, picture, tolerance)) return {PolygonTap::OnVertex, std::nullopt};
    if (const auto edge = edgeHitIndex(polygon, tap, picture, tolerance)) {
        // The new vertex goes where the tap was, not to the nearest place on the edge. A tap
        // within the tolerance can lie just outside the picture, so it is limited to the range 0
        // to 1.
        return {PolygonTap::Inserted,
                polygon.insertVertex(*edge, unit(tap.x() / picture.width()), unit(tap.y() / picture.height()))};
    }
    return {PolygonTap::Missed, std::nullopt};
}

std::optional<AnnotationPoint> pictureTap(const std::optional<AnnotationPoint>& current, QPointF tap, QSizeF picture) {
    // The borders count as inside: a tap at x = 400 on a picture 400 wide gives 1.
    if (tap.x() < 0 || tap.y() < 0 || tap.x() > picture.width() || tap.y() > picture.height()) return std::nullopt;
    const double x = tap.x() / picture.width();
    const double y = tap.y() / picture.height();
    if (!current) return AnnotationPoint(x, y).clamped();
    return current->copyWith({.x = x, .y = y}).clamped();
}

// Width and height are fractions of different sides, so a square on screen gets two values. Marker
// size 20 at fine 0.5 on 400 x 200 gives w 0.025 and h 0.05, both 10 pixels.
AnnotationPoint sizedFor(const AnnotationPoint& point, QSizeF picture, double markerSize, double fine) {
    if (point.w() > 0 && point.h() > 0) return point;
    return point.copyWith({.w = markerSize * fine / picture.width(), .h = markerSize * fine / picture.height()});
}

AnnotationPoint moved(const AnnotationPoint& base, QPointF delta, QSizeF picture) {
    return base.copyWith({.x = base.x() + delta.x() / picture.width(), .y = base.y() + delta.y() / picture.height()})
        .clamped();
}

// Only the side under the handle moves; the opposite one stays put, so the centre shifts as well.
// On a width of 400, x 0.5 and w 0.2 span 160 to 240. Dragging the right side by -100 at fine 1
// stops it at 170, which gives x 0.4125 and w 0.025 before the final clamping.
AnnotationPoint resized(const AnnotationPoint& base, int hx, int hy, QPointF delta, QSizeF picture, double fine) {
    const double pw = picture.width();
    const double ph = picture.height();
    double left = (base.x() - base.w() / 2) * pw;
    double right = (base.x() + base.w() / 2) * pw;
    double top = (base.y() - base.h() / 2) * ph;
    double bottom = (base.y() + base.h() / 2) * ph;
    const double m = kMinSide * fine;
    if (hx < 0) left = std::min(left + delta.x(), right - m);
    if (hx > 0) right = std::max(right + delta.x(), left + m);
    if (hy < 0) top = std::min(top + delta.y(), bottom - m);
    if (hy > 0) bottom = std::max(bottom + delta.y(), top + m);
    return AnnotationPoint((left + right) / 2 / pw, (top + bottom) / 2 / ph, (right - left) / pw, (bottom - top) / ph,
                           base.color(), base.labelDx(), base.labelDy())
        .clamped();
}

AnnotationPoint vertexDragged(const AnnotationPoint& base, int index, QPointF delta, QSizeF picture) {
    const auto& p = base.points();
    // An index without a complete x, y pair leaves the polygon unchanged.
    if (index < 0 || 2 * index + 1 >= p.size()) return base;
    return base.withVertex(index, unit(p[2 * index] + delta.x() / picture.width()),
                           unit(p[2 * index + 1] + delta.y() / picture.height()));
}

AnnotationPoint labelPinned(const AnnotationPoint& point, QPointF labelCentre, QSizeF picture) {
    return point.withLabelAt(labelCentre.x() / picture.width() - point.x(),
                             labelCentre.y() / picture.height() - point.y());
}

// The label's centre is limited, not its offset. With x 0.9, an offset of 0.05 and a drag of 40
// pixels on a width of 400, the centre would reach 1.05; it stops at 1 and the offset becomes 0.1.
AnnotationPoint labelMoved(const AnnotationPoint& base, QPointF delta, QSizeF picture) {
    if (!base.labelDx() || !base.labelDy()) return base;
    const double cx = unit(base.x() + *base.labelDx() + delta.x() / picture.width());
    const double cy = unit(base.y() + *base.labelDy() + delta.y() / picture.height());
    return base.withLabelAt(cx - base.x(), cy - base.y());
}

std::optional<QTransform> zoomTarget(const QTransform& current, std::optional<QPointF> tap) {
    if (!tap) return std::nullopt;
    const double scaleX = std::hypot(current.m11(), current.m12());
    const double scaleY = std::hypot(current.m21(), current.m22());
    // The margin above 1 keeps rounding errors from counting as zoomed in.
    if (std::max(scaleX, scaleY) > 1.01) return QTransform();
    QTransform target;
    // Qt applies the last of these calls to a point first: the tap moves to the origin, is scaled
    // there and moves back, so it stays in place. A tap at (100, 50) gives a translation of (-200,
    // -100).
    target.translate(tap->x(), tap->y());
    target.scale(kDoubleTapZoom, kDoubleTapZoom);
    target.translate(-tap->x(), -tap->y());
    return target;
}

// The larger of the two axis scales stands for the whole view. The functions that rebuild a matrix
// from it therefore drop uneven scaling and rotation.
double zoomOf(const QTransform& view) {
    return std::max(std::hypot(view.m11(), view.m12()), std::hypot(view.m21(), view.m22()));
}

// At scale 2 a box 400 wide may shift from -400 to 0; at scale 1 both bounds are 0 and no shift
// remains. The inner minimum keeps the lower bound from rising above 0, which std::clamp does not
// allow.
QTransform clampedView(const QTransform& view, QSizeF box) {
    const double scale = std::clamp(zoomOf(view), kMinZoom, kMaxZoom);
    const double minX = box.width() - box.width() * scale;
    const double minY = box.height() - box.height() * scale;
    const double dx = std::clamp(view.dx(), std::min(minX, 0.0), 0.0);
    const double dy = std::clamp(view.dy(), std::min(minY, 0.0), 0.0);
    return QTransform(scale, 0, 0, scale, dx, dy);
}

// The scale is limited before the translation is computed, so at the largest zoom a further factor
// leaves the view where it is instead of sliding it. From the identity, factor 2 about (100, 50)
// gives a translation of (-100, -50). The view must be invertible. The last clamping can move the
// anchor, since covering the box comes first.
QTransform zoomedAbout(const QTransform& view, QPointF anchor, double factor, QSizeF box) {
    const double current = zoomOf(view);
    const double scale = std::clamp(current * factor, kMinZoom, kMaxZoom);
    // The content point under the anchor stays under it.
    const QPointF content = view.inverted().map(anchor);
    return clampedView(
        QTransform(scale, 0, 0, scale, anchor.x() - content.x() * scale, anchor.y() - content.y() * scale), box);
}

QTransform panned(const QTransform& view, QPointF delta, QSizeF box) {
    const double scale = zoomOf(view);
    return clampedView(QTransform(scale, 0, 0, scale, view.dx() + delta.x(), view.dy() + delta.y()), box);
}

// t is not limited here. Halfway between scale 1 at dx 0 and scale 3 at dx -200 lies scale 2 at dx
// -100. The bounds in clampedView are linear in the scale too, so steps between two views that
// keep them for the same box keep them as well.
QTransform interpolated(const QTransform& from, const QTransform& to, double t) {
    const double a = zoomOf(from);
    const double b = zoomOf(to);
    const double scale = a + (b - a) * t;
    return QTransform(scale, 0, 0, scale, from.dx() + (to.dx() - from.dx()) * t, from.dy() + (to.dy() - from.dy()) * t);
}

}  // namespace gridlark::annotation_geometry
