#pragma once
// A spreadsheet id handed over as text goes into request paths: it is read inside the call frame
// so that a bad one fails there, before anything is sent, and only a whole number is taken.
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
