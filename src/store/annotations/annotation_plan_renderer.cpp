/*
 * Paints pins as markers with labels and turns the painting into PNG bytes. renderOverlay sizes a
 * canvas from the picture's aspect ratio, paints the optional blank background and the markers,
 * then encodes the image in memory through libpng. Point coordinates are fractions of the canvas,
 * while strokes, fonts and paddings are multiples of one factor taken from the canvas width. The
 * label helpers work in sequence: the text is laid out, its box is measured from that layout, and
 * the box is painted at the chosen place.
 */
#include "store/annotations/annotation_plan_renderer.h"

#include "store/annotations/annotation_style.h"
#include "errors/app_exception.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <png.h>

namespace gridlark {

namespace style = annotation_style;

namespace {

// Device pixels of a text line under which its letters cannot be told apart.
constexpr double kLegibleTextHeight = 5;

// The write callback of libpng: the io pointer is the byte array registered in encodePng, and each
// call appends the next piece of the file to it.
void appendPng(png_structp png, png_bytep data, png_size_t size) {
    static_cast<QByteArray*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), qsizetype(size));
}

// An overlay is mostly transparent and flat: without row filters and at the fastest deflate
// level its file is no larger than at the usual settings, and it is written several times sooner.
// Empty when the encoder fails.
QByteArray encodePng(const QImage& image) {
    // The canvas is painted with premultiplied alpha, but PNG stores straight alpha. This
    // conversion undoes the multiplication and gives the R, G, B, A byte order that the rows are
    // written in.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull()) return {};
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return {};
    png_infop info = png_create_info_struct(png);
    // An error in any later libpng call jumps back to this line with a non-zero value, so the
    // cleanup below serves both a failed info struct and a failure halfway through the rows.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return {};
    }
    png_set_write_fn(png, &out, appendPng, nullptr);
    png_set_IHDR(png, info, png_uint_32(rgba.width()), png_uint_32(rgba.height()), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, png_uint_32(rgba.dotsPerMeterX()), png_uint_32(rgba.dotsPerMeterY()), PNG_RESOLUTION_METER);
    // Filter and compression level have to be set before the first row is written, because libpng
    // sets up its compressor from them.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < rgba.height(); ++y) png_write_row(png, rgba.constScanLine(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

// The longer side is fixed and the other follows the ratio: 2 gives 1400 x 700 and 0.5 gives 700 x
// 1400. An extreme ratio such as 4000 would round the short side to 0, so it is held at 1 pixel
// and the image stays valid.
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
        // The 2 pixel pen is centred on the outline, so an inset of 1 puts the whole border inside
        // the canvas, flush with its edge.
        painter.drawRect(QRectF(1, 1, size.width() - 2, size.height() - 2));
    }
    paintMarkers(painter, QSizeF(size), pins);
    // The painter has to let go of the image before it is handed to the caller.
    painter.end();
    return image;
}

Task<QByteArray> AnnotationPlanRenderer::renderOverlay(QList<MapPin> pins, bool blank, double aspectRatio) {
    QByteArray png = encodePng(renderOverlayImage(pins, blank, aspectRatio));
    if (png.isEmpty()) throw AppException(QStringLiteral("PNG encoding failed"));
    co_return png;
}

Task<double> AnnotationPlanRenderer::aspectRatioOf(QByteArray bytes) {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QSize size = reader.size();
    // A size is valid from 0 upwards, so a picture of zero height passes this test and is caught
    // by the division below.
    if (!size.isValid()) {
        // Formats without a readable header are decoded, then released at once.
        buffer.seek(0);
        QImageReader decoder(&buffer);
        const QImage image = decoder.read();
        if (image.isNull()) throw AppException(QStringLiteral("Undecodable picture: ") + decoder.errorString());
        size = image.size();
    }
    co_return size.height() == 0 ? 1.0 : double(size.width()) / size.height();
}

QRectF AnnotationPlanRenderer::rectOf(const AnnotationPoint& point, QSizeF size, double pointSide) {
    const QPointF centre(point.x() * size.width(), point.y() * size.height());
    if (point.w() > 0 && point.h() > 0) {
        const QSizeF box(point.w() * size.width(), point.h() * size.height());
        return QRectF(centre.x() - box.width() / 2, centre.y() - box.height() / 2, box.width(), box.height());
    }
    return QRectF(centre.x() - pointSide / 2, centre.y() - pointSide / 2, pointSide, pointSide);
}

AnnotationPlanRenderer::LabelText AnnotationPlanRenderer::layoutLabel(const QString& text, const QFont& font,
                                                                      double maxTextWidth) {
    // A label is one line: line breaks of a multi-line cell read as spaces.
    QString oneLine = text;
    for (QChar& c : oneLine)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    LabelText out;
    // Each run replaces the text, advance, height and layout together, so after eliding they still
    // describe the same string.
    auto lay = [&](const QString& shown) {
        auto layout = std::make_shared<QTextLayout>(shown, font);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout->setTextOption(option);
        layout->setCacheEnabled(true);
        layout->beginLayout();
        QTextLine line = layout->createLine();
        // The line is made far wider than any label, so the advance measured is the full natural
        // width and can be compared with the width available.
        if (line.isValid()) line.setLineWidth(std::numeric_limits<int>::max() / 4);
        layout->endLayout();
        out.shown = shown;
        out.advance = line.isValid() ? line.horizontalAdvance() : 0;
        out.height = line.isValid() ? line.height() : 0;
        out.layout = std::move(layout);
    };
    lay(oneLine);
    const double available = std::max(0.0, maxTextWidth);
    // Eliding shapes the text again: only the labels too long for their box pay for it.
    if (out.advance > available) lay(QFontMetricsF(font).elidedText(oneLine, Qt::ElideRight, available));
    return out;
}

