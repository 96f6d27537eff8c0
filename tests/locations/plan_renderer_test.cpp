/*
 * Draws map pins into overlay images and compares single pixels with values worked out by hand
 * from the pin coordinates. Pin coordinates are fractions of the image, so on a square overlay of
 * 1400 pixels the point 0.5 falls on pixel 700. Some tests take the encoded path, where a task
 * returns PNG bytes that are decoded again, and others read the drawn image directly. The last two
 * tests leave drawing aside and check how a label is shortened and how the ratio of an encoded
 * picture is read.
 */
#include "platform/wait.h"
#include "store/annotations/annotation_plan_renderer.h"
#include "store/annotations/annotation_style.h"

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace plan_renderer_test {

using namespace gridlark;

namespace {

// The label fills two fields of the pin, so a pin made with an empty label has both of them empty.
MapPin pin(QString label, AnnotationPoint point) { return MapPin{"SPOTS", label, "PIN", label, point}; }

// An opaque colour close enough to the expected one (antialiasing aside).
bool near(QRgb actual, QColor expected, int tolerance = 24) {
    // The alpha floor keeps a faint fill from passing: a pixel at 12 % has alpha 31 and fails here
    // even when its red, green and blue match.
    return qAlpha(actual) > 230 && std::abs(qRed(actual) - expected.red()) <= tolerance &&
           std::abs(qGreen(actual) - expected.green()) <= tolerance &&
           std::abs(qBlue(actual) - expected.blue()) <= tolerance;
}

QImage decodePng(const QByteArray& png) {
    // Bytes that do not decode leave a null image, which has size 0 by 0 and so fails a size
    // check.
    QImage image;
    image.loadFromData(png, "PNG");
    return image.convertToFormat(QImage::Format_ARGB32);
}

int countNear(const QImage& image, QRect area, QColor colour) {
    int count = 0;
    // QRect::bottom() and right() are the last row and column inside the area, hence the inclusive
    // bounds: a height of 20 from y 720 ends at 739. Pixels outside the image are skipped, not
    // read.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.rect().contains(x, y) && near(image.pixel(x, y), colour, 40)) ++count;
    return count;
}

}  // namespace

TEST(AnnotationPlanRenderer, ImageSizeFollowsTheRatio) {
    const double inf = std::numeric_limits<double>::infinity();
    // The longer side is 1400 and the other follows the ratio, rounded and never below 1: ratio 3
    // gives 466.67, so 467, and 10000 gives 0.14, so 1. Zero, negative, infinite and NaN ratios
    // fall back to the square.
    struct Case {
        double ratio;
        QSize size;
    } cases[] = {{0, {1400, 1400}}, {-2, {1400, 1400}}, {inf, {1400, 1400}}, {std::nan(""), {1400, 1400}},
                 {2, {1400, 700}},  {0.5, {700, 1400}}, {10000, {1400, 1}},  {4.0 / 3, {1400, 1050}},
                 {3, {1400, 467}}};
    for (const Case& c : cases) EXPECT_EQ(AnnotationPlanRenderer::overlaySize(c.ratio), c.size) << c.ratio;
    const QImage png = decodePng(waitTask(AnnotationPlanRenderer::renderOverlay({}, false, 0.5)));
    EXPECT_EQ(png.size(), QSize(700, 1400));
}

TEST(AnnotationPlanRenderer, WithoutPinsTheImageIsTransparentOrTheBlankCanvas) {
    const QImage empty = decodePng(waitTask(AnnotationPlanRenderer::renderOverlay({}, false, 2)));
    for (QPoint p : {QPoint(0, 0), QPoint(700, 350), QPoint(1399, 699)}) EXPECT_EQ(qAlpha(empty.pixel(p)), 0);

    const QImage blank = decodePng(waitTask(AnnotationPlanRenderer::renderOverlay({}, true, 2)));
    // The border is two pixels wide: in the 1400 by 700 image (1, 1) and (1398, 698) still belong
    // to it, while (2, 2) and (1397, 697) below are already fill.
    for (QPoint p : {QPoint(0, 0), QPoint(1, 1), QPoint(1398, 698), QPoint(700, 0), QPoint(0, 350)})
        EXPECT_TRUE(near(blank.pixel(p), annotation_style::blankBorderColor(), 2)) << p.x() << "," << p.y();
    for (QPoint p : {QPoint(2, 2), QPoint(700, 350), QPoint(1397, 697)})
        EXPECT_TRUE(near(blank.pixel(p), annotation_style::blankFillColor(), 2)) << p.x() << "," << p.y();
}

TEST(AnnotationPlanRenderer, PointMarkerIsAScaledSquareWithItsLabelUnderIt) {
    // Square image: a = 1.4, the square is 30.8 wide, its stroke 5.6 wide.
    const QImage image = AnnotationPlanRenderer::renderOverlayImage({pin("Door", AnnotationPoint(0.5, 0.5))}, false, 1)
                             .convertToFormat(QImage::Format_ARGB32);
    const QColor blueGrey = annotation_style::defaultMarkerColor();
    EXPECT_TRUE(near(image.pixel(685, 700), blueGrey));  // left side of the stroke, x = 684.6 .. 687.4
    EXPECT_TRUE(near(image.pixel(714, 700), blueGrey));
    const QRgb inside = image.pixel(700, 700);
    // 12 % of 255 is 30.6, so about 31. The background is transparent, so the alpha read here is
    // that of the fill alone.
    EXPECT_NEAR(qAlpha(inside), 31, 3) << "12 % of the colour inside";
    // The square reaches up to 700 - 15.4 = 684.6, so row 680 must stay untouched.
    EXPECT_EQ(qAlpha(image.pixel(700, 680)), 0) << "nothing above the square";
    // The label box starts 2.8 below the square (y 718.2) with its border, then white and red
    // text, centred on the marker.
    EXPECT_TRUE(near(image.pixel(700, 719), blueGrey));
    // Glyph shapes depend on the installed font, so the text is proved by a count of pixels in the
    // box and not by fixed positions.
    EXPECT_GT(countNear(image, QRect(660, 720, 80, 20), annotation_style::labelColor()), 10);
    EXPECT_GT(countNear(image, QRect(660, 720, 80, 20), Qt::white), 10);
    EXPECT_EQ(qAlpha(image.pixel(700, 760)), 0) << "the label is one line";
}

TEST(AnnotationPlanRenderer, ColoursOrderAndLabelPlacement) {
    const QColor red = QColor::fromRgb(0xD32F2F);
    const QColor green = QColor::fromRgb(0x388E3C);
    // Equal areas: the later pin is drawn over the earlier one; the larger rectangle goes first
    // whatever its place in the list.
    const QList<MapPin> pins = {
        pin("", AnnotationPoint(0.5, 0.5, 0.0, 0.0, QString("#D32F2F"))),
        pin("", AnnotationPoint(0.5, 0.5, 0.0, 0.0, QString("#388E3C"))),
        pin("", AnnotationPoint(0.25, 0.25, 0.2, 0.2, QString("#0288D1"))),
        pin("", AnnotationPoint(0.24, 0.24, 0.02, 0.02, QString("#D32F2F"))),
    };
    const QImage image =
        AnnotationPlanRenderer::renderOverlayImage(pins, false, 1).convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(near(image.pixel(685, 700), green));
    // Rectangles are placed by their centre: the small one spans 336 - 14 = 322 to 350, so this
    // pixel is on its outline. The large one spans 210 to 490 and covers the same spot.
    EXPECT_TRUE(near(image.pixel(322, 322), red)) << "the small rectangle lies over the large one";

    // A point at the corner with a label: its box starts at the left edge; an explicit offset
    // places the box centre there.
    const QImage corner = AnnotationPlanRenderer::renderOverlayImage(
                              {pin("A long name for a corner", AnnotationPoint(0, 0, 0, 0, QString("#D32F2F"))),
                               pin("Moved", AnnotationPoint(0.5, 0.5, 0, 0, QString("#388E3C"), 0.2, 0.2))},
                              false, 1)
                              .convertToFormat(QImage::Format_ARGB32);
    // The box begins at y 15.4 + 2.8 = 18.2, so row 25 crosses its side. Centred on x 0 it would
    // be cut off, so it is moved right until it starts at 0.
    EXPECT_TRUE(near(corner.pixel(0, 25), red)) << "border at the left edge";
    // The offset is added to the point: (0.5 + 0.2) * 1400 = 980 on both axes, inside this area.
    // The next check makes sure that no text stays at the usual place under the marker.
    EXPECT_GT(countNear(corner, QRect(900, 970, 200, 30), annotation_style::labelColor()), 10);
    EXPECT_EQ(countNear(corner, QRect(600, 725, 200, 30), annotation_style::labelColor()), 0);

    const QImage polygon = AnnotationPlanRenderer::renderOverlayImage(
                               {pin("", AnnotationPoint::poly({0.1, 0.1, 0.9, 0.1, 0.5, 0.9}))}, false, 1)
                               .convertToFormat(QImage::Format_ARGB32);
    // The flat list holds x, y pairs, so the corners are (140, 140), (1260, 140) and (700, 1260).
    // Pixel (700, 140) is then halfway along the top edge and (700, 600) lies well inside.
    EXPECT_TRUE(near(polygon.pixel(140, 140), annotation_style::defaultMarkerColor())) << "vertex dot";
    EXPECT_TRUE(near(polygon.pixel(700, 140), annotation_style::defaultMarkerColor())) << "edge";
    EXPECT_NEAR(qAlpha(polygon.pixel(700, 600)), 31, 3) << "filled at 12 %";
}

TEST(AnnotationPlanRenderer, LabelsAreOneLineElidedToTheirWidth) {
    const QFont font = annotation_style::labelFont(13, nullptr);
    struct Case {
        QString label;
        double width;
        QString shown;
    } cases[] = {{"Door", 160, "Door"},
                 {"Salle\nd'eau\r\nn°2", 160, "Salle d'eau  n°2"},
                 {"Réserve côté cour — accès livraisons", 80, ""}};
    // Each line break character becomes one space, so "\r\n" leaves two. An empty expected text
    // marks the case that must be cut: where the cut falls depends on the font, so the test asks
    // for an ellipsis after a true beginning of the label.
    for (const Case& c : cases) {
        const AnnotationPlanRenderer::LabelText text = AnnotationPlanRenderer::layoutLabel(c.label, font, c.width);
        EXPECT_LE(text.advance, c.width) << c.label.toStdString();
        EXPECT_GT(text.advance, 0);
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(text.shown, c.shown);
        } else {
            EXPECT_TRUE(text.shown.endsWith(QChar(0x2026))) << text.shown.toStdString();
            EXPECT_TRUE(c.label.startsWith(text.shown.chopped(1)));
        }
    }
}

TEST(AnnotationPlanRenderer, AspectRatioOfEncodedPictures) {
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(Qt::gray);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // JPEG loses colour detail but keeps the size, so 300 / 200 gives exactly 1.5. Qt writes this
    // format through an image plugin, which the test run needs.
    picture.save(&buffer, "JPEG");
    EXPECT_DOUBLE_EQ(waitTask(AnnotationPlanRenderer::aspectRatioOf(jpeg)), 1.5);
    EXPECT_THROW(waitTask(AnnotationPlanRenderer::aspectRatioOf(QByteArray("not a picture"))), std::exception);
}

}  // namespace plan_renderer_test
