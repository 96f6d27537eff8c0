#pragma once
#include "model/annotation_point.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTransform>
#include <optional>

// Geometry of markers laid over a plan picture. Everything is in picture pixels: logical pixels
// of the laid-out picture rectangle, before any zoom, with (0, 0) at its top-left corner.
namespace gridlark::annotation_geometry {

// Where the picture sits inside the component's box.
struct PictureLayout {
    QSizeF box;      // the component's own size
    QRectF picture;  // the picture rectangle, centred in the box, never cropped
};

// Lays out a picture of the given width / height ratio in the available space; an absent
// maximum means that side is unbounded and shrinks to the picture.
PictureLayout layoutPicture(std::optional<double> maxWidth, std::optional<double> maxHeight, double aspect);

// Size factor of markers, handles, strokes and labels: shrinks them on pictures wider than
// 1000 pixels so that they do not hide the detail of large plans.
double fineFactor(bool fineScale, std::optional<int> pixelWidth);

// The marker's rectangle in picture pixels. Points, and polygons whose box has no width or no
// height, are squares of markerSize x fine around their centre.
QRectF markerRect(const AnnotationPoint& point, QSizeF picture, double markerSize, double fine);

// Indexes of the rectangles in drawing order: largest area first, equal areas in input order.
QList<int> paintOrder(const QList<QRectF>& rects);

// Polygon vertices relative to the bounding box (0.5 for a coordinate whose box side is 0).
QList<double> verticesInBox(const AnnotationPoint& polygon);

// Distance within which a tap counts as touching a vertex or an edge.
double hitTolerance(double handleSize, double fine);
bool nearVertex(const AnnotationPoint& polygon, QPointF tap, QSizeF picture, double tolerance);
// The nearest edge within the tolerance (edge i joins vertex i to the next, the last one closes
// the polygon); the later edge wins a tie.
std::optional<int> edgeHitIndex(const AnnotationPoint& polygon, QPointF tap, QSizeF picture, double tolerance);

// What a tap does to the polygon being edited.
enum class PolygonTap { OnVertex, Inserted, Missed };
struct PolygonTapResult {
    PolygonTap kind;
    std::optional<AnnotationPoint> changed;  // the polygon with its new vertex when Inserted
};
PolygonTapResult tapOnPolygon(const AnnotationPoint& polygon, QPointF tap, QSizeF picture, double tolerance);

// The point reported by a tap on the picture, or nothing for a tap outside it: a bare point, or
// the current marker moved so that its centre is at the tap.
std::optional<AnnotationPoint> pictureTap(const std::optional<AnnotationPoint>& current, QPointF tap, QSizeF picture);

// A point without size becomes a rectangle of its on-screen square, so that the first move or
// resize keeps what the user saw.
AnnotationPoint sizedFor(const AnnotationPoint& point, QSizeF picture, double markerSize, double fine);

AnnotationPoint moved(const AnnotationPoint& base, QPointF delta, QSizeF picture);
// Drag of the handle at (hx, hy), each -1, 0 or 1; a side never comes closer than 10 x fine
// pixels to the opposite one.
AnnotationPoint resized(const AnnotationPoint& base, int hx, int hy, QPointF delta, QSizeF picture, double fine);
AnnotationPoint vertexDragged(const AnnotationPoint& base, int index, QPointF delta, QSizeF picture);

// Turns the automatically placed label centre (picture pixels) into an explicit offset.
AnnotationPoint labelPinned(const AnnotationPoint& point, QPointF labelCentre, QSizeF picture);
// Moves an explicitly placed label; its centre stays on the picture. A point without an
// explicit offset is returned unchanged (pin it first).
AnnotationPoint labelMoved(const AnnotationPoint& base, QPointF delta, QSizeF picture);

// The matrix a double tap zooms to: back to the identity when zoomed in, else three times about
// the tap; nothing without a tap position.
std::optional<QTransform> zoomTarget(const QTransform& current, std::optional<QPointF> tap);

// ---- the pan-and-zoom view: a scale from 1 to 8 and a translation that never shows anything
// beyond the component's box.
constexpr double kMinZoom = 1;
constexpr double kMaxZoom = 8;
double zoomOf(const QTransform& view);
// The view with its scale limited to [1, 8] and its translation kept so that the scaled box
// still covers the box.
QTransform clampedView(const QTransform& view, QSizeF box);
// Zooms by `factor` about `anchor` (box coordinates after the view), which stays in place.
QTransform zoomedAbout(const QTransform& view, QPointF anchor, double factor, QSizeF box);
QTransform panned(const QTransform& view, QPointF delta, QSizeF box);
// The view part way (t from 0 to 1) from one matrix to another: scale and translation move
// linearly.
QTransform interpolated(const QTransform& from, const QTransform& to, double t);

}  // namespace gridlark::annotation_geometry
