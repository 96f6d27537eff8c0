#pragma once
// Pictures for the tests that upload, show or export them: a plain rectangle, as PNG bytes.
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace gridlark::test {

inline QByteArray pngOf(int width, int height, QColor color = Qt::darkCyan,
                        QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, format);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace gridlark::test
