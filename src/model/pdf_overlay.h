#pragma once
#include <QByteArray>
#include <QString>

namespace gridlark {

// A picture to place in a PDF document. With a media reference it is a layer of markers drawn
// over that stored picture; with an empty one it is a complete image of its own.
struct PdfOverlay {
    QString media;
    QByteArray png;

    friend bool operator==(const PdfOverlay&, const PdfOverlay&) = default;
};

}  // namespace gridlark
