/*
 * Draws pins, whose positions and sizes are fractions of a picture, onto a canvas in pixels and
 * packs the result as a PNG. The canvas size is settled first from the aspect ratio, then the
 * optional blank plan is painted, then the markers with their labels, and only then is the image
 * encoded. Marker painting takes a painter and a size, so it works on other canvases too. No state
 * is kept between calls. Strokes, padding and font size follow one factor, a, taken from the
 * canvas width.
 */
#include "store/annotation_plan_renderer.h"

#include "store/annotation_style.h"
#include "utils/app_exception.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numeric>

namespace gridlark {

namespace style = annotation_style;

QSize AnnotationPlanRenderer::overlaySize(double aspectRatio) {
    const double ratio = std::isfinite(aspectRatio) && aspectRatio > 0 ? aspectRatio : 1.0;
    double width = kLongSide;
    double height = kLongSide;
    if (ratio >= 1)
        height = kLongSide / ratio;
    else
        width = kLongSide * ratio;
    return QSize(std::max(1, int(std::lround(width))), std::max(1, int(std::lround(height))));
}

QImage AnnotationPlanRenderer::renderOverlayImage(const QList<MapPin>& pins, bool blank, double aspectRatio) {
    const QSize size = overlaySize(aspectRatio);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so it is cleared before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    if (blank) {
        painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), style::blankFillColor());
        QPen border(style::blankBorderColor(), 2);
        border.setJoinStyle(Qt::MiterJoin);
        painter.setPen(border);
        painter.setBrush(Qt::NoBrush);
        // The 2 pixel pen is centred on the rectangle's outline. With the outline 1 pixel inside
        // the image, the border covers the outermost two pixels and nothing is cut off.
        painter.drawRect(QRectF(1, 1, size.width() - 2, size.height() - 2));
    }
    paintMarkers(painter, QSizeF(size), pins);
    painter.end();
    return image;
}

Task<QByteArray> AnnotationPlanRenderer::renderOverlay(QList<MapPin> pins, bool blank, double aspectRatio) {
    QByteArray png;
    {
        // The inner scope releases the raw image and the buffer, which writes into png, before the
        // result is handed on. A square overlay takes 1400 x 1400 x 4 bytes, about 7.8 MB.
        const QImage image = renderOverlayImage(pins, blank, aspectRatio);
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // Output left by a failed encoding is dropped, so the check for emptiness below covers
        // both cases.
        if (!image.save(&buffer, "PNG")) png.clear();
    }
    if (png.isEmpty()) throw AppException(QStringLiteral("PNG encoding failed"));
    co_return png;
}

Task<double> AnnotationPlanRenderer::aspectRatioOf(QByteArray bytes) {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QSize size = reader.size();
    if (!size.isValid()) {
        // Formats without a readable header are decoded, then released at once.
        buffer.seek(0);
        // A second reader starts at the rewound buffer, because the first may already have
        // consumed bytes while looking for the size.
        QImageReader decoder(&buffer);
        const QImage image = decoder.read();
        if (image.isNull()) throw AppException(QStringLiteral("Undecodable picture: ") + decoder.errorString());
        size = image.size();
    }
    // The cast avoids integer division: 300 x 200 gives 1.5, not 1.
    co_return size.height() == 0 ? 1.0 : double(size.width()) / size.height();
}

// The point is the centre of the rectangle, not its corner. On a 1400 x 700 canvas, a point at
// (0.5, 0.25) with w 0.1 and h 0.2 gives a box of 140 x 140 whose corner is at (630, 105). Both w
// and h must be above 0, otherwise the square is used.
QRectF AnnotationPlanRenderer::rectOf(const AnnotationPoint& point, QSizeF size, double pointSide) {
    const QPointF centre(point.x() * size.width(), point.y() * size.height());
    if (point.w() > 0 && point.h() > 0) {
        const QSizeF box(point.w() * size.width(), point.h() * size.height());
        return QRectF(centre.x() - box.width() / 2, centre.y() - box.height() / 2, box.width(), box.height());
    }
    return QRectF(centre.x() - pointSide / 2, centre.y() - pointSide / 2, pointSide, pointSide);
}

// The limit applies to the text alone, so the box can be 9 a wider than maxTextWidth. The metrics
// must belong to the font passed to paintLabelBox, or the text will not fit its box.
QSizeF AnnotationPlanRenderer::labelBoxSize(const QString& text, const QFontMetricsF& metrics, double maxTextWidth,
                                            double a, QString* elided) {
    const QString shown = metrics.elidedText(text, Qt::ElideRight, std::max(0.0, maxTextWidth));
    if (elided) *elided = shown;
    return QSizeF(metrics.horizontalAdvance(shown) + 9 * a, metrics.height() + 5 * a);
}

