/*
 * Turns widths, points and colours into the shared marker look.
 */
#include "store/annotations/annotation_style.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPaintDevice>
#include <algorithm>
#include <cmath>

namespace gridlark::annotation_style {

// A width of 1400 gives 1.4; a negative width counts as 0.
double labelScaleFor(double width) { return std::max(0.0, width / 1000.0); }

QString labelFontFamily() {
    static const QString family = [] {
        const QString segoe = QStringLiteral("Segoe UI");
        if (QFontDatabase::families().contains(segoe)) return segoe;
        return QGuiApplication::font().family();
    }();
    return family;
}

QFont labelFont(double pixelSize, const QPaintDevice* device) {
    QFont font(labelFontFamily());
    font.setBold(true);
    const double dpi = device ? device->logicalDpiY() : 96.0;
    // Converts pixels to points by the device's resolution: 18.2 pixels at 96 dpi become 13.65
    // points. The lower bound matters because Qt rejects a point size of 0.
    font.setPointSizeF(std::max(0.01, pixelSize * 72.0 / (dpi > 0 ? dpi : 96.0)));
    return font;
}

QColor markerColor(const AnnotationPoint& point) {
    if (std::optional<quint32> argb = point.argb()) return QColor::fromRgba(*argb);
    return defaultMarkerColor();
}

QColor markerFill(const QColor& color) {
    QColor fill = color;
    // Replaces the colour's own alpha instead of multiplying it.
    fill.setAlphaF(0.12f);
    return fill;
}

}  // namespace gridlark::annotation_style
