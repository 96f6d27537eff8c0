#include "locations/camera_crop.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace camera_crop_test {

using namespace gridlark;

namespace {

// A photo whose centre band (of the expected crop) is green and the rest red.
QByteArray photo(int width, int height, QRect green) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(220, 0, 0));
    QPainter(&image).fillRect(green, QColor(0, 200, 0));
    return encodeJpeg(image);
}

// The same photo with an EXIF orientation tag right after the start of the file.
QByteArray withOrientation(QByteArray jpeg, quint8 orientation) {
    const char tiff[] = {'I',  'I',  0x2A, 0, 8, 0, 0, 0,  // little-endian header, IFD0 at 8
                         1,    0,                          // one entry
                         0x12, 0x01, 3,    0, 1, 0, 0, 0, char(orientation), 0, 0, 0,  // orientation, SHORT
                         0,    0,    0,    0};
    QByteArray body = QByteArray("Exif\0\0", 6) + QByteArray(tiff, sizeof tiff);
    const int length = int(body.size()) + 2;
    QByteArray app1;
    app1.append(char(0xFF)).append(char(0xE1)).append(char(length >> 8)).append(char(length & 0xFF)).append(body);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

bool green(QRgb pixel) { return qGreen(pixel) > 150 && qRed(pixel) < 80; }

}  // namespace

TEST(CameraCrop, FrameOfEachRatio) {
    struct Case {
        QSizeF box;
        double ratio;
        QRectF frame;
        bool crop;
    } cases[] = {
        {{1920, 1080}, 16.0 / 9, {0, 0, 1920, 1080}, false},
        {{1920, 1080}, 4.0 / 3, {240, 0, 1440, 1080}, true},
        {{1920, 1080}, 1, {420, 0, 1080, 1080}, true},
        {{1080, 1920}, 4.0 / 3, {0, 240, 1080, 1440}, true},
        {{1280, 960}, 16.0 / 9, {0, 120, 1280, 720}, true},
        {{1921, 1080}, 16.0 / 9, {0.5, 0, 1920, 1080}, false},
        {{1000, 1000}, 16.0 / 9, {0, 218.75, 1000, 562.5}, true},
    };
    for (const Case& c : cases) {
        const QRectF frame = cropFrame(c.box, c.ratio);
        EXPECT_NEAR(frame.x(), c.frame.x(), 1e-9);
        EXPECT_NEAR(frame.y(), c.frame.y(), 1e-9);
        EXPECT_NEAR(frame.width(), c.frame.width(), 1e-9);
        EXPECT_NEAR(frame.height(), c.frame.height(), 1e-9);
        EXPECT_EQ(needsCrop(c.box, c.ratio), c.crop) << c.box.width() << "x" << c.box.height();
        EXPECT_EQ(needsCrop(c.box.transposed(), c.ratio), c.crop) << "turning the box changes nothing";
    }
    EXPECT_EQ(photoAspectNamed("r4x3"), std::optional(PhotoAspectRatio::r4x3));
    EXPECT_EQ(photoAspectNamed("4:3"), std::nullopt);
}

TEST(CameraCrop, PhotosAreCroppedRoundedAndReencodedWithoutExif) {
    struct Case {
        QSize size;
        double ratio;
        QRect kept;                   // the region that must come out
        std::optional<QSize> output;  // nothing: returned unchanged
    } cases[] = {
        {{1920, 1080}, 16.0 / 9, {0, 0, 1920, 1080}, std::nullopt},
        {{1920, 1080}, 4.0 / 3, {240, 0, 1440, 1080}, QSize(1440, 1080)},
        {{1920, 1080}, 1, {420, 0, 1080, 1080}, QSize(1080, 1080)},
        {{1080, 1920}, 4.0 / 3, {0, 240, 1080, 1440}, QSize(1080, 1440)},
        {{1280, 960}, 16.0 / 9, {0, 120, 1280, 720}, QSize(1280, 720)},
        {{1000, 1000}, 16.0 / 9, {0, 219, 1000, 562}, QSize(1000, 563)},
        {{1921, 1080}, 16.0 / 9, {0, 0, 1921, 1080}, std::nullopt},
    };
    for (const Case& c : cases) {
        const QByteArray input = photo(c.size.width(), c.size.height(), c.kept);
        const std::optional<QByteArray> out = cropToAspectRatio(input, c.ratio);
        ASSERT_EQ(out.has_value(), c.output.has_value()) << c.size.width() << "x" << c.size.height();
        if (!out) continue;
        EXPECT_EQ(jpegHeaderSize(*out), c.output);
        EXPECT_FALSE(out->contains(QByteArray("Exif\0\0", 6)));
        const QImage image = QImage::fromData(*out);
        // Every edge of the result lies in the kept region.
        for (QPoint p : {QPoint(2, 2), QPoint(image.width() - 3, 2), QPoint(2, image.height() - 3),
                         QPoint(image.width() - 3, image.height() - 3)})
            EXPECT_TRUE(green(image.pixel(p)))
                << c.size.width() << "x" << c.size.height() << " at " << p.x() << "," << p.y();
    }
}

TEST(CameraCrop, OrientationIsAppliedBeforeCropping) {
    // Stored landscape with the top of the scene on the left (orientation 6): upright it is a
    // portrait picture, so a 4:3 crop keeps the middle rows of the upright picture.
    QImage stored(1920, 1080, QImage::Format_RGB32);
    stored.fill(QColor(220, 0, 0));
    QPainter(&stored).fillRect(QRect(240, 0, 1440, 1080), QColor(0, 200, 0));
    const QByteArray turned = withOrientation(encodeJpeg(stored), 6);
    ASSERT_EQ(exifOrientation(turned), 6);
    EXPECT_EQ(decodeUpright(turned).size(), QSize(1080, 1920));

    const std::optional<QByteArray> out = cropToAspectRatio(turned, 4.0 / 3);
    ASSERT_TRUE(out);
    EXPECT_EQ(jpegHeaderSize(*out), QSize(1080, 1440));
    EXPECT_EQ(exifOrientation(*out), 1);
    const QImage image = QImage::fromData(*out);
    EXPECT_TRUE(green(image.pixel(2, 2)));
    EXPECT_TRUE(green(image.pixel(1077, 1437)));

    // Already of the ratio once upright: not cropped, but stored upright without the tag.
    const std::optional<QByteArray> upright = cropToAspectRatio(turned, 16.0 / 9);
    ASSERT_TRUE(upright);
    EXPECT_EQ(jpegHeaderSize(*upright), QSize(1080, 1920));
    EXPECT_FALSE(upright->contains(QByteArray("Exif\0\0", 6)));
    EXPECT_THROW(cropToAspectRatio(QByteArray("not a photo"), 1), std::exception);
}

}  // namespace camera_crop_test
