#pragma once
// The spreadsheet id that the sharing and version pages hand over as text, read inside the call
// frame so that a bad one fails there, before anything is sent.
#include "platform/locale_format.h"

#include <QRegularExpression>
#include <QString>

namespace gridlark {

inline qint64 spreadsheetIdFromText(const QString& text) {
    // Digits only: no blanks, no sign but "-", nothing after the number.
    static const QRegularExpression kWhole(QStringLiteral("^-?[0-9]+$"));
    bool ok = false;
    const qint64 id = kWhole.match(text).hasMatch() ? text.toLongLong(&ok) : 0;
    if (!ok) throw FormatError(QStringLiteral("Invalid spreadsheet id: ") + text);
    return id;
}

}  // namespace gridlark