// The padding must agree with the text origin in paintLabelBox: 9 a is twice the 4.5 a left offset
// and 5 a twice the 2.5 a top offset.
QSizeF AnnotationPlanRenderer::labelBoxSize(const LabelText& text, const QFontMetricsF& metrics, double a) {
    return QSizeF(text.advance + 9 * a, metrics.height() + 5 * a);
}

void AnnotationPlanRenderer::paintFrame(QPainter& painter, const QRectF& outer, double width, const QColor& color) {
    if (width <= 0 || outer.isEmpty()) return;
    // The path keeps Qt's default odd-even fill, so the inner rectangle added below becomes a hole
    // and only the ring between the two is filled.
    QPainterPath frame;
    frame.addRect(outer);
    // A box narrower than its two borders is all border.
    if (2 * width < outer.width() && 2 * width < outer.height())
        frame.addRect(outer.adjusted(width, width, -width, -width));
    painter.fillPath(frame, color);
}

void AnnotationPlanRenderer::paintLabelBox(QPainter& painter, const QRectF& box, const LabelText& text,
                                           const QColor& markerColor, double a) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRect(box);
    paintFrame(painter, box, 1.5 * a, markerColor);
    const QPointF origin(box.left() + 4.5 * a, box.top() + 2.5 * a);
    const QTransform& toDevice = painter.deviceTransform();
    const double deviceScale = std::sqrt(std::abs(toDevice.determinant()));
    if (text.height * deviceScale < kLegibleTextHeight) {
        QColor band = style::labelColor();
        band.setAlphaF(0.6f);
        painter.fillRect(QRectF(origin.x(), origin.y() + text.height * 0.3, text.advance, text.height * 0.45), band);
        return;
    }
    painter.setPen(style::labelColor());
    if (text.layout) text.layout->draw(&painter, origin);
}

// Everything scales from the canvas width: at 1400 the factor is 1.4, which makes a point marker
// 30.8 pixels wide and the font 18.2 pixels high. Markers are drawn by falling area, so a small
// one lies on top of a large one that surrounds it. The sort is stable, so equal areas keep the
// order of the list. Sorting indexes instead of pins keeps each pin paired with its rectangle.
void AnnotationPlanRenderer::paintMarkers(QPainter& painter, QSizeF size, const QList<MapPin>& pins) {
    const double a = style::labelScaleFor(size.width());
    const double side = 22 * a;
    QList<QRectF> rects;
    rects.reserve(pins.size());
    for (const MapPin& pin : pins) rects.append(rectOf(pin.point, size, side));
    QList<int> order(pins.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int l, int r) {
        return rects[l].width() * rects[l].height() > rects[r].width() * rects[r].height();
    });
    const QFont font = style::labelFont(13 * a, painter.device());
    const QFontMetricsF metrics(font);
    // The helpers below change pen and brush freely; the restore at the end gives the caller its
    // painter state back.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (int index : order) {
        const MapPin& pin = pins[index];
        const QRectF& rect = rects[index];
        const QColor color = style::markerColor(pin.point);
        if (pin.point.isPolygon()) {
            QPen stroke(color, 4 * a);
            stroke.setJoinStyle(Qt::MiterJoin);
            // Qt draws a pen of width 0 as a one pixel line, so a zero factor needs no pen at all
            // to leave the outline out.
            painter.setPen(a > 0 ? stroke : QPen(Qt::NoPen));
            painter.setBrush(style::markerFill(color));
            QPolygonF polygon;
            const QList<double>& v = pin.point.points();
            // Points are stored as alternating x and y fractions; an odd value left at the end is
            // ignored.
            for (int i = 0; i + 1 < v.size(); i += 2) polygon << QPointF(v[i] * size.width(), v[i + 1] * size.height());
            painter.drawPolygon(polygon);
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            for (const QPointF& vertex : polygon) painter.drawEllipse(vertex, 3 * a, 3 * a);
        } else {
            // The stroke is centred on the rectangle's edge.
            painter.fillRect(rect, style::markerFill(color));
            const double half = 2 * a;
            // Growing the rectangle by half the stroke and filling a frame of the full stroke
            // inside it puts 2 a on either side of the edge, 2.8 pixels each at factor 1.4.
            paintFrame(painter, rect.adjusted(-half, -half, half, half), 4 * a, color);
        }
        if (pin.label.isEmpty()) continue;
        // A label may be as wide as its marker but gets at least 160 a, which is 224 pixels at
        // factor 1.4, so small markers still show readable text.
        const LabelText text = layoutLabel(pin.label, font, std::max(rect.width(), 160 * a));
        const QSizeF box = labelBoxSize(text, metrics, a);
        double left;
        double top;
        // Both offsets are needed for a label placed by hand, and they run from the marker's
        // centre to the box's centre as fractions of the canvas. Otherwise the box hangs centred
        // just below the marker.
        if (!pin.point.labelDx() || !pin.point.labelDy()) {
            left = rect.center().x() - box.width() / 2;
            top = rect.bottom() + 2 * a;
        } else {
            left = (pin.point.x() + *pin.point.labelDx()) * size.width() - box.width() / 2;
            top = (pin.point.y() + *pin.point.labelDy()) * size.height() - box.height() / 2;
        }
        // A box wider than the canvas would make the upper bound negative, and std::clamp requires
        // it not to lie below the lower one; such a box starts at the left edge.
        left = std::clamp(left, 0.0, std::max(0.0, size.width() - box.width()));
        paintLabelBox(painter, QRectF(QPointF(left, top), box), text, color, a);
    }
    painter.restore();
}

}  // namespace gridlark
