#include "platform/picture_decoding.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <png.h>
#include <vector>

namespace gridlark {

namespace picture_decoding_detail {

bool isPng(const QByteArray& bytes) { return bytes.startsWith("\x89PNG\r\n\x1a\n"); }

// What a PNG reduced row by row needs, held on the heap: libpng leaves by a long jump on a broken
// file, past any object of the reading function's own frame.
struct PngReduction {
    const QByteArray* bytes = nullptr;
    qsizetype at = 0;
    std::vector<png_byte> row;
    std::vector<quint32> targetColumn;  // per source column
    std::vector<quint32> columnCount;   // source columns per target column
    std::vector<quint64> sums;          // RGBA sums of the target row being gathered
    qint64 rowsGathered = 0;
    QImage image;

    void flush(int targetRow) {
        uchar* out = image.scanLine(targetRow);
        const int width = image.width();
        for (int x = 0; x < width; ++x) {
            const quint64 n = quint64(columnCount[size_t(x)]) * quint64(rowsGathered);
            for (int c = 0; c < 4; ++c) {
                quint64& sum = sums[size_t(x) * 4 + size_t(c)];
                out[x * 4 + c] = uchar(n ? (sum + n / 2) / n : 0);
                sum = 0;
            }
        }
        rowsGathered = 0;
    }
};

void readPngBytes(png_structp png, png_bytep out, png_size_t length) {
    auto* reduction = static_cast<PngReduction*>(png_get_io_ptr(png));
    if (qint64(length) > reduction->bytes->size() - reduction->at) png_error(png, "truncated picture");
    std::memcpy(out, reduction->bytes->constData() + reduction->at, length);
    reduction->at += qsizetype(length);
}

// The PNG averaged down to `target` (no larger than the picture), one source row in memory at a
// time. Null for an interlaced or broken PNG.
QImage reducePng(const QByteArray& bytes, QSize target) {
    auto reduction = std::make_unique<PngReduction>();
    PngReduction* const r = reduction.get();
    r->bytes = &bytes;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return QImage();
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return QImage();
    }
    png_set_read_fn(png, r, readPngBytes);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    // The passes of an interlaced picture are combined over the whole image, which is what must
    // not be held.
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE || width == 0 || height == 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return QImage();
    }
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4) {
        png_destroy_read_struct(&png, &info, nullptr);
        return QImage();
    }
    if (!target.isValid() || target.isEmpty() || png_uint_32(target.width()) > width ||
        png_uint_32(target.height()) > height) {
        png_destroy_read_struct(&png, &info, nullptr);
        return QImage();
    }
    r->image = QImage(target, QImage::Format_RGBA8888);
    if (r->image.isNull()) {
        png_destroy_read_struct(&png, &info, nullptr);
        return QImage();
    }
    r->row.resize(size_t(width) * 4);
    r->targetColumn.resize(width);
    r->columnCount.assign(size_t(target.width()), 0);
    r->sums.assign(size_t(target.width()) * 4, 0);
    for (png_uint_32 x = 0; x < width; ++x) {
        const quint32 tx = quint32(quint64(x) * quint64(target.width()) / width);
        r->targetColumn[x] = tx;
        ++r->columnCount[tx];
    }
    int targetRow = 0;
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, r->row.data(), nullptr);
        const int ty = int(quint64(y) * quint64(target.height()) / height);
        if (ty != targetRow) {
            r->flush(targetRow);
            targetRow = ty;
        }
        const png_byte* in = r->row.data();
        quint64* sums = r->sums.data();
        for (png_uint_32 x = 0; x < width; ++x, in += 4) {
            quint64* sum = sums + size_t(r->targetColumn[x]) * 4;
            sum[0] += in[0];
            sum[1] += in[1];
            sum[2] += in[2];
            sum[3] += in[3];
        }
        ++r->rowsGathered;
    }
    r->flush(targetRow);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::move(r->image);
}

}  // namespace picture_decoding_detail

QSize sizeWithinPixels(QSize size, qint64 maxPixels) {
    if (!size.isValid() || size.isEmpty()) return size;
    const qint64 pixels = qint64(size.width()) * size.height();
    if (pixels <= maxPixels) return size;
    const double factor = std::sqrt(double(std::max<qint64>(1, maxPixels)) / double(pixels));
    return QSize(std::max(1, int(std::floor(size.width() * factor))),
                 std::max(1, int(std::floor(size.height() * factor))));
}

QSize pictureHeaderSize(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && (reader.transformation() & QImageIOHandler::TransformationRotate90)) size.transpose();
    return size;
}

QImage decodePictureAt(const QByteArray& bytes, QSize scaledSize) {
    if (picture_decoding_detail::isPng(bytes)) {
        QImage reduced = picture_decoding_detail::reducePng(bytes, scaledSize);
        if (!reduced.isNull()) return reduced;
    }
    // The reader scales a JPEG while decoding it; other formats are decoded whole, then scaled.
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    reader.setScaledSize(scaledSize);
    return reader.read();
}

QImage decodePictureWithin(const QByteArray& bytes, qint64 maxPixels) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid() && qint64(stored.width()) * stored.height() > maxPixels)
        return decodePictureAt(bytes, sizeWithinPixels(stored, maxPixels));
    QImage image = reader.read();
    // A picture whose header gave no size is brought within the pixels once decoded.
    if (!image.isNull() && qint64(image.width()) * image.height() > maxPixels)
        image =
            image.scaled(sizeWithinPixels(image.size(), maxPixels), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace gridlark