void AnnotationPlanRenderer::paintLabelBox(QPainter& painter, const QRectF& box, const QString& elidedText,
                                           const QFont& font, double ascent, const QColor& markerColor, double a) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRect(box);
    // Qt draws a pen of width 0 as a one pixel line, so at a = 0 the border is left out
    // altogether.
    if (a > 0) {
        QPen border(markerColor, 1.5 * a);
        border.setJoinStyle(Qt::MiterJoin);
        painter.setPen(border);
        painter.setBrush(Qt::NoBrush);
        // The inset is half the pen width, which keeps the whole stroke inside the box.
        painter.drawRect(box.adjusted(0.75 * a, 0.75 * a, -0.75 * a, -0.75 * a));
    }
    painter.setFont(font);
    painter.setPen(style::labelColor());
    // drawText places the baseline, so the ascent is added to the top padding. The offsets are
    // half of the padding that labelBoxSize adds.
    painter.drawText(QPointF(box.left() + 4.5 * a, box.top() + 2.5 * a + ascent), elidedText);
}

// Pen, brush and font change for each pin, here and in paintLabelBox. The save and restore around
// the loop give the caller its painter back as it was.
void AnnotationPlanRenderer::paintMarkers(QPainter& painter, QSizeF size, const QList<MapPin>& pins) {
    const double a = style::labelScaleFor(size.width());
    const double side = 22 * a;
    QList<QRectF> rects;
    rects.reserve(pins.size());
    for (const MapPin& pin : pins) rects.append(rectOf(pin.point, size, side));
    QList<int> order(pins.size());
    std::iota(order.begin(), order.end(), 0);
    // Indexes are sorted rather than pins, so rects and pins keep matching positions. Smaller
    // markers come later and stay visible on top of larger ones; areas 100, 400, 100 give the
    // order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](int l, int r) {
        return rects[l].width() * rects[l].height() > rects[r].width() * rects[r].height();
    });
    const QFont font = style::labelFont(13 * a, painter.device());
    const QFontMetricsF metrics(font);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int index : order) {
        const MapPin& pin = pins[index];
        const QRectF& rect = rects[index];
        const QColor color = style::markerColor(pin.point);
        QPen stroke(color, 4 * a);
        stroke.setJoinStyle(Qt::MiterJoin);
        painter.setPen(a > 0 ? stroke : QPen(Qt::NoPen));
        painter.setBrush(style::markerFill(color));
        if (pin.point.isPolygon()) {
            QPolygonF polygon;
            const QList<double>& v = pin.point.points();
            // The points are a flat list of x, y pairs; the bound i + 1 ignores a last value
            // without a partner.
            for (int i = 0; i + 1 < v.size(); i += 2) polygon << QPointF(v[i] * size.width(), v[i + 1] * size.height());
            painter.drawPolygon(polygon);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            for (const QPointF& vertex : polygon) painter.drawEllipse(vertex, 3 * a, 3 * a);
        } else {
            painter.drawRect(rect);
        }
        if (pin.label.isEmpty()) continue;
        QString shown;
        // A wide marker lets its label be as wide as itself. At a = 1 a marker 300 wide allows 300
        // pixels of text, and one 50 wide allows 160.
        const QSizeF box = labelBoxSize(pin.label, metrics, std::max(rect.width(), 160 * a), a, &shown);
        double left;
        double top;
        // An explicit position needs both offsets; with one missing, the label goes centred below
        // the marker. Offsets run from the marker's centre to the label's centre: x 0.5 and dx 0.1
        // on a width of 1400 put the label's centre at 840.
        if (!pin.point.labelDx() || !pin.point.labelDy()) {
            left = rect.center().x() - box.width() / 2;
            top = rect.bottom() + 2 * a;
        } else {
            left = (pin.point.x() + *pin.point.labelDx()) * size.width() - box.width() / 2;
            top = (pin.point.y() + *pin.point.labelDy()) * size.height() - box.height() / 2;
        }
        // The inner maximum keeps the upper bound from falling below the lower one, which
        // std::clamp does not allow. A box wider than the canvas starts at 0.
        left = std::clamp(left, 0.0, std::max(0.0, size.width() - box.width()));
        paintLabelBox(painter, QRectF(QPointF(left, top), box), shown, font, metrics.ascent(), color, a);
    }
    painter.restore();
}

}  // namespace gridlark
