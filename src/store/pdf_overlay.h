#pragma once
// One plan sent with a report document: the marker layer to lay over a stored picture, or, with
// an empty media reference, the whole drawing of a plan without picture.
#include <QByteArray>
#include <QString>

namespace gridlark {

struct PdfOverlay {
    QString media;  // "_media_" and the id; empty for a complete image
    QByteArray png;

    bool operator==(const PdfOverlay& other) const = default;
};

}  // namespace gridlark
