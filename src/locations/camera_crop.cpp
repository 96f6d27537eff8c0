/*
 * Works out a centred crop frame for an aspect ratio and applies it to a photo held as encoded
 * bytes. cropToAspectRatio drives the rest: it reads the orientation and the header size first,
 * and decodes, turns, cuts and encodes when those two cannot settle the matter. The frame
 * arithmetic takes plain sizes, so the same functions serve a photo in pixels and a widget on
 * screen. No state is kept between calls.
 */
#include "locations/camera_crop.h"

#include "errors/app_exception.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <libexif/exif-data.h>
#include <memory>
#include <turbojpeg.h>

namespace gridlark {

namespace {

// The first entry doubles as the fallback of photoAspect. The names are matched exactly by
// photoAspectNamed, so renaming one makes a preference stored under the old name unreadable.
const PhotoAspect kAspects[] = {
    {PhotoAspectRatio::r16x9, "r16x9", "16:9", 16.0 / 9.0},
    {PhotoAspectRatio::r4x3, "r4x3", "4:3", 4.0 / 3.0},
    {PhotoAspectRatio::r1x1, "r1x1", "1:1", 1.0},
};

struct TjDeleter {
    void operator()(void* handle) const {
        if (handle) tjDestroy(handle);
    }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

}  // namespace

const PhotoAspect& photoAspect(PhotoAspectRatio value) {
    for (const PhotoAspect& aspect : kAspects)
        if (aspect.value == value) return aspect;
    return kAspects[0];
}

std::optional<PhotoAspectRatio> photoAspectNamed(const QString& name) {
    for (const PhotoAspect& aspect : kAspects)
        if (name == QLatin1String(aspect.name)) return aspect.value;
    return std::nullopt;
}

// The ratio is long side to short side, so the branch decides which side counts as long. At 16:9 a
// 4000x3000 box gives min(4000, 5333) = 4000 by 2250, starting at y = 375; a 3000x4000 box gives
// 2250 by 4000, starting at x = 375.
QRectF cropFrame(QSizeF box, double ratio) {
    const double w = box.width();
    const double h = box.height();
    double fw;
    double fh;
    if (w >= h) {
        fw = std::min(w, h * ratio);
        fh = fw / ratio;
    } else {
        fh = std::min(h, w * ratio);
        fw = fh / ratio;
    }
    return QRectF(w / 2 - fw / 2, h / 2 - fh / 2, fw, fh);
}

// The one pixel of slack absorbs rounding in stored sizes: 1366x768 at 16:9 yields a frame about
// 1365.3 wide, which misses by less than a pixel and counts as fitting.
bool needsCrop(QSizeF box, double ratio) {
    const QRectF frame = cropFrame(box, ratio);
    return frame.width() < box.width() - 1 || frame.height() < box.height() - 1;
}

std::optional<QSize> jpegHeaderSize(const QByteArray& jpeg) {
    TjHandle handle(tjInitDecompress());
    if (!handle) return std::nullopt;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(jpeg.constData()),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    return QSize(width, height);
}

int exifOrientation(const QByteArray& jpeg) {
    ExifData* data = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                             static_cast<unsigned int>(jpeg.size()));
    if (!data) return 1;
    int orientation = 1;
    if (ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_ORIENTATION)) {
        const ExifByteOrder order = exif_data_get_byte_order(data);
        const int value = exif_get_short(entry->data, order);
        // The entry belongs to data, so its value is copied out before the unref below. A value
        // outside 1 to 8 is treated like a missing tag.
        if (value >= 1 && value <= 8) orientation = value;
    }
    exif_data_unref(data);
    return orientation;
}

QImage decodeUpright(const QByteArray& bytes) {
    QImage image = QImage::fromData(bytes);
    if (image.isNull()) return image;
    // Applied here rather than left to the decoder, so the crop frame is computed on the picture
    // as the user saw it.
    QTransform turn;
    // Values 5 to 8 swap the sides, so a stored 4000x3000 photo with value 6 comes out as
    // 3000x4000. For 5 and 7 the mirroring has to precede the rotation, as the reverse order gives
    // the other of the two.
    switch (exifOrientation(bytes)) {
    case 2: return image.mirrored(true, false);
    case 3: turn.rotate(180); break;
    case 4: return image.mirrored(false, true);
    case 5: return image.mirrored(true, false).transformed(QTransform().rotate(270));
    case 6: turn.rotate(90); break;
    case 7: return image.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8: turn.rotate(270); break;
    default: return image;
    }
    return image.transformed(turn);
}

QByteArray encodeJpeg(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    TjHandle handle(tjInitCompress());
    if (!handle) return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The line length is passed explicitly because QImage pads its lines to four bytes: five RGB
    // pixels take 15 bytes but occupy 16.
    const int result = tjCompress2(handle.get(), rgb.constBits(), rgb.width(), int(rgb.bytesPerLine()), rgb.height(),
                                   TJPF_RGB, &out, &size, TJSAMP_444, 92, TJFLAG_ACCURATEDCT);
    QByteArray jpeg;
    if (result == 0 && out) jpeg = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    // The library allocated this buffer, so it is released here on failure too, after the bytes
    // were copied. An empty array tells the caller that encoding failed.
    tjFree(out);
    return jpeg;
}

std::optional<QByteArray> cropToAspectRatio(const QByteArray& photo, double ratio) {
    const int orientation = exifOrientation(photo);
    // Swapping the sides does not change the answer, so the stored size decides alone; a photo
    // that must be turned is re-encoded anyway, so that it carries no orientation any more.
    if (orientation == 1) {
        if (std::optional<QSize> stored = jpegHeaderSize(photo); stored && !needsCrop(QSizeF(*stored), ratio))
            return std::nullopt;
    }
    const QImage decoded = decodeUpright(photo);
    if (decoded.isNull()) throw AppException(QStringLiteral("The photo could not be decoded"));
    QImage output;
    if (!needsCrop(QSizeF(decoded.size()), ratio)) {
        // Reached with orientation 1 when the header could not be read above but the picture still
        // decoded and fits.
        if (orientation == 1) return std::nullopt;
        output = decoded;
    } else {
        const QRectF frame = cropFrame(QSizeF(decoded.size()), ratio);
        // The frame may have fractional sides while an image needs whole pixels: 1000x700 at 4:3
        // gives 933.33 by 700, drawn into 933x700. That slight scaling is why smoothing is
        // switched on.
        const QSize size(int(std::lround(frame.width())), int(std::lround(frame.height())));
        output = QImage(size, QImage::Format_RGB32);
        QPainter painter(&output);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), decoded, frame);
        painter.end();
    }
    const QByteArray jpeg = encodeJpeg(output);
    if (jpeg.isEmpty()) throw AppException(QStringLiteral("JPEG encoding failed"));
    return jpeg;
}

}  // namespace gridlark
