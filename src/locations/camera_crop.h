#pragma once
// The pure part of the camera page: the crop frame of an aspect ratio, the upright decoding of a
// photo, and its re-encoding as a plain JPEG without EXIF.
#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <optional>

namespace gridlark {

enum class PhotoAspectRatio { r16x9, r4x3, r1x1 };

struct PhotoAspect {
    PhotoAspectRatio value;
    const char* name;  // kept in the preferences
    const char* label;
    double ratio;  // long side / short side
};
const PhotoAspect& photoAspect(PhotoAspectRatio value);
// The ratio stored under that name, or nothing for any other text.
std::optional<PhotoAspectRatio> photoAspectNamed(const QString& name);

// The largest frame of the ratio centred in the box, in the box's orientation.
QRectF cropFrame(QSizeF box, double ratio);
// False when the frame misses the box by one pixel or less in each direction.
bool needsCrop(QSizeF box, double ratio);

// Width and height stored in a JPEG's header, without decoding it.
std::optional<QSize> jpegHeaderSize(const QByteArray& jpeg);
// The EXIF orientation tag (1 to 8), 1 when absent.
int exifOrientation(const QByteArray& jpeg);
// Decodes a photo and turns it upright as its EXIF orientation says.
QImage decodeUpright(const QByteArray& bytes);
// A baseline JPEG, quality 92, no chroma subsampling, no EXIF segment; alpha ignored.
QByteArray encodeJpeg(const QImage& image);

// The photo cropped to the ratio and encoded again, or nothing when it already has the ratio
// (the file is then kept as it is). A photo whose orientation turns it is always re-encoded
// upright. Throws when the photo cannot be decoded or encoded.
std::optional<QByteArray> cropToAspectRatio(const QByteArray& photo, double ratio);

}  // namespace gridlark
