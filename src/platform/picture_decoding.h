#pragma once
// Decoding a picture no larger than it is needed: a plan scanned at tens of thousands of pixels a
// side must never exist whole in memory, in any format the plans come in.
#include <QByteArray>
#include <QImage>
#include <QSize>

namespace gridlark {

// The picture's size as its header gives it, turned as its EXIF orientation shows it; invalid
// when the header does not say.
QSize pictureHeaderSize(const QByteArray& bytes);

// The largest size of that aspect within `maxPixels` pixels (the size itself when it fits).
QSize sizeWithinPixels(QSize size, qint64 maxPixels);

// The picture decoded, turned as its EXIF orientation shows it, at its own size when it has at
// most `maxPixels` pixels, else scaled down to at most that many, its aspect kept. A JPEG is
// scaled by its decoder and a PNG (not interlaced) row by row, so that neither exists whole in
// memory; any other picture is decoded whole within the reader's allocation limit. Null when the
// picture cannot be decoded that way.
QImage decodePictureWithin(const QByteArray& bytes, qint64 maxPixels);

// The same at a given size, smaller than the picture's (in the picture's stored orientation, as
// QImageReader::setScaledSize takes it).
QImage decodePictureAt(const QByteArray& bytes, QSize scaledSize);

}  // namespace gridlark
