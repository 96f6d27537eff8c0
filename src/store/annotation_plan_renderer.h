#pragma once
// Draws the location markers of one map picture into a transparent PNG that the service lays
// over the stored picture of a PDF plan (or, for a map without a picture, the whole plan on a
// blank canvas). Markers and labels look as they do on screen, scaled to the image's width.
#include "platform/async.h"
#include "store/annotation_loader.h"

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>

class QFontMetricsF;
class QPainter;

namespace gridlark {

class AnnotationPlanRenderer {
public:
    // The longer side of every overlay image.
    static constexpr int kLongSide = 1400;

    // PNG bytes of the markers (over the blank canvas when `blank`), for a picture of that
    // width / height ratio. Fails with "PNG encoding failed" when the encoder gives nothing.
    static Task<QByteArray> renderOverlay(QList<MapPin> pins, bool blank, double aspectRatio);
    // The same image before encoding, for callers that compose it themselves.
    static QImage renderOverlayImage(const QList<MapPin>& pins, bool blank, double aspectRatio);
    // Width and height of the overlay for that ratio (not a finite ratio above 0 counts as 1).
    static QSize overlaySize(double aspectRatio);
    // Width / height of an encoded picture, read from its header where the format allows; 1 for
    // a zero height. Fails for bytes that are no picture.
    static Task<double> aspectRatioOf(QByteArray bytes);

    // Every pin's marker and label on a canvas of that size, largest markers first.
    static void paintMarkers(QPainter& painter, QSizeF size, const QList<MapPin>& pins);
    // The marker rectangle in canvas pixels: a point is a square of side `pointSide`.
    static QRectF rectOf(const AnnotationPoint& point, QSizeF size, double pointSide);

    // ---- labels, shared with the on-screen picture ----------------------------------------
    // The label box of `text` in `font` (elided to `maxTextWidth`), at size factor `a`: text
    // plus 4.5 a each side and 2.5 a above and below. Returns the elided text too.
    static QSizeF labelBoxSize(const QString& text, const QFontMetricsF& metrics, double maxTextWidth, double a,
                               QString* elided = nullptr);
    // White box with a border of the marker colour 1.5 a wide inside it, and the red text.
    static void paintLabelBox(QPainter& painter, const QRectF& box, const QString& elidedText, const QFont& font,
                              double ascent, const QColor& markerColor, double a);
};

}  // namespace gridlark
