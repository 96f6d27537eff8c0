#pragma once
// Draws the location markers of one map picture into a transparent PNG that the service lays
// over the stored picture of a PDF plan (or, for a map without a picture, the whole plan on a
// blank canvas). Markers and labels look as they do on screen, scaled to the image's width.
#include "platform/async.h"
#include "store/annotations/annotation_loader.h"

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <memory>

class QFontMetricsF;
class QPainter;
class QTextLayout;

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
    // A label's text laid out once, so that drawing it again (each frame of a zoom) shapes
    // nothing: the text shown (on one line, elided to the width given), its advance and its
    // glyphs, placed from the text's top-left corner.
    struct LabelText {
        QString shown;
        double advance = 0;
        double height = 0;  // of the line
        std::shared_ptr<const QTextLayout> layout;
    };
    static LabelText layoutLabel(const QString& text, const QFont& font, double maxTextWidth);
    // The label box of that text at size factor `a`: text plus 4.5 a each side and 2.5 a above
    // and below.
    static QSizeF labelBoxSize(const LabelText& text, const QFontMetricsF& metrics, double a);
    // A rectangle's border `width` wide lying inside `outer`, as a stroke with mitred corners
    // draws it, filled in one pass (stroking is the costly part of a plan with many markers).
    static void paintFrame(QPainter& painter, const QRectF& outer, double width, const QColor& color);
    // White box with a border of the marker colour 1.5 a wide inside it, and the red text.
    // Text too small on the device to be read (a large plan seen whole) is drawn as a red
    // band of its size: it looks the same and costs nothing to draw.
    static void paintLabelBox(QPainter& painter, const QRectF& box, const LabelText& text, const QColor& markerColor,
                              double a);
};

}  // namespace gridlark
