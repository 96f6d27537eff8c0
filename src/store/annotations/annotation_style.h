#pragma once
// The look shared by markers on screen and in PDF plans: colours, the label font and the size
// factor of labels and strokes.
#include "model/annotation_point.h"

#include <QColor>
#include <QFont>
#include <QString>

class QPaintDevice;

namespace gridlark::annotation_style {

inline QColor defaultMarkerColor() { return QColor::fromRgba(0xFF455A64); }  // blue-grey 700
inline QColor labelColor() { return QColor::fromRgba(0xFFF44336); }          // red
inline QColor blankFillColor() { return QColor::fromRgba(0xFFF5F5F5); }      // grey 100
inline QColor blankBorderColor() { return QColor::fromRgba(0xFFBDBDBD); }    // grey 400
// Colour of a reference whose location has no known marker.
inline QColor unknownMarkerColor() { return QColor::fromRgba(0xFF9E9E9E); }

// Size factor of labels and strokes rendered for a picture of that width in pixels.
double labelScaleFor(double width);
// "Segoe UI" where it exists, else the application's body text family; computed once.
QString labelFontFamily();
// The bold label font whose glyphs are `pixelSize` pixels high on `device` (any device when
// null, at 96 dots an inch).
QFont labelFont(double pixelSize, const QPaintDevice* device = nullptr);
// The point's own colour, opaque, or the default marker colour.
QColor markerColor(const AnnotationPoint& point);
// The fill of a marker: its colour at 12 % opacity.
QColor markerFill(const QColor& color);

}  // namespace gridlark::annotation_style
